// The snapshot writer thread, automatic snapshots, bulk import and the
// destructor that waits for the writer.
#include <cstdio>

#include "line_limit.h"
#include "store_core.h"

namespace vexa::fldb {

namespace {
constexpr uint32_t kUserFileMode = 0600;
}  // namespace

StoreCore::~StoreCore() {
  {
    // A writer whose log was removed under it and never taken back closes
    // with its acknowledged changes kept aside, not dropped.
    std::unique_lock<std::mutex> lock(mutex_);
    if (initialized_ && !options_.read_only &&
        (files_lost_ || (log_lock_ && !log_lock_->Intact())) && WaitForBaseLocked(&lock)) {
      KeepChangesAsideLocked();
    }
  }
  // Without the mutex: each thread may need it to finish. The writer first:
  // it may itself take another handle out (JoinOutside).
  for (std::thread* t : {&writer_thread_, &offset_map_thread_, &prefix_worker_, &crc_thread_,
                         &integrity_thread_, &parked_thread_}) {
    if (t->joinable()) t->join();
  }
}

void StoreCore::JoinOutside(std::thread* handle) {
  std::unique_lock<std::mutex> lock(mutex_);
  JoinReleasing(handle, &lock);
}

// Takes the handle under the store mutex and joins it without. A callback
// that reaches here on the thread of that very handle cannot join it: the
// handle is parked, and joined by the next join from another thread or by the
// destructor.
void StoreCore::JoinReleasing(std::thread* handle, std::unique_lock<std::mutex>* lock) {
  std::thread t = std::move(*handle);
  const auto self = std::this_thread::get_id();
  if (t.get_id() == self) std::swap(t, parked_thread_);
  if (!t.joinable() && parked_thread_.joinable() && parked_thread_.get_id() != self) {
    std::swap(t, parked_thread_);
  }
  if (!t.joinable()) return;
  if (t.get_id() == self) {  // parked earlier by this same thread
    std::swap(t, parked_thread_);
    return;
  }
  lock->unlock();
  t.join();
  lock->lock();
}

Status StoreCore::VerifySnapshotCrc(bool async, void (*callback)(Status, const char*, void*),
                                    void* user) {
  if (async) JoinOutside(&crc_thread_);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_) return Status::not_initialized;
  Persistence p(fs());
  return p.VerifySnapshotCrc(snapshot_path_, async, callback, user, async ? &crc_thread_ : nullptr);
}

Status StoreCore::RebuildOffsetMap() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_) return Status::not_initialized;
  base_pool_->BuildOffsetMap();
  return Status::ok;
}

// The checks Init may start: the CRC verification (on the offset-map thread
// or a thread of its own, both kept and joined) and the offset map.
void StoreCore::StartBackgroundChecksLocked() {
  const std::string path = snapshot_path_;
  FileSystem* files = fs();
  auto cb = options_.crc_callback;
  void* cb_user = options_.crc_callback_user;
  const bool verify = options_.verify_crc_in_background;
  try {
    if (options_.build_offset_map_in_background) {
      offset_map_thread_ = std::thread([this, path, files, cb, cb_user, verify] {
        // The outcome reaches the callback and standard error.
        if (verify) (void)Persistence(files).VerifySnapshotCrc(path, false, cb, cb_user);
        std::lock_guard<std::mutex> lock(mutex_);
        base_pool_->BuildOffsetMap();
      });
    } else if (verify) {
      crc_thread_ = std::thread([path, files, cb, cb_user] {
        (void)Persistence(files).VerifySnapshotCrc(path, false, cb, cb_user);  // to cb
      });
    }
  } catch (...) {
    // No thread: the map is built on demand and the check is skipped.
  }
}

// Lookups check what they read through base_check_ before answering; this
// thread checks the rest meanwhile, so that the store stops answering from a
// damaged file soon even where lookups never reach the damage.
void StoreCore::StartIntegrityCheckLocked() {
  if (!base_check_ || base_damaged_) return;
  std::shared_ptr<SegmentChecker> check = base_check_;
  if (!integrity_thread_.joinable()) {
    try {
      integrity_thread_ = std::thread([this, check] {
        std::string detail;
        // The prefix trie first: an exact lookup right after the open then
        // checks the pool and the index on its own thread instead of waiting
        // for this one, which a busy machine may not run for a while.
        Status s = check->Ensure(1u << kPrefixSegment, &detail);
        if (s == Status::ok) s = check->Ensure(SegmentChecker::kAllSegments, &detail);
        std::lock_guard<std::mutex> lock(mutex_);
        SettleBaseCheckLocked(check, s, detail);
      });
      return;
    } catch (...) {
      // No thread: lookups check what they read, and snapshot writes the rest.
    }
  }
}

