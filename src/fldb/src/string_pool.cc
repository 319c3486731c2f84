/*
 * Keeps byte strings under dense numbers and finds the number of a given string again. Numbers
 * below mapped_count_ read from an adopted snapshot segment, used in place; those from there on
 * are strings copied into chunks the pool owns. An open-addressing hash table, slots_, leads from
 * text back to number and may be built late, on the first lookup that misses. Init, AdoptSegment
 * or Deserialize must succeed before Add, Get or FindOffset yield anything. WriteSegment produces
 * the layout that AdoptSegment and Deserialize read back.
 */
#include "string_pool.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <istream>
#include <ostream>
#include <vector>

#include "byte_io.h"

namespace vexa::fldb {

using internal::Load;
using internal::LoadAt;

namespace {
// Marks an empty slot in the map; Add refuses to hand out this value as a string number.
constexpr uint32_t kFreeSlot = 0xFFFFFFFFu;
}  // namespace

// Chunks sit on the heap and move with their vector, so views handed out earlier stay valid, now
// backed by the other pool. A field added to the class must be exchanged here too, or a pool ends
// up with parts of both.
void StringPool::swap(StringPool& other) noexcept {
  std::swap(initialized_, other.initialized_);
  chunks_.swap(other.chunks_);
  std::swap(chunk_left_, other.chunk_left_);
  std::swap(chunk_at_, other.chunk_at_);
  std::swap(next_chunk_, other.next_chunk_);
  owned_.swap(other.owned_);
  std::swap(owned_bytes_, other.owned_bytes_);
  slots_.swap(other.slots_);
  std::swap(mapped_in_map_, other.mapped_in_map_);
  std::swap(offset_map_complete_, other.offset_map_complete_);
  mapping_.swap(other.mapping_);
  std::swap(offsets_, other.offsets_);
  std::swap(data_, other.data_);
  std::swap(data_size_, other.data_size_);
  std::swap(mapped_count_, other.mapped_count_);
}

// The hint (expected bytes of strings) sizes the first chunk and the offset
// map up front.
Status StringPool::Init(size_t hint) {
  Clear();
  initialized_ = true;
  offset_map_complete_ = true;
  // A hint of 1 MiB gives a first chunk of 1 MiB and room for 131072 strings, thus 262144 slots. A
  // hint of 0 still means a 64 KiB chunk and 16 slots.
  next_chunk_ = std::clamp<size_t>(hint, 64 * 1024, 8 << 20);
  // About 16 bytes per entry and two strings (code, phrase) per entry.
  MapReserve(std::min<size_t>(hint / 8, size_t(1) << 24));
  return Status::ok;
}

// Views into owned chunks dangle after this. The pool is left uninitialized, so a loader that
// fails later leaves one that answers nothing.
void StringPool::Clear() {
  chunks_.clear();
  chunk_left_ = 0;
  chunk_at_ = nullptr;
  next_chunk_ = 64 * 1024;
  owned_.clear();
  owned_.shrink_to_fit();
  owned_bytes_ = 0;
  slots_.clear();
  slots_.shrink_to_fit();
  mapped_in_map_ = 0;
  mapping_.reset();
  offsets_ = data_ = nullptr;
  data_size_ = 0;
  mapped_count_ = 0;
  initialized_ = false;
  offset_map_complete_ = false;
}

// Not the persisted FNV (nothing stores these): eight bytes per step.
uint32_t StringPool::SlotHash(StringView s) {
  // The length enters the seed because the tail below is padded with zero bytes: without it, "a"
  // and "a" plus a zero byte would hash alike.
  uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data);
  size_t n = s.size;
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    h = (h ^ v) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  // The last 0 to 7 bytes, lowest first: "ab" becomes 0x6261.
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t(p[i]) << (8 * i);
  h = (h ^ v) * 0x94D049BB133111EBull;
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  return static_cast<uint32_t>(h ^ (h >> 32));
}

