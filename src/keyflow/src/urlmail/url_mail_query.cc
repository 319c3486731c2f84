// UrlMailStore: typing, lookups, choosing and learning.
#include <algorithm>
#include <numeric>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hot_log_folder.h"
#include "vexa/fldb/lexicon_store.h"
#include "vexa/keyflow/url_mail_store.h"

namespace vexa::keyflow {

using vexa::fldb::Status;

namespace {
uint64_t Weight(const vexa::fldb::ExtraView& extra) { return extra.is_string ? 0 : extra.num; }
}  // namespace

Status UrlMailStore::PushAndQuery(const std::string& chars, std::vector<UrlMailEntry>* out) {
  if (!out) return Status::invalid_param;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_) return Status::not_initialized;
  for (char c : chars) {
    if (c == 8) {
      if (!composition_.empty()) composition_.pop_back();
    } else {
      composition_.push_back(c);
    }
  }
  query_key_ = ExtractQueryKey(composition_);
  current_items_.clear();
  current_pins_.clear();
  current_codes_.clear();
  current_entries_.clear();
  typed_text_flag_ = false;
  typed_text_.clear();
  out->clear();
  if (query_key_.empty()) return Status::ok;
  const Status s = QueryInternal(query_key_, out);
  if (s != Status::ok || !out->empty()) return s;
  typed_text_flag_ = true;
  typed_text_ = composition_;
  current_items_.push_back({vexa::fldb::ExtraView::Number(0), vexa::fldb::StringView(typed_text_)});
  current_codes_.push_back(query_key_);
  current_entries_.push_back({query_key_, 0, composition_});
  out->push_back(current_entries_.back());
  return Status::ok;
}

// Matches by stored weight, then reordered by use; e-mail domains are offered
// after the typed local part.
Status UrlMailStore::QueryInternal(const std::string& key, std::vector<UrlMailEntry>* out) {
  out->clear();
  std::vector<vexa::fldb::LexItem> items;
  std::vector<std::string> codes;
  const size_t limit = options_.page_size ? options_.page_size : 200;
  for (size_t offset = 0;;) {
    // One page order for every page, so that pages neither repeat nor skip.
    auto page = lexicon_->LookupPrefix(key, offset, limit, false);
    if (!page.ok()) return page.status;
    current_pins_.push_back(page.pin);  // keeps the items' views valid
    if (offset == 0 && page.value.total) {
      items.reserve(page.value.total);
      codes.reserve(page.value.total);
    }
    for (size_t i = 0; i < page.value.items.size(); ++i) {
      items.push_back(page.value.items[i]);
      codes.push_back(i < page.value.codes.size() ? page.value.codes[i].str() : std::string());
    }
    if (!page.value.has_more || page.value.next_offset <= offset) break;
    offset = page.value.next_offset;
  }
  if (items.empty()) return Status::ok;
  std::vector<size_t> order(items.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return Weight(items[a].extra) > Weight(items[b].extra);
  });
  std::vector<vexa::fldb::LexItem> sorted;
  sorted.reserve(items.size());
  for (size_t i : order) sorted.push_back(items[i]);
  if (ranker_) {
    std::vector<size_t> ranked;
    const Status s = RankByUse(key, sorted, &ranked);
    if (s != Status::ok) return s;
    for (size_t& i : ranked) i = order[i];
    order = std::move(ranked);
  }
  const size_t at = composition_.find('@');
  const std::string local = at == std::string::npos ? std::string() : composition_.substr(0, at);
  for (size_t i : order) {
    current_items_.push_back(items[i]);
    current_codes_.push_back(codes[i]);
    const std::string phrase = items[i].phrase.str();
    UrlMailEntry entry{codes[i], Weight(items[i].extra), phrase};
    if (!local.empty() && !phrase.empty() && phrase[0] == '@') entry.text = local + phrase;
    current_entries_.push_back(entry);
    out->push_back(std::move(entry));
  }
  return Status::ok;
}

// Identity of a candidate for matching the ranker's copies: extra and phrase.
struct ItemKey {
  const vexa::fldb::LexItem* item;
  bool operator==(const ItemKey& o) const {
    return item->extra.is_string == o.item->extra.is_string &&
           (item->extra.is_string ? item->extra.text().view() == o.item->extra.text().view()
                                  : item->extra.num == o.item->extra.num) &&
           item->phrase.view() == o.item->phrase.view();
  }
};
struct ItemKeyHash {
  size_t operator()(const ItemKey& k) const {
    const size_t phrase = std::hash<std::string_view>()(k.item->phrase.view());
    const size_t extra = k.item->extra.is_string
                             ? std::hash<std::string_view>()(k.item->extra.text().view())
                             : std::hash<uint64_t>()(k.item->extra.num);
    return phrase ^ (extra * 0x9E3779B97F4A7C15ULL);
  }
};

