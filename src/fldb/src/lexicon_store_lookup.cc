// Exact and prefix lookups over the two layers.
#include <algorithm>

#include "store_core.h"

namespace vexa::fldb {

namespace {

size_t SaturatingAdd(size_t a, size_t b) { return b > SIZE_MAX - a ? SIZE_MAX : a + b; }

// Lookups read again after a file found unchanged at most this often.
constexpr int kLookupRounds = 3;

}  // namespace

// Overlay part first, each part in its own index's order (never re-sorted);
// upper_first false puts the part from below first (the order of writing).
void StoreCore::ApplyLayer(std::vector<ExactIndex::OrderedEntryView> upper,
                           const TombstoneSet* tomb,
                           std::vector<ExactIndex::OrderedEntryView> lower,
                           std::vector<ExactIndex::OrderedEntryView>* out, bool upper_first) const {
  out->clear();
  if (ShouldPreferWalOverwrite() && !upper.empty()) {
    *out = std::move(upper);
    return;
  }
  TombstoneSet taken;
  if (ShouldDedupExtras()) {
    for (const auto& e : upper) taken.insert(OwnKey(e.extra));
  }
  if (upper_first) *out = std::move(upper);
  for (const auto& e : lower) {
    if (IsTombstonedLocked(tomb, e.extra)) continue;
    if (ShouldDedupExtras() && taken.count(OwnKey(e.extra))) continue;
    out->push_back(e);
  }
  if (!upper_first) out->insert(out->end(), upper.begin(), upper.end());
}

Status StoreCore::FoldLayers(StringView code,
                             const std::vector<std::shared_ptr<FrozenLayer>>& layers,
                             bool upper_first,
                             std::vector<ExactIndex::OrderedEntryView>* out) const {
  auto base = base_index_.LookupEntries(code);
  if (!base.ok()) return base.status;
  *out = std::move(base.value);
  if (layers.empty()) return Status::ok;
  const std::string key = code.str();
  std::vector<ExactIndex::OrderedEntryView> merged;
  for (const auto& layer : layers) {
    auto upper = layer->index.LookupEntries(code);
    if (!upper.ok()) return upper.status;
    auto it = layer->tombstones.find(key);
    const TombstoneSet* tomb = it == layer->tombstones.end() ? nullptr : &it->second;
    ApplyLayer(std::move(upper.value), tomb, std::move(*out), &merged, upper_first);
    out->swap(merged);
  }
  return Status::ok;
}

Status StoreCore::LowerEntriesLocked(StringView code,
                                     std::vector<ExactIndex::OrderedEntryView>* out) const {
  return FoldLayers(code, frozen_, true, out);
}

Status StoreCore::GatherOrderedEntriesLocked(StringView code,
                                             std::vector<ExactIndex::OrderedEntryView>* out) const {
  out->clear();
  auto overlay = overlay_index_.LookupEntries(code);
  if (!overlay.ok()) return overlay.status;
  std::vector<ExactIndex::OrderedEntryView> lower;
  const Status s = LowerEntriesLocked(code, &lower);
  if (s != Status::ok) return s;
  ApplyLayer(std::move(overlay.value), FindTombstonesLocked(code, nullptr), std::move(lower), out,
             true);
  return Status::ok;
}

StatusOr<std::vector<LexItem>> StoreCore::LookupExactLocked(StringView code, size_t offset,
                                                            size_t limit) const {
  if (!initialized_) return Status::not_initialized;
  // The file's identity is checked after the reads (LookupExact).
  if (Status c = EnsureBaseCheckedLocked(SegmentChecker::kExactSegments, false); c != Status::ok) {
    return c;
  }
  if (!LayeredLocked()) return base_index_.Lookup(code, offset, limit);
  std::vector<ExactIndex::OrderedEntryView> all;
  const Status s = GatherOrderedEntriesLocked(code, &all);
  if (s != Status::ok) return s;
  const size_t n = all.size();
  const size_t begin = std::min(offset, n);
  const size_t end = std::min(n, SaturatingAdd(offset, limit));
  std::vector<LexItem> out;
  if (begin < end) out.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) out.push_back(LexItem{all[i].extra, all[i].phrase});
  return out;
}

Status StoreCore::AppendVisibleItemsLocked(StringView code, std::vector<LexItem>* out) const {
  if (!LayeredLocked()) return base_index_.AppendItems(code, out);
  std::vector<ExactIndex::OrderedEntryView> all;
  const Status s = GatherOrderedEntriesLocked(code, &all);
  for (const auto& e : all) out->push_back(LexItem{e.extra, e.phrase});
  return s;
}

LookupResult<std::vector<LexItem>> StoreCore::LookupExact(StringView code, size_t offset,
                                                          size_t limit) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (int round = 0;; ++round) {
    LookupResult<std::vector<LexItem>> r = LookupExactLocked(code, offset, limit);
    // Asked after the reads: a file changed before or while they ran (and a
    // cut page, which read as zeros) gives no answer. A file whose bytes
    // turn out unchanged is read once more: the reads ran while it was open
    // for writing. Writes that keep coming (the same bytes written over it
    // a piece at a time) are no change: after the last round, the bytes
    // compared after the reads answer.
    if (r.ok() && SuspectBaseLocked()) {
      if (BaseChangedLocked()) {
        MarkBaseChangedLocked();
        return LookupResult<std::vector<LexItem>>(Status::corrupted);
      }
      if (round < kLookupRounds) continue;
    }
    if (r.ok()) r.pin = pin_;
    return r;
  }
}

