// Double-pinyin decoding. Two procedures share the helpers below: DecodeSP
// reads keys strictly in pairs; DecodeMix first tries to read keys as full
// pinyin along the syllable trie and falls back to pairs when a run cannot
// grow into a syllable. Both are written as small state machines whose steps
// (Separator, Pair / Start, Run) mirror the decoder's states.
#include "vexa/keyflow/features/shuangpin.h"

#include <cctype>

#include "shuangpin/syllables.h"
#include "vexa/trace/trace.h"

namespace vexa::keyflow {
namespace {

using shuangpin::SyllableTrie;

constexpr char kSeparator = '\'';
// In the output this character asks the receiver to delete the character before it; Emit applies
// the same deletion to full_pinyin.
constexpr char kBackspace = 8;
constexpr const char kSingleInitials[] = "bpmfdtnlgkhjqxrzcsyw";
// Each of these keys also stands for itself as a final, whatever else the scheme puts on it.
constexpr const char kSingleVowels[] = "aoeiuv";

// Scheme keys outside 1..127 have no place in the 7-bit tables.
bool InRange(char ch) { return ch > 0 && static_cast<unsigned char>(ch) < 128; }
// Going through unsigned char keeps a negative char from becoming a negative index or an invalid
// argument to tolower and toupper.
unsigned char Idx(char ch) { return static_cast<unsigned char>(ch); }
char Lower(char ch) { return static_cast<char>(std::tolower(Idx(ch))); }
char Upper(char ch) { return static_cast<char>(std::toupper(Idx(ch))); }

std::string LowerText(std::string text) {
  for (char& ch : text) ch = Lower(ch);
  return text;
}

}  // namespace

CShuangPin::CShuangPin() {
  // -1 marks a key pair that has no syllable.
  for (auto& row : pair_table_) row.fill(-1);
  full_pinyin.reserve(1024);
  output.reserve(256);
  cursor_ = SyllableTrie::kRoot;
}

CShuangPin::~CShuangPin() = default;

void CShuangPin::FlagKey(char key) {
  scheme_keys[Idx(Lower(key))] = true;
  scheme_keys[Idx(Upper(key))] = true;
}

// Fills four cells, one per upper and lower case combination, so lookups need no case folding. A
// later call for the same keys overwrites the earlier syllable.
void CShuangPin::SetCell(char first, char second, int16_t syllable) {
  for (char a : {Lower(first), Upper(first)}) {
    for (char b : {Lower(second), Upper(second)}) pair_table_[Idx(a)][Idx(b)] = syllable;
  }
}

std::string_view CShuangPin::Cell(char first, char second) const {
  if (!InRange(first) || !InRange(second)) return {};
  return shuangpin::Syllable(pair_table_[Idx(first)][Idx(second)]);
}

// Returns false when the syllable was already reachable by another entry, so matched_count_ counts
// distinct syllables and can be compared with the size of the table.
bool CShuangPin::Match(int16_t syllable) {
  if (matched_[syllable]) return false;
  matched_[syllable] = true;
  ++matched_count_;
  return true;
}

// Tries every initial with every final and keeps the combinations that are real syllables. That is
// how finals can share a key: in the built-in scheme N holds "iang" and "uang", and after l only
// "liang" exists. If two finals fit the same initial, the one tried last keeps the cell.
void CShuangPin::BuildPairs() {
  std::map<char, std::vector<std::string>> finals;
  for (const char* v = kSingleVowels; *v; ++v) finals[*v].push_back(std::string(1, *v));
  for (const auto& [key, list] : scheme_.YunMu) {
    if (!InRange(key)) continue;
    for (const auto& final_ : list) finals[Lower(key)].push_back(LowerText(final_));
    FlagKey(key);
  }
  for (const auto& [ki, initial] : initials_) {
    for (const auto& [kf, list] : finals) {
      for (const auto& final_ : list) {
        int index = shuangpin::SyllableIndex(initial + final_);
        if (index < 0) continue;
        SetCell(ki, kf, static_cast<int16_t>(index));
        // A double match is only traced. It can be harmless: the built-in scheme maps v to V, so
        // key v lists the final "v" twice, once from kSingleVowels and once from the scheme.
        if (!Match(static_cast<int16_t>(index))) {
          VEXA_TRACE("Warning: double match, py:%s, s:%c, y:%c ", (initial + final_).c_str(), ki,
                     kf);
        }
      }
    }
  }
}

// Has to run after BuildPairs, because an explicit two-key entry is meant to win over a cell
// composed from an initial and a final. Only the first two keys of an entry are used.
void CShuangPin::BuildZeroInitials() {
  for (const auto& [two_keys, syllable] : scheme_.OShengMuYunMu) {
    if (two_keys.size() < 2 || !InRange(two_keys[0]) || !InRange(two_keys[1])) {
      VEXA_TRACE("Warning: zero-initial keys skipped, keys:[%s] ", two_keys.c_str());
      continue;
    }
    FlagKey(two_keys[0]);
    FlagKey(two_keys[1]);
    int index = shuangpin::SyllableIndex(LowerText(syllable));
    if (index < 0) {
      VEXA_TRACE("Warning: unknown pinyin:%s ", syllable.c_str());
      continue;
    }
    SetCell(two_keys[0], two_keys[1], static_cast<int16_t>(index));
    if (!Match(static_cast<int16_t>(index))) {
      VEXA_TRACE("Warning: double match, py:%s, sy:%c%c ", syllable.c_str(), two_keys[0],
                 two_keys[1]);
    }
  }
}

// Rebuilds all tables and can be called in the middle of input: the typed keys, the decoded text
// and a pending key survive. Gaps in syllable coverage are traced but do not make it fail.
int CShuangPin::Init(const ShuangPinMap& scheme, bool allow_full_pinyin) {
  scheme_ = scheme;
  for (auto& row : pair_table_) row.fill(-1);
  scheme_keys.fill(false);
  scheme_keys[Idx(kSeparator)] = true;
  for (char ch = 'a'; ch <= 'z'; ++ch) FlagKey(ch);
  matched_.fill(false);
  matched_count_ = 0;
  initials_.clear();
  for (const char* i = kSingleInitials; *i; ++i) initials_[*i] = std::string(1, *i);
  for (const auto& [key, initial] : scheme_.ShengMu) {
    // Also drops entries without a value, which the INI reader files under key 0.
    if (!InRange(key)) continue;
    initials_[Lower(key)] = LowerText(initial);
    FlagKey(key);
  }
  BuildPairs();
  BuildZeroInitials();
  if (matched_count_ != shuangpin::kSyllableCount) {
    VEXA_TRACE("Warning: can not match all pinyin(%d), match cnt:%d ", shuangpin::kSyllableCount,
               matched_count_);
    VEXA_TRACE("PinYin not matched: ");
    for (int i = 0; i < shuangpin::kSyllableCount; ++i) {
      if (!matched_[i]) VEXA_TRACE("\t%s ", std::string(shuangpin::Syllable(i)).c_str());
    }
  }
  allow_full_pinyin_ = allow_full_pinyin;
  // A run in progress keeps its trie position while mixed decoding stays on;
  // without it the run ends here, so that later keys are never swallowed.
  if (!allow_full_pinyin_ && state == 2) state = 1;
  if (state != 2) ResetRun();
  return 0;
}

// The result holds only the change caused by this input, and the next call overwrites it. With the
// built-in scheme, "u" returns "sh" and a following "g" returns "ang", which together read
// "shang". Empty input returns early because the decoding steps look at the first key.
const std::string& CShuangPin::Decode(const std::string& input) {
  keys += input;
  output.clear();
  if (input.empty()) return output;
  std::string t = input;
  if (allow_full_pinyin_) {
    DecodeMix(t);
  } else {
    DecodeSP(t);
  }
  return output;
}

// Drops the typed input but keeps the scheme tables, so decoding can go on without another Init.
void CShuangPin::Clear() {
  state = 0;
  ResetRun();
  pending_text_.clear();
  full_pinyin.clear();
  keys.clear();
}

void CShuangPin::ResetRun() {
  walk_length_ = 0;
  walk_syllable_ = 0;
  cursor_ = SyllableTrie::kRoot;
}

// Continues from cursor_, so a run can be extended with just the new keys. walk_length_ counts the
// letters matched so far and walk_syllable_ the longest prefix that is a whole syllable: "xianb"
// stops at b with both at 4. Returns 1 when stuck, with the counts still describing the matched
// part.
int CShuangPin::SearchPinYin(std::string_view text) {
  const SyllableTrie& trie = SyllableTrie::Get();
  for (char ch : text) {
    const shuangpin::TrieEntry* entry = trie.Step(cursor_, ch);
    if (!entry) return 1;
    ++walk_length_;
    if (entry->complete) walk_syllable_ = walk_length_;
    cursor_ = entry->child;
  }
  return 0;
}

void CShuangPin::Emit(std::string_view text) {
  output.append(text);
  for (char ch : text) {
    if (ch == kBackspace) {
      // Popping an empty string is undefined, so a surplus backspace changes only the output.
      if (!full_pinyin.empty()) full_pinyin.pop_back();
    } else {
      full_pinyin.push_back(ch);
    }
  }
}

void CShuangPin::EmitBackspaces(int count) {
  if (count > 0) Emit(std::string(count, kBackspace));
}

// Shows the key's initial at once and waits for the second key. initials_ has lower-case keys, so
// a typed "U" finds nothing and is shown as it is.
void CShuangPin::Pending(char key) {
  state = 3;
  pending_key_ = key;
  auto it = initials_.find(key);
  pending_text_ = it != initials_.end() ? it->second : std::string(1, key);
  Emit(pending_text_);
}

// Completes the pending key with t[0]. If the syllable starts with the text already shown, only
// the rest is emitted: "sh" plus "ang". Otherwise that text is erased first: a pending "U"
// followed by "g" gives one backspace and then "shang". On false neither t nor the output has
// changed.
bool CShuangPin::Resolve(std::string& t) {
  std::string_view s = Cell(pending_key_, t[0]);
  if (s.empty()) return false;
  if (s.substr(0, pending_text_.size()) == pending_text_) {
    Emit(s.substr(pending_text_.size()));
  } else {
    EmitBackspaces(static_cast<int>(pending_text_.size()));
    Emit(s);
  }
  t.erase(0, 1);
  return true;
}

}  // namespace vexa::keyflow
