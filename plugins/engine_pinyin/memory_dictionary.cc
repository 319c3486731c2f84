// Loading runs in three phases: parse the lines into records (rejecting
// malformed ones), give every spelling an id in alphabetical order, then sort
// the records by syllables and lay the trie out with each node's children
// next to each other.
#include "memory_dictionary.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>

#include "vexa/utility/strings.h"

namespace vexa::pinyin {
namespace {

// Six letters are enough for the longest syllables, such as "zhuang".
constexpr size_t kMaxSpelling = 6;
constexpr size_t kMaxPhraseSyllables = 16;
// Phrase sizes are stored in a uint8_t, so this limit must not rise above 255.
constexpr size_t kMaxPhraseBytes = 96;

bool valid_spelling(std::string_view s) {
  if (s.empty() || s.size() > kMaxSpelling) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Phrases become candidate texts that cross D-Bus and reach the screen, so
// they must be well-formed UTF-8: no overlong forms, surrogates or zero byte.
bool valid_phrase(std::string_view text) { return vexa::helper::is_valid_utf8(text, false); }

// Returns one part more than there are separators and keeps empty ones: "a\t\tb" gives three
// parts, an empty text gives one. Callers rely on this to count fields and to notice doubled
// blanks. The parts are views into the text.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

}  // namespace

// A phrase on its way into the trie. make_record fills the spellings, and the syllable ids follow
// once every spelling is known. The views borrow the caller's text, which must live until build
// has copied the phrase into pool_.
struct MemoryDictionary::Record {
  std::vector<std::string_view> spellings;
  std::vector<SyllableId> syllables;
  std::string_view text;
  uint32_t weight = 0;
};

namespace {

// An entry as a record; false when it breaks the format.
template <typename Record>
bool make_record(const DictionaryEntry& entry, Record& out) {
  if (entry.text.empty() || entry.text.size() > kMaxPhraseBytes || !valid_phrase(entry.text)) {
    return false;
  }
  // An empty field or a doubled blank yields an empty part, which valid_spelling refuses, so each
  // record has at least one syllable and the root lists no phrases.
  auto spellings = split(entry.spelled, ' ');
  if (spellings.size() > kMaxPhraseSyllables) return false;
  for (auto s : spellings) {
    if (!valid_spelling(s)) return false;
  }
  out.text = entry.text;
  out.weight = entry.weight;
  out.spellings = std::move(spellings);
  return true;
}

// One line "phrase<TAB>syllables<TAB>weight"; false when it breaks the format.
bool parse_line(std::string_view line, DictionaryEntry& out) {
  auto fields = split(line, '\t');
  if (fields.size() != 3) return false;
  const char* end = fields[2].data() + fields[2].size();
  auto [ptr, ec] = std::from_chars(fields[2].data(), end, out.weight);
  if (ec != std::errc() || ptr != end || fields[2].empty()) return false;
  out.text = fields[0];
  out.spelled = fields[1];
  return true;
}

}  // namespace

std::unique_ptr<MemoryDictionary> MemoryDictionary::from_entries(
    const std::vector<DictionaryEntry>& entries) {
  std::unique_ptr<MemoryDictionary> dictionary(new MemoryDictionary());
  std::vector<Record> records;
  // The ordered map drops duplicate spellings and later hands them out alphabetically, which fixes
  // the ids.
  std::map<std::string_view, int> spellings;
  for (const auto& entry : entries) {
    Record record;
    if (!make_record(entry, record)) continue;
    for (auto s : record.spellings) spellings.emplace(s, 0);
    records.push_back(std::move(record));
  }
  // Ids index the bits of a SyllableSet, so a lexicon with more than kMaxSyllables spellings is
  // refused whole rather than cut.
  if (records.empty() || spellings.size() > kMaxSyllables) return nullptr;
  for (auto& [spelling, id] : spellings) {
    id = static_cast<int>(dictionary->spellings_.size());
    dictionary->ids_.emplace(std::string(spelling), static_cast<SyllableId>(id));
    dictionary->spellings_.emplace_back(spelling);
  }
  // A syllable that has no one-syllable phrase keeps weight 0.
  dictionary->syllable_weights_.assign(spellings.size(), 0);
  for (auto& record : records) {
    for (auto s : record.spellings)
      record.syllables.push_back(static_cast<SyllableId>(spellings[s]));
  }
  dictionary->build(records);
  return dictionary;
}

std::unique_ptr<MemoryDictionary> MemoryDictionary::parse(std::string_view text) {
  std::vector<DictionaryEntry> entries;
  // A closing newline leaves an empty last line, which the check below passes over.
  for (auto line : split(text, '\n')) {
    DictionaryEntry entry;
    if (!line.empty() && line[0] != '#' && parse_line(line, entry)) entries.push_back(entry);
  }
  return from_entries(entries);
}

std::unique_ptr<MemoryDictionary> MemoryDictionary::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::stringstream text;
  text << in.rdbuf();
  return parse(text.str());
}

void MemoryDictionary::build(std::vector<Record>& records) {
  // Vectors compare element by element with a prefix first: {3}, {3, 5}, {4}. Records with a
  // common prefix thus form one unbroken range, as build_node requires. Phrases with the same
  // syllables and the same weight come in no fixed order.
  std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
    if (a.syllables != b.syllables) return a.syllables < b.syllables;
    return a.weight > b.weight;
  });
  // Phrases are stored in sorted order, so a record's position is also its phrase index;
  // build_node uses its range bounds as phrase bounds for that reason.
  for (const auto& record : records) {
    phrase_offset_.push_back(static_cast<uint32_t>(pool_.size()));
    phrase_size_.push_back(static_cast<uint8_t>(record.text.size()));
    phrase_weight_.push_back(record.weight);
    pool_.append(record.text);
    // One-syllable phrases set the syllable's weight, and the heaviest wins: 40 and 90 give 90.
    if (record.syllables.size() == 1) {
      auto& weight = syllable_weights_[record.syllables[0]];
      weight = std::max(weight, record.weight);
    }
  }
  // The root must exist before the recursion starts, because build_node fills a slot its caller
  // has made.
  nodes_.emplace_back();
  build_node(records, 0, records.size(), 0, 0);
}

