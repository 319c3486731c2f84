/*
 * Turns the letters typed in U mode into a mixed list of dictionary words and rare characters.
 * Words live in a byte-wise tree filled by Init and LoadDict; rare characters come from an
 * optional snapshot. Decode adds to the typed text, collects the best-weighted words below that
 * point of the tree, looks up the rare characters and merges both into the candidates. Select
 * hands one out and clears the input, leaving the loaded data in place.
 */
#include "vexa/keyflow/features/umode.h"

#include <cstdio>
#include <fstream>

#include "vmode/mode_text.h"

namespace vexa::keyflow {

const UMode::WordEntry UMode::uwords[] = {
#include "umode/uwords.inc"
};
const size_t UMode::uwords_count = sizeof(uwords) / sizeof(uwords[0]);

void UMode::Init() {
  for (size_t i = 0; i < uwords_count; ++i) insert_word(root_, uwords[i].word, uwords[i].weight);
}

// Walks or creates one node per byte and puts the weight on the last. Inserting a word again
// overwrites its weight, so the latest load wins.
void UMode::insert_word(WordNode& node, const char* word, unsigned weight) {
  WordNode* current = &node;
  for (const char* p = word; *p; ++p) {
    auto& child = current->children[static_cast<unsigned char>(*p)];
    if (!child) child = std::make_unique<WordNode>();
    current = child.get();
  }
  current->weight = weight;
}

int UMode::LoadDict(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    std::printf("Failed to open dict file: %s\n", path.c_str());
    return -1;
  }
  unsigned weight = 100;  // a line without a weight keeps the last one read
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    char word[33] = {0};
    // The width of 32 leaves room for the terminator in word[33]. A count of 1 means a word
    // without a weight: after "abc 200", a plain "def" also gets 200.
    if (std::sscanf(line.c_str(), " %32[a-zA-Z]%u", word, &weight) < 1) {
      std::printf("Invalid line: %s\n", line.c_str());
      continue;
    }
    insert_word(root_, word, weight);
  }
  return 0;
}

bool UMode::LoadRareCharSnapshot(const std::string& path) {
  // Cleared first, so a failed load leaves no rare characters instead of the previous ones.
  ClearRareCharSnapshot();
  if (path.empty()) return false;
  fldb::InitOptions options;
  options.snapshot_path = path.c_str();
  options.index_mode = vexa::fldb::kIndexModeExactAndPrefix;
  options.read_only = true;
  auto store = std::make_unique<fldb::LexiconStore>();
  if (store->Init(options) != fldb::Status::ok ||
      store->LoadSnapshot(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false) !=
          fldb::Status::ok) {
    return false;
  }
  rare_ = std::move(store);
  rare_path_ = path;
  return true;
}

void UMode::ClearRareCharSnapshot() {
  rare_.reset();
  rare_path_.clear();
}

namespace {

// The lexicon spells ü as "v" ("lve"); users also type the ü of lüe and nüe
// as "u", and no standard syllable begins "lue" or "nue" otherwise.
std::string rare_char_key(const std::string& text) {
  // The leading "u" that opened the mode is not part of the code: "ulue" becomes "lue" and then
  // "lve", while "ulu" becomes "lu" and stays so because no "e" follows.
  std::string key = text[0] == 'u' ? text.substr(1) : text;
  if (key.size() >= 3 && (key[0] == 'l' || key[0] == 'n') && key[1] == 'u' && key[2] == 'e') {
    key[1] = 'v';
  }
  return key;
}

}  // namespace

std::vector<std::string> UMode::search_rare_char_candidates(const std::string& text) const {
  if (!rare_ || text.empty()) return {};
  std::string key = rare_char_key(text);
  // After a lone "u" nothing is left to look up, and an empty prefix would match any code.
  if (key.empty()) return {};
  fldb::StatusOr<fldb::PrefixPageResult> page =
      rare_->LookupPrefix(fldb::StringView(key), 0, kCandidateLimit, false);
  std::vector<std::string> found;
  if (!page.ok()) return found;
  for (const fldb::LexItem& item : page.value.items) {
    if (found.size() >= kCandidateLimit) break;
    if (item.phrase.size != 0) found.push_back(item.phrase.str());
  }
  return found;
}

// Follows the typed bytes down the tree and gives up at the first one without a child; the other
// overload then gathers everything below the node reached.
void UMode::search(const WordNode& root, const char* text) {
  const WordNode* node = &root;
  for (const char* p = text; *p; ++p) {
    auto it = node->children.find(static_cast<unsigned char>(*p));
    if (it == node->children.end()) return;
    node = it->second.get();
  }
  std::string prefix = text;
  search(*node, prefix);
}

// One buffer serves the whole descent, so each push_back needs its pop_back. Weight 0 marks a node
// where no word ends.
void UMode::search(const WordNode& node, std::string& prefix) {
  if (node.weight != 0) insert_cand(prefix, node.weight);
  for (const auto& [ch, child] : node.children) {
    prefix.push_back(static_cast<char>(ch));
    search(*child, prefix);
    prefix.pop_back();
  }
}

void UMode::insert_cand(const std::string& word, unsigned weight) {
  if (weight < kLeastWeight) return;
  ranked_[weight].push_back(word);
  // Once the limit is exceeded, the last word of the lowest weight goes. If weight 100 holds a and
  // b, adding c at 200 drops b, while adding c at 100 drops c itself.
  if (++ranked_count_ <= static_cast<int32_t>(kCandidateLimit)) return;
  --ranked_count_;
  auto lowest = ranked_.begin();
  lowest->second.pop_back();
  if (lowest->second.empty()) ranked_.erase(lowest);
}

std::vector<std::string> UMode::RankedWords() const {
  std::vector<std::string> words;
  for (auto it = ranked_.rbegin(); it != ranked_.rend(); ++it) {
    words.insert(words.end(), it->second.begin(), it->second.end());
  }
  return words;
}

// Rebuilds the list from the full text on every call. The returned reference is to candidates_,
// which the next Decode, Select or Clear changes.
const std::vector<std::string>& UMode::Decode(const std::string& chars) {
  ApplyTypedChars(text_, chars);
  ranked_.clear();
  ranked_count_ = 0;
  candidates_.clear();
  search(root_, text_.c_str());
  std::vector<std::string> words = RankedWords();
  std::vector<std::string> rare = search_rare_char_candidates(text_);
  if (rare.empty()) {
    candidates_ = std::move(words);
  } else {
    // The exact match (or the best word) leads, then the rare characters.
    std::string lead;
    for (const auto& w : words) {
      if (w == text_) lead = w;
    }
    if (lead.empty() && !words.empty()) lead = words.front();
    if (!lead.empty()) candidates_.push_back(lead);
    for (auto& r : rare) {
      if (candidates_.size() >= kCandidateLimit) break;
      candidates_.push_back(std::move(r));
    }
    for (const auto& w : words) {
      if (candidates_.size() >= kCandidateLimit) break;
      // The lead was already placed first, so it is skipped here to avoid showing it twice.
      if (w != lead) candidates_.push_back(w);
    }
  }
  if (candidates_.empty()) candidates_.push_back(text_);
  return candidates_;
}

// The text must be copied out before Clear empties the list. An index that fails also ends the
// input.
int UMode::Select(int index, std::string& out) {
  const int rc = CopyCandidate(candidates_, index, out);
  Clear();
  return rc;
}

void UMode::Clear() {
  text_.clear();
  candidates_.clear();
  ranked_.clear();
  ranked_count_ = 0;
}

}  // namespace vexa::keyflow
