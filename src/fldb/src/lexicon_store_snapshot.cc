// Loading the base from a snapshot, writing snapshots, and the base prefix
// index rebuild.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>

#include "line_limit.h"
#include "store_core.h"

namespace vexa::fldb {

namespace {

constexpr uint32_t kUserFileMode = 0600;
// Snapshots up to this size have their checksums checked before the store
// answers from them (a few milliseconds); larger ones on a thread after.
constexpr uint64_t kVerifyBeforeAnswerBytes = uint64_t(8) << 20;

uint64_t MsSince(std::chrono::steady_clock::time_point t) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
          .count());
}

uint32_t Clamp32(uint64_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }

}  // namespace

Status StoreCore::LoadSnapshot(LoadProgress progress, void* user, SnapshotLoadTimings* timings,
                               PrefixRebuildTimings* prefix_timings, LoadProgress prefix_progress,
                               void* prefix_user, bool replay_wal) {
  JoinOutside(&integrity_thread_);
  std::unique_lock<std::mutex> lock(mutex_);
  if (!initialized_) return Status::not_initialized;
  if (!WaitForBaseLocked(&lock)) return Status::busy_mutating;
  const auto start = std::chrono::steady_clock::now();
  const Status s =
      LoadSnapshotLocked(progress, user, timings, prefix_timings, prefix_progress, prefix_user,
                         replay_wal ? WalReplayMode::replay : WalReplayMode::reset);
  if (s == Status::corrupted && load_rejected_file_) {
    // As the open says it: the store keeps the base it had.
    FLDB_LINE_LIMITED("snapshot damaged: %s (%s); not loaded\n", snapshot_path_.c_str(),
                      load_error_.c_str());
  }
  StartIntegrityCheckLocked();
  if (timings) {
    using T = SnapshotLoadTimings;
    uint64_t& total = timings->counters[T::kTotalSlot];
    total = MsSince(start);
    uint64_t sum = 0;
    for (int i = 0; i <= T::kAfterLoadSlot; ++i) sum += timings->counters[i];
    timings->counters[T::kUnaccountedSlot] = sum < total ? total - sum : 0;
  }
  return s;
}

