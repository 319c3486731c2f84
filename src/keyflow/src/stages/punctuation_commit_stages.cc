// Punctuation while composing ends the word: the focused candidate is committed and the
// punctuation follows, full-width with full shape on, Chinese with Chinese punctuation.
// Shift+2 on the 26-key Chinese page types "@" into the composition instead.
#include <string>

#include "stages/stage_support.h"

namespace vexa::keyflow {
namespace {

using namespace stage;

constexpr KeyText kFullWidth[] = {{186, "；"}, {187, "＝"}, {188, "，"}, {189, "－"},
                                  {190, "．"}, {191, "／"}, {192, "`"},  {219, "［"},
                                  {220, "＼"}, {221, "］"}, {222, "＇"}};
constexpr KeyText kChinese[] = {{186, "；"}, {187, "="},  {188, "，"}, {189, "-"},
                                {190, "。"}, {191, "、"}, {192, "‘"},  {219, "【"},
                                {220, "、"}, {221, "】"}, {222, "‘"}};
// With Shift the full-width table gives the full-width forms of the shifted characters,
// as the idle punctuation does (Shift+; is "：", Shift+/ is "？").
constexpr KeyText kShiftedFullWidth[] = {
    {48, "）"},  {49, "！"},  {50, "＠"},  {51, "＃"},  {52, "＄"},  {53, "％"},  {54, "＾"},
    {55, "＆"},  {56, "＊"},  {57, "（"},  {186, "："}, {187, "＋"}, {188, "＜"}, {189, "＿"},
    {190, "＞"}, {191, "？"}, {192, "～"}, {219, "｛"}, {220, "｜"}, {221, "｝"}, {222, "＂"}};
constexpr KeyText kShiftedChinese[] = {
    {48, "）"},  {49, "！"},  {50, "@"},  {51, "#"},   {52, "￥"}, {53, "%"},   {54, "……"},
    {55, "&"},   {56, "*"},   {57, "（"}, {186, "："}, {187, "+"}, {188, "《"}, {189, "——"},
    {190, "》"}, {191, "？"}, {192, "|"}, {219, "{"},  {220, "|"}, {221, "}"},  {222, "“"}};

// `found` is the key's row in the table in use; without one, no text follows.
int CommitWith(StageContext* f, int vkey, Action action, const char* found) {
  std::string text = found == nullptr ? "" : found;
  if (IsVMode(f)) return ClearAndDecline(f);
  if (text == "“") {  // opening and closing double quotes alternate
    const bool opened = f->GetContextBooleanValue(t_context_id::state_quotation_typed);
    f->SetContextBooleanValue(t_context_id::state_quotation_typed, !opened, true);
    if (opened) text = "”";
  }
  f->InterruptConversionAndAppendCommit(true, false, vkey, action, text.c_str(), -1);
  EnterState(f, "idle");
  return 1;
}

}  // namespace

int c18_37(int vkey, Action action, StageContext* f) {
  return CommitWith(f, vkey, action, TextOfKey(kFullWidth, vkey));
}
int c18_38(int vkey, Action action, StageContext* f) {
  return CommitWith(f, vkey, action, TextOfKey(kChinese, vkey));
}

int c18_39_0(int vkey, Action action, StageContext* f) {
  if (IsVMode(f)) return ClearAndDecline(f);
  // The row applies in every state; in idle the "@" starts a composition, so that the
  // composing stages reach it afterwards.
  if (StringIs(f, t_context_id::state_flow, "idle") ||
      !f->HasContextValue(t_context_id::state_flow))
    EnterState(f, "chinese");
  f->DeleteContextValue(t_context_id::state_number_main_kb_select_candidate);
  f->DeleteContextValue(t_context_id::state_alphabet_select_candidate);
  f->SetContextBooleanValue(t_context_id::state_number_mini_kb_select_candidate, true, true);
  f->SetContextBooleanValue(t_context_id::state_click_only_select_candidate, true, true);
  f->PushCharAndUpdateResult(vkey, '@', action);
  return 1;
}

int c18_39(int vkey, Action action, StageContext* f) {
  return CommitWith(f, vkey, action, TextOfKey(kShiftedFullWidth, vkey));
}
int c18_40(int vkey, Action action, StageContext* f) {
  return CommitWith(f, vkey, action, TextOfKey(kShiftedChinese, vkey));
}

}  // namespace vexa::keyflow
