// LexiconStore: the code-to-phrase store under custom phrases, rare characters
// and URL completion. A mapped snapshot (the base), an overlay of every change
// since, each change logged before it becomes visible, and tombstones that
// hide erased base entries until the next snapshot folds them away.
//
// Thread safety: one non-recursive mutex held for the whole of every public
// operation, file work included. Lookup results are views that stay valid
// until the store next loads or writes a snapshot, replays its log, or dies.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vexa/fldb/bulk_builder.h"
#include "vexa/fldb/exact_index.h"
#include "vexa/fldb/file_system.h"
#include "vexa/fldb/persistence.h"
#include "vexa/fldb/prefix_index.h"
#include "vexa/fldb/status.h"
#include "vexa/fldb/string_pool.h"
#include "vexa/fldb/types.h"
#include "vexa/fldb/write_ahead_log.h"

namespace vexa::fldb {

struct InitOptions {
  const char* snapshot_path = nullptr;
  uint8_t index_mode = 0;
  bool load_snapshot_on_init = true;
  bool verify_crc_on_load = false;
  bool verify_crc_in_background = false;
  bool build_offset_map = false;
  bool build_offset_map_in_background = false;
  bool rebuild_prefix_on_load = true;
  bool async_prefix_rebuild = false;
  void (*crc_callback)(Status status, const char* detail, void* user) = nullptr;
  void* crc_callback_user = nullptr;
  uint32_t fsync_record_threshold = 2000;
  uint32_t fsync_byte_threshold = 2097152;
  uint8_t fsync_mode = 1;
  bool auto_snapshot = true;
  uint32_t auto_snapshot_entry_threshold = 4096;
  uint32_t auto_snapshot_tombstone_threshold = 4096;
  uint64_t auto_snapshot_memory_threshold = 33554432;
  bool replay_wal_on_load = true;
  PrimaryKeyMode primary_key_mode = PrimaryKeyMode::unique_code_extra;
  bool primary_key_flag = true;
  bool read_only = false;
  // Where the store's files live; null: the POSIX file system.
  FileSystem* file_system = nullptr;
};

struct OwnedExtraKey {
  uint8_t is_string = 0;
  std::string text;
  uint64_t number = 0;
};
struct OwnedExtraKeyHash {
  size_t operator()(const OwnedExtraKey& k) const {
    return k.is_string ? HashBytes(k.text.data(), k.text.size()) : k.number;
  }
};
struct OwnedExtraKeyEqual {
  bool operator()(const OwnedExtraKey& a, const OwnedExtraKey& b) const {
    if ((a.is_string != 0) != (b.is_string != 0)) return false;
    return a.is_string ? a.text == b.text : a.number == b.number;
  }
};

class LexiconStore {
 public:
  struct WalStats {
    uint64_t overlay_entry_count = 0;
    uint64_t tombstone_count = 0;
    uint64_t overlay_memory_bytes = 0;
    bool has_overlay = false;
  };
  enum class WalReplayMode : uint8_t { replay = 0, reset = 1, reset_and_truncate = 2 };
  struct PrefixRebuildTimings {
    uint64_t build_ms = 0;
    uint64_t codes_enumerated = 0;
    uint64_t prefix_node_count = 0;
    uint64_t prefix_memory_bytes = 0;
  };
  using LoadProgress = void (*)(uint64_t done, uint64_t total, void* user);
  struct BulkInsertOptions {
    uint64_t expected_entries = 0;
    uint64_t expected_string_bytes = 0;
  };

  LexiconStore() = default;
  // Waits for the snapshot writer; writes nothing.
  ~LexiconStore();
  LexiconStore(const LexiconStore&) = delete;
  LexiconStore& operator=(const LexiconStore&) = delete;

  Status Init(const InitOptions& options);
  StatusOr<std::vector<LexItem>> LookupExact(StringView code, size_t offset, size_t limit) const;
  StatusOr<PrefixPageResult> LookupPrefix(StringView prefix, size_t offset, size_t limit,
                                          bool exact_first) const;
  // Codes, string extras and phrases longer than 65535 bytes: invalid_param.
  Status Upsert(StringView code, ExtraView extra, StringView phrase);
  Status Erase(StringView code, ExtraView extra);
  Status WriteWal(bool fsync);
  Status ReplayWal();
  LexiconStats GetStats() const;
  WalStats GetWalStats() const;
  Persistence::SnapshotMetadata GetLastSnapshotMetadata() const;

  Status LoadSnapshot(LoadProgress progress, void* user, Persistence::SnapshotLoadTimings* timings,
                      PrefixRebuildTimings* prefix_timings, LoadProgress prefix_progress,
                      void* prefix_user, bool replay_wal);
  // Writes the visible content as a snapshot (temp file, fsync, rename, folder
  // fsync) and folds the overlay into the base; to the store's own path the
  // log is truncated only after the new file is durable.
  Status WriteSnapshot(const std::string& path, ProgressCallback progress, void* user);
  Status RebuildPrefix(PrefixRebuildTimings* timings, LoadProgress progress, void* user);
  // The same as WriteSnapshot on a writer thread; done runs on that thread
  // without the store mutex and may call the store.
  Status WriteSnapshotAsync(const std::string& path, void (*done)(Status, void* user), void* user);
  // Replaces the whole content by what fill writes. The new content is
  // written as the store's snapshot before the old log is dropped.
  Status BulkImportSnapshot(const BulkInsertOptions& options,
                            const std::function<Status(BulkBuilder::Writer&)>& fill);
  // Checks the snapshot file's checksums; with async on a thread the store
  // keeps and joins (at the latest in its destructor).
  Status VerifySnapshotCrc(bool async, void (*callback)(Status, const char* detail, void* user),
                           void* user);
  Status RebuildOffsetMap();