// The code list of a prefix page: the first `window` codes of each layer,
// merged. Only its first `window` positions are surely those of the whole
// merged range unless both layers returned their whole range.
struct StoreCore::PrefixCodes {
  std::vector<StringView> codes;
  uint64_t total = 0;
  uint64_t layer_total = 0;  // the largest total of one layer
  bool whole = true;
};

Status StoreCore::CollectPrefixCodesLocked(StringView prefix, size_t window, bool exact_first,
                                           PrefixCodes* out) const {
  auto base = base_prefix_.LookupPrefix(prefix, window, 0, exact_first);
  if (!base.ok()) return base.status;
  out->codes = std::move(base.value.codes);
  out->layer_total = out->total = base.value.total;
  out->whole = out->codes.size() == base.value.total;
  if (!LayeredLocked()) return Status::ok;
  std::vector<const PrefixIndex*> upper;
  for (const auto& layer : frozen_) upper.push_back(&layer->prefix);
  upper.push_back(&overlay_prefix_);
  for (const PrefixIndex* layer : upper) {
    auto over = layer->LookupPrefix(prefix, window, 0, exact_first);
    if (!over.ok()) return over.status;
    out->layer_total = std::max<uint64_t>(out->layer_total, over.value.total);
    out->whole = out->whole && over.value.codes.size() == over.value.total;
    out->codes.insert(out->codes.end(), over.value.codes.begin(), over.value.codes.end());
  }
  std::sort(out->codes.begin(), out->codes.end(),
            [](StringView a, StringView b) { return CompareCodes(a, b) < 0; });
  out->codes.erase(std::unique(out->codes.begin(), out->codes.end()), out->codes.end());
  out->total =
      out->whole ? out->codes.size() : std::max<uint64_t>(out->layer_total, out->codes.size());
  return Status::ok;
}

LookupResult<PrefixPageResult> StoreCore::LookupPrefix(StringView prefix, size_t offset,
                                                       size_t limit, bool exact_first) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (initialized_ && options_.index_mode == kIndexModeExactAndPrefix) {
    if (Status c = CheckWholeBaseLocked(); c != Status::ok) {
      return LookupResult<PrefixPageResult>(c);
    }
  }
  for (int round = 0;; ++round) {
    LookupResult<PrefixPageResult> r = LookupPrefixLocked(prefix, offset, limit, exact_first);
    if (r.ok() && SuspectBaseLocked()) {  // as in LookupExact
      if (BaseChangedLocked()) {
        MarkBaseChangedLocked();
        return LookupResult<PrefixPageResult>(Status::corrupted);
      }
      if (round < kLookupRounds) continue;
    }
    if (r.ok()) r.pin = pin_;
    return r;
  }
}

StatusOr<PrefixPageResult> StoreCore::LookupPrefixLocked(StringView prefix, size_t offset,
                                                         size_t limit, bool exact_first) const {
  if (!initialized_) return Status::not_initialized;
  if (options_.index_mode != kIndexModeExactAndPrefix) return Status::unsupported;
  if (Status c = EnsureBaseCheckedLocked(SegmentChecker::kAllSegments, false); c != Status::ok) {
    return c;
  }
  if (rebuild_running_) return Status::busy_mutating;
  if (prefix_failure_ != Status::ok) return prefix_failure_;
  // Codes without visible entries are passed over, so a page can walk past
  // the window; the window then grows until the walk stays inside the part
  // of the list that is exact.
  for (size_t window = SaturatingAdd(offset, limit);;) {
    PrefixCodes list;
    const Status s = CollectPrefixCodesLocked(prefix, window, exact_first, &list);
    if (s != Status::ok) return s;
    const size_t reliable = list.whole ? list.codes.size() : std::min(list.codes.size(), window);
    PrefixPageResult page;
    page.total = list.total;
    page.items.reserve(2 * std::min<size_t>(limit, 4096));
    page.codes.reserve(2 * std::min<size_t>(limit, 4096));
    size_t next = offset;
    for (size_t i = offset; i < reliable && page.items.size() < limit; ++i) {
      const Status st = AppendVisibleItemsLocked(list.codes[i], &page.items);
      if (st != Status::ok) return st;
      page.codes.resize(page.items.size(), list.codes[i]);
      next = i + 1;
    }
    if (page.items.size() < limit && next >= reliable && !list.whole && window < SIZE_MAX) {
      window = SaturatingAdd(window, window);
      continue;
    }
    if (next < list.codes.size() || window < list.layer_total) {
      page.has_more = true;
      page.next_prefix = prefix.str();
      page.next_offset = next;
    }
    return page;
  }
}

}  // namespace vexa::fldb
