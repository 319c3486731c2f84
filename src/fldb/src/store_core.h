// The lexicon store's implementation behind LexiconStore: the two layers,
// tombstones, the log and the store's threads.
//
// Thread safety: one non-recursive mutex held for the whole of every public
// operation except a snapshot write's file work (lexicon_store_snapshot_job.cc).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bulk_builder_state.h"
#include "exact_index.h"
#include "persistence.h"
#include "prefix_index.h"
#include "string_pool.h"
#include "vexa/fldb/bulk_builder.h"
#include "vexa/fldb/lexicon_store.h"
#include "write_ahead_log.h"

namespace vexa::fldb {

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

using TombstoneSet = std::unordered_set<OwnedExtraKey, OwnedExtraKeyHash, OwnedExtraKeyEqual>;
using TombstoneMap = std::unordered_map<std::string, TombstoneSet>;

// The changes a snapshot write took from the overlay: read by the writer
// without the store mutex, so never changed once frozen. Lookups see the base,
// then each frozen layer in order, then the overlay; the layers go when the
// written file becomes the base (or with the whole overlay on a reset).
struct FrozenLayer {
  std::shared_ptr<StringPool> pool;
  ExactIndex index;
  PrefixIndex prefix;
  TombstoneMap tombstones;
  uint64_t tombstone_count = 0;
};

struct SnapshotJob;

// The name under which a store keeps the previous generation of its
// snapshot, and of its log's records since then.
inline std::string PreviousGenerationOf(const std::string& path) { return path + ".prev"; }

// One error line on standard error: what failed, the file and errno's text.
void ReportFileError(const char* what, const std::string& path);
// One line per process and folder when a store's folder is writable by
// other users.
void WarnOpenFolderOnce(FileSystem* fs, const std::string& file);

class StoreCore {
 public:
  using WalStats = LexiconStore::WalStats;
  using WalReplayMode = LexiconStore::WalReplayMode;
  using PrefixRebuildTimings = LexiconStore::PrefixRebuildTimings;
  using LoadProgress = LexiconStore::LoadProgress;
  using BulkInsertOptions = LexiconStore::BulkInsertOptions;

  StoreCore() = default;
  // Waits for the snapshot writer; writes nothing.
  ~StoreCore();
  StoreCore(const StoreCore&) = delete;
  StoreCore& operator=(const StoreCore&) = delete;

  Status Init(const InitOptions& options);
  LookupResult<std::vector<LexItem>> LookupExact(StringView code, size_t offset,
                                                 size_t limit) const;
  // Not const: a damaged prefix trie found by its check is built again.
  LookupResult<PrefixPageResult> LookupPrefix(StringView prefix, size_t offset, size_t limit,
                                              bool exact_first);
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
  struct PrefixCodes;

