// UseRanker orders the matches of a typed key by how often the user chose
// each of them for that key or for the keys it is associated with.
//
// Counts live in memory for the life of the store; the lexicon store keeps
// what was learned, so after a restart learned addresses are still offered,
// ranked by weight until chosen again.
//
// Thread safety: none; the owning UrlMailStore serialises calls.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vexa/fldb/types.h"
#include "vexa/keyflow/url_mail_store.h"

namespace vexa::keyflow::urlmail {

class UseRanker {
 public:
  explicit UseRanker(const UrlMailRankerOptions& options) : options_(options) {}

  // Adds `delta` to the count of (extra, phrase) under every code associated
  // with `code`; delta 0 does nothing.
  void Chosen(vexa::fldb::StringView code, const vexa::fldb::ExtraView& extra,
              vexa::fldb::StringView phrase, uint32_t delta);
  // Positions of `items` in ranked order: counted items first (greatest count,
  // earlier position among equals), then the rest in their order.
  std::vector<size_t> Order(vexa::fldb::StringView code,
                            const std::vector<vexa::fldb::LexItem>& items) const;

 private:
  std::vector<std::string> AssociatedCodes(vexa::fldb::StringView code) const;
  static std::string ItemKey(const vexa::fldb::ExtraView& extra, vexa::fldb::StringView phrase);

  UrlMailRankerOptions options_;
  std::map<std::string, std::map<std::string, uint64_t>> counts_;  // code -> item -> count
};

}  // namespace vexa::keyflow::urlmail
