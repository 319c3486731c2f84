// ExactIndex maps each code to its ordered entries: an open-addressing hash
// table of code numbers (power-of-two buckets, linear probing, the FNV-1a of
// types.h) over one code entry per code. Strings are views into a bound
// StringPool. A loaded index reads its tables in place from an EXAC segment
// (layout: docs/formats/fldb-snapshot.md) and copies a code out only when it
// changes.
//
// Thread safety: every public operation takes the index's own mutex; the bound
// pool is not guarded by it (the owner serialises pool changes).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "string_pool.h"
#include "vexa/fldb/file_system.h"
#include "vexa/fldb/status.h"
#include "vexa/fldb/types.h"

namespace vexa::fldb {

inline constexpr uint32_t kExactMagic = 0x45584143;  // frozen
inline constexpr uint32_t kEmptyBucket = 0xFFFFFFFFu;
inline constexpr uint32_t kDeletedBucket = 0xFFFFFFFEu;
inline constexpr uint32_t kNoId = 0xFFFFFFFFu;

class ExactIndex {
 public:
  struct Entry {
    ExtraView extra;
    StringView phrase;
    uint32_t phrase_id = kNoId;
    uint32_t extra_id = kNoId;
    uint64_t seq = 0;
  };
  struct CodeEntry {
    StringView code;
    uint32_t code_id = kNoId;
    uint32_t first = 0;
    uint32_t count = 0;
    bool owned = true;
    std::vector<Entry> entries;
  };
  struct OrderedEntryView {
    ExtraView extra;
    StringView phrase;
    uint64_t seq = 0;
  };
  struct SnapshotCode {
    uint32_t code_id;
    uint32_t first;
    uint32_t count;
  };
  struct SnapshotEntry {
    uint8_t is_string;
    uint32_t extra_id;
    uint64_t num;
    uint32_t phrase_id;
    uint64_t seq;
  };
  struct SnapshotWriteContext {
    Status (*write)(const void* data, size_t len, void* user) = nullptr;
    void* user = nullptr;
  };
  struct SnapshotWriteInfo {
    uint32_t bucket_count = 0;
    uint32_t code_count = 0;
    uint32_t entry_count = 0;
  };

  // Holds the index's mutex from StartBulkLoad until Finish (or destruction).
  class BulkLoader {
   public:
    BulkLoader() = default;
    BulkLoader(BulkLoader&&) noexcept = default;
    BulkLoader& operator=(BulkLoader&&) noexcept = default;
    Status Add(StringView code, ExtraView extra, StringView phrase, uint32_t code_id,
               uint32_t phrase_id, uint32_t extra_id);
    void Finish();

   private:
    friend class ExactIndex;
    ExactIndex* index_ = nullptr;
    std::unique_lock<std::mutex> lock_;
    bool finished_ = false;
  };

  ExactIndex() = default;
  ExactIndex(const ExactIndex&) = delete;
  ExactIndex& operator=(const ExactIndex&) = delete;

  Status Init(size_t expected_codes);
  void ConfigurePrimaryKey(PrimaryKeyMode mode, bool flag);
  void BindPool(const StringPool* pool);
  Status EnsureInitialized() const;

  Status Upsert(StringView code, ExtraView extra, StringView phrase, uint32_t code_id,
                uint32_t phrase_id, uint32_t extra_id);
  Status Erase(StringView code, ExtraView extra);
  StatusOr<std::vector<OrderedEntryView>> LookupEntries(StringView code) const;
  StatusOr<std::vector<LexItem>> Lookup(StringView code, size_t offset, size_t limit) const;
  // Appends every entry of the code to *out (no allocation beyond *out).
  Status AppendItems(StringView code, std::vector<LexItem>* out) const;
  bool HasCode(StringView code) const;
  size_t GetCodeEntryCount(StringView code) const;
  size_t GetCodeCount() const;
  uint64_t GetEntryCount() const;

  void Enumerate(const std::function<void(StringView, const ExtraView&, StringView)>& fn) const;
  void EnumerateCodes(const std::function<void(StringView, uint32_t)>& fn) const;
  // Enumerate over the codes [*next, *next + max_codes), holding the mutex for
  // that part only; advances *next and answers false once past the last code.
  // For an index that nothing changes meanwhile (a base or a frozen layer),
  // whose readers must not wait for a whole walk.
  bool EnumeratePart(uint64_t* next, uint64_t max_codes,
                     const std::function<void(StringView, const ExtraView&, StringView)>& fn) const;
  LexiconStats GetStats() const;
  size_t GetMemoryUsage() const;
  void SwapContents(ExactIndex* other);