  // All below: REQUIRES mutex_ held.
  Status CollectPrefixCodesLocked(StringView prefix, size_t window, bool exact_first,
                                  PrefixCodes* out) const;
  StatusOr<PrefixPageResult> LookupPrefixLocked(StringView prefix, size_t offset, size_t limit,
                                                bool exact_first) const;
  StatusOr<std::vector<LexItem>> LookupExactLocked(StringView code, size_t offset,
                                                   size_t limit) const;
  Status AppendVisibleItemsLocked(StringView code, std::vector<LexItem>* out) const;
  Status GatherOrderedEntriesLocked(StringView code,
                                    std::vector<ExactIndex::OrderedEntryView>* out) const;
  // The entries of `code` below the overlay: the base under every frozen layer.
  Status LowerEntriesLocked(StringView code, std::vector<ExactIndex::OrderedEntryView>* out) const;
  // One layer over what lies below it, by the primary-key mode. Reads only
  // options_, which nothing changes while a snapshot write runs.
  void ApplyLayer(std::vector<ExactIndex::OrderedEntryView> upper, const TombstoneSet* tomb,
                  std::vector<ExactIndex::OrderedEntryView> lower,
                  std::vector<ExactIndex::OrderedEntryView>* out, bool upper_first) const;
  // The entries of `code` in the base with `layers` applied in order. No
  // store mutex needed when nothing changes the base and the layers.
  Status FoldLayers(StringView code, const std::vector<std::shared_ptr<FrozenLayer>>& layers,
                    bool upper_first, std::vector<ExactIndex::OrderedEntryView>* out) const;
  // Lookups must merge layers: the overlay holds changes or a snapshot write
  // has frozen some.
  bool LayeredLocked() const { return has_overlay_ || !frozen_.empty(); }
  struct OverlayTotals {
    uint64_t entries = 0;
    uint64_t tombstones = 0;
    uint64_t memory = 0;
  };
  // The overlay and the frozen layers together: what no snapshot holds yet.
  OverlayTotals OverlayTotalsLocked() const;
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
  // sync false: the caller syncs the emptied log itself, without the mutex.
  void ResetWalLayerLocked(bool truncate_log, bool sync = true);
  // A fresh, empty overlay (pool, index, prefix, tombstones).
  void NewOverlayLocked();
  // After base_pool_ or overlay_pool_ changed: the pin results take.
  void RefreshPinLocked();
  void RollbackLogLocked(uint64_t size, uint32_t count);
  void SetBasePoolLocked(std::shared_ptr<StringPool> pool);
  Status StartLogGenerationLocked();
  // Before an append: an empty log first gets its opening marker.
  Status EnsureLogGenerationLocked();
  // Before a snapshot of the store's own path or an import: a log that a
  // failed append closed is opened again (its torn tail cut off).
  Status ReopenClosedLogLocked();
  Status ReplayWalLocked();
  // After a replay stopped at a damaged record: see InitOptions.
  Status SalvageDamagedLogLocked();
  // Init found the snapshot damaged: see InitOptions::salvage_damaged_log.
  Status SalvageDamagedSnapshotLocked();
  // `layout_may_prove`: see SalvageSnapshotEntries.
  Status SalvageEntriesLocked(const std::string& copy, SalvageReport* report,
                              bool layout_may_prove);
  // Builds the damaged snapshot (kept as `copy`) again from the previous
  // generation and its log records; *rebuilt when the result is proven to be
  // the damaged file's content and stands at the snapshot's path; *refuted
  // when a whole previous generation, whose records lead to the damaged
  // file, gave other bytes.
  Status RebuildFromPreviousLocked(const std::string& copy, bool* rebuilt, bool* refuted);
  // What a replay does with each log record: applied to the overlay, unlogged.
  WriteAheadLog::ReplayFn ReplayApplierLocked();
  // A base loaded without its checksums checked is checked on a thread; on a
  // mismatch the store stops answering from it (docs/formats/fldb-snapshot.md).
  void StartIntegrityCheckLocked();
  void MarkBaseDamagedLocked(const std::string& detail) const;
  // The mapped file was changed in place (or cut under a read).
  void MarkBaseChangedLocked() const;
  // A base marked changed whose file holds the loaded bytes again answers
  // again (its segments are checked anew before they are read).
  bool BaseBackLocked() const;
  // Before the base answers: the segments in `types` (SegmentChecker bits)
  // are checked, on this thread or by the background check it waits for.
  // corrupted once the base failed a check. `identity`: also whether the
  // mapped file changed in place (a lookup asks that after its reads).
  Status EnsureBaseCheckedLocked(uint32_t types, bool identity = true) const;
  // Whether the mapped base file was changed in place (or cut under a read):
  // the base is then marked damaged, with its line.
  bool BaseChangedLocked() const;
  // Whether the mapped base file reports a possible change since it was
  // last found unchanged (no bytes compared yet).
  bool SuspectBaseLocked() const { return base_mapping_ && base_mapping_->Changed(); }
  // Every segment of the base checked; see SettleBaseCheckLocked.
  Status CheckWholeBaseLocked();
  // The outcome `s` of `check` over all segments, for the base it was made
  // for: damage marks the base; otherwise the check is done, and a damaged
  // prefix trie is built again from the pool and the index.
  void SettleBaseCheckLocked(const std::shared_ptr<SegmentChecker>& check, Status s,
                             const std::string& detail);
  void RebuildDamagedTrieLocked(const std::string& detail);
  Status InitLocked(const InitOptions& options);
  bool CanSalvageLocked() const;
  // At a writer's open, holding the lock file: temporary files of a killed
  // write go.
  void RemoveStaleTemporariesLocked();
  // An empty base (no file behind it).
  void ResetBaseLocked();
  // Loads the snapshot that `snapshot` describes (or none) and replays the
  // log over it, salvaging as the options say.
  Status OpenContentLocked(const PathInfo& snapshot);
  // Takes the store's lock file: exclusive for a writer, shared (where it
  // can) for a read-only store.
  Status LockStoreLocked(const char* refused = "not opened");
  // A writer also locks its log (again after each new log file): a second
  // writer that got past a removed lock file meets that lock. Refused:
  // permission_denied and a line naming the holder.
  Status LockLogLocked(const char* refused = "not opened");
  // Before a change is acknowledged: a log removed or replaced under this
  // writer is taken back (TakeFilesBackLocked). `lock` (may be null): held,
  // to wait for a snapshot write.
  Status EnsureOwnLogLocked(std::unique_lock<std::mutex>* lock);
  Status TakeFilesBackLocked();
  struct UnsavedChange {
    bool erase;
    std::string code, phrase;
    OwnedExtraKey extra;
  };
  std::vector<UnsavedChange> UnsavedChangesLocked() const;
  // This writer's unsaved changes by key (the code where one entry per code
  // is kept, ShouldPreferWalOverwrite; the code and the extra otherwise), each key with the state
  // its changes were made over: every one of them was acknowledged before the log was taken from
  // this writer, so before any change of a writer that opened since. Applied only where the key
  // still has that state, a later change of another writer wins.
  struct ChangeGroup {
    uint64_t base_state = 0;  // KeyStateLocked of the base; 0: unknown
    // The entries behind base_state (KeyPartsLocked, joined), when known: in
    // the modes that append entries, appends apply beside later ones.
    bool parts_known = false;
    std::string base_parts;
    std::vector<UnsavedChange> changes;
  };
  std::vector<ChangeGroup> UnsavedChangeGroupsLocked() const;
  static Status AppendChangeGroups(WriteAheadLog* log, const std::vector<ChangeGroup>& groups);
  // A fingerprint of the entries that make up the key of (code, extra): of
  // the base alone, or as the store shows them. 0 when they cannot be read.
  uint64_t KeyStateLocked(bool base_only, const std::string& code,
                          const OwnedExtraKey& extra) const;
  // The entries of that key, each as "<extra>\0<phrase>", sorted and each
  // prefixed with its length and ':'; false when they cannot be read.
  bool KeyPartsLocked(bool base_only, const std::string& code, const OwnedExtraKey& extra,
                      std::string* parts) const;
  // Whether an upsert adds an entry beside those of its key (keep all, one
  // per code with its flag) rather than replacing them.
  bool AppendsEntries() const;
  // Whether the changes of a group, made by a writer before any change of
  // the writers that opened since, still apply: the key is as they found it,
  // or, where upserts append, its entries then are all still there (a later
  // writer only added beside them; one that erased them came later and wins).
  // *added: the entries later writers appended, which an erase of the group
  // would take (they are appended again after it).
  bool GroupAppliesLocked(const ChangeGroup& g, std::vector<std::string>* added) const;
  // Applies the groups that still apply, logged; counts what was applied and
  // what a later change left out.
  Status ApplyGroupsLocked(const std::vector<ChangeGroup>& groups, size_t* applied, size_t* later);
  // Applies one change, logged.
  Status ApplyChangeLocked(bool erase, const std::string& code, const OwnedExtraKey& extra,
                           const std::string& phrase);
  // Another writer holds the files: this writer's unsaved changes go into a
  // log of their own beside the store ("<log>.kept"), once.
  void KeepChangesAsideLocked();
  // Whether the other writer took this writer's log over with every byte of
  // it (the log at the path, or the part of a log the snapshot at the path
  // folds, begins with them): its changes are then in that writer's files,
  // with whatever that writer changed after them.
  bool OwnChangesTakenLocked() const;
  // A writer holding the lock file applies a kept log and removes it.
  void AdoptKeptChangesLocked();
  // Before a snapshot swap: the lock file still at its path (taken again
  // when someone removed it), the log still locked.
  Status EnsureWriterLocksLocked();
  // Init found an empty snapshot (0 bytes, or a dangling link) beside a log
  // that is not empty: damage, see InitOptions::salvage_damaged_log.
  bool EmptySnapshotBesideLogLocked(const PathInfo& snapshot);
  // After a snapshot of the store's own path that changes reached during
  // its write: the log is rewritten to hold only those (a new generation).
  void DropFoldedLogPartLocked(const SnapshotMetadata& written);
  Status LoadSnapshotLocked(LoadProgress progress, void* user, SnapshotLoadTimings* timings,
                            PrefixRebuildTimings* prefix_timings, LoadProgress prefix_progress,
                            void* prefix_user, WalReplayMode mode, bool allow_async = false,
                            std::optional<std::string> from = std::nullopt);
  Status RebuildPrefixLocked(PrefixRebuildTimings* timings, LoadProgress progress, void* user);
  void StartAsyncPrefixRebuildLocked();
  void PrefixRebuildWorker();
  Status CollectBaseCodeIds(std::vector<uint32_t>* ids, uint64_t* visited, bool take_mutex_to_find,
                            LoadProgress progress, void* user);
  void StartBackgroundChecksLocked();
  // Takes a thread handle out under the mutex and joins it without.
  void JoinOutside(std::thread* handle);
  // REQUIRES: *lock holds mutex_; released while joining, held again after.
  void JoinReleasing(std::thread* handle, std::unique_lock<std::mutex>* lock);
  // Snapshot writes: frozen under the mutex, written and loaded without it,
  // the result swapped in under it (lexicon_store_snapshot_job.cc).
  // REQUIRES: *lock holds mutex_. Waits until no snapshot write runs and no
  // prefix worker reads the base; false when the caller is that writer.
  bool WaitForBaseLocked(std::unique_lock<std::mutex>* lock);
  Status BeginSnapshotJobLocked(const std::string& path, SnapshotJob* job);
  // No store mutex needed: reads the base and the job's frozen layers only.
  Status RunSnapshotJob(SnapshotJob* job, ProgressCallback progress, void* user) const;
  Status BuildMergedCopy(SnapshotJob* job) const;
  Status FinishSnapshotJobLocked(SnapshotJob* job, Status run);
  // The three steps under one held mutex (the salvage during a load).
  Status WriteSnapshotLocked(const std::string& path, ProgressCallback progress, void* user);
  // Writes the content to another path than the store's own, naming `fold`
  // as the log part it holds; the written content becomes the base.
  Status WriteCopyLocked(const std::string& path, const SnapshotMetadata& fold);
  Status StartSnapshotBackgroundThread(const std::string& path, void (*done)(Status, void*),
                                       void* user, bool automatic);
  bool TryReserveAutoSnapshotLocked();
  void ReleaseAutoSnapshotReservationLocked() { auto_snapshot_reserved_ = false; }
  // After a change: starts (or, failing that, writes) an automatic snapshot.
  Status OfferAutoSnapshot(std::unique_lock<std::mutex>* lock);
  void AdoptBuiltBaseLocked(BulkBuilder* builder);
  SnapshotMetadata MetadataForWriteLocked() const;
  uint64_t EstimateTombstoneMemoryLocked() const;
  Status CreateParentDirs(const std::string& path) const;
  FileSystem* fs() const;
  static OwnedExtraKey OwnKey(const ExtraView& e);

