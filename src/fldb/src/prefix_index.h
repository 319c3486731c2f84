// PrefixIndex finds the codes that start with a prefix, in code order, one page
// at a time: either a sorted vector of code ids in memory, or the mapped
// double-array trie of a snapshot (read-only, used in place).
//
// Thread safety: every public operation but CodeView, StartsWith and
// TryLocateDatRange takes the index's mutex. Returned views stay valid while
// the bound pool (and its mapping) is unchanged.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "string_pool.h"
#include "vexa/fldb/file_system.h"
#include "vexa/fldb/status.h"
#include "vexa/fldb/types.h"

namespace vexa::fldb {

struct PrefixDatNode {
  int32_t base;
  int32_t check;
};
struct PrefixDatRange {
  uint32_t begin;
  uint32_t count;
};
static_assert(sizeof(PrefixDatNode) == 8 && sizeof(PrefixDatRange) == 8);

struct PrefixCodePage {
  std::vector<StringView> codes;
  uint64_t total = 0;
};

struct PrefixIndexStats {
  uint64_t node_count = 0;
  uint64_t code_count = 0;
  uint64_t memory_bytes = 0;
};

// Sorts in place: halves above 10000 elements are sorted on their own thread,
// with no more threads in flight than the hardware offers.
void ParallelSort(uint32_t* first, uint32_t* last,
                  const std::function<bool(uint32_t, uint32_t)>& comp);

class PrefixIndex {
 public:
  PrefixIndex() = default;
  PrefixIndex(const PrefixIndex&) = delete;
  PrefixIndex& operator=(const PrefixIndex&) = delete;

  void BindPool(const StringPool* pool);
  // nodes and ranges point at packed 8-byte records of any alignment.
  Status LoadMappedDAT(const void* nodes, uint64_t node_count, const void* code_ids,
                       uint64_t code_count, const void* ranges, uint64_t range_count,
                       SnapshotMapping mapping);
  bool HasMappedDat() const;
  PrefixIndexStats GetStats() const;
  void Clear();
  StringView CodeView(uint32_t id) const;
  void Enumerate(const std::function<void(const std::string&, uint32_t)>& fn) const;
  Status Erase(StringView code);
  static bool StartsWith(StringView text, StringView prefix);
  bool TryLocateDatRange(StringView prefix, uint32_t* begin, uint32_t* count) const;
  Status Upsert(StringView code, uint32_t id);
  StatusOr<PrefixCodePage> LookupPrefix(StringView prefix, uint64_t limit, uint64_t offset,
                                        bool exact_first) const;
  Status BuildFromOffsets(std::vector<uint32_t> ids);
  // Exchanges everything but the bound pools and the mutexes.
  void SwapContents(PrefixIndex* other);

 private:
  bool MappedUnlocked() const;
  uint32_t CodeIdAt(uint64_t pos) const;
  uint64_t CodeCountUnlocked() const;

  mutable std::mutex mutex_;
  const StringPool* pool_ = nullptr;
  std::vector<uint32_t> ids_;
  const unsigned char* nodes_ = nullptr;
  uint64_t node_count_ = 0;
  const unsigned char* codes_ = nullptr;
  uint64_t code_count_ = 0;
  const unsigned char* ranges_ = nullptr;
  uint64_t range_count_ = 0;
  SnapshotMapping mapping_;
};

}  // namespace vexa::fldb
