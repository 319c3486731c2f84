/*
 * Counts choices per code and item, and sorts matches by those counts. A choice is added under
 * each code that AssociatedCodes derives, and Order looks under the codes derived the same way
 * from the typed key, so both sides must keep using that one derivation.
 */
#include "use_ranker.h"

#include <algorithm>
#include <numeric>

namespace vexa::keyflow::urlmail {

std::vector<std::string> UseRanker::AssociatedCodes(vexa::fldb::StringView code) const {
  const std::string text = code.str();
  if (!options_.association_enabled) return {text};
  std::vector<std::string> codes;
  if (options_.associate_self) codes.push_back(text);
  const uint64_t min = options_.min_prefix_association;
  // Adds the proper prefixes down to `min` characters: with "@abc" and a minimum of 2 these are
  // "@ab" and "@a". A minimum of 0 adds none.
  for (size_t n = text.size(); min != 0 && n-- > min;) codes.push_back(text.substr(0, n));
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  return codes;
}

std::string UseRanker::ItemKey(const vexa::fldb::ExtraView& extra, vexa::fldb::StringView phrase) {
  std::string key(1, extra.is_string ? 's' : 'n');
  key += extra.is_string ? extra.text().str() : std::to_string(extra.num);
  // The zero byte keeps number and phrase apart: 1 with "2x" and 12 with "x" would otherwise share
  // a key.
  key.push_back('\0');
  key += phrase.str();
  return key;
}

void UseRanker::Chosen(vexa::fldb::StringView code, const vexa::fldb::ExtraView& extra,
                       vexa::fldb::StringView phrase, uint32_t delta) {
  if (delta == 0) return;
  const std::string item = ItemKey(extra, phrase);
  for (const std::string& c : AssociatedCodes(code)) counts_[c][item] += delta;
}

std::vector<size_t> UseRanker::Order(vexa::fldb::StringView code,
                                     const std::vector<vexa::fldb::LexItem>& items) const {
  std::vector<const std::map<std::string, uint64_t>*> tables;
  for (const std::string& c : AssociatedCodes(code)) {
    const auto it = counts_.find(c);
    if (it != counts_.end()) tables.push_back(&it->second);
  }
  std::vector<uint64_t> count(items.size(), 0);
  for (size_t i = 0; i < items.size() && !tables.empty(); ++i) {
    const std::string key = ItemKey(items[i].extra, items[i].phrase);
    for (const auto* table : tables) {
      const auto hit = table->find(key);
      // The maximum, not the sum, since one choice may be counted under several of these codes.
      if (hit != table->end()) count[i] = std::max(count[i], hit->second);
    }
  }
  std::vector<size_t> order(items.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return count[a] > count[b]; });
  return order;
}

}  // namespace vexa::keyflow::urlmail
