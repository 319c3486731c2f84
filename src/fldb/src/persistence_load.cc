// Loading a snapshot by mapping it, and the separate checksum verification.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "byte_io.h"
#include "crc32c.h"
#include "persistence.h"

namespace vexa::fldb {

using internal::Load;

namespace {

struct TableEntry {
  uint16_t type;
  uint64_t offset;
  uint64_t size;
  uint32_t crc;
};

TableEntry ReadEntry(const unsigned char* p) {
  return {Load<uint16_t>(p), Load<uint64_t>(p + 8), Load<uint64_t>(p + 16), Load<uint32_t>(p + 24)};
}

// Bytes checked per step: read into a buffer that stays in the processor's
// cache (a mapped file is read from the file, not through its mapping).
constexpr uint64_t kCheckStep = uint64_t(256) << 10;

// The CRC-32C of map[offset, offset + size), read a step at a time; a check
// leaves no page of a mapping resident.
// A mapped file changed in place fails: its bytes are no longer those
// checked, and reading past a new end would kill the process.
bool SegmentMatches(const MappedRegion& map, uint64_t offset, uint64_t size, uint32_t crc) {
  std::unique_ptr<unsigned char[]> scratch;  // only for a region that reads its file
  uint32_t reg = 0xFFFFFFFFu;
  for (uint64_t done = 0; done < size;) {
    if (map.Changed()) return false;
    const uint64_t n = std::min(kCheckStep, size - done);
    const unsigned char* bytes = map.Fetch(offset + done, n, scratch.get());
    if (bytes == nullptr && !scratch) {
      scratch.reset(new (std::nothrow) unsigned char[kCheckStep]);
      if (!scratch) return false;
      bytes = map.Fetch(offset + done, n, scratch.get());
    }
    if (bytes == nullptr) return false;
    reg = Crc32cUpdate(reg, bytes, n);
    if (bytes != scratch.get()) map.Release(offset + done, n);
    done += n;
  }
  // Bytes read from the file before a change that came in after the last
  // step are no longer those the mapping shows.
  return !map.Changed() && ~reg == crc;
}

void ReadMetadata(const unsigned char* h, uint32_t flags, SnapshotMetadata* md) {
  if (Load<uint32_t>(h + 41) == kMetadataTag) {
    md->present = true;
    const uint32_t packed = Load<uint32_t>(h + 45);
    md->format_version = packed & 0xFF;
    md->primary_key_mode = static_cast<PrimaryKeyMode>((packed >> 8) & 0xFF);
    md->primary_key_flag = (packed >> 16) & 1;
    md->index_mode = (packed >> 17) & 0x7F;
    md->fsync_record_threshold = Load<uint32_t>(h + 49);
    md->fsync_byte_threshold = Load<uint32_t>(h + 53);
    md->wal_entry_count = Load<uint32_t>(h + 57);
    md->wal_memory_bytes = Load<uint32_t>(h + 61);
    md->prefix_code_count = Load<uint32_t>(h + 65);
    md->prefix_node_count = Load<uint16_t>(h + 69) | uint32_t(h[71]) << 16;
    md->has_prefix = md->prefix_code_count || md->prefix_node_count || (flags & kFlagPrefixData);
  }
}

void ReadLogFold(const unsigned char* file, uint64_t size, SnapshotMetadata* md) {
  if (size < kSnapshotHeaderArea || Load<uint32_t>(file + 72) != kLogFoldTag) return;
  md->has_log_fold = true;
  md->log_epoch = Load<uint64_t>(file + 80);
  md->log_folded_bytes = Load<uint64_t>(file + 88);
}

// Takes the prefix trie segment into *prefix; the reason when it is damaged
// (nothing is taken then), empty when it is whole.
std::string LoadTrie(const SnapshotMapping& map, uint64_t offset, uint64_t size, uint32_t flags,
                     PrefixIndex* prefix, SnapshotMetadata* metadata) {
  if (!(flags & kFlagPrefixRanges)) return "Prefix DAT range table missing";
  const unsigned char* p = map->data() + offset;
  uint64_t left = size;
  auto take = [&](uint64_t n) {
    p += n;
    left -= n;
  };
  if (left < 4) return "Prefix DAT segment truncated (codes)";
  const uint64_t c = Load<uint32_t>(p);
  take(4);
  if (left < 4 * c) return "Prefix DAT codes exceed segment size";
  const unsigned char* codes = p;
  take(4 * c);
  if (left < 4) return "Prefix DAT segment truncated (nodes)";
  const uint64_t n = Load<uint32_t>(p);
  take(4);
  if (left < 8 * n) return "Prefix DAT node payload size mismatch";
  const unsigned char* nodes = p;
  take(8 * n);
  if (left < 4) return "Prefix DAT range metadata missing";
  const uint64_t r = Load<uint32_t>(p);
  take(4);
  if (left < 8 * r) return "Prefix DAT range payload size mismatch";
  if (r != n) return "Prefix DAT range count mismatch";
  if (left != 8 * r) return "Prefix DAT segment trailing bytes";
  if (prefix && prefix->LoadMappedDAT(nodes, n, codes, c, p, r, map) != Status::ok) {
    return "Prefix DAT data rejected";
  }
  if (metadata) {
    metadata->has_prefix = true;
    metadata->prefix_code_count = uint32_t(c);
    metadata->prefix_node_count = uint32_t(n);
    metadata->has_prefix_ranges = r != 0;
    metadata->prefix_range_count = uint32_t(r);
  }
  return std::string();
}

}  // namespace

Status Persistence::LoadSnapshot(const std::string& path, ExactIndex* index, StringPool* pool,
                                 PrefixIndex* prefix, ProgressCallback progress, void* user,
                                 SnapshotLoadTimings* timings, bool verify_crc, bool,
                                 SnapshotMetadata* metadata) {
  if (index == nullptr || pool == nullptr) return Status::invalid_param;
  if (timings) *timings = {};
  if (metadata) *metadata = {};
  uint64_t fsize = 0;
  bool exists = false;
  if (fs_->FileSize(path, &fsize, &exists) != Status::ok) {
    return exists ? Status::io_error
                  : Fail(Status::io_error, "Failed to open snapshot file: " + path);
  }
  if (fsize < kSnapshotHeaderSize) return Status::corrupted;
  SnapshotMapping map;
  if (fs_->Map(path, &map) != Status::ok) return Fail(Status::io_error, "mmap failed");
  const unsigned char* f = map->data();
  const uint64_t size = map->size();
  if (size < kSnapshotHeaderSize) return Status::corrupted;
  if (std::memcmp(f, "FLDB001", 8) != 0) return Fail(Status::corrupted, "Invalid magic");
  // This library writes only 1 (little-endian; 0 is read as the same), and no
  // other order was ever written: another value is a damaged byte.
  if (f[40] > 1 && !ignore_byte_order_) return Fail(Status::corrupted, "Endian mismatch");
  const uint32_t flags = Load<uint32_t>(f + 32);
  if (metadata) {
    ReadMetadata(f, flags, metadata);
    ReadLogFold(f, size, metadata);
  }
  const uint64_t k = Load<uint32_t>(f + 36);
  if (size < kSnapshotHeaderSize + 4 + 32 * k || Load<uint32_t>(f + size - 32 * k - 4) != k) {
    return Fail(Status::corrupted, "Segment count mismatch");
  }
  const uint64_t table_at = size - 32 * k;
  const uint64_t data_end = table_at - 4;
  std::vector<TableEntry> entries;
  for (uint64_t i = 0; i < k; ++i) {
    const TableEntry e = ReadEntry(f + table_at + 32 * i);
    if (e.offset < kSnapshotHeaderSize || e.offset > data_end || e.size > data_end - e.offset) {
      return Fail(Status::corrupted, "Segment outside the file");
    }
    if ((e.type == 1 || e.type == 2) && (e.offset > 0xFFFFFFFFu || e.size > 0xFFFFFFFFu)) {
      return Fail(Status::corrupted, "Segment outside the file");
    }
    entries.push_back(e);
  }
  // The prefix trie is derived from the pool and the index: a damaged one is
  // left out (the store builds it again from those), never fatal.
  std::string trie_damage;
  if (verify_crc) {
    for (const TableEntry& e : entries) {
      if (e.size != 0 && !SegmentMatches(*map, e.offset, e.size, e.crc)) {
        if (e.type != kPrefixSegment) return Fail(Status::corrupted, "Segment CRC mismatch");
        trie_damage = "Segment CRC mismatch";
      }
    }
  }
  // Every writer writes a pool and an index: a table that names segments but
  // lacks either was damaged (a changed type byte would hide the content).
  bool saw_pool = false, saw_index = false;
  for (const TableEntry& e : entries) {
    saw_pool = saw_pool || e.type == 1;
    saw_index = saw_index || e.type == 2;
  }
  if (k != 0 && !(saw_pool && saw_index)) {
    return Fail(Status::corrupted, "Pool or index segment missing");
  }
  bool saw_prefix = false;
  // Progress counts segments: (0, k) first, then one step per segment taken.
  if (progress) progress(0, k ? k : 1, user);
  size_t taken = 0;
  for (const TableEntry& e : entries) {
    if (progress && taken++ > 0) progress(taken - 1, k, user);
    if (e.type == 1) {
      const Status s = pool->LoadSnapshot(map, uint32_t(e.offset), uint32_t(e.size));
      if (s != Status::ok) return s;
      index->BindPool(pool);
    } else if (e.type == 2) {
      const Status s = index->LoadSnapshot(map, uint32_t(e.offset), uint32_t(e.size));
      if (s != Status::ok) return s;
    } else if (e.type == kPrefixSegment && trie_damage.empty()) {
      saw_prefix = true;
      trie_damage = LoadTrie(map, e.offset, e.size, flags, prefix, metadata);
    }
  }
  if (progress) progress(k ? k : 1, k ? k : 1, user);
  if (prefix && trie_damage.empty() && saw_prefix && !prefix->HasMappedDat()) {
    trie_damage = "Prefix DAT data incomplete";
  }
  if (!trie_damage.empty()) {
    saw_prefix = false;
    trie_rebuilt_ = true;
    last_error_ = trie_damage;  // the load itself succeeds
    if (metadata) {
      metadata->has_prefix = metadata->has_prefix_ranges = false;
      metadata->prefix_code_count = metadata->prefix_node_count = metadata->prefix_range_count = 0;
    }
    std::fprintf(stderr, "[FLDB] prefix trie of %s damaged (%s); built again from the entries\n",
                 path.c_str(), trie_damage.c_str());
  }
  if (prefix && !saw_prefix) prefix->Clear();
  mapping_ = std::move(map);
  return Status::ok;
}

Status VerifySnapshotFile(FileSystem* fs, const std::string& path, std::string* detail) {
  if (fs == nullptr) fs = DefaultFileSystem();
  SnapshotMapping map;
  uint64_t fsize = 0;
  bool exists = false;
  if (fs->FileSize(path, &fsize, &exists) != Status::ok || fs->Map(path, &map) != Status::ok) {
    *detail = "Failed to open snapshot file: " + path;
    return Status::io_error;
  }
  return VerifySnapshotBytes(*map, detail);
}

Status VerifySnapshotBytes(const MappedRegion& map, std::string* detail) {
  auto fail = [&](Status s, std::string text) {
    *detail = std::move(text);
    return s;
  };
  const unsigned char* f = map.data();
  const uint64_t size = map.size();
  if (size < kSnapshotHeaderSize) return fail(Status::io_error, "Failed to read file header");
  if (std::memcmp(f, "FLDB001", 8) != 0) return fail(Status::corrupted, "Invalid magic number");
  const uint32_t version = Load<uint32_t>(f + 8);
  if (version != 1) {
    return fail(Status::unsupported, "Unsupported version: " + std::to_string(version));
  }
  if (f[40] >= 2) return fail(Status::corrupted, "Snapshot endian mismatch");
  const uint64_t k = Load<uint32_t>(f + 36);
  if (k == 0) return fail(Status::corrupted, "No segments in snapshot");
  if (size < 4 + 32 * k || Load<uint32_t>(f + size - 4 - 32 * k) != k) {
    return fail(Status::corrupted, "Invalid segment count");
  }
  for (uint64_t i = 0; i < k; ++i) {
    const TableEntry e = ReadEntry(f + size - 32 * k + 32 * i);
    // Every segment, the prefix trie and types this reader does not know
    // included: "CRC check OK" promises the whole file.
    if (e.offset > size) return fail(Status::io_error, "Failed to seek to segment");
    if (e.size > size - e.offset) return fail(Status::io_error, "Failed to read segment data");
    if (!SegmentMatches(map, e.offset, e.size, e.crc)) {
      return fail(Status::corrupted, "Segment CRC mismatch");
    }
  }
  *detail = "CRC check OK";
  return Status::ok;
}

Status VerifySegmentChecksums(const MappedRegion& map, std::string* detail) {
  const unsigned char* f = map.data();
  const uint64_t size = map.size();
  const uint64_t k = size >= kSnapshotHeaderSize ? Load<uint32_t>(f + 36) : 0;
  if (size < kSnapshotHeaderSize + 4 + 32 * k) {
    *detail = "Segment count mismatch";
    return Status::corrupted;
  }
  for (uint64_t i = 0; i < k; ++i) {
    const TableEntry e = ReadEntry(f + size - 32 * k + 32 * i);
    if (e.offset > size || e.size > size - e.offset) {
      *detail = "Segment outside the file";
      return Status::corrupted;
    }
    if (e.size != 0 && !SegmentMatches(map, e.offset, e.size, e.crc)) {
      *detail = "Segment CRC mismatch";
      return Status::corrupted;
    }
  }
  *detail = "CRC check OK";
  return Status::ok;
}

SegmentChecker::SegmentChecker(SnapshotMapping map, std::shared_ptr<MappingWatch> watch)
    : map_(std::move(map)), watch_(std::move(watch)) {
  const unsigned char* f = map_->data();
  const uint64_t size = map_->size();
  const uint64_t k = size >= kSnapshotHeaderSize ? Load<uint32_t>(f + 36) : 0;
  if (size < kSnapshotHeaderSize + 4 + 32 * k) {
    failure_ = "Segment count mismatch";
    return;
  }
  for (uint64_t i = 0; i < k; ++i) {
    const TableEntry e = ReadEntry(f + size - 32 * k + 32 * i);
    if (e.offset > size || e.size > size - e.offset) {
      failure_ = "Segment outside the file";
      return;
    }
    if (e.size != 0) segments_.push_back({e.type, e.offset, e.size, e.crc, State::kUnchecked});
  }
}

// Unchecked segments are taken one at a time by whoever asks first; a
// segment another thread is checking is waited for only when nothing is left
// to take, so a lookup and the background check share the work.
Status SegmentChecker::Ensure(uint32_t type_mask, std::string* detail) {
  auto wanted = [type_mask](const Segment& seg) {
    return seg.type >= 32 || (type_mask & (1u << seg.type)) != 0;
  };
  std::unique_lock<std::mutex> lock(mutex_);
  while (failure_.empty()) {
    Segment* take = nullptr;
    bool busy = false;
    for (Segment& seg : segments_) {
      if (!wanted(seg)) continue;
      if (seg.state == State::kUnchecked) {
        take = &seg;
        break;
      }
      busy = busy || seg.state == State::kChecking;
    }
    if (take == nullptr) {
      if (!busy) break;
      done_.wait(lock);
      continue;
    }
    take->state = State::kChecking;
    lock.unlock();
    bool good = SegmentMatches(*map_, take->offset, take->size, take->crc);
    // A file only opened for writing or touched meanwhile holds its bytes.
    if (!good && map_->Changed() && watch_ && watch_->Unchanged()) {
      good = SegmentMatches(*map_, take->offset, take->size, take->crc);
    }
    lock.lock();
    take->state = good ? State::kGood : State::kBad;
    // A file changed under the check is no damage of one segment.
    const bool changed = !good && map_->Changed();
    std::string& failure = take->type == kPrefixSegment && !changed ? derived_failure_ : failure_;
    if (!good && failure.empty()) {
      failure = changed ? kChangedInPlace : "Segment CRC mismatch";
    }
    done_.notify_all();
  }
  if (failure_.empty()) return Status::ok;
  if (detail) *detail = failure_;
  return Status::corrupted;
}

bool SegmentChecker::DerivedDamage(std::string* detail) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (derived_failure_.empty()) return false;
  if (detail) *detail = derived_failure_;
  return true;
}

