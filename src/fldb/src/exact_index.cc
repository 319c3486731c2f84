/*
 * Maps each code to a list of entries through an open-addressing hash table whose buckets hold
 * numbers into a code table. Tables are either owned vectors or records in a mapping; lookups read
 * both through the same accessors, and the first change copies the code table, then the entry
 * lists it touches one by one. Lists are ordered by extra and then by seq, the order of insertion.
 * Public methods lock mutex_ and the Unlocked helpers expect it held; a bulk load keeps it
 * throughout, appends unsorted, and sorts and rebuilds the buckets when it finishes.
 */
#include "exact_index.h"

#include <algorithm>
#include <cstdio>

#include "byte_io.h"

namespace vexa::fldb {

using internal::LoadAt;

bool ExactIndex::ExtraEquals(const ExtraView& a, const ExtraView& b) {
  if ((a.is_string != 0) != (b.is_string != 0)) return false;
  if (!a.is_string) return a.num == b.num;
  return a.text() == b.text();
}

// Numbers sort before strings, numbers by value and strings by CompareCodes.
int ExactIndex::ExtraCompare(const ExtraView& a, const ExtraView& b) {
  const bool as = a.is_string != 0, bs = b.is_string != 0;
  if (as != bs) return as ? 1 : -1;
  if (!as) return a.num < b.num ? -1 : (a.num > b.num ? 1 : 0);
  return CompareCodes(a.text(), b.text());
}

// The seq tie-break keeps entries with equal extras in insertion order and makes the result of the
// unstable std::sort well defined.
bool ExactIndex::EntryLess(const Entry& a, const Entry& b) {
  const int c = ExtraCompare(a.extra, b.extra);
  return c < 0 || (c == 0 && a.seq < b.seq);
}

// Gives 1 for 0 and 1, and 32 for 17. The argument must not exceed 2^63, or the shift drops to
// zero and the loop never ends.
uint64_t ExactIndex::NextPowerOfTwo(uint64_t v) {
  uint64_t p = 1;
  while (p < v) p <<= 1;
  return p;
}

void ExactIndex::InitUnlocked(size_t n) {
  codes_.clear();
  lazy_ = false;
  // Twice the expected codes, rounded up to a power of two, starts the table at most half full:
  // 1000 codes give 2048 buckets. The minimum of 16 also covers an expected count of zero.
  buckets_.assign(NextPowerOfTwo(n > 0 ? std::max<uint64_t>(16, 2 * uint64_t(n)) : 16),
                  kEmptyBucket);
  bulk_code_of_id_.clear();
  buckets_stale_ = false;
  bulk_mixed_ = false;
  live_codes_ = deleted_ = entries_ = 0;
  mapping_.reset();
  mapped_buckets_ = mapped_codes_ = mapped_entries_ = nullptr;
  mapped_bucket_count_ = mapped_code_count_ = mapped_entry_count_ = 0;
  next_seq_ = 1;
  initialized_ = true;
}

Status ExactIndex::Init(size_t expected_codes) {
  std::lock_guard<std::mutex> lock(mutex_);
  InitUnlocked(expected_codes);
  return Status::ok;
}

// Applies to later upserts and erases; entries already stored are not checked against the new
// mode.
void ExactIndex::ConfigurePrimaryKey(PrimaryKeyMode mode, bool flag) {
  std::lock_guard<std::mutex> lock(mutex_);
  mode_ = mode;
  flag_ = flag;
}

void ExactIndex::BindPool(const StringPool* pool) {
  std::lock_guard<std::mutex> lock(mutex_);
  pool_ = pool;
}

Status ExactIndex::EnsureInitialized() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return initialized_ ? Status::ok : Status::not_initialized;
}

// An owned table takes precedence over the mapped one. After Materialize the mapped buckets can
// still serve lookups, because copied codes keep their numbers.
uint64_t ExactIndex::BucketCount() const {
  return buckets_.empty() ? (mapped_buckets_ ? mapped_bucket_count_ : 0) : buckets_.size();
}

uint32_t ExactIndex::BucketAt(uint64_t i) const {
  return buckets_.empty() ? LoadAt<uint32_t>(mapped_buckets_, i) : buckets_[i];
}

