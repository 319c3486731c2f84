// StringPool interns byte strings and numbers them. Numbers 0..N-1 are the
// strings of a mapped POOL segment (layout: docs/formats/fldb-snapshot.md),
// N onward the strings added at run time, which never move once added.
//
// Thread safety: none of its own; the owner serialises calls. Get of an
// existing number only reads and may run concurrently with other Gets.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "vexa/fldb/file_system.h"
#include "vexa/fldb/status.h"
#include "vexa/fldb/types.h"

namespace vexa::fldb {

inline constexpr uint32_t kPoolMagic = 0x504F4F4C;  // "LOOP" in file byte order; frozen

class StringPool {
 public:
  struct DeserializeTimings {
    uint64_t create_ms = 0;
    uint64_t unused = 0;
  };

  StringPool() = default;
  // A move leaves the source empty (never pointing into the moved chunks).
  StringPool(StringPool&& other) noexcept { swap(other); }
  StringPool& operator=(StringPool&& other) noexcept {
    StringPool taken;
    taken.swap(other);
    swap(taken);
    return *this;
  }
  void swap(StringPool& other) noexcept;

  Status Init(size_t hint);
  void Clear();
  StatusOr<unsigned int> Add(StringView s);
  StringView Get(unsigned int number) const;
  bool FindOffset(StringView s, unsigned int* out) const;
  void EnsureOffsetMap() const;
  void BuildOffsetMap() const { EnsureOffsetMap(); }

  // Adopts the POOL segment [offset, offset + size) of the mapping in place.
  // Every header field is checked against the segment and the mapping:
  // corrupted otherwise, and the pool is then left as it was.
  Status LoadSnapshot(SnapshotMapping mapping, unsigned int offset, unsigned int size);
  Status DeserializeFromMemory(const unsigned char* data, size_t length,
                               DeserializeTimings* timings, bool build_map,
                               SnapshotMapping keep_alive,
                               const unsigned char* unused_base = nullptr, size_t unused_len = 0);
  Status Deserialize(std::istream& in, DeserializeTimings* timings, bool build_map);

  Status WriteSnapshot(std::ostream& out, ProgressCallback progress, void* user) const;
  void Serialize(std::ostream& out, ProgressCallback progress, void* user) const;
  void Serialize(std::ostream& out) const { Serialize(out, nullptr, nullptr); }

  size_t GetMemoryUsage() const;
  LexiconStats stats() const;
  bool initialized() const { return initialized_; }
  // Every number of the pool: mapped count plus owned count.
  uint64_t size() const { return mapped_count_ + owned_.size(); }

 private:
  Status AdoptSegment(const unsigned char* seg, size_t size, SnapshotMapping keep);
  // Copies the bytes into the arena and numbers them (no map entry).
  StringView AppendOwned(StringView s);
  // The offset map: open addressing over pool numbers, each slot holding a
  // number and the low half of its string's hash.
  struct Slot {
    uint32_t number;
    uint32_t hash;
  };
  static uint32_t SlotHash(StringView s);
  const Slot* FindSlot(StringView s, uint32_t hash) const;
  // REQUIRES: no equal string in the map.
  void MapInsert(uint32_t number, uint32_t hash) const;
  void MapReserve(uint64_t count) const;

  bool initialized_ = false;
  // Owned strings: their bytes in chunks that never move (so views handed
  // out stay valid, also across a move of the pool), one view per string.
  std::vector<std::unique_ptr<char[]>> chunks_;
  size_t chunk_left_ = 0;
  char* chunk_at_ = nullptr;
  size_t next_chunk_ = 64 * 1024;
  std::vector<StringView> owned_;
  uint64_t owned_bytes_ = 0;
  mutable std::vector<Slot> slots_;
  mutable uint64_t mapped_in_map_ = 0;  // numbers in the map
  mutable bool offset_map_complete_ = false;
  SnapshotMapping mapping_;
  const unsigned char* offsets_ = nullptr;  // mapped_count_ + 1 u32, any alignment
  const unsigned char* data_ = nullptr;
  uint64_t data_size_ = 0;
  uint32_t mapped_count_ = 0;
};

}  // namespace vexa::fldb
