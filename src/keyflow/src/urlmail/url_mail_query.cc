// UrlMailStore: typing, lookups, choosing and learning.
#include <algorithm>
#include <numeric>
#include <string>
#include <unordered_map>
#include <vector>

#include "vexa/fldb/lexicon_store.h"
#include "vexa/keyflow/url_mail_store.h"

namespace vexa::keyflow {

using vexa::fldb::Status;

namespace {
// Learned addresses folded into the snapshot at a time (the log holds the rest).
constexpr uint32_t kLearnedPerSnapshot = 1024;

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
  auto item_key = [](const vexa::fldb::LexItem& item) {
    std::string k(1, item.extra.is_string ? 's' : 'n');
    k += item.extra.is_string ? item.extra.text().str() : std::to_string(item.extra.num);
    k.push_back('\0');
    return k + item.phrase.str();
  };
  std::unordered_map<std::string, std::vector<size_t>> free_positions;
  for (size_t i = 0; i < sorted.size(); ++i) free_positions[item_key(sorted[i])].push_back(i);
  std::vector<bool> taken(sorted.size(), false);
  order->clear();
  for (const vexa::fldb::LexItem& item : ranked.value.items) {
    auto it = free_positions.find(item_key(item));
    if (it == free_positions.end() || it->second.empty()) continue;
    const size_t position = it->second.back();
    it->second.pop_back();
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
  if (text) {
    *text = index < current_entries_.size() ? current_entries_[index].text
                                            : current_items_[index].phrase.str();
  }
  if (!ranker_) return Status::ok;
  return ranker_->OnCandidateChosen(query_key_, current_items_[index].extra,
                                    current_items_[index].phrase, 1);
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
    Status s = lexicon_->Upsert(key, extra, phrase);
    if (s != Status::ok) return s;
    if (++learned_since_snapshot_ >= kLearnedPerSnapshot) {
      learned_since_snapshot_ = 0;
      s = lexicon_->WriteSnapshot(snapshot_path_, nullptr, nullptr);
      if (s != Status::ok) return s;
    }
  }
  if (!ranker_) return Status::ok;
  return ranker_->OnCandidateChosen(key, extra, phrase, 1);
}

Status UrlMailStore::AddQueryToStore() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_) return Status::not_initialized;
  if (query_key_.empty()) return Status::invalid_param;
  return lexicon_->Upsert(query_key_, vexa::fldb::ExtraView::Number(1), query_key_);
}

}  // namespace vexa::keyflow
