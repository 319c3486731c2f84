// Exact and prefix lookups over the two layers.
#include <algorithm>

#include "store_core.h"

namespace vexa::fldb {

namespace {

size_t SaturatingAdd(size_t a, size_t b) { return b > SIZE_MAX - a ? SIZE_MAX : a + b; }

}  // namespace

Status StoreCore::GatherOrderedEntriesLocked(StringView code,
                                             std::vector<ExactIndex::OrderedEntryView>* out) const {
  out->clear();
  auto overlay = overlay_index_.LookupEntries(code);
  if (!overlay.ok()) return overlay.status;
  auto base = base_index_.LookupEntries(code);
  if (!base.ok()) return base.status;
  const TombstoneSet* tomb = FindTombstonesLocked(code, nullptr);
  if (ShouldPreferWalOverwrite() && !overlay.value.empty()) {
    *out = std::move(overlay.value);
    return Status::ok;
  }
  if (ShouldPreferWalOverwrite()) {
    for (const auto& e : base.value) {
      if (!IsTombstonedLocked(tomb, e.extra)) out->push_back(e);
    }
    return Status::ok;
  }
  *out = std::move(overlay.value);
  TombstoneSet taken;
  if (ShouldDedupExtras()) {
    for (const auto& e : *out) taken.insert(OwnKey(e.extra));
  }
  for (const auto& e : base.value) {
    if (IsTombstonedLocked(tomb, e.extra)) continue;
    if (ShouldDedupExtras() && taken.count(OwnKey(e.extra))) continue;
    out->push_back(e);
  }
  return Status::ok;
}

StatusOr<std::vector<LexItem>> StoreCore::LookupExactLocked(StringView code, size_t offset,
                                                            size_t limit) const {
  if (!initialized_) return Status::not_initialized;
  if (!has_overlay_) return base_index_.Lookup(code, offset, limit);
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
  if (!has_overlay_) return base_index_.AppendItems(code, out);
  std::vector<ExactIndex::OrderedEntryView> all;
  const Status s = GatherOrderedEntriesLocked(code, &all);
  for (const auto& e : all) out->push_back(LexItem{e.extra, e.phrase});
  return s;
}

LookupResult<std::vector<LexItem>> StoreCore::LookupExact(StringView code, size_t offset,
                                                          size_t limit) const {
  std::lock_guard<std::mutex> lock(mutex_);
  LookupResult<std::vector<LexItem>> r = LookupExactLocked(code, offset, limit);
  if (r.ok()) r.pin = pin_;
  return r;
}

// The code list of a prefix page: the first `window` codes of each layer,
// merged. Only its first `window` positions are surely those of the whole
// merged range unless both layers returned their whole range.
struct StoreCore::PrefixCodes {
  std::vector<StringView> codes;
  uint64_t total = 0;
  uint64_t base_total = 0;
  uint64_t overlay_total = 0;
  bool whole = true;
};

Status StoreCore::CollectPrefixCodesLocked(StringView prefix, size_t window, bool exact_first,
                                           PrefixCodes* out) const {
  auto base = base_prefix_.LookupPrefix(prefix, window, 0, exact_first);
  if (!base.ok()) return base.status;
  out->codes = std::move(base.value.codes);
  out->base_total = out->total = base.value.total;
  out->whole = out->codes.size() == base.value.total;
  if (!has_overlay_) return Status::ok;
  auto over = overlay_prefix_.LookupPrefix(prefix, window, 0, exact_first);
  if (!over.ok()) return over.status;
  out->overlay_total = over.value.total;
  out->whole = out->whole && over.value.codes.size() == over.value.total;
  out->codes.insert(out->codes.end(), over.value.codes.begin(), over.value.codes.end());
  std::sort(out->codes.begin(), out->codes.end(),
            [](StringView a, StringView b) { return CompareCodes(a, b) < 0; });
  out->codes.erase(std::unique(out->codes.begin(), out->codes.end()), out->codes.end());
  out->total = out->whole
                   ? out->codes.size()
                   : std::max<uint64_t>({out->base_total, out->overlay_total, out->codes.size()});
  return Status::ok;
}

LookupResult<PrefixPageResult> StoreCore::LookupPrefix(StringView prefix, size_t offset,
                                                       size_t limit, bool exact_first) const {
  std::lock_guard<std::mutex> lock(mutex_);
  LookupResult<PrefixPageResult> r = LookupPrefixLocked(prefix, offset, limit, exact_first);
  if (r.ok()) r.pin = pin_;
  return r;
}

StatusOr<PrefixPageResult> StoreCore::LookupPrefixLocked(StringView prefix, size_t offset,
                                                         size_t limit, bool exact_first) const {
  if (!initialized_) return Status::not_initialized;
  if (options_.index_mode != kIndexModeExactAndPrefix) return Status::unsupported;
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
    if (next < list.codes.size() || window < list.base_total ||
        (has_overlay_ && window < list.overlay_total)) {
      page.has_more = true;
      page.next_prefix = prefix.str();
      page.next_offset = next;
    }
    return page;
  }
}

}  // namespace vexa::fldb