// The ranker returns copies of the items; each is matched back to a free
// position of the sorted list with the same extra and phrase (the latest such
// position first). Positions the ranker did not return follow in sorted order.
Status UrlMailStore::RankByUse(const std::string& key,
                               const std::vector<vexa::fldb::LexItem>& sorted,
                               std::vector<size_t>* order) {
  std::vector<vexa::fldb::LexItem> items = sorted;
  auto ranked =
      ranker_->PostProcess(key, vexa::fldb::Span<vexa::fldb::LexItem>{items.data(), items.size()},
                           nullptr, 0, items.size());
  if (!ranked.ok()) return ranked.status;
  // Free positions per candidate as a chain, the latest position at its head.
  constexpr size_t kNone = static_cast<size_t>(-1);
  std::unordered_map<ItemKey, size_t, ItemKeyHash> head;
  head.reserve(sorted.size());
  std::vector<size_t> next(sorted.size(), kNone);
  for (size_t i = 0; i < sorted.size(); ++i) {
    auto [it, inserted] = head.try_emplace(ItemKey{&sorted[i]}, i);
    if (!inserted) {
      next[i] = it->second;
      it->second = i;
    }
  }
  std::vector<bool> taken(sorted.size(), false);
  order->clear();
  order->reserve(sorted.size());
  for (const vexa::fldb::LexItem& item : ranked.value.items) {
    auto it = head.find(ItemKey{&item});
    if (it == head.end() || it->second == kNone) continue;
    const size_t position = it->second;
    it->second = next[position];
    taken[position] = true;
    order->push_back(position);
  }
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (!taken[i]) order->push_back(i);
  }
  return Status::ok;
}

Status UrlMailStore::SelectCandidate(size_t index, std::string* text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_) return Status::not_initialized;
  if (index >= current_items_.size()) return Status::invalid_param;
  if (typed_text_flag_ && index == 0) {
    const std::string typed = typed_text_;
    if (text) *text = typed;
    return AddPhraseToStoreLocked(typed);
  }
  if (text) *text = current_entries_[index].text;
  if (!ranker_) return Status::ok;
  // The offered items view the store's memory, which a learned address (a
  // snapshot rewrite) may have freed since: credit the entry as stored now.
  auto stored = lexicon_->LookupExact(current_codes_[index], 0, 1);
  if (!stored.ok()) return stored.status;
  if (stored.value.empty()) return Status::ok;
  return CreditChoiceLocked(query_key_, stored.value[0].extra, stored.value[0].phrase);
}

Status UrlMailStore::AddPhraseToStore(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_) return Status::not_initialized;
  return AddPhraseToStoreLocked(text);
}

// A key that is already stored keeps its entry (and so a shipped weight above
// 1); the ranker is credited for that stored entry, so that the choice counts
// when the entry is offered again.
Status UrlMailStore::AddPhraseToStoreLocked(const std::string& text) {
  if (text.empty()) return Status::invalid_param;
  const std::string key = ExtractQueryKey(text);
  if (key.empty()) return Status::invalid_param;
  auto existing = lexicon_->LookupExact(key, 0, 1);
  if (!existing.ok()) return existing.status;
  vexa::fldb::ExtraView extra = vexa::fldb::ExtraView::Number(1);
  std::string phrase = key;
  if (!existing.value.empty() && Weight(existing.value[0].extra) >= 1) {
    extra = vexa::fldb::ExtraView::Number(existing.value[0].extra.num);
    phrase = existing.value[0].phrase.str();
  } else {
    const Status s = LearnLocked(key);
    if (s != Status::ok) return s;
  }
  if (!ranker_) return Status::ok;
  return CreditChoiceLocked(key, extra, phrase);
}

// The credit is logged here; folding the grown log is the folder's work.
Status UrlMailStore::CreditChoiceLocked(const std::string& code, const vexa::fldb::ExtraView& extra,
                                        vexa::fldb::StringView phrase) {
  const Status s = ranker_->OnCandidateChosen(code, extra, phrase, 1);
  folder_->OnLogged();
  return s;
}

Status UrlMailStore::AddQueryToStore() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_) return Status::not_initialized;
  if (query_key_.empty()) return Status::invalid_param;
  return LearnLocked(query_key_);
}

// A learned key is one logged upsert; the store folds its log into the
// snapshot on its writer thread once the automatic thresholds are reached.
Status UrlMailStore::LearnLocked(const std::string& key) {
  return lexicon_->Upsert(key, vexa::fldb::ExtraView::Number(1), key);
}

}  // namespace vexa::keyflow
