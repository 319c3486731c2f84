// LexiconStore: the code-to-phrase store under custom phrases, rare characters
// and URL completion. A mapped snapshot (the base), an overlay of every change
// since, each change logged before it becomes visible, and tombstones that
// hide erased base entries until the next snapshot folds them away.
//
// Thread safety: one non-recursive mutex guards the store. A snapshot write
// holds it only to freeze the overlay and to swap the written file in:
// lookups and changes go on while the file is built, written and loaded.
// Lookup results are views that stay valid as long as the result object
// lives (see LookupResult), even past the store's own destruction.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vexa/fldb/bulk_builder.h"
#include "vexa/fldb/export.h"
#include "vexa/fldb/file_system.h"
#include "vexa/fldb/status.h"
#include "vexa/fldb/types.h"

namespace vexa::fldb {

// InitOptions::index_mode: kIndexModeExactAndPrefix keeps both prefix indexes
// and allows prefix lookups; any other value keeps the exact index only.
inline constexpr uint8_t kIndexModeExact = 1;
inline constexpr uint8_t kIndexModeExactAndPrefix = 2;
// InitOptions::fsync_mode: when a logged change reaches the disk.
inline constexpr uint8_t kFsyncEveryChange = 0;
inline constexpr uint8_t kFsyncByThresholds = 1;
inline constexpr uint8_t kFsyncNever = 2;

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
  uint8_t fsync_mode = kFsyncByThresholds;
  bool auto_snapshot = true;
  uint32_t auto_snapshot_entry_threshold = 4096;
  uint32_t auto_snapshot_tombstone_threshold = 4096;
  uint64_t auto_snapshot_memory_threshold = 33554432;
  bool replay_wal_on_load = true;
  PrimaryKeyMode primary_key_mode = PrimaryKeyMode::unique_code_extra;
  bool primary_key_flag = true;
  // No folder, log or lock file is created; changes, log markers, snapshots
  // of the store's own path and imports answer permission_denied. A writer
  // takes "<snapshot>.lock" exclusively: a second writer (any process) gets
  // permission_denied from Init; a read-only store shares the lock where it
  // can and opens beside a writer.
  bool read_only = false;
  // A log damaged in the middle (not a torn tail): false, Init answers
  // corrupted; true, the store opens with every change before the damage,
  // keeps the log as "<log>.damaged-<unix time>-<pid>-<n>", starts a fresh
  // log, writes the recovered content as its snapshot and says so in one
  // error line and in WalStats::damaged_log_copy. A snapshot that fails its
  // checks at Init (a store up to 8 MiB, or any store that salvages, has its
  // checksums checked before the first answer), or an empty one beside a log
  // that is not, likewise: false, corrupted; true, it is kept as
  // "<name>.damaged-<unix time>-<pid>-<n>" and the store opens with every
  // entry its checksums still prove (what vexa-fldb dump --salvage prints)
  // and the log over them, written as its new snapshot
  // (WalStats::damaged_snapshot_copy); one line says how many it kept and
  // lost.
  bool salvage_damaged_log = false;
  // Where the store's files live; null: the POSIX file system.
  FileSystem* file_system = nullptr;
};

class StoreCore;

class VEXA_FLDB_EXPORT LexiconStore {
 public:
  struct WalStats {
    uint64_t overlay_entry_count = 0;
    uint64_t tombstone_count = 0;
    uint64_t overlay_memory_bytes = 0;
    bool has_overlay = false;
    // The copy of a damaged log that the last open salvaged; empty when none.
    std::string damaged_log_copy;
    // The same for a damaged snapshot (see InitOptions::salvage_damaged_log).
    std::string damaged_snapshot_copy;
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

  LexiconStore();
  // Waits for the snapshot writer; writes nothing.
  ~LexiconStore();
  LexiconStore(const LexiconStore&) = delete;
  LexiconStore& operator=(const LexiconStore&) = delete;

  Status Init(const InitOptions& options);
  LookupResult<std::vector<LexItem>> LookupExact(StringView code, size_t offset,
                                                 size_t limit) const;
  LookupResult<PrefixPageResult> LookupPrefix(StringView prefix, size_t offset, size_t limit,
                                              bool exact_first) const;
  // Codes, string extras and phrases longer than 65535 bytes: invalid_param.
  Status Upsert(StringView code, ExtraView extra, StringView phrase);
  Status Erase(StringView code, ExtraView extra);
  Status WriteWal(bool fsync);
  Status ReplayWal();
  LexiconStats GetStats() const;
  WalStats GetWalStats() const;
  SnapshotMetadata GetLastSnapshotMetadata() const;

  Status LoadSnapshot(LoadProgress progress, void* user, SnapshotLoadTimings* timings,
                      PrefixRebuildTimings* prefix_timings, LoadProgress prefix_progress,
                      void* prefix_user, bool replay_wal);
  // Writes the visible content as a snapshot (temp file, fsync, rename, folder
  // fsync) and folds the overlay into the base; to the store's own path the
  // log is truncated only after the new file is durable, and only when no
  // change came in during the write (the file records how much of the log it
  // holds). The progress callback runs without the store mutex. Called from
  // within a running write (its progress callback): busy_mutating.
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
  std::unique_ptr<StoreCore> core_;
};

}  // namespace vexa::fldb