void StoreCore::SettleBaseCheckLocked(const std::shared_ptr<SegmentChecker>& check, Status s,
                                      const std::string& detail) {
  if (base_check_ != check) return;  // another file answers by now, or settled
  if (s != Status::ok) {
    if (detail == kChangedInPlace) {
      MarkBaseChangedLocked();
    } else {
      MarkBaseDamagedLocked(detail);
    }
    return;
  }
  base_check_.reset();
  std::string why;
  if (check->DerivedDamage(&why)) RebuildDamagedTrieLocked(why);
}

Status StoreCore::CheckWholeBaseLocked() {
  const std::shared_ptr<SegmentChecker> check = base_check_;
  const Status s = EnsureBaseCheckedLocked(SegmentChecker::kAllSegments);
  if (s == Status::ok && check) SettleBaseCheckLocked(check, s, std::string());
  return s;
}

// As when a load finds it damaged (LoadSnapshotLocked): the trie is left out
// and built from the base's codes, whatever the options say.
void StoreCore::RebuildDamagedTrieLocked(const std::string& detail) {
  std::fprintf(stderr, "[FLDB] prefix trie of %s damaged (%s); built again from the entries\n",
               snapshot_path_.c_str(), detail.c_str());
  last_metadata_.has_prefix = last_metadata_.has_prefix_ranges = false;
  last_metadata_.prefix_code_count = last_metadata_.prefix_node_count = 0;
  last_metadata_.prefix_range_count = 0;
  if (!base_prefix_.HasMappedDat()) return;  // not in use (built from the codes already)
  base_prefix_.Clear();
  if (options_.index_mode != kIndexModeExactAndPrefix) return;
  if (options_.async_prefix_rebuild) {
    StartAsyncPrefixRebuildLocked();
  } else {
    (void)RebuildPrefixLocked(nullptr, nullptr, nullptr);  // a failure stays in prefix_failure_
  }
}

Status StoreCore::EnsureBaseCheckedLocked(uint32_t types, bool identity) const {
  if (base_damaged_ && !BaseBackLocked()) return Status::corrupted;
  // A mapped file that someone rewrote in place (a backup copied over it)
  // holds other bytes now, or fewer: nothing more is read from it.
  if (identity && BaseChangedLocked()) return Status::corrupted;
  if (!base_check_) return Status::ok;
  std::string detail;
  if (base_check_->Ensure(types, &detail) == Status::ok) return Status::ok;
  if (detail == kChangedInPlace) {
    MarkBaseChangedLocked();
  } else {
    MarkBaseDamagedLocked(detail);
  }
  return Status::corrupted;
}

bool StoreCore::BaseChangedLocked() const {
  // A possible change (a lease broken, a new time) is compared byte for byte
  // first: a file only touched or opened for writing still answers.
  if (!base_watch_ || base_watch_->Unchanged()) return false;
  MarkBaseChangedLocked();
  return true;
}

void StoreCore::MarkBaseChangedLocked() const {
  if (!base_damaged_) base_changed_ = true;
  MarkBaseDamagedLocked(kChangedInPlace);
}

bool StoreCore::BaseBackLocked() const {
  if (!base_changed_ || !base_watch_ || !base_watch_->Recovered()) return false;
  base_damaged_ = base_changed_ = false;
  // What was checked before the change is checked again.
  base_check_ = std::make_shared<SegmentChecker>(base_mapping_, base_watch_);
  FLDB_LINE_LIMITED("snapshot %s holds the bytes it was loaded from again; answering from it\n",
                    snapshot_path_.c_str());
  return true;
}

// The file stays as it is (nothing is written over it) for a rebuild or a
// look; the store answers corrupted until it is opened or loaded again.
void StoreCore::MarkBaseDamagedLocked(const std::string& detail) const {
  if (base_damaged_) return;
  base_damaged_ = true;
  std::fprintf(stderr, "[FLDB] snapshot damaged: %s (%s); no longer answering from it\n",
               snapshot_path_.c_str(), detail.c_str());
}

Status StoreCore::WriteSnapshotAsync(const std::string& path, void (*done)(Status, void*),
                                     void* user) {
  return StartSnapshotBackgroundThread(path, done, user, false);
}

Status StoreCore::StartSnapshotBackgroundThread(const std::string& path,
                                                void (*done)(Status, void*), void* user,
                                                bool automatic) {
  if (path.empty()) return Status::invalid_param;
  std::unique_lock<std::mutex> lock(mutex_);
  if (!initialized_) return Status::not_initialized;
  if (options_.read_only && path == snapshot_path_) return Status::permission_denied;
  if (writer_running_) return Status::busy_mutating;
  // Another thread may start (and even finish) a writer while this one joins
  // the last: join until no handle is left.
  while (writer_thread_.joinable()) {
    JoinReleasing(&writer_thread_, &lock);
    if (writer_running_) return Status::busy_mutating;
  }
  writer_running_ = true;
  try {
    writer_thread_ = std::thread([this, path, done, user, automatic] {
      const Status s = WriteSnapshot(path, nullptr, nullptr);
      {
        std::lock_guard<std::mutex> g(mutex_);
        if (automatic) ReleaseAutoSnapshotReservationLocked();
        writer_running_ = false;
      }
      if (done) done(s, user);
    });
  } catch (...) {
    writer_running_ = false;
    if (automatic) ReleaseAutoSnapshotReservationLocked();
    return Status::out_of_memory;
  }
  return Status::ok;
}

