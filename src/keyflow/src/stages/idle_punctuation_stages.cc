// Punctuation typed in the idle state is committed at once in the current style:
// Chinese punctuation, full-width forms, or both. Opening marks commit their pair (with a
// control character that puts the cursor between them) or, without pairing, the single
// mark, the double quote alternating. A period right after a digit stays ASCII.
#include <string>

#include "stages/stage_support.h"
#include "vexa/utility/key.h"

namespace vexa::keyflow {
namespace {

using namespace stage;

// One opening mark: the key code, the text committed with pairing on, and the mark committed alone
// with pairing off.
struct Pair {
  int key;
  const char* pair;
  const char* single;
};

// Sent after a committed pair, on the release of the key or of Shift.
constexpr const char* kBetweenPair = "\x19";

// The three unshifted tables leave out keys 219 and 222, whose opening marks are in the pair
// tables below. A key missing from a table gives a null text, which CommitOrReset turns into a
// reset.
constexpr KeyText kChineseHalf[] = {{186, "；"}, {187, "="}, {188, "，"}, {189, "-"}, {190, "。"},
                                    {191, "、"}, {192, "·"}, {220, "、"}, {221, "】"}};
constexpr KeyText kFullWidth[] = {{186, "；"}, {187, "＝"}, {188, "，"}, {189, "－"}, {190, "．"},
                                  {191, "／"}, {192, "｀"}, {220, "＼"}, {221, "］"}};
constexpr KeyText kChineseFull[] = {{186, "；"}, {187, "＝"}, {188, "，"}, {189, "－"}, {190, "。"},
                                    {191, "、"}, {192, "·"},  {220, "＼"}, {221, "】"}};
// Keys 57, 188, 219 and 222 are left out because kShiftedPairsChinese has them. Closing marks such
// as "）" and "》" stay here, since they are committed alone.
constexpr KeyText kShiftedChinese[] = {
    {48, "）"},  {49, "！"},  {50, "@"},  {51, "#"},   {52, "￥"}, {53, "%"},
    {54, "……"},  {55, "&"},   {56, "*"},  {186, "："}, {187, "+"}, {189, "——"},
    {190, "》"}, {191, "？"}, {192, "~"}, {220, "|"},  {221, "}"}};
constexpr KeyText kShiftedFullWidth[] = {{53, "％"},  {186, "："}, {187, "＋"},
                                         {189, "＿"}, {190, "＞"}, {191, "？"},
                                         {192, "～"}, {220, "｜"}, {221, "｝"}};
// Differs from kShiftedFullWidth only at keys 189 and 190. Of the digit keys, both tables hold
// just 53.
constexpr KeyText kShiftedChineseFull[] = {{53, "％"},  {186, "："}, {187, "＋"},
                                           {189, "——"}, {190, "》"}, {191, "？"},
                                           {192, "～"}, {220, "｜"}, {221, "｝"}};

constexpr Pair kPairsChinese[] = {{219, "【】", "【"}, {222, "‘’", "‘"}};
constexpr Pair kPairsFullWidth[] = {{219, "［］", "［"}, {222, "＇＇", "＇"}};
constexpr Pair kShiftedPairsChinese[] = {
    {219, "{}", "{"}, {222, "“”", "“"}, {57, "（）", "（"}, {188, "《》", "《"}};
constexpr Pair kShiftedPairsChineseFull[] = {
    {219, "｛｝", "｛"}, {222, "“”", "“"}, {188, "《》", "《"}};
constexpr Pair kShiftedPairsFullWidth[] = {
    {219, "｛｝", "｛"}, {222, "＂＂", "＂"}, {188, "＜＞", "＜"}};

// The array length N is deduced, so a table can grow without changes here. The result points into
// a constant table and stays valid; it is null when the key has no entry.
template <size_t N>
const Pair* Find(const Pair (&table)[N], int key) {
  for (const Pair& p : table)
    if (p.key == key) return &p;
  return nullptr;
}

bool Is(StageContext* f, t_context_id::e_type id) { return f->GetContextBooleanValue(id); }

// A null text means the table has no mark for this key: the flow is reset and 0 declines the key.
int CommitOrReset(StageContext* f, int vkey, Action action, const char* text) {
  if (text == nullptr) {
    f->Reset(false, false);
    return 0;
  }
  f->UpdateResult(vkey, action, text);
  return 1;
}

// An opening mark without Shift: the pair with pairing on (its control text waits for
// the key's release), the single mark otherwise.
int OpeningMark(StageContext* f, int vkey, Action action, const Pair* pair) {
  const bool pairing = Is(f, t_context_id::config_intelligent_punctuation_pairing);
  if (pairing) f->SetContextStringValue(t_context_id::commit_after_oem47_up, kBetweenPair, true);
  if (pair == nullptr) return CommitOrReset(f, vkey, action, nullptr);
  // With kPairsChinese, key 219 commits "【】" when pairing is on and "【" when it is off.
  return CommitOrReset(f, vkey, action, pairing ? pair->pair : pair->single);
}

// An opening mark with Shift: its control text waits for the Shift release; without
// pairing the double quote alternates between its opening and closing forms.
int ShiftedOpeningMark(StageContext* f, int vkey, Action action, const Pair* pair) {
  // Tested before anything is stored, so an unknown key leaves no control text waiting for the
  // Shift release.
  if (pair == nullptr) return CommitOrReset(f, vkey, action, nullptr);
  const bool pairing = Is(f, t_context_id::config_intelligent_punctuation_pairing);
  if (pairing) f->SetContextStringValue(t_context_id::commit_after_shift_up, kBetweenPair, true);
  std::string text = pairing ? pair->pair : pair->single;
  // Only the single Chinese mark matches; the pair "“”" and the full-width "＂" are different
  // strings and leave the flag alone. From a false flag, the first press commits "“" and sets it,
  // and the second commits "”" and clears it.
  if (text == "“") {
    const bool opened = Is(f, t_context_id::state_quotation_typed);
    f->SetContextBooleanValue(t_context_id::state_quotation_typed, !opened, true);
    if (opened) text = "”";
  }
  f->UpdateResult(vkey, action, text.c_str());
  return 1;
}

// The waiting text is used once: it is copied, deleted from the context and then committed, so a
// second release finds nothing and returns 0.
int ReleaseAfterPair(int vkey, Action action, StageContext* f) {
  const std::string text = f->GetContextStringValue(t_context_id::commit_after_oem47_up);
  if (text.empty()) return 0;
  f->DeleteContextValue(t_context_id::commit_after_oem47_up);
  f->UpdateResult(vkey, action, text.c_str());
  return 1;
}

bool ChinesePunctuation(StageContext* f) { return Is(f, t_context_id::state_chinese_punctuation); }

}  // namespace

int i4_3(int, Action action, StageContext* f) {
  const int digit = vexa::helper::vk2char(f->GetContextInt32Value(t_context_id::last_key));
  const std::string last = f->GetContextStringValue(t_context_id::last_commit);
  // Goes on only if the last commit is empty, or is one byte equal to the last key's digit or a
  // period. After key 5 with last commit "5" the result is "."; a last commit of "15" or "，"
  // (three bytes in UTF-8) returns 0.
  if (!last.empty() && !(last.size() == 1 && (last[0] == digit || last[0] == '.'))) return 0;
  f->UpdateResult(vk::kPeriod, action, ".");
  return 1;
}

int i6_8_0(int vkey, Action action, StageContext* f) {
  if (f->CapsLock()) return 0;
  return OpeningMark(f, vkey, action, Find(kPairsChinese, vkey));
}

int i6_8_0_0(int vkey, Action action, StageContext* f) { return ReleaseAfterPair(vkey, action, f); }

// Caps Lock is tested before the lookup because it declines the key with the flow untouched, while
// a failed lookup resets it.
int i6_8(int vkey, Action action, StageContext* f) {
  if (f->CapsLock()) return 0;
  return CommitOrReset(f, vkey, action, TextOfKey(kChineseHalf, vkey));
}

// Full shape declines here without a reset; i6_11_0 has the full-width pairs for shifted keys.
int i6_9_0(int vkey, Action action, StageContext* f) {
  if (Is(f, t_context_id::state_fullshape) || f->CapsLock()) return 0;
  return ShiftedOpeningMark(f, vkey, action, Find(kShiftedPairsChinese, vkey));
}

int i6_9(int vkey, Action action, StageContext* f) {
  if (Is(f, t_context_id::state_fullshape) || Is(f, t_context_id::state_capslock)) return 0;
  return CommitOrReset(f, vkey, action, TextOfKey(kShiftedChinese, vkey));
}

int i6_10_0(int vkey, Action action, StageContext* f) {
  if (f->CapsLock()) return 0;
  const bool chinese = ChinesePunctuation(f);
  // The conditional works only while both tables have the same length: arrays of different sizes
  // would decay to pointers, which Find does not accept. i6_11_0 avoids this with two separate
  // calls.
  return OpeningMark(f, vkey, action, Find(chinese ? kPairsChinese : kPairsFullWidth, vkey));
}

int i6_10_0_0(int vkey, Action action, StageContext* f) {
  return ReleaseAfterPair(vkey, action, f);
}

int i6_10(int vkey, Action action, StageContext* f) {
  // Caps Lock does not decline the key here but selects the full-width table, as does a main
  // language other than "zh". Key 190 gives "。" when all three conditions hold and "．" otherwise.
  const bool chinese = !f->CapsLock() && ChinesePunctuation(f) &&
                       StringIs(f, t_context_id::current_language_main, "zh");
  return CommitOrReset(f, vkey, action,
                       chinese ? TextOfKey(kChineseFull, vkey) : TextOfKey(kFullWidth, vkey));
}

// Key 222 commits "“”" or "＂＂" with pairing on. With pairing off, only the Chinese table's mark
// alternates in ShiftedOpeningMark.
int i6_11_0(int vkey, Action action, StageContext* f) {
  const Pair* pair = ChinesePunctuation(f) ? Find(kShiftedPairsChineseFull, vkey)
                                           : Find(kShiftedPairsFullWidth, vkey);
  return ShiftedOpeningMark(f, vkey, action, pair);
}

// Only the punctuation state chooses the table; Caps Lock and language play no part, unlike in
// i6_10. Key 189 gives "——" or "＿".
int i6_11(int vkey, Action action, StageContext* f) {
  const char* text = ChinesePunctuation(f) ? TextOfKey(kShiftedChineseFull, vkey)
                                           : TextOfKey(kShiftedFullWidth, vkey);
  return CommitOrReset(f, vkey, action, text);
}

}  // namespace vexa::keyflow
