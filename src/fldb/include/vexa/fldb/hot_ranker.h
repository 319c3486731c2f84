// HotRanker learns which candidates a user picks and moves them ahead when
// the same input comes back. A candidate is its extra plus a 64-bit hash of
// its phrase; choices may also be credited to associated codes and to
// shorter prefixes of the code. Its files ("HOT1" snapshot and log) are
// described in docs/formats/fldb-hot.md.
//
// Thread safety: one mutex per ranker, held for the whole of every public
// operation (PostProcess included: it changes the page-token cache), except
// FlushHotness: it holds it to copy the state and to swap the files in, not
// while it writes and syncs the snapshot, so that a choice made meanwhile
// does not wait for the disk.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "vexa/fldb/export.h"
#include "vexa/fldb/file_system.h"
#include "vexa/fldb/status.h"
#include "vexa/fldb/types.h"

namespace vexa::fldb {

struct HotRankerOptions {
  uint64_t top_list_capacity = 16;
  uint32_t max_count = 0;
  bool enabled = false;
  bool snapshot_only = false;
  std::string wal_path;
  std::string snapshot_path;
  uint8_t wal_fsync_mode = 1;
  uint32_t wal_fsync_records = 128;
  uint32_t max_record_bytes = 1048576;
  uint64_t max_wal_bytes = 0;
  uint64_t max_snapshot_bytes = 0;
  bool strict_wal_replay = true;
  bool strict_snapshot_load = false;
  bool decay_enabled = false;
  uint64_t decay_interval = 0;
  uint32_t decay_divisor = 2;
  uint32_t min_count = 1;
  bool association_enabled = false;
  bool associate_self = true;
  uint64_t max_associated_codes = 0;
  uint64_t min_prefix_association = 0;
  std::unordered_map<std::string, std::vector<std::string>> associations;
  uint64_t token_cache_capacity = 128;
  // Where the hotness files live; null: the POSIX file system.
  FileSystem* file_system = nullptr;
};

struct HotRankPageToken {
  std::string code;
  uint64_t next_offset = 0;
  uint64_t choice_version = 0;
  uint64_t fingerprint = 0;
  uint64_t cache_id = 0;
  uint64_t item_count = 0;
};

struct HotRankPageResult {
  std::vector<LexItem> items;
  bool has_more = false;
  HotRankPageToken next_token;
};

struct HotRankerStats {
  uint64_t codes = 0;
  uint64_t entries = 0;
  uint64_t top_entries = 0;
  uint64_t wal_bytes = 0;
  uint64_t wal_records = 0;
  uint64_t choices = 0;
  uint64_t cache_hits = 0;
  uint64_t cache_misses = 0;
};

class VEXA_FLDB_EXPORT HotRanker {
 public:
  struct HotExtraKey {
    uint8_t is_string = 0;
    std::string str;
    uint64_t num = 0;
  };
  struct HotEntryKey {
    HotExtraKey extra;
    uint64_t phrase_hash = 0;
  };
  struct HotEntryKeyHash {
    size_t operator()(const HotEntryKey& k) const;
  };
  struct HotEntryKeyEqual {
    bool operator()(const HotEntryKey& a, const HotEntryKey& b) const;
  };
  struct HotBucket {
    std::unordered_map<HotEntryKey, uint32_t, HotEntryKeyHash, HotEntryKeyEqual> counts;
    std::vector<HotEntryKey> top_list;
    uint64_t top_list_version = 0;
  };
  struct TokenCacheEntry {
    uint64_t id = 0;
    std::string code;
    uint64_t choice_version = 0;
    uint64_t fingerprint = 0;
    uint64_t item_count = 0;
    std::vector<uint64_t> order;
  };
  using AssocMap = std::unordered_map<std::string, std::vector<std::string>>;

  HotRanker() = default;
  HotRanker(const HotRanker&) = delete;
  HotRanker& operator=(const HotRanker&) = delete;

