// Ending or shortening a composition: Enter, Backspace (with its double-pinyin form),
// Delete, Escape and the panel's refresh key.
#include "stages/stage_support.h"
#include "vexa/trace/trace.h"

namespace vexa::keyflow {
namespace {

using namespace stage;

// After Backspace edits a composition whose candidates were click-only, digits select again.
void RestoreDigitSelection(StageContext* f) {
  if (!f->GetContextBooleanValue(t_context_id::state_click_only_select_candidate) ||
      IsUrlOrMailMode(f))
    return;
  // Main-row digits become selection keys, while keypad digits and letters do not. Removing the
  // click-only flag afterwards means the next Backspace has nothing to restore unless the flag is
  // set again.
  f->SetContextBooleanValue(t_context_id::state_number_main_kb_select_candidate, true, true);
  f->SetContextBooleanValue(t_context_id::state_number_mini_kb_select_candidate, false, true);
  f->SetContextBooleanValue(t_context_id::state_alphabet_select_candidate, false, true);
  f->DeleteContextValue(t_context_id::state_click_only_select_candidate);
}

// Handwriting is dropped whole, while V mode and U mode receive a backspace character. Otherwise
// the engine gets the key code itself, and only that path restores digit selection, after the
// edit. Each path returns 1, so the key counts as handled.
int Backspace(int vkey, Action action, StageContext* f) {
  if (StringIs(f, t_context_id::state_flow, "handwriting")) {
    f->Reset(false, false);
  } else if (VModeApplies(f)) {
    f->PushCharsAndUpdateResultVModeOnly(vkey, "\b", action);
  } else if (UModeApplies(f)) {
    f->PushCharsAndUpdateResultUModeOnly(vkey, "\b", action);
  } else {
    f->PushVKAndUpdateResult(vkey, action);
    RestoreDigitSelection(f);
  }
  return 1;
}

// Drops the last double-pinyin key and decodes the keys left from the start.
int ShuangPinBackspace(int vkey, Action action, StageContext* f) {
  std::string keys = f->shuangpin_decoder().keys;
  VEXA_TRACE("[KEYFLOW SHUANGPIN] composition: [%s] ", keys.c_str());
  if (!keys.empty()) keys.pop_back();
  VEXA_TRACE("[KEYFLOW SHUANGPIN] new composition: [%s] ", keys.c_str());
  // Covers both a last key just removed and a decoder that held none; the Backspace still counts
  // as handled.
  if (keys.empty()) {
    VEXA_TRACE(
        "[KEYFLOW SHUANGPIN] new composition is empty, will reset keyflow and return "
        "HANDLED ");
    f->Reset(false, false);
    return 1;
  }
  VEXA_TRACE("[KEYFLOW SHUANGPIN] new composition is not empty, will clear shuangpin ");
  // ShuangPinLetter feeds the decoder one key at a time, so it carries state between calls.
  // Without Clear() the shortened keys would be decoded on top of the old ones: after "abc" it
  // must start empty and receive "ab".
  f->shuangpin_decoder().Clear();
  const std::string stream = f->ShuangPinDecode(keys);
  VEXA_TRACE("[KEYFLOW SHUANGPIN] shuangpin decode result: [%s] ", stream.c_str());
  // The stream stands for all the remaining keys, hence true; ShuangPinLetter passes false with
  // the stream of one new key.
  f->PushCharsAndUpdateResultShuangPinOnly(vkey, stream, action, true);
  RestoreDigitSelection(f);
  return 1;
}

// Escape in idle and the refresh key: reset, and let the key go on.
int ResetAndPass(int, Action, StageContext* f) {
  f->Reset(false, false);
  return 0;
}

}  // namespace

namespace stage {

// Needs both the switch to be on and the current mode to be among the configured modes; otherwise
// Enter commits.
bool EnterClears(StageContext* f) {
  return f->GetContextBooleanValue(t_context_id::config_shortcut_key_clear_enter) &&
         StringIn(f, t_context_id::current_mode,
                  t_context_id::config_shortcut_key_clear_enter_modes);
}

}  // namespace stage

// Clearing is tested first and drops the composition without a commit. Otherwise the conversion is
// ended through V mode, U mode or the engine, whichever has the input, with no text to append.
// Enter is handled in each case.
int c22e7_44(int vkey, Action action, StageContext* f) {
  if (EnterClears(f)) {
    f->Reset(false, false);
  } else if (VModeApplies(f)) {
    f->InterruptConversionAndAppendCommitVModeOnly(false, true, vkey, action, nullptr, -1);
  } else if (UModeApplies(f)) {
    f->InterruptConversionAndAppendCommitUModeOnly(false, true, vkey, action, nullptr, -1);
  } else {
    f->InterruptConversionAndAppendCommit(false, true, vkey, action, nullptr, -1);
  }
  return 1;
}

int c23e3_45_shuangpin(int vkey, Action action, StageContext* f) {
  return ShuangPinBackspace(vkey, action, f);
}
int c23e3_45(int vkey, Action action, StageContext* f) { return Backspace(vkey, action, f); }
int c23e3_46_shuangpin(int vkey, Action action, StageContext* f) {
  return ShuangPinBackspace(vkey, action, f);
}
int c23e3_46(int vkey, Action action, StageContext* f) { return Backspace(vkey, action, f); }

// The key code goes straight to the engine; the digit selection flags are left as they are.
int c24_47(int vkey, Action action, StageContext* f) {
  f->PushVKAndUpdateResult(vkey, action);
  return 1;
}

// Delete in the multilingual state is swallowed.
int c24e4_48(int, Action, StageContext*) { return 1; }

// Returns 1, unlike ResetAndPass, so an Escape that ends a composition is used up here.
int c25e13_49(int, Action, StageContext* f) {
  f->Reset(false, false);
  return 1;
}

int c25e13_49_idle(int vkey, Action action, StageContext* f) {
  return ResetAndPass(vkey, action, f);
}
int c25e13_49_1(int vkey, Action action, StageContext* f) { return ResetAndPass(vkey, action, f); }
int c25e13_49_2(int vkey, Action action, StageContext* f) { return ResetAndPass(vkey, action, f); }
int c25e13_49_3(int vkey, Action action, StageContext* f) { return ResetAndPass(vkey, action, f); }
int c25e13_49_4(int vkey, Action action, StageContext* f) { return ResetAndPass(vkey, action, f); }
int c25e13_49_5(int vkey, Action action, StageContext* f) { return ResetAndPass(vkey, action, f); }
int c25e13_49_6(int vkey, Action action, StageContext* f) { return ResetAndPass(vkey, action, f); }
int c25e13_49_7(int vkey, Action action, StageContext* f) { return ResetAndPass(vkey, action, f); }
int c25e13_49_8(int vkey, Action action, StageContext* f) { return ResetAndPass(vkey, action, f); }

}  // namespace vexa::keyflow