uint64_t ExactIndex::CodeCount() const { return lazy_ ? mapped_code_count_ : codes_.size(); }

StringView ExactIndex::CodeViewAt(uint64_t k) const {
  if (!lazy_) return codes_[k].code;
  return pool_ ? pool_->Get(LoadAt<uint32_t>(mapped_codes_, 3 * k)) : StringView();
}

// Returns either the stored entry or the caller's scratch filled from a 12-byte record of pool
// number, first entry and entry count. With mapped codes the reference is good only until scratch
// is reused, so callers handle one code at a time.
const ExactIndex::CodeEntry& ExactIndex::CodeRef(uint64_t k, CodeEntry* scratch) const {
  if (!lazy_) return codes_[k];
  const unsigned char* rec = mapped_codes_ + 12 * k;
  scratch->code_id = internal::Load<uint32_t>(rec);
  scratch->first = internal::Load<uint32_t>(rec + 4);
  scratch->count = internal::Load<uint32_t>(rec + 8);
  // A run past the entry table (a damaged record) shows no entries.
  if (uint64_t(scratch->first) + scratch->count > mapped_entry_count_) scratch->count = 0;
  scratch->owned = false;
  scratch->code = pool_ ? pool_->Get(scratch->code_id) : StringView();
  return *scratch;
}

// Turns the mapped code table into code entries before the first change.
void ExactIndex::Materialize() {
  if (!lazy_) return;
  CodeEntry scratch;
  codes_.resize(mapped_code_count_);
  // CodeRef reads the mapped records only while lazy_ is set, so the flag is cleared after the
  // loop. The copies still point at mapped entry runs; MutableEntries copies a run when its code
  // first changes.
  for (uint64_t k = 0; k < mapped_code_count_; ++k) codes_[k] = CodeRef(k, &scratch);
  uint64_t max_seq = 0;
  for (uint64_t i = 0; i < mapped_entry_count_; ++i) {
    max_seq = std::max(max_seq, internal::Load<uint64_t>(mapped_entries_ + 32 * i + 24));
  }
  // Starting above the highest stored seq makes new entries sort after old ones with the same
  // extra.
  next_seq_ = max_seq + 1;
  lazy_ = false;
}

// REQUIRES: mutex_ held. Terminates because every table in use keeps at least
// one empty bucket (growth counts tombstones; loaded tables are checked).
ExactIndex::Slot ExactIndex::FindSlot(StringView code) const {
  Slot slot;
  const uint64_t b = BucketCount();
  if (b == 0) return slot;
  slot.has_slot = true;
  // The mask works as a modulo only because bucket counts are powers of two.
  uint64_t i = HashBytes(code.data, code.size) & (b - 1);
  bool have_tomb = false;
  uint64_t tomb = 0;
  for (uint64_t probes = 0; probes < b; ++probes) {
    const uint32_t v = BucketAt(i);
    if (v == kEmptyBucket) {
      slot.index = have_tomb ? tomb : i;
      return slot;
    }
    // A tombstone does not end the search, since the code may sit further along the chain. The
    // first one is remembered so that an insert can reuse it and keep chains short.
    if (v == kDeletedBucket) {
      if (!have_tomb) have_tomb = true, tomb = i;
    } else if (v < CodeCount() && CodeViewAt(v) == code) {
      slot.found = true;
      slot.index = i;
      return slot;
    }
    i = (i + 1) & (b - 1);
  }
  // Only reachable for a table without empty buckets; answer "absent".
  slot.has_slot = have_tomb;
  slot.index = tomb;
  return slot;
}

int64_t ExactIndex::FindCodeIndex(StringView code) const {
  const Slot s = FindSlot(code);
  if (!s.found) return -1;
  return BucketAt(s.index);
}

// Places every code of codes_ anew, which also drops all tombstones. The code table must be
// materialized, and no string comparison is needed because its codes are taken to be distinct.
void ExactIndex::Rehash(uint64_t n) {
  std::vector<uint32_t> table(NextPowerOfTwo(std::max<uint64_t>(16, n)), kEmptyBucket);
  const uint64_t mask = table.size() - 1;
  for (uint64_t k = 0; k < codes_.size(); ++k) {
    uint64_t i = HashBytes(codes_[k].code.data, codes_[k].code.size) & mask;
    while (table[i] != kEmptyBucket) i = (i + 1) & mask;
    table[i] = static_cast<uint32_t>(k);
  }
  buckets_.swap(table);
  deleted_ = 0;
}