// The file is loaded into fresh structures first, so that a file that fails
// to load leaves the current base untouched.
Status StoreCore::LoadSnapshotLocked(LoadProgress progress, void* user,
                                     SnapshotLoadTimings* timings,
                                     PrefixRebuildTimings* prefix_timings,
                                     LoadProgress prefix_progress, void* prefix_user,
                                     WalReplayMode mode, bool allow_async,
                                     std::optional<std::string> from) {
  if (prefix_worker_.joinable()) prefix_worker_.join();  // already finished: see JoinOutside
  rebuild_running_ = false;
  last_metadata_ = {};
  last_metadata_.format_version = 0;
  StringPool pool;
  ExactIndex index;
  PrefixIndex prefix;
  index.BindPool(&pool);
  prefix.BindPool(&pool);
  SnapshotMetadata md;
  uint64_t size = 0;
  bool exists = false;
  const bool small = fs()->FileSize(from.value_or(snapshot_path_), &size, &exists) == Status::ok &&
                     size <= kVerifyBeforeAnswerBytes;
  // A store that salvages damage checks any file at the load: a damage found
  // only after the open would leave it nothing to salvage from.
  const bool verify =
      options_.verify_crc_on_load || small || from.has_value() || CanSalvageLocked();
  Persistence persistence(fs(), kUserFileMode);
  persistence.set_ignore_byte_order(from.has_value());
  errno = 0;
  const Status loaded = persistence.LoadSnapshot(
      from.value_or(snapshot_path_), &index, &pool, &prefix, progress, user, timings, verify,
      options_.build_offset_map && !options_.build_offset_map_in_background, &md);
  load_rejected_file_ = loaded != Status::ok;
  load_left_trie_out_ = loaded == Status::ok && persistence.trie_rebuilt();
  load_error_ = persistence.last_error();
  if (loaded != Status::ok && load_error_.empty()) {
    // The loader names no reason for these: every line still gives one.
    load_error_ = exists && size < kSnapshotHeaderSize
                      ? "shorter than its " + std::to_string(kSnapshotHeaderSize) +
                            "-byte header (" + std::to_string(size) + " bytes)"
                  : loaded == Status::corrupted ? "the pool or the index fails its checks"
                                                : StatusToString(loaded);
  }
  if (loaded == Status::io_error) ReportFileError("cannot read the snapshot", snapshot_path_);
  if (loaded != Status::ok) return loaded;
  // The mode byte is under no checksum: a value that names no mode is a
  // damaged byte (a salvaging open keeps the file aside and reads its
  // content, which the checksums prove), not a file of another store. One
  // that names another mode than the store keeps may be a damaged byte as
  // well as a file of another store: damage too, which a salvaging open
  // reads entry by entry into the store's own mode.
  const auto mode_byte = static_cast<unsigned>(md.primary_key_mode);
  if (md.present && mode_byte > static_cast<unsigned>(PrimaryKeyMode::unique_code_extra)) {
    if (!from.has_value()) {
      load_rejected_file_ = true;
      load_error_ = "its primary-key mode byte holds " + std::to_string(mode_byte) + ", no mode";
      return Status::corrupted;
    }
    md.primary_key_mode = options_.primary_key_mode;
    md.primary_key_flag = options_.primary_key_flag;
  }
  if (md.present && md.primary_key_mode == options_.primary_key_mode &&
      md.primary_key_mode == PrimaryKeyMode::one_per_code &&
      md.primary_key_flag != options_.primary_key_flag) {
    // The mode is right: only the flag beside it (byte 47) differs.
    load_rejected_file_ = true;
    load_error_ = "its primary-key flag says " + std::to_string(md.primary_key_flag ? 1 : 0) +
                  ", this store keeps mode " + std::to_string(mode_byte) + " with flag " +
                  std::to_string(options_.primary_key_flag ? 1 : 0) +
                  ": a damaged byte, or the file of another store";
    return Status::corrupted;
  }
  if (md.present && md.primary_key_mode != options_.primary_key_mode) {
    load_rejected_file_ = true;
    load_error_ = "its primary-key mode byte says mode " + std::to_string(mode_byte) + " (flag " +
                  std::to_string(md.primary_key_flag ? 1 : 0) + "), this store keeps mode " +
                  std::to_string(static_cast<unsigned>(options_.primary_key_mode)) + " (flag " +
                  std::to_string(options_.primary_key_flag ? 1 : 0) +
                  "): a damaged byte, or the file of another store";
    return Status::corrupted;
  }
  base_mapping_ = persistence.mapping();
  base_watch_ = std::make_shared<MappingWatch>(base_mapping_);
  base_check_ = verify ? nullptr : std::make_shared<SegmentChecker>(base_mapping_, base_watch_);
  base_damaged_ = false;
  base_changed_ = false;
  const auto post = std::chrono::steady_clock::now();
  base_index_.SwapContents(&index);
  base_prefix_.SwapContents(&prefix);
  SetBasePoolLocked(std::make_shared<StringPool>(std::move(pool)));
  base_index_.ConfigurePrimaryKey(options_.primary_key_mode, options_.primary_key_flag);
  last_metadata_ = md;
  if (options_.build_offset_map && !options_.build_offset_map_in_background) {
    base_pool_->BuildOffsetMap();
  }
  Status s = Status::ok;
  if (mode == WalReplayMode::replay) {
    s = ReplayWalLocked();
  } else {
    ResetWalLayerLocked(mode == WalReplayMode::reset_and_truncate);
  }
  // A trie left out as damaged is built again whatever the options say:
  // prefix lookups would otherwise miss the whole base.
  if (s == Status::ok && options_.index_mode == kIndexModeExactAndPrefix &&
      (options_.rebuild_prefix_on_load || persistence.trie_rebuilt())) {
    if (allow_async && options_.async_prefix_rebuild) {
      if (prefix_timings) *prefix_timings = {};
      StartAsyncPrefixRebuildLocked();
    } else {
      s = RebuildPrefixLocked(prefix_timings, prefix_progress, prefix_user);
    }
  } else if (prefix_timings) {
    *prefix_timings = {};
  }
  if (timings) timings->counters[SnapshotLoadTimings::kAfterLoadSlot] = MsSince(post);
  return s;
}

Status StoreCore::RebuildPrefix(PrefixRebuildTimings* timings, LoadProgress progress, void* user) {
  JoinOutside(&prefix_worker_);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_) return Status::not_initialized;
  return RebuildPrefixLocked(timings, progress, user);
}

Status StoreCore::RebuildPrefixLocked(PrefixRebuildTimings* timings, LoadProgress progress,
                                      void* user) {
  if (options_.index_mode != kIndexModeExactAndPrefix) return Status::unsupported;
  if (prefix_worker_.joinable()) prefix_worker_.join();  // already finished: see JoinOutside
  rebuild_running_ = false;
  if (base_prefix_.HasMappedDat()) {
    const PrefixIndexStats st = base_prefix_.GetStats();
    last_rebuild_timings_ = {0, st.code_count, st.node_count, st.memory_bytes};
    if (timings) *timings = last_rebuild_timings_;
    prefix_failure_ = Status::ok;
    return Status::ok;
  }
  if (timings) *timings = {};
  base_prefix_.Clear();
  const auto start = std::chrono::steady_clock::now();
  std::vector<uint32_t> ids;
  uint64_t k = 0;
  Status s = CollectBaseCodeIds(&ids, &k, false, progress, user);
  if (s == Status::ok) s = base_prefix_.BuildFromOffsets(std::move(ids));
  prefix_failure_ = s;
  if (s != Status::ok) return s;
  const PrefixIndexStats st = base_prefix_.GetStats();
  last_rebuild_timings_ = {MsSince(start), k, st.node_count, st.memory_bytes};
  if (timings) *timings = last_rebuild_timings_;
  return Status::ok;
}

