// Byte helpers and fixtures shared by the lexicon store tests.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "crc32c.h"
#include "vexa/fldb/types.h"

namespace vexa::fldb::testing {

inline std::string Flipped(std::string s, size_t i) {
  s[i] = static_cast<char>(s[i] ^ 0x5A);
  return s;
}

inline uint32_t U32At(const std::string& s, size_t at) {
  uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

inline void PutU32(std::string* s, size_t at, uint32_t v) { std::memcpy(s->data() + at, &v, 4); }
inline void PutU64(std::string* s, size_t at, uint64_t v) { std::memcpy(s->data() + at, &v, 8); }

// Start offsets of the records of a well-formed log.
inline std::vector<size_t> RecordStarts(const std::string& log) {
  std::vector<size_t> starts;
  for (size_t pos = 0; pos + 4 <= log.size(); pos += 4 + U32At(log, pos)) starts.push_back(pos);
  return starts;
}

// Recomputes the checksum of the log record that starts at `at`.
inline void FixRecordCrc(std::string* log, size_t at) {
  const uint32_t len = U32At(*log, at);
  PutU32(log, at + len, Crc32c(log->data() + at + 4, len - 4));
}

// A fresh folder under the test's scratch folder.
inline std::string ScratchDir(const std::string& name) {
  const char* root = std::getenv("VEXA_TEST_SCRATCH");
  std::filesystem::path p =
      std::filesystem::path(root ? root : "/tmp") / (name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p.string();
}

// The segment table entry of the first segment of `type` in a snapshot.
struct SegmentAt {
  size_t offset = 0, size = 0;
};
inline SegmentAt FindSegment(const std::string& file, uint16_t type) {
  const uint32_t k = U32At(file, 36);
  for (uint32_t i = 0; i < k; ++i) {
    const size_t e = file.size() - 32 * size_t(k) + 32 * i;
    uint16_t t;
    uint64_t off, size;
    std::memcpy(&t, file.data() + e, 2);
    std::memcpy(&off, file.data() + e + 8, 8);
    std::memcpy(&size, file.data() + e + 16, 8);
    if (t == type) return {size_t(off), size_t(size)};
  }
  return {};
}

// One flipped bit in each part of a prefix trie segment.
struct BitFlip {
  const char* name;
  size_t byte;
  uint8_t mask;
};
inline std::vector<BitFlip> TrieBitFlips(const SegmentAt& trie) {
  return {{"code table", trie.offset + 4, 0x01},
          {"node array", trie.offset + trie.size / 2, 0x10},
          {"range table", trie.offset + trie.size - 3, 0x80}};
}

inline std::string Str(StringView v) { return v.str(); }
inline std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) out += {d[c >> 4], d[c & 15]};
  return out;
}

}  // namespace vexa::fldb::testing