// Keeps the load of live codes plus tombstones under 70%, so that at least
// one bucket is always empty and every probe for an absent code ends.
void ExactIndex::EnsureCapacity(uint64_t need) {
  const uint64_t b = buckets_.size();
  if (b == 0) {
    Rehash(NextPowerOfTwo(std::max<uint64_t>(16, 2 * need)));
    return;
  }
  // With 16 buckets, 11 codes fit (110 < 112) while a twelfth (120) doubles the table to 32.
  if (need * 10 < b * 7) {
    // Enough room for live codes but too many tombstones: 8 needed plus 4 deleted in 16 buckets
    // gives 120 >= 112, so the table is rebuilt at the same size.
    if ((need + deleted_) * 10 >= b * 7) Rehash(b);
    return;
  }
  const uint64_t target = NextPowerOfTwo(2 * b);
  if (target != b) Rehash(target);
}

size_t ExactIndex::EntryCount(const CodeEntry& ce) const {
  return ce.owned ? ce.entries.size() : ce.count;
}

// Reads an owned entry, or decodes a 32-byte record: string flag at 0, extra number at 4, numeric
// extra at 8, phrase number at 16, seq at 24. For entries not owned, callers must first make sure
// that the mapped table and the pool are present.
ExactIndex::Entry ExactIndex::EntryView(const CodeEntry& ce, size_t i) const {
  if (ce.owned) return ce.entries[i];
  const unsigned char* rec = mapped_entries_ + 32 * (uint64_t(ce.first) + i);
  Entry e;
  e.extra.is_string = rec[0];
  e.extra_id = internal::Load<uint32_t>(rec + 4);
  e.phrase_id = internal::Load<uint32_t>(rec + 16);
  e.seq = internal::Load<uint64_t>(rec + 24);
  if (e.extra.is_string) {
    const StringView s = pool_->Get(e.extra_id);
    e.extra.str = s.data;
    e.extra.len = s.size;
  } else {
    e.extra.num = internal::Load<uint64_t>(rec + 8);
  }
  e.phrase = pool_->Get(e.phrase_id);
  return e;
}

// Copy on first write. The copy is complete before first, count and owned change, because
// EntryView finds the mapped run through those fields.
std::vector<ExactIndex::Entry>& ExactIndex::MutableEntries(CodeEntry& ce) {
  if (!ce.owned) {
    std::vector<Entry> copy;
    if (mapped_entries_ != nullptr && pool_ != nullptr) {
      copy.reserve(ce.count);
      for (uint32_t i = 0; i < ce.count; ++i) copy.push_back(EntryView(ce, i));
    }
    ce.entries.swap(copy);
    ce.first = ce.count = 0;
    ce.owned = true;
  }
  return ce.entries;
}

Status ExactIndex::UpsertUnlocked(StringView code, ExtraView extra, StringView phrase,
                                  uint32_t code_id, uint32_t phrase_id, uint32_t extra_id,
                                  bool append) {
  if (!initialized_) return Status::not_initialized;
  Materialize();
  // Must come after Materialize, since a rehash walks codes_, and before FindSlot, since a rehash
  // moves slots. It also guarantees an owned bucket table to write to, even when the index was
  // reading mapped buckets.
  EnsureCapacity(live_codes_ + 1);
  const Slot slot = FindSlot(code);
  uint64_t number;
  if (!slot.found) {
    number = codes_.size();
    CodeEntry ce;
    ce.code = code;
    ce.code_id = code_id;
    codes_.push_back(std::move(ce));
    // Reusing a tombstone turns it into a live bucket, so it must no longer count towards the
    // load.
    if (buckets_[slot.index] == kDeletedBucket && deleted_ > 0) --deleted_;
    buckets_[slot.index] = static_cast<uint32_t>(number);
    ++live_codes_;
  } else {
    number = buckets_[slot.index];
    if (codes_[number].code_id == kNoId) codes_[number].code_id = code_id;
  }
  AddEntryUnlocked(number, extra, phrase, phrase_id, extra_id, append);
  return Status::ok;
}