namespace {

// One step of the CRC-32C register undone.
constexpr uint32_t StepBack(uint32_t d) {
  return (d & 0x80000000u) ? ((d ^ 0x82F63B78u) << 1) | 1u : d << 1;
}

// Eight steps undone are linear: the low 24 bits only move up, the top byte
// brings in what this table holds.
struct BackTable {
  uint32_t top[256];
  constexpr BackTable() : top() {
    for (uint32_t h = 0; h < 256; ++h) {
      uint32_t d = h << 24;
      for (int step = 0; step < 8; ++step) d = StepBack(d);
      top[h] = d;
    }
  }
};
constexpr BackTable kBack;

}  // namespace

// CRC-32C is linear: a change v at byte j (from the end, q = n - j) differs
// by v moved through 8q steps of the register, so the register moved back by
// 8q steps from the difference must hold only the low 8 bits.
uint32_t SingleByteExplanations(uint64_t n, uint32_t difference, uint64_t* byte, uint8_t* mask) {
  uint32_t d = difference;
  uint32_t found = 0;
  for (uint64_t q = 1; q <= n; ++q) {
    d = (d << 8) ^ kBack.top[d >> 24];
    if (d == 0 || (d & ~0xFFu) != 0) continue;
    if (++found > 1) return 2;
    *byte = n - q;
    *mask = static_cast<uint8_t>(d);
  }
  return found;
}

