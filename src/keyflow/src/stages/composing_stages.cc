// Composing input: letters, double-pinyin keys, digits and punctuation typed into the
// composition while Chinese is composed, the stroke keypads, and the composition limit.
#include <cctype>

#include "stages/stage_support.h"
#include "vexa/trace/trace.h"

namespace vexa::keyflow {
namespace {

using namespace stage;
using Candidates = is::engine::t_candidate_type;

// Bound used when config_compositionsize_max holds no usable value.
constexpr size_t kFallbackCompositionMax = 64;

// The commit-on-n-th-key rule (Wubi-like modes): the n-th letter commits the focused
// candidate of the first n-1 and starts a new code. It needs n >= 2: with n = 1 the rule
// would fire on an empty composition, and offering the key again would fire it again.
bool NthKeyRuleApplies(StageContext* f) {
  if (!f->GetContextBooleanValue(t_context_id::config_commit_first_candidate_on_nth_keys))
    return false;
  const int n = f->GetContextInt32Value(t_context_id::config_commit_first_candidate_on_nth_keys_n);
  if (n < 2) return false;
  const std::string typed = CompositionWithoutApostrophes(f);
  if (typed.empty() || typed.size() != static_cast<size_t>(n - 1)) return false;
  return StringIn(f, t_context_id::current_mode,
                  t_context_id::config_commit_first_candidate_on_nth_keys_modes);
}

// Commits the focused candidate, then offers the key to the whole table as the first
// key of a new input; the commit is published again with the new input's result.
int CommitAndOfferAgain(StageContext* f, int vkey, Action action) {
  f->SelectAndUpdateResult(vkey, action, Candidates::result, -1);
  is::engine::tagResult first;
  f->AcquireResult(first);
  f->Reset(false, false);
  const int handled = OfferAgain(f, vkey, action, KeyFrom(f));
  if (handled == 1) {
    is::engine::tagResult second;
    f->AcquireResult(second);
    second.commit = first.commit;
    f->UpdateResult(vkey, action, second);
  }
  return handled;
}

// Pushes one character to the V mode, the U mode or the engine, whichever has the input.
void PushToInput(StageContext* f, int vkey, int ch, Action action) {
  if (VModeApplies(f)) {
    f->PushCharsAndUpdateResultVModeOnly(vkey, Text(ch), action);
  } else if (UModeApplies(f)) {
    f->PushCharsAndUpdateResultUModeOnly(vkey, Text(ch), action);
  } else {
    f->PushCharAndUpdateResult(vkey, ch, action);
  }
}

int CompositionLimit(int vkey, Action, StageContext* f) {
  (void)vkey;
  const int max = f->GetContextInt32Value(t_context_id::config_compositionsize_max);
  const size_t limit = max < 1 ? kFallbackCompositionMax : static_cast<size_t>(max);
  if (CompositionWithoutApostrophes(f).size() < limit) return 0;
  f->SetContextBooleanValue(t_context_id::state_result_changed, false, false);
  return 1;
}

int DigitOrPunctuation(int vkey, Action action, StageContext* f) {
  const int ch = KeyChar(vkey);
  if (ch == -1) return -99;
  if (VModeApplies(f)) {
    f->PushCharsAndUpdateResultVModeOnly(vkey, Text(ch), action);
  } else if (UModeApplies(f)) {
    f->PushCharsAndUpdateResultUModeOnly(vkey, Text(ch), action);
  } else {
    f->PushVKAndUpdateResult(vkey, action);
  }
  return 1;
}

int ShuangPinLetter(int vkey, Action action, StageContext* f) {
  int ch = KeyChar(vkey);
  if (ch == -1) return -99;
  ch = LowerUnlessCaps(f, ch);
  if (ch < 1 || ch > 127 || !f->shuangpin_decoder().scheme_keys[ch]) return 0;
  const std::string stream = f->ShuangPinDecode(Text(ch));
  VEXA_TRACE("[KEYFLOW SHUANGPIN] input: [%d-%c], shuangpin decode result: [%s] ", ch, ch,
             stream.c_str());
  f->PushCharsAndUpdateResultShuangPinOnly(vkey, stream, action, false);
  return 1;
}

// A stroke keypad key: numpad 0, 8 and 9 commit their texts after the focused candidate.
const char* StrokeKeypadText(int vkey) {
  static constexpr KeyText kTable[] = {
      {vk::kNumpad0, "0"}, {vk::kNumpad8, "："}, {vk::kNumpad9, "；"}};
  return TextOfKey(kTable, vkey);
}

}  // namespace

int c0_max_composition_0(int vkey, Action action, StageContext* f) {
  return CompositionLimit(vkey, action, f);
}
int c0_max_composition_1(int vkey, Action action, StageContext* f) {
  return CompositionLimit(vkey, action, f);
}

int c12_30_1(int vkey, Action action, StageContext* f) {
  const bool touch = StringIs(f, t_context_id::current_mode, "kb_zh_cn_touch_strokes");
  const bool rare = StringIs(f, t_context_id::current_mode, "kb_zh_cn_rare_strokes");
  if (touch || rare) {
    if (const char* text = StrokeKeypadText(vkey)) {
      f->InterruptConversionAndAppendCommit(true, false, vkey, action, text, -1);
      return 1;
    }
    if (rare && (vkey == vk::kNumpad6 || vkey == vk::kNumpad7)) return 0;
    if (touch && vkey == vk::kNumpad7) {
      f->PushVKAndUpdateResult(vk::kQuote, action);
      return 1;
    }
  }
  f->PushVKAndUpdateResult(vkey, action);
  return 1;
}

int c15_34(int vkey, Action action, StageContext* f) { return DigitOrPunctuation(vkey, action, f); }

int c16_35_shuangpin(int vkey, Action action, StageContext* f) {
  return ShuangPinLetter(vkey, action, f);
}

int c16_35(int vkey, Action action, StageContext* f) {
  if (!IsUrlOrMailMode(f) && NthKeyRuleApplies(f)) return CommitAndOfferAgain(f, vkey, action);
  int ch = KeyChar(vkey);
  if (ch == -1) return -99;
  ch = LowerUnlessCaps(f, ch);
  if (_debugging_enabled()) {
    const bool vmode = f->GetContextBooleanValue(t_context_id::config_use_keyflow_vmode);
    VEXA_TRACE(
        "[KEYFLOW] v_key: [%d], char: [%c], current_mode: [%s], config user keyflow vmode: "
        "[%s], is vmode: [%s] ",
        vkey, ch, f->GetContextStringValue(t_context_id::current_mode), vmode ? "true" : "false",
        IsVMode(f) ? "true" : "false");
  }
  PushToInput(f, vkey, ch, action);
  return 1;
}

int c16_35_1_shuangpin(int vkey, Action action, StageContext* f) {
  return ShuangPinLetter(vkey, action, f);
}

int c16_35_1(int vkey, Action action, StageContext* f) {
  if (NthKeyRuleApplies(f)) return CommitAndOfferAgain(f, vkey, action);
  int ch = KeyChar(vkey);
  if (ch == -1) return -99;
  // Shift gives capitals; Shift with Caps Lock gives small letters.
  if (f->CapsLock()) ch = std::tolower(ch);
  PushToInput(f, vkey, ch, action);
  return 1;
}

int c16_35_2(int vkey, Action action, StageContext* f) {
  return DigitOrPunctuation(vkey, action, f);
}
int c17_36(int vkey, Action action, StageContext* f) { return DigitOrPunctuation(vkey, action, f); }
int c20_41(int vkey, Action action, StageContext* f) { return DigitOrPunctuation(vkey, action, f); }
int c20_42_1(int vkey, Action action, StageContext* f) {
  return DigitOrPunctuation(vkey, action, f);
}

int c20_42_2(int vkey, Action action, StageContext* f) {
  if (!IsVMode(f)) return 0;
  const int ch = KeyChar(vkey);
  if (ch == -1) {
    f->Reset(false, false);
    return 0;
  }
  PushToInput(f, vkey, Shifted(ch), action);
  return 1;
}

int c21_43(int vkey, Action action, StageContext* f) { return DigitOrPunctuation(vkey, action, f); }

}  // namespace vexa::keyflow