  mutable std::mutex mutex_;
  bool initialized_ = false;
  InitOptions options_;
  std::string snapshot_path_;
  // Shared with the lookup results that point into them (pin_): a pool that a
  // load, snapshot or reset replaces is freed only when the last result that
  // uses it is gone. Never cleared in place.
  std::shared_ptr<StringPool> base_pool_;
  std::shared_ptr<StringPool> overlay_pool_;
  std::shared_ptr<const void> pin_;
  ExactIndex base_index_;
  ExactIndex overlay_index_;
  std::unique_ptr<WriteAheadLog> log_;
  PrefixIndex base_prefix_;
  PrefixIndex overlay_prefix_;
  PrefixRebuildTimings last_rebuild_timings_;
  std::string log_path_;
  uint64_t pending_fsync_bytes_ = 0;
  uint32_t pending_fsync_records_ = 0;
  SnapshotMetadata last_metadata_;
  TombstoneMap tombstones_;
  uint64_t tombstone_count_ = 0;
  bool has_overlay_ = false;
  // Oldest first; see FrozenLayer.
  std::vector<std::shared_ptr<FrozenLayer>> frozen_;
  // A snapshot write is between its freeze and its swap (on job_thread_).
  bool job_active_ = false;
  std::thread::id job_thread_;
  std::condition_variable job_done_;
  std::string damaged_log_copy_;
  std::string damaged_snapshot_copy_;
  // The file the base answers from (null for a base built in memory), whether
  // its checksums were checked, and whether they failed: lookups then answer
  // corrupted and no snapshot is written over it.
  SnapshotMapping base_mapping_;
  // Whether that file still holds the bytes loaded (null with no file).
  std::shared_ptr<MappingWatch> base_watch_;
  // Null once every segment passed (or for a base checked at load or built
  // in memory); a lookup checks the segments it reads through it first.
  mutable std::shared_ptr<SegmentChecker> base_check_;
  mutable bool base_damaged_ = false;
  // The damage is a change of the file in place: a lookup looks again
  // whether it holds the loaded bytes again (BaseBackLocked).
  mutable bool base_changed_ = false;
  // The last load failed on the snapshot file itself (not on the log), and
  // why.
  bool load_rejected_file_ = false;
  // The last load left a damaged prefix trie out of the file it loaded.
  bool load_left_trie_out_ = false;
  std::string load_error_;
  std::thread integrity_thread_;
  // The store's lock file ("<snapshot>.lock"), held while the store is open.
  std::unique_ptr<FileLock> lock_;
  std::unique_ptr<FileLock> log_lock_;
  // A read-only store beside no lock file holds a shared lock on the
  // snapshot file itself, so that vexa-fldb build sees it.
  std::unique_ptr<FileLock> snapshot_lock_;
  // The log was found removed or replaced and is not taken back yet.
  bool files_lost_ = false;
  // This writer's unsaved changes were written aside (see
  // KeepChangesAsideLocked) since its files were lost.
  bool kept_aside_ = false;
  // Where they went: the file and the bytes of it they took.
  std::string kept_path_;
  // They were not kept: the other writer holds them already.
  bool changes_taken_ = false;
  uint64_t kept_from_ = 0, kept_to_ = 0;
  // The number of the marker that opens the current log (0: none); a snapshot
  // records it so that a crash between its rename and the log truncation does
  // not apply the folded records twice.
  uint64_t log_epoch_ = 0;
  bool auto_snapshot_reserved_ = false;
  std::thread writer_thread_;
  // The handle of a store thread whose callback itself joined the store's
  // threads: joined by the next join from another thread or the destructor.
  std::thread parked_thread_;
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
