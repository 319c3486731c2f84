/*
 * Answers prefix queries over codes held as ids into a bound string pool, in code order. The ids
 * come either from ids_, which BuildFromOffsets sorts and Upsert and Erase edit in place, or from
 * the arrays given to LoadMappedDAT; MappedUnlocked picks the source, and CodeIdAt and
 * CodeCountUnlocked hide the choice. LookupPrefix walks the trie to a range of positions or falls
 * back to binary search, then cuts one page from it. BindPool has to come before building, editing
 * or lookups, which otherwise return an error status.
 */
#include "prefix_index.h"

#include <atomic>
#include <future>
#include <thread>

#include "byte_io.h"

namespace vexa::fldb {

using internal::LoadAt;

namespace {

constexpr uint64_t kSerialSortLimit = 10000;

// Threads in flight across all sorts of the process; bounded by the hardware.
std::atomic<unsigned> g_sort_threads{0};

// hardware_concurrency may return 0 when the count is unknown, so the limit is then 1; with 8
// hardware threads it is 7.
unsigned MaxSortThreads() {
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 1 ? hw - 1 : 1;
}

bool TryTakeThread() {
  unsigned cur = g_sort_threads.load();
  while (cur < MaxSortThreads()) {
    if (g_sort_threads.compare_exchange_weak(cur, cur + 1)) return true;
  }
  return false;
}

}  // namespace

void ParallelSort(uint32_t* first, uint32_t* last,
                  const std::function<bool(uint32_t, uint32_t)>& comp) {
  const uint64_t n = static_cast<uint64_t>(last - first);
  if (n < kSerialSortLimit) {
    std::sort(first, last, comp);
    return;
  }
  uint32_t* mid = first + n / 2;
  std::future<void> left;
  if (TryTakeThread()) {
    try {
      // comp is captured by reference, which holds because left.get() waits for the task before
      // this call returns.
      left = std::async(std::launch::async, [=, &comp] {
        ParallelSort(first, mid, comp);
        g_sort_threads.fetch_sub(1);
      });
    } catch (...) {
      g_sort_threads.fetch_sub(1);
    }
  }
  // left is invalid when no thread slot was free or the launch threw; the left half is then sorted
  // here.
  if (!left.valid()) ParallelSort(first, mid, comp);
  ParallelSort(mid, last, comp);
  // The merge needs both halves sorted, so the task has to end first.
  if (left.valid()) left.get();
  std::inplace_merge(first, mid, last, comp);
}

void PrefixIndex::BindPool(const StringPool* pool) {
  std::lock_guard<std::mutex> lock(mutex_);
  pool_ = pool;
}

Status PrefixIndex::LoadMappedDAT(const void* nodes, uint64_t node_count, const void* code_ids,
                                  uint64_t code_count, const void* ranges, uint64_t range_count,
                                  SnapshotMapping mapping) {
  std::lock_guard<std::mutex> lock(mutex_);
  nodes_ = static_cast<const unsigned char*>(nodes);
  node_count_ = node_count;
  codes_ = static_cast<const unsigned char*>(code_ids);
  code_count_ = code_count;
  const bool have_ranges = ranges != nullptr && range_count != 0;
  ranges_ = have_ranges ? static_cast<const unsigned char*>(ranges) : nullptr;
  range_count_ = have_ranges ? range_count : 0;
  mapping_ = std::move(mapping);
  ids_.clear();
  return Status::ok;
}

bool PrefixIndex::MappedUnlocked() const {
  // The three arrays must be present, with one range per node; otherwise the index reads ids_
  // instead. Callers hold mutex_.
  return nodes_ && node_count_ && codes_ && code_count_ && ranges_ && node_count_ == range_count_;
}

bool PrefixIndex::HasMappedDat() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return MappedUnlocked();
}

