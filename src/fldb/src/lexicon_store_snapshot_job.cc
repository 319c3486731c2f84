// Snapshot writes that keep lookups and changes going: the overlay is frozen
// under the store mutex (a few pointer swaps), the merged copy is built,
// written, synced and loaded without it, and the loaded file is swapped in as
// the base under it again. Changes made meanwhile go to a fresh overlay and
// to the log behind the position the new snapshot claims, so they survive a
// crash at any point of the write.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "line_limit.h"
#include "store_core.h"

namespace vexa::fldb {

namespace {

constexpr uint32_t kUserFileMode = 0600;
// Codes enumerated per hold of an index mutex: lookups wait for no longer.
constexpr uint64_t kCodesPerPart = 512;

}  // namespace

struct SnapshotJob {
  std::string path;
  bool own = false;
  std::string log_path;
  // The file this write replaces, linked aside until the swap (own path).
  bool prev_linked = false;
  InitOptions options;
  FileSystem* fs = nullptr;
  // The log's file, synced without the store mutex (appends go on meanwhile).
  std::shared_ptr<WritableFile> log_file;
  // Written over the base, oldest first.
  std::vector<std::shared_ptr<FrozenLayer>> layers;
  // The base's check while some of its segments are not checked yet: all
  // are checked before anything of the base is written again.
  std::shared_ptr<SegmentChecker> base_check;
  std::string base_damage;  // why that check failed; empty when it passed
  // The file the base answers from: the copy is trusted only when it did not
  // change in place while the copy read it.
  SnapshotMapping base_mapping;
  std::shared_ptr<MappingWatch> base_watch;
  SnapshotMetadata metadata;
  BulkBuilder copy;
  // The file as loaded back (own path) or the prefix index of the copy.
  StringPool pool;
  ExactIndex index;
  PrefixIndex prefix;
  SnapshotMetadata loaded;
  SnapshotMapping mapping;
  std::shared_ptr<MappingWatch> watch;
  // What the swap replaced: freed after the mutex is released.
  std::shared_ptr<StringPool> old_pool;
  std::shared_ptr<const void> old_pin;
  bool sync_log_after = false;
  // Why the write failed, when the file work says (a full disk, ...).
  std::string failure;
};

namespace {

// One line per failed snapshot write; the store's files stay as they were.
// `why`: what failed and the system's reason, when known.
void ReportFailedWrite(const std::string& path, Status s, const std::string& why = {}) {
  FLDB_LINE_LIMITED("snapshot write failed: %s (%s); the file is unchanged\n", path.c_str(),
                    why.empty() ? StatusToString(s) : why.c_str());
}

// The previous generation (see docs/formats/fldb-snapshot.md): the file a
// swap replaces stays as "<snapshot>.prev", and the log records the new file
// folds as "<log>.prev". A link at the snapshot's path is not kept: its
// target is no file of the store's own.
bool LinkReplacedFileAside(FileSystem* fs, const std::string& path) {
  PathInfo info;
  if (fs->Inspect(path, &info) != Status::ok || !info.exists || info.is_link) return false;
  const std::string tmp = PreviousGenerationOf(path) + ".tmp";
  (void)fs->Remove(tmp);  // whatever is there: the link is made anew
  return fs->Link(path, tmp) == Status::ok;
}

// After the swap: the folded part of the log goes beside the replaced file.
// A generation that cannot be kept whole is not kept at all, so that no
// pair of files ever stands that does not belong together.
void KeepPreviousGeneration(FileSystem* fs, const std::string& path, const std::string& log_path,
                            uint64_t folded, bool linked) {
  const std::string prev = PreviousGenerationOf(path);
  const std::string prev_log = PreviousGenerationOf(log_path);
  Status s = linked ? Status::ok : Status::io_error;
  SnapshotMapping map;
  if (s == Status::ok) s = fs->Map(log_path, &map);
  if (s == Status::ok && (!map || map->size() < folded)) s = Status::io_error;
  std::unique_ptr<WritableFile> f;
  if (s == Status::ok) {
    s = fs->OpenWritable(prev_log + ".tmp", FileSystem::OpenMode::kTruncate, kUserFileMode, &f);
  }
  if (s == Status::ok && folded) s = f->Append(map->data(), folded);
  map.reset();
  if (s == Status::ok) s = f->Sync();
  if (f && f->Close() != Status::ok) s = Status::io_error;
  if (s == Status::ok) s = fs->Rename(prev_log + ".tmp", prev_log);
  if (s == Status::ok) s = fs->Rename(prev + ".tmp", prev);
  if (s == Status::ok) s = fs->SyncDir(DirName(path));
  if (s == Status::ok) return;
  for (const std::string& p : {prev, prev_log, prev + ".tmp", prev_log + ".tmp"}) {
    (void)fs->Remove(p);
  }
}

}  // namespace

bool StoreCore::WaitForBaseLocked(std::unique_lock<std::mutex>* lock) {
  for (;;) {
    if (job_active_) {
      if (job_thread_ == std::this_thread::get_id()) return false;
      job_done_.wait(*lock, [this] { return !job_active_; });
      continue;
    }
    if (!prefix_worker_.joinable()) return true;
    JoinReleasing(&prefix_worker_, lock);
    if (prefix_worker_.joinable()) return true;  // parked: this very thread
  }
}

Status StoreCore::BeginSnapshotJobLocked(const std::string& path, SnapshotJob* job) {
  // A copy of a damaged base would carry its damage on under fresh checksums.
  if (EnsureBaseCheckedLocked(0) != Status::ok) return Status::corrupted;
  job->base_check = base_check_;
  job->base_mapping = base_mapping_;
  job->base_watch = base_watch_;
  job->path = path;
  job->own = path == snapshot_path_;
  job->log_path = log_path_;
  job->options = options_;
  job->fs = fs();
  job->metadata = MetadataForWriteLocked();
  if (job->own) {
    Status s = EnsureWriterLocksLocked();
    if (s == Status::ok) s = ReopenClosedLogLocked();
    if (s != Status::ok) return s;
  }
  if (job->own && log_->is_open()) {
    job->metadata.has_log_fold = true;
    job->metadata.log_epoch = log_epoch_;
    job->metadata.log_folded_bytes = log_->GetSize();
    // Everything folded must be on disk before the snapshot can claim it.
    job->log_file = log_->SyncHandle();
  }
  if (has_overlay_) {
    auto layer = std::make_shared<FrozenLayer>();
    layer->pool = overlay_pool_;
    layer->index.SwapContents(&overlay_index_);
    layer->index.BindPool(layer->pool.get());
    layer->prefix.SwapContents(&overlay_prefix_);
    layer->prefix.BindPool(layer->pool.get());
    layer->tombstones.swap(tombstones_);
    layer->tombstone_count = tombstone_count_;
    frozen_.push_back(std::move(layer));
    NewOverlayLocked();
  }
  job->layers = frozen_;
  job_active_ = true;
  job_thread_ = std::this_thread::get_id();
  return Status::ok;
}

// Codes no frozen layer names are copied from the base as they stand; the
// others are merged exactly as lookups merge them (FoldLayers), oldest part
// first, so that the copy holds what the lookups show.
Status StoreCore::BuildMergedCopy(SnapshotJob* job) const {
  uint64_t sum = base_index_.GetEntryCount();
  std::unordered_set<std::string> touched;
  std::vector<StringView> names;  // views into the frozen pools, which stay
  for (const auto& layer : job->layers) {
    sum += layer->index.GetEntryCount();
    for (uint64_t next = 0, more = 1; more;) {
      names.clear();
      more = layer->index.EnumeratePart(&next, kCodesPerPart,
                                        [&names](StringView code, const ExtraView&, StringView) {
                                          if (names.empty() || !(names.back() == code)) {
                                            names.push_back(code);
                                          }
                                        });
      for (StringView code : names) touched.insert(code.str());
    }
    for (const auto& [code, set] : layer->tombstones) touched.insert(code);
  }
  BulkBuilder::Options bo;
  bo.expected_entries = sum ? sum : 64;
  bo.expected_string_bytes = sum ? (sum > UINT64_MAX / 16 ? UINT64_MAX : 16 * sum) : 1024;
  bo.primary_key_mode = job->options.primary_key_mode;
  bo.primary_key_flag = job->options.primary_key_flag;
  Status status = job->copy.Init(bo);
  if (status != Status::ok) return status;
  struct Item {
    StringView code;
    ExtraView extra;
    StringView phrase;
  };
  std::vector<Item> part;
  // The views stay valid: nothing changes the base or its pool meanwhile.
  auto collect = [&part](StringView code, const ExtraView& extra, StringView phrase) {
    part.push_back({code, extra, phrase});
  };
  // The builder works outside the index mutex (its growth can take long).
  std::string key;
  for (uint64_t next = 0, more = 1; more && status == Status::ok;) {
    part.clear();
    more = base_index_.EnumeratePart(&next, kCodesPerPart, collect);
    for (const Item& it : part) {
      if (!touched.empty()) {
        key.assign(it.code.data ? it.code.data : "", it.code.size);
        if (touched.count(key)) continue;
      }
      status = job->copy.Add(it.code, it.extra, it.phrase);
      if (status != Status::ok) break;
    }
  }
  std::vector<ExactIndex::OrderedEntryView> visible;
  for (const std::string& code : touched) {
    if (status != Status::ok) break;
    status = FoldLayers(code, job->layers, false, &visible);
    for (size_t i = 0; i < visible.size() && status == Status::ok; ++i) {
      status = job->copy.Add(code, visible[i].extra, visible[i].phrase);
    }
  }
  if (status != Status::ok) return status;
  return job->copy.Finish();
}

Status StoreCore::RunSnapshotJob(SnapshotJob* job, ProgressCallback progress, void* user) const {
  if (job->base_check &&
      job->base_check->Ensure(SegmentChecker::kAllSegments, &job->base_damage) != Status::ok) {
    return Status::corrupted;
  }
  errno = 0;
  if (job->log_file && job->log_file->Sync() != Status::ok) {
    job->failure = std::string("cannot sync the log: ") + std::strerror(errno ? errno : EIO);
    return Status::io_error;
  }
  Status s = BuildMergedCopy(job);
  if (s == Status::ok && job->base_watch && !job->base_watch->Unchanged()) {
    job->base_damage = kChangedInPlace;
    s = Status::corrupted;
  }
  if (s != Status::ok) return s;
  const bool keep_previous = job->own && job->metadata.has_log_fold;
  if (keep_previous) job->prev_linked = LinkReplacedFileAside(job->fs, job->path);
  Persistence persistence(job->fs, kUserFileMode);
  s = persistence.WriteSnapshot(BulkBuilderAccess::index(job->copy),
                                BulkBuilderAccess::pool(job->copy), job->path, progress, user,
                                &job->metadata);
  if (keep_previous && s == Status::ok) {
    KeepPreviousGeneration(job->fs, job->path, job->log_path, job->metadata.log_folded_bytes,
                           job->prev_linked);
  } else if (job->prev_linked) {
    (void)job->fs->Remove(PreviousGenerationOf(job->path) + ".tmp");
  }
  if (s != Status::ok) {
    job->failure = persistence.last_error();
    if (persistence.last_errno() != 0) {
      job->failure += std::string(": ") + std::strerror(persistence.last_errno());
    }
    return s;
  }
  const InitOptions& o = job->options;
  const bool prefix_mode = o.index_mode == kIndexModeExactAndPrefix;
  if (!job->own) {
    if (!prefix_mode) return Status::ok;
    // The copy becomes the base: its prefix index is built here, not under
    // the store mutex.
    ExactIndex& index = BulkBuilderAccess::index(job->copy);
    job->prefix.BindPool(&BulkBuilderAccess::pool(job->copy));
    std::vector<uint32_t> ids;
    index.EnumerateCodes([&](StringView, uint32_t id) { ids.push_back(id); });
    return job->prefix.BuildFromOffsets(std::move(ids));
  }
  job->index.BindPool(&job->pool);
  job->prefix.BindPool(&job->pool);
  const bool map_now = o.build_offset_map && !o.build_offset_map_in_background;
  // Checked as it is loaded: the store answers from these bytes next.
  s = persistence.LoadSnapshot(job->path, &job->index, &job->pool, &job->prefix, nullptr, nullptr,
                               nullptr, true, map_now, &job->loaded);
  if (s != Status::ok) return s;
  job->mapping = persistence.mapping();
  job->watch = std::make_shared<MappingWatch>(job->mapping);
  if (map_now) job->pool.BuildOffsetMap();
  return Status::ok;
}

// On failure the frozen layers stay where they are: the visible content is
// unchanged, and the next snapshot write folds them with the rest.
Status StoreCore::FinishSnapshotJobLocked(SnapshotJob* job, Status run) {
  job_active_ = false;
  job_thread_ = {};
  job_done_.notify_all();
  if (run != Status::ok) {
    if (!job->base_damage.empty() && base_check_ == job->base_check && !base_damaged_) {
      if (job->base_damage == kChangedInPlace) {
        MarkBaseChangedLocked();
      } else {
        MarkBaseDamagedLocked(job->base_damage);
      }
    }
    ReportFailedWrite(job->path, run, job->failure);
    return run;
  }
  for (const auto& layer : job->layers) {
    std::erase(frozen_, layer);
  }
  job->old_pool = base_pool_;
  job->old_pin = pin_;
  Status s = Status::ok;
  if (job->own) {
    base_index_.SwapContents(&job->index);
    base_prefix_.SwapContents(&job->prefix);
    SetBasePoolLocked(std::make_shared<StringPool>(std::move(job->pool)));
    base_index_.ConfigurePrimaryKey(options_.primary_key_mode, options_.primary_key_flag);
    last_metadata_ = job->loaded;
    base_mapping_ = job->mapping;
    base_watch_ = job->watch;
    base_check_.reset();
    if (!LayeredLocked()) {
      // Nothing was changed during the write: the log starts over (a lost
      // sync of the new marker only leaves the old, folded log or an empty one).
      ResetWalLayerLocked(true, false);
      job->log_file = log_->SyncHandle();
      job->sync_log_after = job->log_file != nullptr;
    } else {
      DropFoldedLogPartLocked(job->metadata);
    }
    if (options_.index_mode == kIndexModeExactAndPrefix && options_.rebuild_prefix_on_load) {
      s = RebuildPrefixLocked(nullptr, nullptr, nullptr);  // the file's trie: no walk
    }
  } else {
    // The store's own files still hold the old base: its log stays as it is.
    AdoptBuiltBaseLocked(&job->copy);
    if (options_.index_mode == kIndexModeExactAndPrefix) {
      base_prefix_.SwapContents(&job->prefix);
      prefix_failure_ = Status::ok;
    }
  }
  RefreshPinLocked();
  ReleaseAutoSnapshotReservationLocked();
  return s;
}

Status StoreCore::WriteSnapshotLocked(const std::string& path, ProgressCallback progress,
                                      void* user) {
  if (path.empty()) return Status::invalid_param;
  SnapshotJob job;
  const Status s = BeginSnapshotJobLocked(path, &job);
  if (s != Status::ok) {
    ReportFailedWrite(path, s);
    return s;
  }
  const Status done = FinishSnapshotJobLocked(&job, RunSnapshotJob(&job, progress, user));
  if (job.sync_log_after) (void)log_->Fsync();  // best effort, as in the swap
  return done;
}

Status StoreCore::WriteCopyLocked(const std::string& path, const SnapshotMetadata& fold) {
  SnapshotJob job;
  Status s = BeginSnapshotJobLocked(path, &job);
  if (s != Status::ok) return s;
  job.metadata.has_log_fold = fold.has_log_fold;
  job.metadata.log_epoch = fold.log_epoch;
  job.metadata.log_folded_bytes = fold.log_folded_bytes;
  return FinishSnapshotJobLocked(&job, RunSnapshotJob(&job, nullptr, nullptr));
}

Status StoreCore::WriteSnapshot(const std::string& path, ProgressCallback progress, void* user) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!initialized_) return Status::not_initialized;
  if (path.empty()) return Status::invalid_param;
  if (options_.read_only && path == snapshot_path_) return Status::permission_denied;
  if (!WaitForBaseLocked(&lock)) return Status::busy_mutating;
  if (!initialized_) return Status::not_initialized;
  auto job = std::make_unique<SnapshotJob>();
  Status s = BeginSnapshotJobLocked(path, job.get());
  if (s != Status::ok) {
    ReportFailedWrite(path, s);
    return s;
  }
  lock.unlock();
  s = RunSnapshotJob(job.get(), progress, user);
  lock.lock();
  s = FinishSnapshotJobLocked(job.get(), s);
  lock.unlock();
  if (job->sync_log_after) (void)job->log_file->Sync();  // best effort, see the swap
  job.reset();  // the replaced base and layers are freed without the mutex
  return s;
}

}  // namespace vexa::fldb