void ExactIndex::AddEntryUnlocked(uint64_t number, ExtraView extra, StringView phrase,
                                  uint32_t phrase_id, uint32_t extra_id, bool append) {
  std::vector<Entry>& list = MutableEntries(codes_[number]);
  Entry e{extra, phrase, phrase_id, extra.is_string ? extra_id : kNoId, 0};
  auto replace = [&](Entry& target) {
    target.extra = e.extra;
    target.phrase = e.phrase;
    target.phrase_id = e.phrase_id;
    target.extra_id = e.extra_id;
  };
  // The scan is linear because a list under bulk load is not sorted yet. A replaced entry keeps
  // its seq and its place, and entries_ does not change.
  if (mode_ == PrimaryKeyMode::unique_code_extra) {
    for (Entry& old : list) {
      if (ExtraEquals(old.extra, extra)) return replace(old);
    }
  } else if (mode_ == PrimaryKeyMode::one_per_code && !flag_ && !list.empty()) {
    // A list may hold several entries if it was filled under another mode; all but one are
    // dropped, so five entries lower entries_ by four.
    entries_ -= list.size() - 1;
    list.resize(1);
    replace(list.front());
    return;
  }
  e.seq = next_seq_++;
  if (append) {
    list.push_back(e);
  } else {
    // The new seq is the highest so far, so the entry lands behind equal extras: a new 5 in the
    // list 5, 5, 7 goes just before the 7.
    list.insert(std::lower_bound(list.begin(), list.end(), e, EntryLess), e);
  }
  ++entries_;
}

Status ExactIndex::BulkAddUnlocked(StringView code, ExtraView extra, StringView phrase,
                                   uint32_t code_id, uint32_t phrase_id, uint32_t extra_id) {
  if (!initialized_) return Status::not_initialized;
  // Without a pool number the code has to be found by hash, so buckets left behind by earlier
  // numbered adds are rebuilt first. bulk_mixed_ then tells later numbered adds that their code
  // may already be present.
  if (code_id == kNoId) {
    RefreshBucketsUnlocked();
    bulk_mixed_ = true;
    return UpsertUnlocked(code, extra, phrase, code_id, phrase_id, extra_id, true);
  }
  Materialize();
  // The array maps pool numbers straight to code numbers, which spares numbered adds the hashing.
  // It at least doubles when it grows: with 21 slots, number 21 resizes it to 42. Equal codes must
  // arrive with equal numbers, as strings are compared only after a mixed add.
  if (code_id >= bulk_code_of_id_.size()) {
    bulk_code_of_id_.resize(std::max<size_t>(size_t(code_id) + 1, 2 * bulk_code_of_id_.size()),
                            kNoId);
  }
  uint32_t number = bulk_code_of_id_[code_id];
  if (number == kNoId) {
    // A code added earlier without its pool number is found by its string.
    int64_t found = -1;
    if (bulk_mixed_) {
      RefreshBucketsUnlocked();
      found = FindCodeIndex(code);
    }
    if (found >= 0) {
      number = static_cast<uint32_t>(found);
      codes_[number].code_id = code_id;
    } else {
      number = static_cast<uint32_t>(codes_.size());
      CodeEntry ce;
      ce.code = code;
      ce.code_id = code_id;
      codes_.push_back(std::move(ce));
      ++live_codes_;
      // The new code is not in the buckets yet; RefreshBucketsUnlocked adds all such codes in one
      // rehash before the next search by string or at the end of the load.
      buckets_stale_ = true;
    }
    bulk_code_of_id_[code_id] = number;
  }
  AddEntryUnlocked(number, extra, phrase, phrase_id, extra_id, true);
  return Status::ok;
}

// The bucket count the code-by-code growth would have reached.
void ExactIndex::RefreshBucketsUnlocked() {
  if (!buckets_stale_) return;
  buckets_stale_ = false;
  // For 100 live codes, 16 buckets double to 256, because 128 would still be over 70% full (1000
  // >= 896).
  uint64_t b = std::max<uint64_t>(16, buckets_.size());
  while (live_codes_ * 10 >= b * 7) b *= 2;
  Rehash(b);
}