PrefixIndexStats PrefixIndex::GetStats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  PrefixIndexStats s;
  if (MappedUnlocked()) {
    s.node_count = node_count_;
    s.code_count = code_count_;
    s.memory_bytes = 8 * node_count_ + 4 * code_count_ + 8 * range_count_;
  } else {
    s.node_count = s.code_count = ids_.size();
    s.memory_bytes = 4 * ids_.capacity();
  }
  return s;
}

void PrefixIndex::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  ids_.clear();
  nodes_ = codes_ = ranges_ = nullptr;
  node_count_ = code_count_ = range_count_ = 0;
  mapping_.reset();
}

// Takes no lock, so methods that already hold mutex_ and the sort threads can call it.
StringView PrefixIndex::CodeView(uint32_t id) const {
  return pool_ ? pool_->Get(id) : StringView();
}

bool PrefixIndex::StartsWith(StringView text, StringView prefix) {
  return text.size >= prefix.size &&
         (prefix.size == 0 || std::memcmp(text.data, prefix.data, prefix.size) == 0);
}

uint32_t PrefixIndex::CodeIdAt(uint64_t pos) const {
  return MappedUnlocked() ? LoadAt<uint32_t>(codes_, pos) : ids_[pos];
}

uint64_t PrefixIndex::CodeCountUnlocked() const {
  return MappedUnlocked() ? code_count_ : ids_.size();
}

void PrefixIndex::Enumerate(const std::function<void(const std::string&, uint32_t)>& fn) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!pool_) return;
  const uint64_t n = CodeCountUnlocked();
  for (uint64_t i = 0; i < n; ++i) {
    const uint32_t id = CodeIdAt(i);
    // fn runs with mutex_ held, and the mutex isn't recursive, so a callback must not call a
    // locking method of this index.
    fn(CodeView(id).str(), id);
  }
}

// Every read is bounds-checked: a damaged trie makes the walk fail and the
// caller falls back to binary search.
bool PrefixIndex::TryLocateDatRange(StringView prefix, uint32_t* begin, uint32_t* count) const {
  if (!nodes_ || !ranges_ || range_count_ == 0) return false;
  // Node 0 is the root; an empty prefix skips the loop and takes the root's range.
  int64_t node = 0;
  for (size_t i = 0; i < prefix.size; ++i) {
    if (static_cast<uint64_t>(node) >= node_count_) return false;
    // The sum is taken in 64 bits so a large base can't overflow. With base 1, the byte 'a' (97)
    // leads to slot 98, which counts as a child only if its check names the current node.
    const int64_t child = int64_t(LoadAt<PrefixDatNode>(nodes_, node).base) +
                          static_cast<unsigned char>(prefix.data[i]);
    if (child < 0 || static_cast<uint64_t>(child) >= node_count_) return false;
    if (LoadAt<PrefixDatNode>(nodes_, child).check != node) return false;
    node = child;
  }
  if (static_cast<uint64_t>(node) >= range_count_) return false;
  const PrefixDatRange r = LoadAt<PrefixDatRange>(ranges_, node);
  if (uint64_t(r.begin) + r.count > code_count_) return false;
  if (begin) *begin = r.begin;
  if (count) *count = r.count;
  return true;
}