  Status Init(const HotRankerOptions& options);
  Status LoadSnapshot();
  Status OnCandidateChosen(StringView code, const ExtraView& extra, StringView phrase,
                           uint32_t delta);
  StatusOr<HotRankPageResult> PostProcess(StringView code, Span<LexItem> items,
                                          const HotRankPageToken* token, size_t offset,
                                          size_t limit) const;
  HotRankerStats GetStats() const;
  Status FlushHotness();
  Status UpdateAssocMap(const AssocMap& map);
  // Runs inside FlushHotness once the state is copied, before the file is
  // written, with no lock of the ranker held.
  void SetFoldHookForTesting(std::function<void()> hook);

  static HotExtraKey MakeExtraKey(const ExtraView& extra);
  static HotEntryKey MakeEntryKey(const ExtraView& extra, StringView phrase);
  static uint64_t HashPhrase(StringView phrase);
  static bool KeyEqualsExtra(const HotExtraKey& key, const ExtraView& extra);
  static bool KeyMatchesItem(const HotEntryKey& key, const LexItem& item);
  static uint64_t FingerprintTopLocked(const std::vector<HotEntryKey>& keys,
                                       const std::vector<uint32_t>& counts);

 private:
  // REQUIRES: mutex_ held.
  void CollectAssociatedCodesLocked(const std::string& code, std::vector<std::string>* out) const;
  void UpdateTopListLocked(HotBucket* bucket, const HotEntryKey& key, uint32_t count);
  void PruneBucketLocked(HotBucket* bucket);
  void ApplyDecayLocked();
  std::vector<uint64_t> RankLocked(const std::string& code, Span<LexItem> items,
                                   uint64_t* fingerprint) const;
  uint64_t CacheOrderLocked(const std::string& code, uint64_t fingerprint,
                            std::vector<uint64_t> order) const;
  bool Persisting() const { return options_.enabled && !options_.snapshot_only; }
  FileSystem* fs() const;
  // The "HOT1" snapshot and the hotness log (docs/formats/fldb-hot.md).
  Status WriteSnapshotLocked();
  // The whole file; it folds the log up to its current generation and size.
  Status SerializeSnapshotLocked(std::string* file) const;
  Status LoadSnapshotLocked();
  Status AppendWalLocked(const HotEntryKey& key, StringView code, uint32_t delta);
  // *end: where the whole records stop (the file size when nothing is cut short).
  Status ReplayWalLocked(uint64_t* end);
  Status CutTornWalTailLocked(uint64_t end);
  // After a lenient replay stopped at damage it could not step over.
  Status SalvageDamagedWalLocked();
  Status TruncateWalLocked();
  // Starts a log generation: a marker record naming it.
  Status StartWalGenerationLocked();
  Status OpenWalLocked();

  mutable std::mutex mutex_;
  // Held by FlushHotness throughout (before mutex_): one fold at a time.
  std::mutex fold_mutex_;
  std::function<void()> fold_hook_;
  // Counts the snapshots written (and Init): a fold whose file was written
  // without the lock installs it only when no other snapshot came between.
  uint64_t snapshot_epoch_ = 0;
  bool initialized_ = false;
  HotRankerOptions options_;
  std::unordered_map<std::string, HotBucket> buckets_;
  AssocMap assoc_map_;
  uint64_t choices_since_decay_ = 0;
  uint64_t wal_bytes_ = 0;
  uint64_t wal_records_ = 0;
  uint32_t wal_pending_ = 0;
  std::unique_ptr<WritableFile> wal_;
  // The generation the log's opening marker names (0: a log without one,
  // written before markers existed), and what the loaded snapshot says it
  // folded: replay skips those bytes of that generation.
  uint64_t wal_generation_ = 0;
  bool wal_damaged_ = false;
  uint64_t folded_generation_ = 0;
  uint64_t folded_bytes_ = 0;
  bool has_fold_ = false;
  uint64_t choices_ = 0;
  mutable uint64_t next_cache_id_ = 1;
  mutable uint64_t cache_hits_ = 0;
  mutable uint64_t cache_misses_ = 0;
  mutable std::unordered_map<uint64_t, TokenCacheEntry> token_cache_;
  mutable std::list<uint64_t> lru_;  // most recently used first
  mutable std::unordered_map<uint64_t, std::list<uint64_t>::iterator> lru_index_;
};

}  // namespace vexa::fldb
