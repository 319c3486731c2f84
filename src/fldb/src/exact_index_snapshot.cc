// Loading and writing the EXAC segment of a snapshot file.
#include <algorithm>
#include <cstdio>
#include <string>

#include "byte_io.h"
#include "debug_switch.h"
#include "exact_index.h"

namespace vexa::fldb {

using internal::Load;

namespace {

bool DebugSnapshot() {
  static const bool on = internal::EnvSwitchOn("FLDB_DEBUG_SNAPSHOT");
  return on;
}

void TraceTable(const char* name, const void* p, uint32_t off, unsigned align) {
  if (!DebugSnapshot()) return;
  std::fprintf(stderr, "[ExactIndex::LoadSnapshot] %s: %p, offset: %u, aligned: %d\n", name, p, off,
               reinterpret_cast<uintptr_t>(p) % align == 0 ? 1 : 0);
}

// The segment stores these as 32-bit values. They are widened to 64 bits so that sums such as
// entry_off + 32 * entries cannot wrap in the bounds checks.
struct SegmentLayout {
  uint64_t buckets = 0, codes = 0, entries = 0;
  uint64_t bucket_off = 0, code_off = 0, entry_off = 0;
};

// The checks a segment must pass before the index adopts it: the header and
// the table bounds only, so that opening costs the same for any size. Records
// are checked where they are read (a run past the entry table reads as no
// entries, a bucket value past the code table as no code); the checksums
// cover the rest (see docs/formats/fldb-snapshot.md).
Status CheckSegment(const unsigned char* seg, uint64_t size, SegmentLayout* out) {
  if (size < 32) return Status::corrupted;
  SegmentLayout l;
  l.buckets = Load<uint32_t>(seg + 8);
  l.codes = Load<uint32_t>(seg + 12);
  l.entries = Load<uint32_t>(seg + 16);
  l.bucket_off = Load<uint32_t>(seg + 20);
  l.code_off = Load<uint32_t>(seg + 24);
  l.entry_off = Load<uint32_t>(seg + 28);
  if (DebugSnapshot()) {
    std::fprintf(stderr, "[ExactIndex::LoadSnapshot] Magic: %08x, Version: %u\n",
                 Load<uint32_t>(seg), Load<uint32_t>(seg + 4));
    std::fprintf(stderr,
                 "[ExactIndex::LoadSnapshot] Buckets: %u (off: %u), Codes: %u (off: %u), "
                 "Entries: %u (off: %u)\n",
                 unsigned(l.buckets), unsigned(l.bucket_off), unsigned(l.codes),
                 unsigned(l.code_off), unsigned(l.entries), unsigned(l.entry_off));
  }
  if (Load<uint32_t>(seg) != kExactMagic) return Status::corrupted;
  if (l.buckets != 0) {
    // The home slot is a mask of the hash: only powers of two are usable.
    if ((l.buckets & (l.buckets - 1)) != 0) return Status::corrupted;
    // An offset below 32 would overlap the header. With 8 buckets at offset 32 the segment must
    // hold at least 64 bytes.
    if (l.bucket_off < 32 || l.bucket_off + 4 * l.buckets > size) return Status::corrupted;
  }
  if (l.codes != 0 && (l.code_off < 32 || l.code_off + 12 * l.codes > size)) {
    return Status::corrupted;
  }
  // An entry count of zero beside a non-empty code table is worked out from the last code record:
  // first 10 and count 3 give 13 entries. This must follow the code table's bounds check, since it
  // reads that record, and precede the entry table's, which uses the result.
  if (l.entries == 0 && l.codes != 0) {
    const unsigned char* last = seg + l.code_off + 12 * (l.codes - 1);
    l.entries = uint64_t(Load<uint32_t>(last + 4)) + Load<uint32_t>(last + 8);
  }
  if (l.entries != 0 && (l.entry_off < 32 || l.entry_off + 32 * l.entries > size)) {
    return Status::corrupted;
  }
  *out = l;
  return Status::ok;
}

}  // namespace

Status ExactIndex::LoadSnapshot(SnapshotMapping mapping, uint32_t offset, uint32_t size) {
  if (!mapping || uint64_t(offset) + size > mapping->size()) return Status::corrupted;
  const unsigned char* seg = mapping->data() + offset;
  SegmentLayout l;
  // The check reads only the mapping, so it runs before the mutex is taken, and a rejected segment
  // leaves the index untouched.
  const Status s = CheckSegment(seg, size, &l);
  if (s != Status::ok) return s;

  std::lock_guard<std::mutex> lock(mutex_);
  buckets_.clear();
  buckets_.shrink_to_fit();
  codes_.clear();
  deleted_ = 0;
  // The table pointers set below point into this mapping, so the member has to be held for as long
  // as they are used.
  mapping_ = std::move(mapping);
  mapped_bucket_count_ = l.buckets;
  mapped_code_count_ = l.codes;
  mapped_entry_count_ = l.entries;
  mapped_buckets_ = l.buckets ? seg + l.bucket_off : nullptr;
  mapped_codes_ = l.codes ? seg + l.code_off : nullptr;
  mapped_entries_ = l.entries ? seg + l.entry_off : nullptr;
  if (mapped_buckets_) TraceTable("mapped_buckets_", mapped_buckets_, uint32_t(l.bucket_off), 4);
  if (mapped_codes_) TraceTable("mapped_codes_", mapped_codes_, uint32_t(l.code_off), 4);
  if (mapped_entries_) TraceTable("mapped_entries_", mapped_entries_, uint32_t(l.entry_off), 8);
  lazy_ = true;
  entries_ = l.entries;
  live_codes_ = l.codes;
  next_seq_ = 1;  // the real value is taken when the index is first changed
  initialized_ = true;
  return Status::ok;
}

namespace {

// A size of 44 gives 4 bytes; the outer modulo makes 48 give none instead of 8.
std::string PadTo8(size_t n) { return std::string((8 - n % 8) % 8, '\0'); }

}  // namespace

// Builds the code and entry records in memory, then hands header, bucket table, codes and entries
// to ctx.write in that order. The mutex is held throughout, so neither callback may call a public
// operation of this index. A failed write ends the call at once, with *info unset and the earlier
// parts already handed over.
Status ExactIndex::WriteSnapshot(const StringPool& /*pool*/, const SnapshotWriteContext& ctx,
                                 SnapshotWriteInfo* info, ProgressCallback progress,
                                 void* user) const {
  if (ctx.write == nullptr) return Status::invalid_param;
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t total = 0;
  CodeEntry scratch;
  for (uint64_t k = 0; k < CodeCount(); ++k) total += EntryCount(CodeRef(k, &scratch));
  const size_t report_total = total ? total : 1;
  if (progress) progress(0, report_total, user);
  std::string code_recs, entry_recs;
  code_recs.reserve(12 * CodeCount());
  entry_recs.reserve(32 * total);
  uint64_t done = 0;
  bool reported_end = false;
  // Every code is written in number order, even one without entries, because the bucket table
  // copied below refers to codes by number.
  for (uint64_t k = 0; k < CodeCount(); ++k) {
    const CodeEntry& ce = CodeRef(k, &scratch);
    const uint64_t first = entry_recs.size() / 32;
    if (ce.owned) {
      for (const Entry& e : ce.entries) {
        char rec[32] = {};
        rec[0] = static_cast<char>(e.extra.is_string);
        // A string extra is stored only as its pool number and a numeric one only as its value;
        // the field not in use gets kNoId or 0.
        internal::Store<uint32_t>(rec + 4, e.extra.is_string ? e.extra_id : kNoId);
        internal::Store<uint64_t>(rec + 8, e.extra.is_string ? 0 : e.extra.num);
        internal::Store<uint32_t>(rec + 16, e.phrase_id);
        internal::Store<uint64_t>(rec + 24, e.seq);
        entry_recs.append(rec, 32);
      }
    } else if (mapped_entries_ != nullptr) {
      // A run is cut at the end of the mapped table: first 8 and count 5 in a table of 10 copy
      // entries 8 and 9, and a first past the end copies none.
      const uint64_t end = std::min<uint64_t>(uint64_t(ce.first) + ce.count, mapped_entry_count_);
      for (uint64_t i = ce.first; i < end; ++i) {
        entry_recs.append(reinterpret_cast<const char*>(mapped_entries_ + 32 * i), 32);
      }
    }
    const uint64_t count = entry_recs.size() / 32 - first;
    internal::Append<uint32_t>(&code_recs, ce.code_id);
    internal::Append<uint32_t>(&code_recs, static_cast<uint32_t>(first));
    internal::Append<uint32_t>(&code_recs, static_cast<uint32_t>(count));
    if (count > 0) {
      done += count;
      // done grows by whole runs, so a multiple of 4096 is reported only when hit exactly: with 3
      // entries per code that is first at 12288.
      if (progress && (done == total || done % 4096 == 0)) {
        progress(done, report_total, user);
        reported_end = done == total;
      }
    }
  }
  if (progress && !reported_end) progress(total ? total : 1, report_total, user);

  const uint64_t b = BucketCount();
  const uint64_t c = CodeCount();
  const uint64_t e = entry_recs.size() / 32;
  // Both offsets are rounded up to 8 bytes: 4 buckets and 3 codes give code_off 48 and entry_off
  // 88. The padding added to table and code_recs below must bring them to these same offsets.
  const uint64_t code_off = (32 + 4 * b + 7) / 8 * 8;
  const uint64_t entry_off = (code_off + 12 * c + 7) / 8 * 8;
  std::string head;
  for (uint64_t v : {uint64_t(kExactMagic), uint64_t(1), b, c, e, b ? uint64_t(32) : uint64_t(0),
                     code_off, entry_off}) {
    internal::Append<uint32_t>(&head, static_cast<uint32_t>(v));
  }
  std::string table;
  table.reserve(4 * b);
  for (uint64_t i = 0; i < b; ++i) internal::Append<uint32_t>(&table, BucketAt(i));
  table += PadTo8(32 + table.size());
  code_recs += PadTo8(code_recs.size() + code_off);
  for (const std::string* part : {&head, &table, &code_recs, &entry_recs}) {
    if (part->empty()) continue;
    const Status s = ctx.write(part->data(), part->size(), ctx.user);
    if (s != Status::ok) return s;
  }
  if (info) *info = {static_cast<uint32_t>(b), static_cast<uint32_t>(c), static_cast<uint32_t>(e)};
  return Status::ok;
}

}  // namespace vexa::fldb