 private:
  using TombstoneSet = std::unordered_set<OwnedExtraKey, OwnedExtraKeyHash, OwnedExtraKeyEqual>;

  struct PrefixCodes;

  // All below: REQUIRES mutex_ held.
  Status CollectPrefixCodesLocked(StringView prefix, size_t window, bool exact_first,
                                  PrefixCodes* out) const;
  StatusOr<std::vector<LexItem>> LookupExactLocked(StringView code, size_t offset,
                                                   size_t limit) const;
  Status AppendVisibleItemsLocked(StringView code, std::vector<LexItem>* out) const;
  Status GatherOrderedEntriesLocked(StringView code,
                                    std::vector<ExactIndex::OrderedEntryView>* out) const;
  Status UpsertInternal(StringView code, ExtraView extra, StringView phrase, bool write_wal);
  Status EraseInternal(StringView code, ExtraView extra, bool write_wal);
  bool ShouldEraseAffectStateLocked(StringView code, ExtraView extra) const;
  bool SnapshotContainsEntryLocked(StringView code, ExtraView extra) const;
  bool SnapshotHasVisibleEntriesLocked(StringView code) const;
  const TombstoneSet* FindTombstonesLocked(StringView code, std::string* scratch) const;
  bool IsTombstonedLocked(const TombstoneSet* set, const ExtraView& extra) const;
  StatusOr<bool> AddTombstoneLocked(StringView code, ExtraView extra);
  bool HideBaseEntriesLocked(StringView code, ExtraView extra);
  void RemoveTombstoneLocked(StringView code, ExtraView extra);
  void ClearTombstonesLocked();
  bool ShouldDedupExtras() const;
  bool ShouldPreferWalOverwrite() const;
  bool HasWalOverlayLocked() const { return has_overlay_; }
  Status HandlePostWalAppendLocked(uint64_t log_size_before);
  Status MaybeAutoFsyncLocked();
  void ResetWalLayerLocked(bool truncate_log);
  Status StartLogGenerationLocked();
  Status ReplayWalLocked();
  Status LoadSnapshotLocked(LoadProgress progress, void* user,
                            Persistence::SnapshotLoadTimings* timings,
                            PrefixRebuildTimings* prefix_timings, LoadProgress prefix_progress,
                            void* prefix_user, WalReplayMode mode, bool allow_async = false);
  Status RebuildPrefixLocked(PrefixRebuildTimings* timings, LoadProgress progress, void* user);
  void StartAsyncPrefixRebuildLocked();
  void PrefixRebuildWorker();
  Status CollectBaseCodeIds(std::vector<uint32_t>* ids, uint64_t* visited, bool take_mutex_to_find,
                            LoadProgress progress, void* user);
  void StartBackgroundChecksLocked();
  // Takes a thread handle out under the mutex and joins it without.
  void JoinOutside(std::thread* handle);
  Status BuildMergedCopyLocked(BulkBuilder* builder) const;
  Status StartSnapshotBackgroundThread(const std::string& path, void (*done)(Status, void*),
                                       void* user, bool automatic);
  bool TryReserveAutoSnapshotLocked();
  void ReleaseAutoSnapshotReservationLocked() { auto_snapshot_reserved_ = false; }
  // After a change: starts (or, failing that, writes) an automatic snapshot.
  Status OfferAutoSnapshot(std::unique_lock<std::mutex>* lock);
  void AdoptBuiltBaseLocked(BulkBuilder* builder);
  Persistence::SnapshotMetadata MetadataForWriteLocked() const;
  Status WriteSnapshotLocked(const std::string& path, ProgressCallback progress, void* user);
  uint64_t EstimateTombstoneMemoryLocked() const;
  Status CreateParentDirs(const std::string& path) const;
  FileSystem* fs() const;
  static OwnedExtraKey OwnKey(const ExtraView& e);

  mutable std::mutex mutex_;
  bool initialized_ = false;
  InitOptions options_;
  std::string snapshot_path_;
  StringPool base_pool_;
  StringPool overlay_pool_;
  ExactIndex base_index_;
  ExactIndex overlay_index_;
  std::unique_ptr<WriteAheadLog> log_;
  PrefixIndex base_prefix_;
  PrefixIndex overlay_prefix_;
  PrefixRebuildTimings last_rebuild_timings_;
  std::string log_path_;
  uint64_t pending_fsync_bytes_ = 0;
  uint32_t pending_fsync_records_ = 0;
  Persistence::SnapshotMetadata last_metadata_;
  std::unordered_map<std::string, TombstoneSet> tombstones_;
  uint64_t tombstone_count_ = 0;
  bool has_overlay_ = false;
  // The number of the marker that opens the current log (0: none); a snapshot
  // records it so that a crash between its rename and the log truncation does
  // not apply the folded records twice.
  uint64_t log_epoch_ = 0;
  bool auto_snapshot_reserved_ = false;
  std::thread writer_thread_;
  bool writer_running_ = false;
  std::thread offset_map_thread_;
  std::thread prefix_worker_;
  std::thread crc_thread_;
  bool rebuild_running_ = false;
  // The last prefix rebuild's failure: prefix lookups answer with it until a
  // rebuild succeeds.
  Status prefix_failure_ = Status::ok;
};

}  // namespace vexa::fldb