StatusOr<PrefixCodePage> PrefixIndex::LookupPrefix(StringView prefix, uint64_t limit,
                                                   uint64_t offset, bool exact_first) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!pool_) return Status::corrupted;
  PrefixCodePage page;
  const bool mapped = MappedUnlocked();
  const uint64_t n = CodeCountUnlocked();
  if (n == 0) return page;
  uint64_t first = 0, end = 0;
  uint32_t b = 0, c = 0;
  if (mapped && TryLocateDatRange(prefix, &b, &c) && c > 0) {
    first = b;
    end = uint64_t(b) + c;
  } else {
    uint64_t lo = 0, hi = n;
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      if (CompareCodes(CodeView(CodeIdAt(mid)), prefix) < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    first = end = lo;
    while (end < n && StartsWith(CodeView(CodeIdAt(end)), prefix)) ++end;
  }
  // For the codes a, ab, abc, b and prefix ab, first is 1, end is 3 and total is 2; x stops at 2,
  // after the exact match.
  page.total = end - first;
  uint64_t x = first;
  while (x < end && CodeView(CodeIdAt(x)).size == prefix.size) ++x;
  auto emit = [&](uint64_t from, uint64_t count) {
    for (uint64_t i = from; i < end && count > 0; ++i, --count) {
      page.codes.push_back(CodeView(CodeIdAt(i)));
    }
  };
  // The first page carries the exact match on top of limit, so limit 1 returns ab and abc in that
  // example. Later offsets count from x, past the exact match.
  if (exact_first && offset == 0) {
    emit(first, x - first);
    emit(x, limit);
  } else if (exact_first) {
    // Comparing with the remaining length avoids overflow in x + offset; an offset past the end
    // yields an empty page that still has its total.
    if (offset <= end - x) emit(x + offset, limit);
  } else {
    if (offset <= end - first) emit(first + offset, limit);
  }
  return page;
}

Status PrefixIndex::Upsert(StringView code, uint32_t id) {
  if (code.size == 0) return Status::invalid_param;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!pool_) return Status::not_initialized;
  // This value asks for the id to be looked up in the pool. Another id is taken as given, so it
  // must resolve to code or the order of ids_ breaks.
  if (id == 0xFFFFFFFFu) {
    unsigned int found = 0;
    if (!pool_->FindOffset(code, &found)) return Status::invalid_param;
    id = found;
  }
  auto it = std::lower_bound(ids_.begin(), ids_.end(), code, [this](uint32_t a, StringView c) {
    return CompareCodes(CodeView(a), c) < 0;
  });
  if (it != ids_.end() && CodeView(*it) == code) return Status::ok;
  ids_.insert(it, id);
  return Status::ok;
}

Status PrefixIndex::Erase(StringView code) {
  if (code.size == 0) return Status::invalid_param;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!pool_) return Status::not_initialized;
  auto it = std::lower_bound(ids_.begin(), ids_.end(), code, [this](uint32_t a, StringView c) {
    return CompareCodes(CodeView(a), c) < 0;
  });
  // Erasing an absent code changes nothing and still returns ok.
  if (it != ids_.end() && CodeView(*it) == code) ids_.erase(it);
  return Status::ok;
}

Status PrefixIndex::BuildFromOffsets(std::vector<uint32_t> ids) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!pool_) return Status::not_initialized;
  ids_ = std::move(ids);
  // The sort threads call CodeView without locking, while this thread holds mutex_ until they are
  // done, so pool_ can't change under them.
  ParallelSort(ids_.data(), ids_.data() + ids_.size(), [this](uint32_t a, uint32_t b) {
    return CompareCodes(CodeView(a), CodeView(b)) < 0;
  });
  // unique drops only neighbours, so it relies on the sort above; ids with different values but
  // the same text collapse into one.
  auto last = std::unique(ids_.begin(), ids_.end(),
                          [this](uint32_t a, uint32_t b) { return CodeView(a) == CodeView(b); });
  ids_.erase(last, ids_.end());
  return Status::ok;
}

void PrefixIndex::SwapContents(PrefixIndex* other) {
  if (other == nullptr || other == this) return;
  // Locking both together avoids deadlock when two threads swap the same pair in opposite
  // directions. The pools stay put, so each must also resolve the ids of the other side.
  std::scoped_lock lock(mutex_, other->mutex_);
  ids_.swap(other->ids_);
  std::swap(nodes_, other->nodes_);
  std::swap(node_count_, other->node_count_);
  std::swap(codes_, other->codes_);
  std::swap(code_count_, other->code_count_);
  std::swap(ranges_, other->ranges_);
  std::swap(range_count_, other->range_count_);
  mapping_.swap(other->mapping_);
}

}  // namespace vexa::fldb