// Makes room for count strings at a load of one half or less: 100 strings need 256 slots. The
// power of two lets a mask pick the slot. The table only grows here, and rehashing uses the stored
// hashes without reading the strings.
void StringPool::MapReserve(uint64_t count) const {
  uint64_t want = 16;
  while (want < 2 * count) want <<= 1;
  if (want <= slots_.size()) return;
  std::vector<Slot> old;
  old.swap(slots_);
  slots_.assign(want, Slot{kFreeSlot, 0});
  const uint64_t mask = want - 1;
  for (const Slot& s : old) {
    if (s.number == kFreeSlot) continue;
    uint64_t i = s.hash & mask;
    while (slots_[i].number != kFreeSlot) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

// Linear probing from the hash's home slot. The stored hash is compared first to spare reading
// string bytes; the byte comparison then settles different strings with equal 32-bit hashes. The
// returned pointer is good only until the table is rebuilt.
const StringPool::Slot* StringPool::FindSlot(StringView s, uint32_t hash) const {
  if (slots_.empty()) return nullptr;
  const uint64_t mask = slots_.size() - 1;
  for (uint64_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.number == kFreeSlot) return nullptr;
    if (slot.hash == hash && Get(slot.number) == s) return &slot;
  }
}

// The table stays at most half full, so every probe ends at a free slot.
void StringPool::MapInsert(uint32_t number, uint32_t hash) const {
  // With 16 slots the ninth string triggers growth, as 2 * 9 > 16, and the table gets 32. Nothing
  // here looks for an equal string; callers ask FindSlot first.
  if (2 * (mapped_in_map_ + 1) > slots_.size()) MapReserve(mapped_in_map_ + 1);
  const uint64_t mask = slots_.size() - 1;
  uint64_t i = hash & mask;
  while (slots_[i].number != kFreeSlot) i = (i + 1) & mask;
  slots_[i] = Slot{number, hash};
  ++mapped_in_map_;
}

// A string never straddles two chunks: when it does not fit, the rest of the current chunk is
// given up and a new one begun. Chunk sizes double up to 8 MiB, and a longer string gets a chunk
// of exactly its size. Chunks are never reallocated, so the returned view lasts until Clear.
StringView StringPool::AppendOwned(StringView s) {
  if (s.size > chunk_left_) {
    const size_t size = std::max(next_chunk_, s.size);
    chunks_.push_back(std::make_unique<char[]>(size));
    chunk_at_ = chunks_.back().get();
    chunk_left_ = size;
    next_chunk_ = std::min<size_t>(2 * next_chunk_, 8 << 20);
  }
  // An empty string may arrive before any chunk exists, while chunk_at_ is still null.
  if (s.size) std::memcpy(chunk_at_, s.data, s.size);
  const StringView copy(chunk_at_, s.size);
  chunk_at_ += s.size;
  chunk_left_ -= s.size;
  owned_.push_back(copy);
  owned_bytes_ += s.size;
  return copy;
}

StatusOr<unsigned int> StringPool::Add(StringView s) {
  if (!initialized_) return Status::not_initialized;
  const uint32_t hash = SlotHash(s);
  if (const Slot* found = FindSlot(s, hash)) return static_cast<unsigned int>(found->number);
  // The highest number given out is 0xFFFFFFFE, one below kFreeSlot.
  if (owned_.size() > 0xFFFFFFFEu || mapped_count_ + owned_.size() > 0xFFFFFFFEu) {
    return Status::out_of_memory;
  }
  // Taken before AppendOwned, which lengthens owned_.
  const auto number = static_cast<uint32_t>(mapped_count_ + owned_.size());
  AppendOwned(s);
  MapInsert(number, hash);
  return static_cast<unsigned int>(number);
}

// With 100 mapped strings, number 103 is owned_[3]. An unknown number gives an empty view, which a
// caller cannot tell from a stored empty string.
StringView StringPool::Get(unsigned int number) const {
  if (!initialized_) return {};
  uint64_t k = number;
  if (offsets_ != nullptr) {
    if (number < mapped_count_) {
      const uint32_t a = LoadAt<uint32_t>(offsets_, number);
      const uint32_t b = LoadAt<uint32_t>(offsets_, uint64_t(number) + 1);
      // AdoptSegment does not look at the table's entries, so each pair is checked when used.
      if (a > b || b > data_size_) return {};
      return StringView(reinterpret_cast<const char*>(data_) + a, b - a);
    }
    k -= mapped_count_;
  }
  if (k < owned_.size()) return owned_[k];
  return {};
}

// Of equal strings the lowest number wins.
void StringPool::EnsureOffsetMap() const {
  if (offset_map_complete_) return;
  // Emptied first so that MapReserve starts a fresh table, sized for all strings so the loop never
  // has to grow it. Strings that Add already entered are entered again by the loop.
  slots_.clear();
  mapped_in_map_ = 0;
  MapReserve(mapped_count_ + owned_.size());
  const uint64_t total = mapped_count_ + owned_.size();
  for (uint64_t id = 0; id < total; ++id) {
    const StringView v = Get(static_cast<unsigned int>(id));
    const uint32_t hash = SlotHash(v);
    if (FindSlot(v, hash) == nullptr) MapInsert(static_cast<uint32_t>(id), hash);
  }
  offset_map_complete_ = true;
}

bool StringPool::FindOffset(StringView s, unsigned int* out) const {
  if (out == nullptr || !initialized_) return false;
  const uint32_t hash = SlotHash(s);
  const Slot* found = FindSlot(s, hash);
  if (found == nullptr) {
    // A miss is final only with a complete map; otherwise the map is built and asked again. So
    // this const method can change slots_, and callers sharing a pool must serialize it until the
    // map is complete.
    if (offset_map_complete_) return false;
    EnsureOffsetMap();
    found = FindSlot(s, hash);
    if (found == nullptr) return false;
  }
  *out = found->number;
  return true;
}

// Checks the 24-byte header and that the offset table and the byte area lie
// inside the segment; only then replaces the pool's content.
Status StringPool::AdoptSegment(const unsigned char* seg, size_t size, SnapshotMapping keep) {
  if (seg == nullptr || size < 24 || Load<uint32_t>(seg) != kPoolMagic) return Status::corrupted;
  // Widened to 64 bits so that the sums below cannot wrap. The table has count + 1 offsets, the
  // last one ending the last string: 2 strings need 12 bytes.
  const uint64_t count = Load<uint32_t>(seg + 4);
  const uint64_t table_off = Load<uint32_t>(seg + 8);
  const uint64_t data_off = Load<uint32_t>(seg + 12);
  const uint64_t data_size = Load<uint32_t>(seg + 16);
  if (table_off < 24 || table_off + 4 * (count + 1) > size) return Status::corrupted;
  if (data_off + data_size > size) return Status::corrupted;
  // Must precede the assignments, since it resets these same fields. It also leaves
  // offset_map_complete_ false, which makes FindOffset build the map on demand.
  Clear();
  mapping_ = std::move(keep);
  mapped_count_ = static_cast<uint32_t>(count);
  offsets_ = seg + table_off;
  data_ = seg + data_off;
  data_size_ = data_size;
  initialized_ = true;
  return Status::ok;
}

Status StringPool::LoadSnapshot(SnapshotMapping mapping, unsigned int offset, unsigned int size) {
  // The sum is taken in 64 bits: 0xFFFFFFF0 + 0x20 would wrap to 0x10 in 32 and pass.
  if (!mapping || uint64_t(offset) + size > mapping->size()) return Status::corrupted;
  const unsigned char* seg = mapping->data() + offset;
  return AdoptSegment(seg, size, std::move(mapping));
}

// The bytes are not copied: data must outlive the pool's use of it, which is what keep_alive is
// for.
Status StringPool::DeserializeFromMemory(const unsigned char* data, size_t length,
                                         DeserializeTimings* /*timings*/, bool build_map,
                                         SnapshotMapping keep_alive, const unsigned char*, size_t) {
  const Status s = AdoptSegment(data, length, std::move(keep_alive));
  if (s == Status::ok && build_map) EnsureOffsetMap();
  return s;
}

namespace {

bool ReadExact(std::istream& in, void* buf, size_t n) {
  in.read(static_cast<char*>(buf), static_cast<std::streamsize>(n));
  return static_cast<size_t>(in.gcount()) == n;
}

// Reads n bytes in bounded chunks so that a lying length costs no more memory
// than the stream really holds.
bool ReadString(std::istream& in, uint64_t n, std::string* out) {
  out->clear();
  char buf[65536];
  while (n > 0) {
    const size_t chunk = n < sizeof(buf) ? static_cast<size_t>(n) : sizeof(buf);
    if (!ReadExact(in, buf, chunk)) return false;
    out->append(buf, chunk);
    n -= chunk;
  }
  return true;
}

}  // namespace

// Reads either the POOL layout or, when the magic is absent, a plain list of a count and
// length-prefixed strings. Both end up as owned strings numbered in stream order, repeats
// included, so numbers equal positions.
Status StringPool::Deserialize(std::istream& in, DeserializeTimings* timings, bool build_map) {
  Clear();
  offset_map_complete_ = build_map;
  if (timings) *timings = {};
  const auto start = std::chrono::steady_clock::now();
  unsigned char header[24];
  if (!ReadExact(in, header, sizeof(header))) return Status::corrupted;
  auto add = [&](const std::string& text) {
    const StringView v = AppendOwned(text);
    const uint32_t hash = SlotHash(v);
    if (build_map && FindSlot(v, hash) == nullptr) {
      MapInsert(static_cast<uint32_t>(owned_.size() - 1), hash);
    }
  };
  if (Load<uint32_t>(header) == kPoolMagic) {
    const uint64_t count = Load<uint32_t>(header + 4);
    std::vector<uint32_t> offsets;
    // The offsets grow one by one as they are read, so a false count costs no more than the stream
    // holds. Rising order and the bound on the last offset keep substr in range: "ab", "", "c"
    // have offsets 0, 2, 2, 3.
    for (uint64_t i = 0; i <= count; ++i) {
      uint32_t v;
      if (!ReadExact(in, &v, 4)) return Clear(), Status::corrupted;
      if (!offsets.empty() && v < offsets.back()) return Clear(), Status::corrupted;
      offsets.push_back(v);
    }
    std::string bytes;
    if (!ReadString(in, Load<uint32_t>(header + 16), &bytes)) return Clear(), Status::corrupted;
    if (offsets.back() > bytes.size()) return Clear(), Status::corrupted;
    for (uint64_t i = 0; i < count; ++i) add(bytes.substr(offsets[i], offsets[i + 1] - offsets[i]));
    if (timings) {
      timings->create_ms =
          static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count());
    }
  } else {
    // The 24 bytes taken as a header belong to the list here, so the stream must be seekable; if
    // it is not, the next read fails and gives corrupted.
    in.clear();
    in.seekg(-24, std::ios::cur);
    uint32_t count;
    if (!ReadExact(in, &count, 4)) return Clear(), Status::corrupted;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t len;
      std::string text;
      if (!ReadExact(in, &len, 4) || !ReadString(in, len, &text)) return Clear(), Status::corrupted;
      add(text);
    }
  }
  initialized_ = true;
  return Status::ok;
}