// The ids of the base's codes in index order. A code stored without its id is
// found through the base pool's offset map, which only the holder of the
// store mutex may touch; the worker resolves those after the enumeration, so
// that it never waits for the store mutex while holding the index's.
Status StoreCore::CollectBaseCodeIds(std::vector<uint32_t>* ids, uint64_t* visited,
                                     bool take_mutex_to_find, LoadProgress progress, void* user) {
  const uint64_t n = base_index_.GetCodeCount();
  const uint64_t total = n ? n : 1;
  if (progress) progress(0, total, user);
  ids->reserve(n);
  std::vector<std::pair<size_t, std::string>> unresolved;
  uint64_t k = 0;
  base_index_.EnumerateCodes([&](StringView code, uint32_t id) {
    ++k;
    if (id == kNoId) unresolved.emplace_back(ids->size(), code.str());
    ids->push_back(id);
    if (progress && (k % 1024 == 0 || k == n)) progress(k, total, user);
  });
  *visited = k;
  if (unresolved.empty()) return Status::ok;
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  if (take_mutex_to_find) lock.lock();
  for (const auto& [at, code] : unresolved) {
    unsigned int found = 0;
    if (!base_pool_->FindOffset(code, &found)) return Status::invalid_param;
    (*ids)[at] = found;
  }
  return Status::ok;
}

void StoreCore::StartAsyncPrefixRebuildLocked() {
  if (prefix_worker_.joinable()) prefix_worker_.join();  // already finished: see JoinOutside
  last_rebuild_timings_ = {};
  if (base_prefix_.HasMappedDat()) {
    rebuild_running_ = false;
    prefix_failure_ = Status::ok;
    return;
  }
  rebuild_running_ = true;
  base_prefix_.Clear();
  try {
    prefix_worker_ = std::thread(&StoreCore::PrefixRebuildWorker, this);
  } catch (...) {
    rebuild_running_ = false;
    prefix_failure_ = RebuildPrefixLocked(nullptr, nullptr, nullptr);
  }
}

// Reads only the base index and pool, which nothing replaces while it runs
// (every operation that would joins it first); publishes under the mutex.
void StoreCore::PrefixRebuildWorker() {
  const auto start = std::chrono::steady_clock::now();
  std::vector<uint32_t> ids;
  uint64_t k = 0;
  Status s = CollectBaseCodeIds(&ids, &k, true, nullptr, nullptr);
  if (s == Status::ok) s = base_prefix_.BuildFromOffsets(std::move(ids));
  const PrefixIndexStats st = base_prefix_.GetStats();
  std::lock_guard<std::mutex> lock(mutex_);
  rebuild_running_ = false;
  prefix_failure_ = s;
  if (s == Status::ok) last_rebuild_timings_ = {MsSince(start), k, st.node_count, st.memory_bytes};
}

SnapshotMetadata StoreCore::MetadataForWriteLocked() const {
  SnapshotMetadata md;
  md.present = true;
  md.format_version = 1;
  md.primary_key_mode = options_.primary_key_mode;
  md.primary_key_flag = options_.primary_key_flag;
  md.index_mode = options_.index_mode;
  md.fsync_record_threshold = options_.fsync_record_threshold;
  md.fsync_byte_threshold = options_.fsync_byte_threshold;
  md.wal_entry_count = Clamp32(overlay_index_.GetEntryCount());
  md.wal_memory_bytes = Clamp32(overlay_index_.GetMemoryUsage() + EstimateTombstoneMemoryLocked());
  return md;
}

// The built layer becomes the base (the old base goes with the builder).
void StoreCore::AdoptBuiltBaseLocked(BulkBuilder* builder) {
  base_mapping_.reset();
  base_watch_.reset();
  base_check_.reset();
  base_damaged_ = false;
  base_changed_ = false;
  base_index_.SwapContents(&BulkBuilderAccess::index(*builder));
  base_prefix_.Clear();
  SetBasePoolLocked(std::make_shared<StringPool>(std::move(BulkBuilderAccess::pool(*builder))));
}

}  // namespace vexa::fldb