Status ExactIndex::Upsert(StringView code, ExtraView extra, StringView phrase, uint32_t code_id,
                          uint32_t phrase_id, uint32_t extra_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return UpsertUnlocked(code, extra, phrase, code_id, phrase_id, extra_id, false);
}

// Leaves a tombstone, as an empty bucket would cut off codes further along the probe chain. The
// last code then fills the gap to keep codes_ dense: removing number 1 of five gives number 4 the
// number 1, so code numbers do not survive a removal.
void ExactIndex::RemoveCode(uint64_t slot, uint64_t number) {
  buckets_[slot] = kDeletedBucket;
  ++deleted_;
  if (live_codes_ > 0) --live_codes_;
  const uint64_t last = codes_.size() - 1;
  if (number != last) {
    // The bucket of the last code must be found before the move, while the number stored there
    // still leads to its string.
    const Slot moved = FindSlot(codes_[last].code);
    codes_[number] = std::move(codes_[last]);
    if (moved.found) buckets_[moved.index] = static_cast<uint32_t>(number);
  }
  codes_.pop_back();
}

// Erasing an absent code or extra is not an error. In one_per_code mode without flag_ the extra is
// ignored and the whole code goes; otherwise the first entry with an equal extra goes, and the
// code with it once its list is empty.
Status ExactIndex::Erase(StringView code, ExtraView extra) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_) return Status::not_initialized;
  Materialize();
  // RemoveCode writes to buckets_, so an index still using mapped buckets needs its own table
  // first.
  if (buckets_.empty()) EnsureCapacity(live_codes_ + 1);
  const Slot slot = FindSlot(code);
  if (!slot.found) return Status::ok;
  const uint64_t number = buckets_[slot.index];
  std::vector<Entry>& list = MutableEntries(codes_[number]);
  if (mode_ == PrimaryKeyMode::one_per_code && !flag_) {
    entries_ -= list.size();
    list.clear();
  } else {
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (ExtraEquals(it->extra, extra)) {
        list.erase(it);
        --entries_;
        break;
      }
    }
    if (!list.empty()) return Status::ok;
  }
  RemoveCode(slot.index, number);
  return Status::ok;
}

// Ok with a null result means that there are no entries. A non-null result points into codes_ or
// at scratch, so it must be used under the same lock and before scratch changes.
Status ExactIndex::FindLookupEntries(StringView code, CodeEntry* scratch,
                                     const CodeEntry** found) const {
  *found = nullptr;
  const int64_t k = FindCodeIndex(code);
  if (k < 0) return Status::ok;
  const CodeEntry& ce = CodeRef(k, scratch);
  if (!ce.owned && (mapped_entries_ == nullptr || ce.count == 0)) return Status::ok;
  if (!ce.owned && pool_ == nullptr) return Status::not_initialized;
  *found = &ce;
  return Status::ok;
}

StatusOr<std::vector<ExactIndex::OrderedEntryView>> ExactIndex::LookupEntries(
    StringView code) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_) return Status::not_initialized;
  std::vector<OrderedEntryView> out;
  CodeEntry scratch;
  const CodeEntry* ce = nullptr;
  if (Status s = FindLookupEntries(code, &scratch, &ce); s != Status::ok) return s;
  if (ce == nullptr) return out;
  const size_t n = EntryCount(*ce);
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const Entry e = EntryView(*ce, i);
    out.push_back(OrderedEntryView{e.extra, e.phrase, e.seq});
  }
  return out;
}

StatusOr<std::vector<LexItem>> ExactIndex::Lookup(StringView code, size_t offset,
                                                  size_t limit) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_) return Status::not_initialized;
  std::vector<LexItem> out;
  CodeEntry scratch;
  const CodeEntry* ce = nullptr;
  if (Status s = FindLookupEntries(code, &scratch, &ce); s != Status::ok) return s;
  if (ce == nullptr) return out;
  const size_t n = EntryCount(*ce);
  const size_t begin = std::min(offset, n);
  // Comparing limit with what remains avoids overflow in begin + limit. With 5 entries, offset 3
  // and limit 10 give the range 3 to 5; an offset past the end gives an empty result.
  const size_t end = limit > n - begin ? n : begin + limit;
  out.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    const Entry e = EntryView(*ce, i);
    out.push_back(LexItem{e.extra, e.phrase});
  }
  return out;
}