namespace {

// A whole file read into memory, so that a damaged bit can be mended.
class OwnedRegion : public MappedRegion {
 public:
  explicit OwnedRegion(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {
    data_ = bytes_.data();
    size_ = bytes_.size();
  }
  unsigned char* bytes() { return bytes_.data(); }

 private:
  std::vector<unsigned char> bytes_;
};

// Whether s[0, n) is UTF-8 text without control bytes (a tab and line
// breaks are text: phrases of several lines are stored), as every code and
// phrase the input method stores is.
bool PlainText(const unsigned char* s, uint64_t n) {
  for (uint64_t i = 0; i < n;) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) return false;
      ++i;
      continue;
    }
    uint64_t len = 0;
    uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (uint64_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (s[i + k] & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

namespace {

struct Extent {
  uint64_t offset = 0;
  uint64_t size = 0;
  bool operator==(const Extent& o) const { return offset == o.offset && size == o.size; }
};

uint64_t Align8(uint64_t v) { return (v + 7) / 8 * 8; }

// The signs of damage that a pool and an index segment show by the writer's
// own layout, without a checksum: a header field that disagrees with what the
// writer derives from the counts, string offsets out of order, padding or
// reserved bytes that are not zero, a record value out of range, a code the
// index's hash table does not find where it puts it, a string that is not
// UTF-8 text or holds a control byte (other than a tab or a line break). A
// whole file of this store shows none (one whose strings are not text always
// shows some: no damaged byte of it is ever proven). ~0 when the headers
// cannot be read at all.
uint64_t DamageSigns(const unsigned char* f, const Extent& pool, const Extent& index) {
  constexpr uint64_t kUnreadable = ~uint64_t(0);
  const unsigned char* p = f + pool.offset;
  if (pool.size < 24 || Load<uint32_t>(p) != kPoolMagic || Load<uint32_t>(p + 8) != 24 ||
      Load<uint32_t>(p + 20) != 0) {
    return kUnreadable;
  }
  const uint64_t strings = Load<uint32_t>(p + 4);
  const uint64_t data_at = Load<uint32_t>(p + 12);
  const uint64_t data = Load<uint32_t>(p + 16);
  if (data_at != 24 + 4 * (strings + 1) || data_at + data != pool.size) return kUnreadable;
  auto start = [p](uint64_t i) { return uint64_t(Load<uint32_t>(p + 24 + 4 * i)); };
  uint64_t signs = 0;
  if (start(0) != 0) ++signs;
  if (start(strings) != data) ++signs;
  for (uint64_t i = 0; i < strings; ++i) {
    const uint64_t a = start(i), b = start(i + 1);
    if (a > b || b > data || !PlainText(p + data_at + a, b - a)) ++signs;
  }

  const unsigned char* q = f + index.offset;
  if (index.size < 32 || Load<uint32_t>(q) != kExactMagic || Load<uint32_t>(q + 4) != 1) {
    return kUnreadable;
  }
  const uint64_t buckets = Load<uint32_t>(q + 8);
  const uint64_t codes = Load<uint32_t>(q + 12);
  const uint64_t entries = Load<uint32_t>(q + 16);
  const uint64_t code_at = Align8(32 + 4 * buckets);
  const uint64_t entry_at = Align8(code_at + 12 * codes);
  if ((buckets & (buckets - 1)) != 0 || Load<uint32_t>(q + 20) != (buckets ? 32u : 0u) ||
      Load<uint32_t>(q + 24) != code_at || Load<uint32_t>(q + 28) != entry_at ||
      entry_at + 32 * entries != index.size) {
    return kUnreadable;
  }
  for (uint64_t i = 32 + 4 * buckets; i < code_at; ++i) signs += q[i] != 0;
  for (uint64_t i = code_at + 12 * codes; i < entry_at; ++i) signs += q[i] != 0;
  auto bucket = [q](uint64_t i) { return Load<uint32_t>(q + 32 + 4 * i); };
  std::vector<uint8_t> placed(codes, 0);
  for (uint64_t i = 0; i < buckets; ++i) {
    const uint32_t v = bucket(i);
    if (v == kEmptyBucket || v == kDeletedBucket) continue;
    if (v >= codes || placed[v]++ != 0) ++signs;
  }
  uint64_t next = 0;
  // Probes a writer's table (at most 70% full) needs a few of per code; a
  // damaged one may need every bucket for each: past this many, the table is
  // a sign by itself and no more codes are looked for.
  uint64_t probes_left = 64 * (codes + buckets);
  for (uint64_t k = 0; k < codes; ++k) {
    const unsigned char* r = q + code_at + 12 * k;
    const uint64_t id = Load<uint32_t>(r);
    if (Load<uint32_t>(r + 4) != next) ++signs;
    next = Load<uint32_t>(r + 4) + uint64_t(Load<uint32_t>(r + 8));
    if (id >= strings || start(id) > start(id + 1) || start(id + 1) > data || buckets == 0) {
      ++signs;
      continue;
    }
    const char* code = reinterpret_cast<const char*>(p + data_at + start(id));
    bool found = false;
    uint64_t i = HashBytes(code, start(id + 1) - start(id)) & (buckets - 1);
    for (uint64_t step = 0; step < buckets && probes_left > 0; ++step, --probes_left) {
      const uint32_t v = bucket(i);
      if (v == k) found = true;
      if (v == k || v == kEmptyBucket) break;
      i = (i + 1) & (buckets - 1);
    }
    if (!found) ++signs;
  }
  if (next != entries) ++signs;
  for (uint64_t j = 0; j < entries; ++j) {
    const unsigned char* r = q + entry_at + 32 * j;
    const bool is_string = r[0] == 1;
    if (r[0] > 1 || r[1] || r[2] || r[3] || Load<uint32_t>(r + 20) != 0) ++signs;
    const uint32_t extra = Load<uint32_t>(r + 4);
    if (is_string ? extra >= strings || Load<uint64_t>(r + 8) != 0 : extra != kNoId) ++signs;
    if (Load<uint32_t>(r + 16) >= strings) ++signs;
  }
  return signs;
}

// Where a pool segment that starts at `at` ends, by its own header; nothing
// when there is none or it leaves [at, end).
std::optional<Extent> PoolExtentAt(const unsigned char* f, uint64_t at, uint64_t end) {
  if (at + 24 > end || Load<uint32_t>(f + at) != kPoolMagic || Load<uint32_t>(f + at + 8) != 24) {
    return std::nullopt;
  }
  const uint64_t strings = Load<uint32_t>(f + at + 4);
  const uint64_t data_at = Load<uint32_t>(f + at + 12);
  const uint64_t data = Load<uint32_t>(f + at + 16);
  if (data_at != 24 + 4 * (strings + 1) || data_at + data > end - at) return std::nullopt;
  return Extent{at, data_at + data};
}

// The same for an index segment: its tables end it.
std::optional<Extent> IndexExtentAt(const unsigned char* f, uint64_t at, uint64_t end) {
  if (at + 32 > end || Load<uint32_t>(f + at) != kExactMagic) return std::nullopt;
  const unsigned char* h = f + at;
  const uint64_t n =
      std::max({uint64_t(32), Load<uint32_t>(h + 20) + 4 * uint64_t(Load<uint32_t>(h + 8)),
                Load<uint32_t>(h + 24) + 12 * uint64_t(Load<uint32_t>(h + 12)),
                Load<uint32_t>(h + 28) + 32 * uint64_t(Load<uint32_t>(h + 16))});
  if (n > end - at) return std::nullopt;
  return Extent{at, n};
}

// A pool segment of known place whose header took damage: the string count
// S is the one for which the offset table starts at 0 and ends with the data
// size the place leaves (24 + 4 (S + 1) + start[S] = size); the header is
// written again from it in the caller's copy of the file. Nothing changes
// when no count fits.
void RepairPoolHeader(unsigned char* f, const Extent& x) {
  unsigned char* p = f + x.offset;
  if (x.size < 28 || Load<uint32_t>(p + 24) != 0) return;
  for (uint64_t strings = 0; 28 + 4 * strings <= x.size; ++strings) {
    const uint64_t data_at = 28 + 4 * strings;
    if (Load<uint32_t>(p + data_at - 4) != x.size - data_at) continue;
    for (const uint64_t v :
         {uint64_t(kPoolMagic), strings, uint64_t(24), data_at, x.size - data_at, uint64_t(0)}) {
      internal::Store<uint32_t>(p, static_cast<uint32_t>(v));
      p += 4;
    }
    return;
  }
}

// An index segment at `at` that the file's end cuts short: its header's
// counts are lowered (in the caller's copy of the file) to the bucket, code
// and entry records still whole before `end`, so that what is left parses.
std::optional<Extent> CutIndexAt(unsigned char* f, uint64_t at, uint64_t end) {
  if (at + 32 > end || Load<uint32_t>(f + at) != kExactMagic) return std::nullopt;
  unsigned char* h = f + at;
  const uint64_t size = end - at;
  auto whole = [size](uint64_t from, uint64_t count, uint64_t width) {
    return from >= size ? 0 : std::min(count, (size - from) / width);
  };
  const uint64_t buckets = Load<uint32_t>(h + 8);
  if (Load<uint32_t>(h + 20) + 4 * buckets > size) internal::Store<uint32_t>(h + 8, 0);
  internal::Store<uint32_t>(h + 12,
                            uint32_t(whole(Load<uint32_t>(h + 24), Load<uint32_t>(h + 12), 12)));
  internal::Store<uint32_t>(h + 16,
                            uint32_t(whole(Load<uint32_t>(h + 28), Load<uint32_t>(h + 16), 32)));
  return Extent{at, size};
}

// The segment table as far as it can be read: where its count word stands
// (the file's end names it, or the header's table offset, or, after a damaged
// count, a small count that fits the end), and its entries that lie inside
// the data. A file cut inside the table keeps the entries still whole. The
// checksums of every whole entry are kept, also of one whose offset or size
// is damaged: they still prove the bytes that match them.
struct FoundTable {
  bool found = false;
  bool cut = false;  // the table the header describes does not fit the file
  uint64_t at = 0;   // the count word; the data ends here
  std::vector<TableEntry> entries;
  std::vector<uint32_t> crcs;
};

FoundTable FindTable(const unsigned char* f, uint64_t size) {
  FoundTable t;
  const uint64_t k = Load<uint32_t>(f + 36);
  const uint64_t said_at = Load<uint64_t>(f + 16);
  auto ends_file = [&](uint64_t at) {
    if (at < kSnapshotHeaderSize || at > size - 4) return false;
    const uint64_t w = Load<uint32_t>(f + at);
    return w >= 1 && (size - at - 4) % 32 == 0 && (size - at - 4) / 32 == w;
  };
  // A file shorter than the table its header describes was cut: bytes of
  // its last segment that happen to hold a small count at the new end are
  // taken for a table only when a checksum of it proves some segment.
  const bool header_cut =
      said_at >= kSnapshotHeaderSize && (said_at > size - 4 || 32 * k > size - said_at - 4);
  auto proves_a_segment = [&](uint64_t at) {
    const uint64_t w = Load<uint32_t>(f + at);
    for (uint64_t i = 0; i < w; ++i) {
      const TableEntry e = ReadEntry(f + at + 4 + 32 * i);
      if (e.offset >= kSnapshotHeaderSize && e.offset <= at && e.size > 0 &&
          e.size <= at - e.offset && Crc32c(f + e.offset, e.size) == e.crc) {
        return true;
      }
    }
    return false;
  };
  std::vector<uint64_t> places;
  if (size >= kSnapshotHeaderSize + 4 + 32 * k) places.push_back(size - 32 * k - 4);
  places.push_back(said_at);
  for (uint64_t w = 1; w <= 8; ++w) {
    if (size >= kSnapshotHeaderSize + 4 + 32 * w) places.push_back(size - 32 * w - 4);
  }
  for (uint64_t at : places) {
    if (!ends_file(at) || (header_cut && !proves_a_segment(at))) continue;
    t.found = true;
    t.at = at;
    break;
  }
  uint64_t count = 0;
  if (t.found) {
    count = Load<uint32_t>(f + t.at);
  } else if (k >= 1 && said_at >= kSnapshotHeaderSize && said_at <= size - 4 &&
             size - said_at - 4 == 32 * k) {
    // A damaged count word: the header's count and table offset agree with
    // the file's end.
    t.found = true;
    t.at = said_at;
    count = k;
  } else if (said_at >= kSnapshotHeaderSize && said_at <= size - 4 &&
             Load<uint32_t>(f + said_at) == k) {
    // Cut inside the table.
    t.found = true;
    t.at = said_at;
    count = std::min<uint64_t>(k, (size - said_at - 4) / 32);
    t.cut = count < k;
  } else {
    // Cut before the table, or inside its count word.
    t.cut = said_at >= kSnapshotHeaderSize && (said_at > size - 4 || k * 32 > size - said_at - 4);
  }
  for (uint64_t i = 0; i < count; ++i) {
    const TableEntry e = ReadEntry(f + t.at + 4 + 32 * i);
    t.crcs.push_back(e.crc);
    if (e.offset >= kSnapshotHeaderSize && e.offset <= t.at && e.size <= t.at - e.offset &&
        e.offset <= 0xFFFFFFFFu && e.size <= 0xFFFFFFFFu) {
      t.entries.push_back(e);
    }
  }
  return t;
}

// How the table proves the bytes of `x`: any entry whose checksum they match
// exactly (also one whose type, offset or size is damaged); else an entry of
// the same place whose checksum exactly one damaged byte of the segment would
// explain, a candidate only: see SalvageSnapshotEntries. A checksum that
// differs by one bit proves nothing: three damaged bytes can make that
// difference as well as one damaged bit of the stored checksum (a snapshot
// whose segments are whole under a damaged table entry is proven by the
// previous generation's bytes instead).
struct SegmentProof {
  enum Kind : uint8_t { kNone, kExact, kMend } kind = kNone;
  // kMend: the byte (from the segment's start) and its change.
  uint64_t byte = 0;
  uint8_t mask = 0;
};

SegmentProof ProveByTable(const unsigned char* f, const Extent& x, const FoundTable& table) {
  const uint32_t crc = Crc32c(f + x.offset, x.size);
  for (const uint32_t stored : table.crcs) {
    if (stored == crc) return {SegmentProof::kExact};
  }
  for (const TableEntry& e : table.entries) {
    if (e.offset != x.offset || e.size != x.size) continue;
    const uint32_t difference = crc ^ e.crc;
    SegmentProof p;
    if ((difference & (difference - 1)) == 0) continue;
    if (SingleByteExplanations(x.size, difference, &p.byte, &p.mask) == 1) {
      p.kind = SegmentProof::kMend;
      return p;
    }
  }
  return {};
}

}  // namespace

Status SalvageSnapshotEntries(
    FileSystem* fs, const std::string& path,
    const std::function<bool(StringView code, const ExtraView& extra, StringView phrase)>& keep,
    SnapshotMetadata* metadata, SalvageReport* report,
    const std::function<void(StringView code, const ExtraView& extra, StringView phrase)>& unproven,
    bool layout_may_prove) {
  *report = {};
  if (metadata) *metadata = {};
  if (fs == nullptr) fs = DefaultFileSystem();
  auto fail = [report](Status s, std::string why) {
    report->reason = std::move(why);
    return s;
  };
  std::shared_ptr<OwnedRegion> file;
  {
    SnapshotMapping map;
    if (fs->Map(path, &map) != Status::ok) {
      return fail(Status::io_error, "Failed to open snapshot file: " + path);
    }
    file = std::make_shared<OwnedRegion>(
        std::vector<unsigned char>(map->data(), map->data() + map->size()));
  }
  unsigned char* f = file->bytes();
  const uint64_t size = file->size();
  // Neither the magic nor the byte-order byte decide here: the checksums do.
  if (size < kSnapshotHeaderSize) {
    return fail(Status::corrupted,
                "shorter than the " + std::to_string(kSnapshotHeaderSize) + "-byte header");
  }
  if (metadata) {
    ReadMetadata(f, Load<uint32_t>(f + 32), metadata);
    ReadLogFold(f, size, metadata);
  }
  const FoundTable table = FindTable(f, size);
  const uint64_t said_at = Load<uint64_t>(f + 16);
  const uint64_t data_end = table.found                                         ? table.at
                            : said_at >= kSnapshotHeaderSize && said_at <= size ? said_at
                                                                                : size;
  // The header's count, unless it is more than the file could hold.
  const uint64_t said = Load<uint64_t>(f + 24);
  // A cut file is bounded by where its header says the table stood.
  const uint64_t bound = said_at > size && said_at < (uint64_t(1) << 40) ? said_at : size;
  report->claimed = said <= bound / 8 ? said : 0;

  // The places the pool and the index may have: the table's, and those the
  // writer's layout gives (the pool at the end of the header area, the index
  // after it), sized by their own headers. The trie is not needed: it is
  // derived from these two.
  std::vector<Extent> pools, indexes;
  auto add = [](std::vector<Extent>* v, const Extent& x) {
    if (std::find(v->begin(), v->end(), x) == v->end()) v->push_back(x);
  };
  for (const TableEntry& e : table.entries) {
    if (e.type == 1) add(&pools, {e.offset, e.size});
    if (e.type == 2) add(&indexes, {e.offset, e.size});
  }
  if (auto x = PoolExtentAt(f, kSnapshotHeaderArea, data_end)) add(&pools, *x);
  for (size_t i = 0, n = pools.size(); i < n; ++i) {
    if (auto x = IndexExtentAt(f, Align8(pools[i].offset + pools[i].size), data_end)) {
      add(&indexes, *x);
    }
  }
  if (pools.empty()) {
    // A pool whose own header says it runs past the file's end was cut.
    const bool cut_in_pool = size >= kSnapshotHeaderArea + 24 &&
                             Load<uint32_t>(f + kSnapshotHeaderArea) == kPoolMagic &&
                             PoolExtentAt(f, kSnapshotHeaderArea, UINT64_MAX / 2) &&
                             !PoolExtentAt(f, kSnapshotHeaderArea, size);
    return fail(Status::corrupted, cut_in_pool ? "the pool is cut short (the file ends inside it)"
                                               : "Pool or index segment missing");
  }
  if (indexes.empty()) {
    // An index cut short: what is whole of it parses, and is printed as
    // unproven (never proven: its checksum went with the cut).
    std::optional<Extent> cut;
    if (unproven) cut = CutIndexAt(f, Align8(pools.front().offset + pools.front().size), size);
    if (!cut) return fail(Status::corrupted, "Pool or index segment missing");
    report->reason = "the index is cut short";
    Status s = Status::ok;
    StringPool pool;
    ExactIndex index;
    s = pool.LoadSnapshot(file, uint32_t(pools.front().offset), uint32_t(pools.front().size));
    if (s == Status::ok) s = index.LoadSnapshot(file, uint32_t(cut->offset), uint32_t(cut->size));
    if (s != Status::ok) return Status::corrupted;
    index.BindPool(&pool);
    if (report->claimed == 0) report->claimed = index.GetEntryCount();
    index.Enumerate([&](StringView code, const ExtraView& extra, StringView phrase) {
      if (code.data == nullptr || phrase.data == nullptr ||
          (extra.is_string && extra.str == nullptr)) {
        return;
      }
      unproven(code, extra, phrase);
      ++report->unproven;
    });
    return Status::corrupted;
  }
  // An exact checksum anywhere first; then a damaged byte or stored checksum
  // bit, as a candidate.
  auto first_proven = [&](const std::vector<Extent>& candidates, SegmentProof* proof) {
    std::optional<Extent> found;
    for (const Extent& x : candidates) {
      const SegmentProof p = ProveByTable(f, x, table);
      if (p.kind == SegmentProof::kExact) {
        *proof = p;
        return std::optional<Extent>(x);
      }
      if (p.kind != SegmentProof::kNone && !found) {
        *proof = p;
        found = x;
      }
    }
    return found;
  };
  SegmentProof pool_proof, index_proof;
  std::optional<Extent> pool_at = first_proven(pools, &pool_proof);
  std::optional<Extent> index_at = first_proven(indexes, &index_proof);
  // A checksum that one damaged byte would explain proves that byte only when
  // the byte shows itself: the two segments show signs of damage without the
  // mend and none with it (nor with every other mend taken). Damage of more
  // bytes whose checksum a single byte happens to explain leaves its signs
  // after that mend, or shows none at the byte the mend would change.
  // What is not taken proves nothing of its segment.
  const char* not_taken = nullptr;
  if (pool_at && index_at &&
      (pool_proof.kind != SegmentProof::kExact || index_proof.kind != SegmentProof::kExact)) {
    auto mend = [f](const Extent& x, const SegmentProof& p) {
      if (p.kind == SegmentProof::kMend) f[x.offset + p.byte] ^= p.mask;
    };
    mend(*pool_at, pool_proof);
    mend(*index_at, index_proof);
    bool taken = DamageSigns(f, *pool_at, *index_at) == 0;
    for (const auto& [x, p] :
         {std::pair(*pool_at, pool_proof), std::pair(*index_at, index_proof)}) {
      if (!taken || p.kind != SegmentProof::kMend) continue;
      // Undone, a mend's byte must show.
      f[x.offset + p.byte] ^= p.mask;
      taken = DamageSigns(f, *pool_at, *index_at) != 0;
      f[x.offset + p.byte] ^= p.mask;
    }
    if (taken) {
      report->mended = (pool_proof.kind == SegmentProof::kMend ? 1 : 0) +
                       (index_proof.kind == SegmentProof::kMend ? 1 : 0);
    } else {
      mend(*pool_at, pool_proof);
      mend(*index_at, index_proof);
      const bool pool_doubt = pool_proof.kind != SegmentProof::kExact;
      const bool index_doubt = index_proof.kind != SegmentProof::kExact;
      not_taken = pool_doubt && index_doubt
                      ? "the pool and the index fail their checksums; no damaged byte of them is "
                        "proven"
                  : pool_doubt ? "the pool fails its checksum; no damaged byte of it is proven"
                               : "the index fails its checksum; no damaged byte of it is proven";
      if (pool_doubt) pool_at.reset();
      if (index_doubt) index_at.reset();
    }
  } else {
    if (pool_at && pool_proof.kind != SegmentProof::kExact) pool_at.reset();
    if (index_at && index_proof.kind != SegmentProof::kExact) index_at.reset();
  }
  // A file cut before its table or inside it has lost the checksums the cut
  // took: a segment that no whole entry of the table names is proven by the
  // writer's layout then: the pool at the end of the header area and the
  // index after it, whole by their own headers, the index holding the entry
  // count the header gives, and no sign of damage in either (each code must
  // also be found through the index's hash table).
  bool by_structure = false;
  const std::optional<Extent> layout_pool = PoolExtentAt(f, kSnapshotHeaderArea, data_end);
  const std::optional<Extent> layout_index =
      layout_pool ? IndexExtentAt(f, Align8(layout_pool->offset + layout_pool->size), data_end)
                  : std::nullopt;
  auto named = [&](const Extent& x) {
    return std::any_of(table.entries.begin(), table.entries.end(),
                       [&](const TableEntry& e) { return e.offset == x.offset; });
  };
  if (table.cut && !layout_may_prove && not_taken == nullptr && (!pool_at || !index_at)) {
    not_taken =
        "cut before or inside its segment table, and its previous generation gives other bytes: "
        "its layout proves nothing";
  }
  if (table.cut && not_taken == nullptr && (!pool_at || !index_at) && layout_pool && layout_index &&
      (pool_at ? *pool_at == *layout_pool : !named(*layout_pool)) &&
      (index_at ? *index_at == *layout_index : !named(*layout_index)) &&
      Load<uint32_t>(f + layout_index->offset + 16) == said &&
      DamageSigns(f, *layout_pool, *layout_index) == 0) {
    pool_at = layout_pool;
    index_at = layout_index;
    by_structure = true;
  }
  const bool proven = pool_at && index_at;
  if (!proven) {
    if (not_taken != nullptr) {
      report->reason = not_taken;
    } else if (!table.found) {
      report->reason = std::string(!pool_at && !index_at ? "the pool and the index"
                                   : !pool_at            ? "the pool"
                                                         : "the index") +
                       " cannot be proven (no segment table)";
    } else {
      report->reason = !pool_at && !index_at ? "the pool and the index fail their checksums"
                       : !pool_at            ? "the pool fails its checksum"
                                             : "the index fails its checksum";
    }
    if (!unproven) return Status::corrupted;
    if (!pool_at) pool_at = pools.front();
    if (!index_at) index_at = indexes.front();
  }
  // Unproven, a pool whose header took damage still parses by its place: its
  // counts are found again from its offset table (what is printed is marked).
  if (!proven && !PoolExtentAt(f, pool_at->offset, pool_at->offset + pool_at->size)) {
    RepairPoolHeader(f, *pool_at);
  }
  StringPool pool;
  ExactIndex index;
  Status s = pool.LoadSnapshot(file, uint32_t(pool_at->offset), uint32_t(pool_at->size));
  if (s == Status::ok) {
    s = index.LoadSnapshot(file, uint32_t(index_at->offset), uint32_t(index_at->size));
  }
  if (s != Status::ok) {
    if (report->reason.empty()) report->reason = "the pool or the index is not readable";
    return Status::corrupted;
  }
  index.BindPool(&pool);
  if (report->claimed == 0) report->claimed = index.GetEntryCount();
  // Proven by the layout alone: a code must also be found where the index's
  // hash table puts it (the index's lock is not held while it is asked).
  std::set<std::string> lost_codes;
  if (by_structure) {
    std::vector<std::string> all;
    index.EnumerateCodes([&all](StringView code, uint32_t) { all.push_back(code.str()); });
    for (const std::string& code : all) {
      if (!index.HasCode(code)) lost_codes.insert(code);
    }
  }
  index.Enumerate([&](StringView code, const ExtraView& extra, StringView phrase) {
    if (code.data == nullptr || phrase.data == nullptr ||
        (extra.is_string && extra.str == nullptr)) {
      return;  // a string number the pool does not hold
    }
    if (!lost_codes.empty() && lost_codes.count(code.str()) > 0) return;
    if (!proven) {
      unproven(code, extra, phrase);
      ++report->unproven;
    } else if (keep(code, extra, phrase)) {
      ++report->kept;
    }
  });
  if (!proven) return Status::corrupted;
  report->by_structure = by_structure;
  return Status::ok;
}

SnapshotMetadata ReadSnapshotLogFold(FileSystem* fs, const std::string& path) {
  SnapshotMetadata md;
  SnapshotMapping map;
  if (fs == nullptr) fs = DefaultFileSystem();
  if (fs->Map(path, &map) == Status::ok && map) ReadLogFold(map->data(), map->size(), &md);
  return md;
}

bool SameSnapshotContent(FileSystem* fs, const std::string& rebuilt, const std::string& damaged) {
  if (fs == nullptr) fs = DefaultFileSystem();
  SnapshotMapping a, b;
  if (fs->Map(rebuilt, &a) != Status::ok || fs->Map(damaged, &b) != Status::ok || !a || !b) {
    return false;
  }
  const unsigned char* fa = a->data();
  const unsigned char* fb = b->data();
  const uint64_t na = a->size(), nb = b->size();
  if (na < kSnapshotHeaderSize || nb < kSnapshotHeaderSize) return false;
  const FoundTable mine = FindTable(fa, na);
  const FoundTable theirs = FindTable(fb, nb);
  if (!mine.found || mine.cut) return false;
  bool pool = false, index = false;
  for (const TableEntry& e : mine.entries) {
    if (e.type != 1 && e.type != 2) continue;
    if (Crc32c(fa + e.offset, e.size) != e.crc) return false;
    const bool matched =
        std::find(theirs.crcs.begin(), theirs.crcs.end(), e.crc) != theirs.crcs.end() ||
        (e.offset <= nb && e.size <= nb - e.offset &&
         std::memcmp(fa + e.offset, fb + e.offset, e.size) == 0);
    if (!matched) return false;
    (e.type == 1 ? pool : index) = true;
  }
  return pool && index;
}

MappingWatch::MappingWatch(SnapshotMapping map) : map_(std::move(map)) {
  const unsigned char* f = map_->data();
  const uint64_t size = map_->size();
  header_.assign(reinterpret_cast<const char*>(f), std::min<uint64_t>(size, kSnapshotHeaderArea));
  const uint64_t k = size >= kSnapshotHeaderSize ? Load<uint32_t>(f + 36) : 0;
  if (size < kSnapshotHeaderSize + 4 + 32 * k) return;  // no table: the header and size only
  table_at_ = size - 32 * k - 4;
  table_.assign(reinterpret_cast<const char*>(f + table_at_), 32 * k + 4);
  for (uint64_t i = 0; i < k; ++i) {
    const TableEntry e = ReadEntry(f + table_at_ + 4 + 32 * i);
    if (e.size != 0 && e.offset <= size && e.size <= size - e.offset) {
      segments_.push_back({e.offset, e.size, e.crc});
    }
  }
}

bool MappingWatch::Unchanged() {
  if (lost_.load(std::memory_order_acquire)) return false;
  if (!map_->Changed()) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  // Changes that keep coming while the bytes are compared (the same bytes
  // written over the file a piece at a time): after a few rounds the last
  // comparison, made after the watch was set up again, decides. Only bytes
  // that differ are a change.
  constexpr int kRounds = 4;
  for (int round = 0; !lost_.load(std::memory_order_relaxed); ++round) {
    if (!map_->Changed()) return true;
    if (!RearmLocked() || !SameBytesLocked()) break;
    if (round == kRounds) return true;
  }
  lost_.store(true, std::memory_order_release);
  return false;
}

// A cut left pages of zeros: once the file holds the loaded bytes again, it
// is mapped again over them.
bool MappingWatch::RearmLocked() {
  return map_->Rearm() || (SameBytesLocked() && map_->Restore() && map_->Rearm());
}

bool MappingWatch::Recovered() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!lost_.load(std::memory_order_acquire)) return true;
  if (!SameBytesLocked() || !RearmLocked()) return false;
  // Compared again after the watch was set up: a change from now on is seen.
  if (!SameBytesLocked()) return false;
  lost_.store(false, std::memory_order_release);
  return true;
}

// Read from the file (Fetch), as the checks read it.
bool MappingWatch::SameBytesLocked() {
  std::unique_ptr<unsigned char[]> scratch(new (std::nothrow) unsigned char[kCheckStep]);
  if (!scratch) return false;
  auto same = [&](uint64_t at, const std::string& want) {
    for (uint64_t done = 0; done < want.size();) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kCheckStep, want.size() - done));
      const unsigned char* got = map_->Fetch(at + done, n, scratch.get());
      if (got == nullptr || std::memcmp(got, want.data() + done, n) != 0) return false;
      done += n;
    }
    return true;
  };
  if (!same(0, header_) || !same(table_at_, table_)) return false;
  for (const Segment& seg : segments_) {
    uint32_t reg = 0xFFFFFFFFu;
    for (uint64_t done = 0; done < seg.size;) {
      const size_t n = static_cast<size_t>(std::min(kCheckStep, seg.size - done));
      const unsigned char* got = map_->Fetch(seg.offset + done, n, scratch.get());
      if (got == nullptr) return false;
      reg = Crc32cUpdate(reg, got, n);
      done += n;
    }
    if (~reg != seg.crc) return false;
  }
  return true;
}

namespace {

Status VerifyAndReport(FileSystem* fs, const std::string& path, Persistence::DoneCallback done,
                       void* user) {
  std::string detail;
  const Status s = VerifySnapshotFile(fs, path, &detail);
  if (s == Status::ok) {
    std::fprintf(stderr, "[FLDB] CRC verify OK: %s\n", path.c_str());
  } else {
    std::fprintf(stderr, "[FLDB] CRC verify failed: %s (%s)\n", path.c_str(), detail.c_str());
  }
  if (done) done(s, detail.c_str(), user);
  return s;
}

}  // namespace

Status Persistence::VerifySnapshotCrc(const std::string& path, bool async, DoneCallback done,
                                      void* user, std::thread* thread) {
  if (!async) return VerifyAndReport(fs_, path, done, user);
  try {
    std::thread t(VerifyAndReport, fs_, path, done, user);
    if (thread) {
      *thread = std::move(t);
    } else {
      t.detach();
    }
  } catch (...) {
    return Status::out_of_memory;
  }
  return Status::ok;
}

}  // namespace vexa::fldb