bool StoreCore::TryReserveAutoSnapshotLocked() {
  if (!options_.auto_snapshot || auto_snapshot_reserved_ || !LayeredLocked()) return false;
  const OverlayTotals t = OverlayTotalsLocked();
  const bool trigger = (options_.auto_snapshot_entry_threshold &&
                        t.entries >= options_.auto_snapshot_entry_threshold) ||
                       (options_.auto_snapshot_tombstone_threshold &&
                        t.tombstones >= options_.auto_snapshot_tombstone_threshold) ||
                       (options_.auto_snapshot_memory_threshold &&
                        t.memory >= options_.auto_snapshot_memory_threshold);
  if (trigger) auto_snapshot_reserved_ = true;
  return trigger;
}

// REQUIRES: *lock holds mutex_; it is released on return paths that start
// or write a snapshot.
Status StoreCore::OfferAutoSnapshot(std::unique_lock<std::mutex>* lock) {
  if (!TryReserveAutoSnapshotLocked()) return Status::ok;
  const std::string path = snapshot_path_;
  lock->unlock();
  const Status started = StartSnapshotBackgroundThread(path, nullptr, nullptr, true);
  if (started == Status::ok) return Status::ok;
  lock->lock();
  ReleaseAutoSnapshotReservationLocked();
  if (started == Status::busy_mutating) return Status::ok;
  lock->unlock();
  return WriteSnapshot(path, nullptr, nullptr);
}

Status StoreCore::BulkImportSnapshot(const BulkInsertOptions& options,
                                     const std::function<Status(BulkBuilder::Writer&)>& fill) {
  if (!fill) return Status::invalid_param;
  std::unique_lock<std::mutex> lock(mutex_);
  if (!initialized_) return Status::not_initialized;
  if (options_.read_only) return Status::permission_denied;
  if (writer_running_) return Status::busy_mutating;
  for (std::thread* t :
       {&writer_thread_, &offset_map_thread_, &prefix_worker_, &integrity_thread_}) {
    JoinReleasing(t, &lock);
  }
  if (!WaitForBaseLocked(&lock)) return Status::busy_mutating;
  if (writer_running_) return Status::busy_mutating;
  rebuild_running_ = false;
  BulkBuilder::Options bo;
  bo.expected_entries = options.expected_entries ? options.expected_entries : 64;
  bo.expected_string_bytes =
      options.expected_string_bytes ? options.expected_string_bytes
      : options.expected_entries
          ? (options.expected_entries > UINT64_MAX / 16 ? UINT64_MAX
                                                        : 16 * options.expected_entries)
          : 1024;
  bo.primary_key_mode = options_.primary_key_mode;
  bo.primary_key_flag = options_.primary_key_flag;
  BulkBuilder builder;
  Status s = builder.Init(bo);
  if (s == Status::ok) s = builder.Build(fill);
  // A log replaced under this writer is taken back first (its changes are
  // then replaced knowingly, as the import asks).
  if (s == Status::ok) s = EnsureOwnLogLocked(&lock);
  if (s == Status::ok) s = ReopenClosedLogLocked();
  if (s != Status::ok) return s;
  if (!options_.read_only && log_->is_open()) {
    // The new content goes to disk first; the snapshot records that the whole
    // current log is superseded, so a crash before the truncation below
    // cannot bring old changes back over it.
    SnapshotMetadata md = MetadataForWriteLocked();
    md.wal_entry_count = md.wal_memory_bytes = 0;
    md.has_log_fold = true;
    md.log_epoch = log_epoch_;
    md.log_folded_bytes = log_->GetSize();
    // The claimed bytes must be on disk: a log that a crash cut shorter than
    // the claim would have the changes made after the restart passed over.
    s = log_->Fsync();
    if (s != Status::ok) return s;
    s = builder.WriteSnapshot(snapshot_path_, nullptr, nullptr, &md, fs(), kUserFileMode);
    if (s != Status::ok) return s;
    // The imported content does not follow from the previous generation.
    (void)fs()->Remove(PreviousGenerationOf(snapshot_path_));
    (void)fs()->Remove(PreviousGenerationOf(log_path_));
    s = LoadSnapshotLocked(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           WalReplayMode::reset_and_truncate);
    StartIntegrityCheckLocked();
    return s;
  }
  AdoptBuiltBaseLocked(&builder);
  last_metadata_ = {};
  if (options_.index_mode == kIndexModeExactAndPrefix) {
    s = RebuildPrefixLocked(nullptr, nullptr, nullptr);
    if (s != Status::ok) {
      ResetWalLayerLocked(true);
      return s;
    }
  }
  ResetWalLayerLocked(true);
  return Status::ok;
}

}  // namespace vexa::fldb