  BulkLoader StartBulkLoad(size_t expected_codes);

  // Adopts an EXAC segment in place. Every table, record and bucket value is
  // checked before anything changes: corrupted leaves the index as it was.
  Status LoadSnapshot(SnapshotMapping mapping, uint32_t offset, uint32_t size);
  Status WriteSnapshot(const StringPool& pool, const SnapshotWriteContext& ctx,
                       SnapshotWriteInfo* info, ProgressCallback progress, void* user) const;

  static bool ExtraEquals(const ExtraView& a, const ExtraView& b);
  static int ExtraCompare(const ExtraView& a, const ExtraView& b);
  static bool EntryLess(const Entry& a, const Entry& b);
  static uint64_t NextPowerOfTwo(uint64_t v);

 private:
  struct Slot {
    bool has_slot = false;
    bool found = false;
    uint64_t index = 0;
  };

  void InitUnlocked(size_t expected_codes);
  Slot FindSlot(StringView code) const;
  int64_t FindCodeIndex(StringView code) const;
  void EnsureCapacity(uint64_t need);
  void Rehash(uint64_t n);
  std::vector<Entry>& MutableEntries(CodeEntry& ce);
  Entry EntryView(const CodeEntry& ce, size_t i) const;
  size_t EntryCount(const CodeEntry& ce) const;
  Status UpsertUnlocked(StringView code, ExtraView extra, StringView phrase, uint32_t code_id,
                        uint32_t phrase_id, uint32_t extra_id, bool append);
  // The primary-key rule for one new entry of code number `number`.
  void AddEntryUnlocked(uint64_t number, ExtraView extra, StringView phrase, uint32_t phrase_id,
                        uint32_t extra_id, bool append);
  // A bulk load finds codes by their pool number and fills the buckets once,
  // at its end (or before anything probes them).
  Status BulkAddUnlocked(StringView code, ExtraView extra, StringView phrase, uint32_t code_id,
                         uint32_t phrase_id, uint32_t extra_id);
  void RefreshBucketsUnlocked();
  void RemoveCode(uint64_t slot, uint64_t number);
  void FinishBulkLoadUnlocked();
  uint32_t BucketAt(uint64_t i) const;
  uint64_t BucketCount() const;
  // A loaded index reads its code table in place until something changes it.
  uint64_t CodeCount() const;
  StringView CodeViewAt(uint64_t k) const;
  const CodeEntry& CodeRef(uint64_t k, CodeEntry* scratch) const;
  // The entries of `code` for a lookup: sets *found (null when there are
  // none) and answers not_initialized when they cannot be read.
  // REQUIRES: mutex_ held; *found may point into *scratch.
  Status FindLookupEntries(StringView code, CodeEntry* scratch, const CodeEntry** found) const;
  void Materialize();

  mutable std::mutex mutex_;
  const StringPool* pool_ = nullptr;
  bool initialized_ = false;
  PrimaryKeyMode mode_ = PrimaryKeyMode::unique_code_extra;
  bool flag_ = true;
  uint64_t next_seq_ = 1;
  std::vector<CodeEntry> codes_;  // empty while lazy_
  bool lazy_ = false;
  std::vector<uint32_t> buckets_;
  // During a bulk load: code number by the code's pool number, and whether
  // codes were added without a bucket yet.
  std::vector<uint32_t> bulk_code_of_id_;
  bool buckets_stale_ = false;
  bool bulk_mixed_ = false;  // some code came without its pool number
  uint64_t live_codes_ = 0;
  uint64_t deleted_ = 0;
  uint64_t entries_ = 0;
  // Mapped segment (all guarded by mutex_).
  SnapshotMapping mapping_;
  const unsigned char* mapped_buckets_ = nullptr;
  const unsigned char* mapped_codes_ = nullptr;
  const unsigned char* mapped_entries_ = nullptr;
  uint64_t mapped_bucket_count_ = 0;
  uint64_t mapped_code_count_ = 0;
  uint64_t mapped_entry_count_ = 0;
};

}  // namespace vexa::fldb