namespace {

void Report(ProgressCallback cb, void* user, size_t done, size_t total) {
  if (cb) cb(done, total, user);
}

// Writes the POOL layout for `count` strings produced by `get`.
template <typename GetFn>
bool WriteSegment(std::ostream& out, uint64_t count, GetFn get, ProgressCallback cb, void* user,
                  bool report_after_table) {
  // Both parts are gathered in memory because the header and table, written first, depend on the
  // lengths of all strings.
  std::string table;
  std::string bytes;
  table.reserve(4 * (count + 1));
  const size_t total = count ? count : 1;
  if (!report_after_table) Report(cb, user, 0, total);
  for (uint64_t i = 0; i < count; ++i) {
    internal::Append<uint32_t>(&table, static_cast<uint32_t>(bytes.size()));
    const StringView v = get(i);
    bytes.append(v.data ? v.data : "", v.size);
  }
  internal::Append<uint32_t>(&table, static_cast<uint32_t>(bytes.size()));
  std::string header;
  internal::Append<uint32_t>(&header, kPoolMagic);
  internal::Append<uint32_t>(&header, static_cast<uint32_t>(count));
  internal::Append<uint32_t>(&header, 24);
  // Where the bytes start, right behind the table: 40 for 3 strings.
  internal::Append<uint32_t>(&header, static_cast<uint32_t>(24 + 4 * (count + 1)));
  internal::Append<uint32_t>(&header, static_cast<uint32_t>(bytes.size()));
  internal::Append<uint32_t>(&header, 0);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  out.write(table.data(), static_cast<std::streamsize>(table.size()));
  if (report_after_table) Report(cb, user, 0, total);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Reports follow the write of the bytes: 2500 strings give 1024, 2048 and 2500.
  for (uint64_t i = 1; i <= count; ++i) {
    if (i == count || i % 1024 == 0) Report(cb, user, i, total);
  }
  if (count == 0 && !report_after_table) Report(cb, user, 1, 1);
  return static_cast<bool>(out);
}

}  // namespace

