// Plain records shared by every part of the lexicon store: byte-string views,
// extras, items, pages and statistics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::fldb {

// A non-owning byte string; no terminator is required or added.
struct StringView {
  const char* data = nullptr;
  size_t size = 0;

  StringView() = default;
  StringView(const char* d, size_t n) : data(d), size(n) {}
  StringView(const char* s) : data(s), size(s ? std::strlen(s) : 0) {}  // NOLINT: implicit
  StringView(const std::string& s) : data(s.data()), size(s.size()) {}  // NOLINT: implicit
  StringView(std::string_view s) : data(s.data()), size(s.size()) {}    // NOLINT: implicit
  std::string_view view() const { return size ? std::string_view(data, size) : std::string_view(); }
  std::string str() const { return std::string(view()); }
};

inline bool operator==(StringView a, StringView b) { return a.view() == b.view(); }

// 64-bit FNV-1a with this store's own offset basis (not FNV's published one).
// Stored bucket tables depend on it: the value is frozen.
inline constexpr uint64_t kFnvOffsetBasis = 0x14650FB0739D0383ULL;
inline constexpr uint64_t kFnvPrime = 0x100000001B3ULL;

inline uint64_t HashBytes(const char* data, size_t size) {
  uint64_t h = kFnvOffsetBasis;
  for (size_t i = 0; i < size; ++i) {
    h ^= static_cast<unsigned char>(data[i]);
    h *= kFnvPrime;
  }
  return h;
}

struct StringViewHash {
  size_t operator()(StringView v) const { return HashBytes(v.data, v.size); }
};
struct StringViewEqual {
  bool operator()(StringView a, StringView b) const { return a.view() == b.view(); }
};

// The second half of an entry's key: a number (is_string 0) or a byte string.
struct ExtraView {
  uint8_t is_string = 0;
  const char* str = nullptr;
  size_t len = 0;
  uint64_t num = 0;

  static ExtraView Number(uint64_t n) { return ExtraView{0, nullptr, 0, n}; }
  static ExtraView String(StringView s) { return ExtraView{1, s.data, s.size, 0}; }
  StringView text() const { return StringView(str, len); }
};

struct LexItem {
  ExtraView extra;
  StringView phrase;
};

template <typename T>
struct Span {
  const T* data = nullptr;
  size_t size = 0;
};

struct PrefixPageResult {
  std::vector<LexItem> items;
  uint64_t total = 0;
  bool has_more = false;
  std::string next_prefix;
  uint64_t next_offset = 0;
  std::vector<StringView> codes;
};

struct LexiconStats {
  uint64_t entry_count = 0;
  uint64_t bucket_count = 0;
  float load_factor = 0;
  uint64_t index_memory_bytes = 0;
  uint64_t pool_memory_bytes = 0;
  uint64_t prefix_code_count = 0;
  uint64_t prefix_memory_bytes = 0;
  uint64_t overlay_memory_bytes = 0;
  uint64_t overlay_entry_count = 0;
};

enum class PrimaryKeyMode : uint8_t {
  keep_all = 0,
  one_per_code = 1,
  unique_code_extra = 2,
};

// What a snapshot file records about the store that wrote it.
struct SnapshotMetadata {
  bool present = false;
  uint8_t format_version = 1;
  PrimaryKeyMode primary_key_mode = PrimaryKeyMode::unique_code_extra;
  bool primary_key_flag = true;
  uint8_t index_mode = 0;
  uint32_t fsync_record_threshold = 0;
  uint32_t fsync_byte_threshold = 0;
  uint32_t wal_entry_count = 0;
  uint32_t wal_memory_bytes = 0;
  bool has_prefix = false;
  uint32_t prefix_code_count = 0;
  uint32_t prefix_node_count = 0;
  bool has_prefix_ranges = false;
  uint32_t prefix_range_count = 0;
  // The log generation (its opening marker's number) and the log bytes the
  // snapshot already holds; written and read only when has_log_fold is set.
  bool has_log_fold = false;
  uint64_t log_epoch = 0;
  uint64_t log_folded_bytes = 0;
};

// Milliseconds spent in the phases of a snapshot load.
struct SnapshotLoadTimings {
  enum Slot : int {
    // Slots below kAfterLoadSlot belong to the file loader's phases.
    kAfterLoadSlot = 13,    // replay, log reset and prefix rebuild after the file
    kTotalSlot = 15,        // the whole load
    kUnaccountedSlot = 16,  // the total less every phase slot
    kSlotCount = 17,
  };
  uint64_t counters[kSlotCount] = {};
};

// Progress callback shared by the writers and builders.
using ProgressCallback = void (*)(size_t done, size_t total, void* user);

// Largest code, string extra or phrase the log and the snapshot can carry
// (their length fields are 16 bits wide).
inline constexpr size_t kMaxFieldBytes = 0xFFFF;

// Code order: bytes compared as unsigned values, a proper prefix first.
inline int CompareCodes(StringView a, StringView b) {
  const size_t n = a.size < b.size ? a.size : b.size;
  const int c = n ? std::memcmp(a.data, b.data, n) : 0;
  if (c != 0) return c < 0 ? -1 : 1;
  return a.size < b.size ? -1 : (a.size > b.size ? 1 : 0);
}

}  // namespace vexa::fldb