// Adds to the end of out without clearing it, so results of several calls can be gathered in one
// vector; an absent code leaves it unchanged.
Status ExactIndex::AppendItems(StringView code, std::vector<LexItem>* out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_) return Status::not_initialized;
  const int64_t k = FindCodeIndex(code);
  if (k < 0) return Status::ok;
  CodeEntry scratch;
  const CodeEntry& ce = CodeRef(k, &scratch);
  if (!ce.owned && (mapped_entries_ == nullptr || ce.count == 0)) return Status::ok;
  if (!ce.owned && pool_ == nullptr) return Status::not_initialized;
  const size_t n = EntryCount(ce);
  for (size_t i = 0; i < n; ++i) {
    const Entry e = EntryView(ce, i);
    out->push_back(LexItem{e.extra, e.phrase});
  }
  return Status::ok;
}

bool ExactIndex::HasCode(StringView code) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return initialized_ && FindCodeIndex(code) >= 0;
}

size_t ExactIndex::GetCodeEntryCount(StringView code) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_) return 0;
  const int64_t k = FindCodeIndex(code);
  if (k < 0) return 0;
  if (static_cast<uint64_t>(k) >= CodeCount()) {
    std::fprintf(stderr, "[ExactIndex::GetCodeEntryCount] OOB index: %zu, size: %zu\n",
                 static_cast<size_t>(k), static_cast<size_t>(CodeCount()));
    return 0;
  }
  CodeEntry scratch;
  return EntryCount(CodeRef(k, &scratch));
}

size_t ExactIndex::GetCodeCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return initialized_ ? live_codes_ : 0;
}

uint64_t ExactIndex::GetEntryCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

// Visits codes by number, not in sorted order. The callback runs with mutex_ held and must not
// call a method of this index that locks it.
void ExactIndex::Enumerate(
    const std::function<void(StringView, const ExtraView&, StringView)>& fn) const {
  std::lock_guard<std::mutex> lock(mutex_);
  CodeEntry scratch;
  for (uint64_t k = 0; k < CodeCount(); ++k) {
    const CodeEntry& ce = CodeRef(k, &scratch);
    if (!ce.owned && (mapped_entries_ == nullptr || pool_ == nullptr)) continue;
    const size_t n = EntryCount(ce);
    for (size_t i = 0; i < n; ++i) {
      const Entry e = EntryView(ce, i);
      fn(ce.code, e.extra, e.phrase);
    }
  }
}

// Visits at most max_codes codes and stores in next where to go on; the result says whether codes
// remain. Ten codes taken four at a time move next from 0 to 4, 8 and 10, and only the last call
// returns false. Positions carry over only while no code is removed, since removal renumbers the
// last code. The callback runs under the lock.
bool ExactIndex::EnumeratePart(
    uint64_t* next, uint64_t max_codes,
    const std::function<void(StringView, const ExtraView&, StringView)>& fn) const {
  std::lock_guard<std::mutex> lock(mutex_);
  CodeEntry scratch;
  const uint64_t end = std::min<uint64_t>(CodeCount(), *next + max_codes);
  for (uint64_t k = *next; k < end; ++k) {
    const CodeEntry& ce = CodeRef(k, &scratch);
    if (!ce.owned && (mapped_entries_ == nullptr || pool_ == nullptr)) continue;
    const size_t n = EntryCount(ce);
    for (size_t i = 0; i < n; ++i) {
      const Entry e = EntryView(ce, i);
      fn(ce.code, e.extra, e.phrase);
    }
  }
  *next = std::max(*next, end);
  return *next < CodeCount();
}

// Mapped entries are not needed here. The number passed is kNoId for a code that was stored
// without one.
void ExactIndex::EnumerateCodes(const std::function<void(StringView, uint32_t)>& fn) const {
  std::lock_guard<std::mutex> lock(mutex_);
  CodeEntry scratch;
  for (uint64_t k = 0; k < CodeCount(); ++k) {
    const CodeEntry& ce = CodeRef(k, &scratch);
    fn(ce.code, ce.code_id);
  }
}