// Reads through Get, so mapped and owned strings are written alike. An uninitialized pool gives a
// valid segment of no strings.
Status StringPool::WriteSnapshot(std::ostream& out, ProgressCallback progress, void* user) const {
  const uint64_t count = initialized_ ? size() : 0;
  const bool good = WriteSegment(
      out, count, [this](uint64_t i) { return Get(static_cast<unsigned int>(i)); }, progress, user,
      false);
  return good ? Status::ok : Status::io_error;
}

// Writes the owned strings alone, numbered from 0. No result is returned, so a failed write shows
// only in the stream's state.
void StringPool::Serialize(std::ostream& out, ProgressCallback progress, void* user) const {
  WriteSegment(
      out, owned_.size(), [this](uint64_t i) { return owned_[i]; }, progress, user, true);
}

// Counts string bytes only, not the offset table, the map or unused chunk space.
size_t StringPool::GetMemoryUsage() const {
  if (offsets_ != nullptr) return static_cast<size_t>(data_size_);
  return static_cast<size_t>(owned_bytes_);
}

// Chooses by offsets_ as GetMemoryUsage does, so count and bytes describe the same strings.
LexiconStats StringPool::stats() const {
  LexiconStats s;
  s.entry_count = offsets_ != nullptr ? mapped_count_ : owned_.size();
  s.pool_memory_bytes = GetMemoryUsage();
  return s;
}

}  // namespace vexa::fldb
