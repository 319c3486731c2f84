// Exact and prefix lookups over the two layers.
#include <algorithm>

#include "vexa/fldb/lexicon_store.h"

namespace vexa::fldb {

namespace {

size_t SaturatingAdd(size_t a, size_t b) { return b > SIZE_MAX - a ? SIZE_MAX : a + b; }

}  // namespace

Status LexiconStore::GatherOrderedEntriesLocked(
    StringView code, std::vector<ExactIndex::OrderedEntryView>* out) const {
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

StatusOr<std::vector<LexItem>> LexiconStore::LookupExactLocked(StringView code, size_t offset,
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

StatusOr<std::vector<LexItem>> LexiconStore::LookupExact(StringView code, size_t offset,
                                                         size_t limit) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return LookupExactLocked(code, offset, limit);
}

StatusOr<PrefixPageResult> LexiconStore::LookupPrefix(StringView prefix, size_t offset,
                                                      size_t limit, bool exact_first) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_) return Status::not_initialized;
  if (options_.index_mode != 2) return Status::unsupported;
  const size_t window = SaturatingAdd(offset, limit);
  auto base = base_prefix_.LookupPrefix(prefix, window, 0, exact_first);
  if (!base.ok()) return base.status;
  std::vector<StringView> codes = std::move(base.value.codes);
  uint64_t total = base.value.total;
  uint64_t overlay_total = 0;
  if (has_overlay_) {
    auto over = overlay_prefix_.LookupPrefix(prefix, window, 0, exact_first);
    if (!over.ok()) return over.status;
    overlay_total = over.value.total;
    const bool base_whole = codes.size() == base.value.total;
    const bool over_whole = over.value.codes.size() == over.value.total;
    codes.insert(codes.end(), over.value.codes.begin(), over.value.codes.end());
    std::sort(codes.begin(), codes.end(),
              [](StringView a, StringView b) { return CompareCodes(a, b) < 0; });
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    total = base_whole && over_whole
                ? codes.size()
                : std::max<uint64_t>({base.value.total, overlay_total, codes.size()});
  }
  PrefixPageResult page;
  page.total = total;
  page.items.reserve(2 * std::min<size_t>(limit, 4096));
  page.codes.reserve(2 * std::min<size_t>(limit, 4096));
  size_t next = offset;
  for (size_t i = offset; i < codes.size() && page.items.size() < limit; ++i) {
    auto items = LookupExactLocked(codes[i], 0, SIZE_MAX);
    if (!items.ok()) return items.status;
    for (const LexItem& item : items.value) {
      page.items.push_back(item);
      page.codes.push_back(codes[i]);
    }
    next = i + 1;
  }
  if (next < codes.size() || window < base.value.total || (has_overlay_ && window < overlay_total)) {
    page.has_more = true;
    page.next_prefix = prefix.str();
    page.next_offset = next;
  }
  return page;
}

}  // namespace vexa::fldb
