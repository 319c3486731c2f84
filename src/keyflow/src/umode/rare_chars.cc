/*
 * Reads a tab-separated table into memory and answers prefix queries by binary search. Open fills
 * and sorts the entries, and LookupPrefix depends on that order.
 */
#include "umode/rare_chars.h"

#include <algorithm>
#include <fstream>

namespace vexa::keyflow {

std::unique_ptr<RareCharStore> RareCharStore::Open(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  auto store = std::unique_ptr<RareCharStore>(new RareCharStore());
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t tab = line.find('\t');
    // Exactly one tab with text on both sides is accepted; "lve\t" or a line with two tabs rejects
    // the whole file.
    if (tab == 0 || tab == std::string::npos || tab + 1 == line.size() ||
        line.find('\t', tab + 1) != std::string::npos) {
      return nullptr;
    }
    store->entries_.push_back({line.substr(0, tab), line.substr(tab + 1)});
  }
  // getline also stops on a read error, which would otherwise pass off a partial table as
  // complete.
  if (in.bad()) return nullptr;
  // The builder writes sorted tables; sorting again keeps lookups right for
  // hand-made ones.
  std::stable_sort(store->entries_.begin(), store->entries_.end(),
                   [](const Entry& a, const Entry& b) { return a.code < b.code; });
  return store;
}

std::vector<std::string> RareCharStore::LookupPrefix(std::string_view prefix, size_t limit) const {
  std::vector<std::string> out;
  // Codes sharing a prefix lie side by side, so the first mismatch ends the scan.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), prefix,
                             [](const Entry& e, std::string_view p) { return e.code < p; });
  for (; it != entries_.end() && out.size() < limit; ++it) {
    if (std::string_view(it->code).substr(0, prefix.size()) != prefix) break;
    out.push_back(it->phrase);
  }
  return out;
}

}  // namespace vexa::keyflow