LexiconStats ExactIndex::GetStats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  LexiconStats s;
  s.entry_count = entries_;
  s.bucket_count = mapped_buckets_ ? mapped_bucket_count_ : buckets_.size();
  s.load_factor = s.bucket_count ? static_cast<float>(live_codes_) / s.bucket_count : 0.0f;
  return s;
}

size_t ExactIndex::GetMemoryUsage() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (mapping_) {
    // Sizes of the mapped records in 4-byte words: 10 codes, 20 entries and 32 buckets take 4 *
    // (30 + 160 + 32) = 888 bytes.
    return 4 * (3 * mapped_code_count_ + 8 * mapped_entry_count_ + mapped_bucket_count_);
  }
  size_t n = buckets_.size() * sizeof(uint32_t);
  for (const CodeEntry& ce : codes_) {
    n += ce.code.size;
    if (ce.owned) n += ce.entries.capacity() * sizeof(Entry);
  }
  return n;
}

// scoped_lock takes both mutexes without deadlock, even if another thread swaps the same pair the
// other way round. pool_ stays where it is, so mapped numbers are then resolved through the pool
// bound to the receiving index.
void ExactIndex::SwapContents(ExactIndex* other) {
  if (other == nullptr || other == this) return;
  std::scoped_lock lock(mutex_, other->mutex_);
  std::swap(initialized_, other->initialized_);
  std::swap(mode_, other->mode_);
  std::swap(flag_, other->flag_);
  std::swap(next_seq_, other->next_seq_);
  codes_.swap(other->codes_);
  std::swap(lazy_, other->lazy_);
  buckets_.swap(other->buckets_);
  bulk_code_of_id_.swap(other->bulk_code_of_id_);
  std::swap(buckets_stale_, other->buckets_stale_);
  std::swap(bulk_mixed_, other->bulk_mixed_);
  std::swap(live_codes_, other->live_codes_);
  std::swap(deleted_, other->deleted_);
  std::swap(entries_, other->entries_);
  mapping_.swap(other->mapping_);
  std::swap(mapped_buckets_, other->mapped_buckets_);
  std::swap(mapped_codes_, other->mapped_codes_);
  std::swap(mapped_entries_, other->mapped_entries_);
  std::swap(mapped_bucket_count_, other->mapped_bucket_count_);
  std::swap(mapped_code_count_, other->mapped_code_count_);
  std::swap(mapped_entry_count_, other->mapped_entry_count_);
}

// Empties the index and hands its lock to the loader. Until the loader finishes, other threads
// wait in every locking method, and the loading thread must not call one itself.
ExactIndex::BulkLoader ExactIndex::StartBulkLoad(size_t expected_codes) {
  BulkLoader loader;
  loader.index_ = this;
  loader.lock_ = std::unique_lock<std::mutex>(mutex_);
  InitUnlocked(expected_codes);
  return loader;
}

Status ExactIndex::BulkLoader::Add(StringView code, ExtraView extra, StringView phrase,
                                   uint32_t code_id, uint32_t phrase_id, uint32_t extra_id) {
  if (index_ == nullptr || finished_) return Status::invalid_param;
  return index_->BulkAddUnlocked(code, extra, phrase, code_id, phrase_id, extra_id);
}

// Unlocks only after buckets and lists are in order, so waiting readers never see the unsorted
// state. A second call does nothing.
void ExactIndex::BulkLoader::Finish() {
  if (index_ == nullptr || finished_) return;
  index_->FinishBulkLoadUnlocked();
  finished_ = true;
  if (lock_.owns_lock()) lock_.unlock();
}

void ExactIndex::FinishBulkLoadUnlocked() {
  RefreshBucketsUnlocked();
  bulk_code_of_id_.clear();
  bulk_code_of_id_.shrink_to_fit();
  for (CodeEntry& ce : codes_) {
    if (ce.owned) std::sort(ce.entries.begin(), ce.entries.end(), EntryLess);
  }
  // Each new entry took one seq, counted from 1, and raised entries_ by one, while a replacement
  // did neither. Three adds of which one replaces leave seqs 1 and 2, and the next is 3.
  next_seq_ = entries_ + 1;
}

}  // namespace vexa::fldb