// Fills nodes_[node] from records [lo, hi), which share their first `depth`
// syllables; returns the node index. Shorter sequences sort first, so the
// records that end here open the range.
uint32_t MemoryDictionary::build_node(const std::vector<Record>& records, size_t lo, size_t hi,
                                      size_t depth, uint32_t node) {
  size_t end_here = lo;
  while (end_here < hi && records[end_here].syllables.size() == depth) ++end_here;
  nodes_[node].phrase_begin = static_cast<uint32_t>(lo);
  nodes_[node].phrase_end = static_cast<uint32_t>(end_here);
  // Each group is a run of records with the same syllable at this depth and becomes one child.
  std::vector<std::pair<size_t, size_t>> groups;
  for (size_t i = end_here; i < hi;) {
    size_t j = i;
    while (j < hi && records[j].syllables[depth] == records[i].syllables[depth]) ++j;
    groups.emplace_back(i, j);
    i = j;
  }
  auto first_child = static_cast<uint32_t>(nodes_.size());
  // All children get their slots before any is filled, since the recursion appends their own
  // children behind them. With three groups under the root, the children are nodes 1 to 3 and the
  // next level starts at 4. Nodes are reached by index throughout, because growing the vector may
  // move them.
  nodes_.resize(nodes_.size() + groups.size());
  nodes_[node].child_begin = first_child;
  nodes_[node].child_end = first_child + static_cast<uint32_t>(groups.size());
  for (size_t g = 0; g < groups.size(); ++g) {
    uint32_t child = first_child + static_cast<uint32_t>(g);
    nodes_[child].syllable = records[groups[g].first].syllables[depth];
    build_node(records, groups[g].first, groups[g].second, depth + 1, child);
  }
  return node;
}

int MemoryDictionary::syllable_id(std::string_view spelling) const {
  auto found = ids_.find(std::string(spelling));
  return found != ids_.end() ? found->second : -1;
}

void MemoryDictionary::match(std::span<const SyllableSet> tokens, size_t start,
                             const PhraseVisitor& visit) const {
  // walk reads tokens[depth] at once, so it needs at least one token.
  if (start >= tokens.size()) return;
  std::vector<SyllableId> path;
  walk(0, tokens.subspan(start), 0, path, visit);
}

// Goes down the trie depth first, one token per level, and enters just the children whose syllable
// the token allows. A phrase is visited before the longer ones that extend it, with the number of
// tokens it covers and the syllables read so far.
bool MemoryDictionary::walk(uint32_t node, std::span<const SyllableSet> tokens, size_t depth,
                            std::vector<SyllableId>& path, const PhraseVisitor& visit) const {
  const SyllableSet& allowed = tokens[depth];
  for (uint32_t c = nodes_[node].child_begin; c < nodes_[node].child_end; ++c) {
    const Node& child = nodes_[c];
    if (!allowed.test(child.syllable)) continue;
    path.push_back(child.syllable);
    for (uint32_t p = child.phrase_begin; p < child.phrase_end; ++p) {
      Phrase phrase{std::string_view(pool_).substr(phrase_offset_[p], phrase_size_[p]),
                    phrase_weight_[p]};
      // A false from the visitor ends the whole search, passed up through each level. The path is
      // then left as it is, since match discards it.
      if (!visit(depth + 1, phrase, path)) return false;
    }
    // Going deeper needs another token: with two tokens, the children reached at depth 1 are
    // visited but not entered.
    if (depth + 1 < tokens.size() && !walk(c, tokens, depth + 1, path, visit)) return false;
    path.pop_back();
  }
  return true;
}

}  // namespace vexa::pinyin
