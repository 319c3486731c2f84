// What the phrase readers leave out: lines with a NUL byte and entries the
// store could not hold. Phrases are shown and committed, so only clean UTF-8
// may reach the store; one bad entry never costs a file its good ones.
#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "exchange_internal.h"
#include "vexa/fldb/types.h"
#include "vexa/utility/strings.h"

namespace vexa::keyflow::custom_phrase {

const char* EntryFault(const CustomEntry& entry) {
  if (entry.code.find('\0') != std::string::npos || entry.phrase.find('\0') != std::string::npos)
    return "NUL byte";
  if (!vexa::helper::is_valid_utf8(entry.code, false) ||
      !vexa::helper::is_valid_utf8(entry.phrase, false))
    return "not UTF-8";
  // The stored value is a flag byte followed by the phrase.
  if (entry.code.size() > vexa::fldb::kMaxFieldBytes ||
      entry.phrase.size() + 1 > vexa::fldb::kMaxFieldBytes)
    return "beyond the store's limits";
  return nullptr;
}

std::string BlankNulLines(std::string_view data, std::vector<SkippedLine>* skipped) {
  std::string out;
  out.reserve(data.size());
  for (size_t number = 1; !data.empty(); ++number) {
    const size_t nl = data.find('\n');
    const std::string_view line = data.substr(0, nl);
    if (line.find('\0') == std::string_view::npos) {
      out.append(line);
    } else if (skipped) {
      skipped->push_back({number, "NUL byte"});
    }
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    data.remove_prefix(nl + 1);
  }
  return out;
}

void DropFaultyEntries(std::vector<CustomEntry>* entries, const std::vector<size_t>& lines,
                       std::vector<SkippedLine>* skipped) {
  std::vector<CustomEntry> kept;
  kept.reserve(entries->size());
  for (size_t i = 0; i < entries->size(); ++i) {
    const char* fault = EntryFault((*entries)[i]);
    if (!fault) {
      kept.push_back(std::move((*entries)[i]));
    } else if (skipped) {
      skipped->push_back({i < lines.size() ? lines[i] : 0, fault});
    }
  }
  *entries = std::move(kept);
  if (skipped) {
    std::stable_sort(skipped->begin(), skipped->end(),
                     [](const SkippedLine& a, const SkippedLine& b) { return a.line < b.line; });
  }
}

// Header lines as the INI library reads them: "[name]" with blanks around
// the brackets' contents allowed; the first header of a name counts.
std::vector<size_t> SectionLines(std::string_view data, const std::vector<std::string>& names) {
  std::vector<size_t> lines(names.size(), 0);
  std::unordered_map<std::string_view, size_t> index;
  for (size_t i = 0; i < names.size(); ++i) index.emplace(names[i], i);
  for (size_t number = 1; !data.empty(); ++number) {
    const size_t nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    data = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
    const size_t open = line.find('['), close = line.rfind(']');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) continue;
    std::string_view name = line.substr(open + 1, close - open - 1);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    const auto found = index.find(name);
    if (found != index.end() && lines[found->second] == 0) lines[found->second] = number;
  }
  return lines;
}

}  // namespace vexa::keyflow::custom_phrase
