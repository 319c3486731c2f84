// The first key of an input in the idle state: the keypad and 26-key pages switch the
// flow to "chinese" or "multilingual" and hand the key on to the composing stages, other
// modes commit the key's character directly, and the catch-alls end the idle rows.
#include <cctype>

#include "stages/stage_support.h"
#include "vexa/trace/trace.h"

namespace vexa::keyflow {
namespace {

using namespace stage;

// Keypad pages: the key then reaches the composing rows of the "chinese" state.
int PageEntry(int, Action, StageContext* f) {
  f->DeleteContextValue(t_context_id::result_commit);
  EnterState(f, "chinese");
  f->SetContextInt32Value(t_context_id::result_candidate_focus, 0, true);
  f->SetContextBooleanValue(t_context_id::state_number_main_kb_select_candidate, true, true);
  f->SetContextBooleanValue(t_context_id::state_number_mini_kb_select_candidate, false, true);
  f->SetContextBooleanValue(t_context_id::state_alphabet_select_candidate, false, true);
  return 0;
}

// A keypad-page key with Ctrl held resets the flow and goes on to the catch-all.
int PageReset(int, Action, StageContext* f) {
  f->Reset(false, false);
  return 0;
}

const char* Yes(bool b) { return b ? "true" : "false"; }

// The 26-key pages and the direct-commit keyboard: the key then reaches the rows of
// the new state.
int StateEntry(StageContext* f, const char* state) {
  VEXA_TRACE("current language: [%s], current mode: [%s], current state: [%s] ",
             f->GetContextStringValue(t_context_id::current_language),
             f->GetContextStringValue(t_context_id::current_mode),
             f->GetContextStringValue(t_context_id::state_flow));
  f->DeleteContextValue(t_context_id::result_commit);
  EnterState(f, state);
  f->SetContextInt32Value(t_context_id::result_candidate_focus, 0, true);
  f->SetContextBooleanValue(t_context_id::state_alphabet_select_candidate, false, true);
  f->SetContextBooleanValue(t_context_id::state_number_main_kb_select_candidate, true, true);
  f->SetContextBooleanValue(t_context_id::state_number_mini_kb_select_candidate, true, true);
  VEXA_TRACE("context_state_flow: [%s] ", f->GetContextStringValue(t_context_id::state_flow));
  VEXA_TRACE("context_result_commit: [%s] ", f->GetContextStringValue(t_context_id::result_commit));
  VEXA_TRACE("context_state_alphabet_select_candidate: [%s] ",
             Yes(f->GetContextBooleanValue(t_context_id::state_alphabet_select_candidate)));
  VEXA_TRACE("context_state_number_main_kb_select_candidate: [%s] ",
             Yes(f->GetContextBooleanValue(t_context_id::state_number_main_kb_select_candidate)));
  VEXA_TRACE("context_state_number_mini_kb_select_candidate: [%s] ",
             Yes(f->GetContextBooleanValue(t_context_id::state_number_mini_kb_select_candidate)));
  return 0;
}

int Multilingual(int, Action, StageContext* f) { return StateEntry(f, "multilingual"); }
int Chinese(int, Action, StageContext* f) { return StateEntry(f, "chinese"); }

// Commits the key's character at once. By default only keys an application sends are
// committed; a key typed on the keyboard is left to the application.
int DirectCommit(StageContext* f, int vkey, Action action, bool shifted) {
  if (f->GetContextBooleanValue(
          t_context_id::config_handle_english_alphabet_only_from_application) &&
      !f->GetContextBooleanValue(t_context_id::state_from_application))
    return 0;
  const int ch = KeyChar(vkey);
  if (ch == -1) {
    f->Reset(false, false);
    return 0;
  }
  const int typed = shifted ? Shifted(ch) : std::tolower(ch);
  f->UpdateResult(vkey, action, Text(typed).c_str());
  return 1;
}

int CatchAll(int, Action, StageContext* f) { return ClearAndDecline(f); }

}  // namespace

int add9_7_0(int vkey, Action action, StageContext* f) { return PageReset(vkey, action, f); }
int add9_7(int vkey, Action action, StageContext* f) { return PageEntry(vkey, action, f); }
int add16_7_0(int vkey, Action action, StageContext* f) { return PageReset(vkey, action, f); }
int add16_7(int vkey, Action action, StageContext* f) { return PageEntry(vkey, action, f); }
int add36_7_0(int vkey, Action action, StageContext* f) { return PageReset(vkey, action, f); }
int add36_7_1(int vkey, Action action, StageContext* f) { return PageEntry(vkey, action, f); }
int add36_7_2(int vkey, Action action, StageContext* f) { return PageEntry(vkey, action, f); }

int i9_15_0_1(int vkey, Action action, StageContext* f) { return Multilingual(vkey, action, f); }
int i9_15_0_2(int vkey, Action action, StageContext* f) { return Multilingual(vkey, action, f); }
int i9_15_0_3(int vkey, Action action, StageContext* f) { return Multilingual(vkey, action, f); }
int i9_15_0_4(int vkey, Action action, StageContext* f) { return Multilingual(vkey, action, f); }
int i9_15_1_1(int vkey, Action action, StageContext* f) { return Chinese(vkey, action, f); }
int i9_15_1_2(int vkey, Action action, StageContext* f) { return Multilingual(vkey, action, f); }
int i9_15_1_3(int vkey, Action action, StageContext* f) { return Chinese(vkey, action, f); }
int i9_15_2(int vkey, Action action, StageContext* f) { return Multilingual(vkey, action, f); }

int i9_16_0_0(int vkey, Action action, StageContext* f) {
  return DirectCommit(f, vkey, action, false);
}
int i9_16_0_1(int vkey, Action action, StageContext* f) {
  return DirectCommit(f, vkey, action, false);
}
int i9_16_0_1_0(int vkey, Action action, StageContext* f) {
  return DirectCommit(f, vkey, action, false);
}
int i9_16_0_2(int vkey, Action action, StageContext* f) {
  return DirectCommit(f, vkey, action, true);
}
int i9_16_0_2_0(int vkey, Action action, StageContext* f) {
  return DirectCommit(f, vkey, action, true);
}

int i9_16_0_3_1(int vkey, Action action, StageContext* f) { return CatchAll(vkey, action, f); }
int i9_16_0_3_2_0(int vkey, Action action, StageContext* f) { return CatchAll(vkey, action, f); }
int i9_16_0_3_2_1(int vkey, Action action, StageContext* f) { return CatchAll(vkey, action, f); }
int i9_16_0_3_2_2(int vkey, Action action, StageContext* f) { return CatchAll(vkey, action, f); }
int i9_16_0_3_2_3(int vkey, Action action, StageContext* f) { return CatchAll(vkey, action, f); }
int i9_16_0_3_3(int vkey, Action action, StageContext* f) { return CatchAll(vkey, action, f); }
int i9_16_0_3_4_0(int vkey, Action action, StageContext* f) { return CatchAll(vkey, action, f); }
int i9_16_0_3_4_1(int vkey, Action action, StageContext* f) { return CatchAll(vkey, action, f); }
int i9_16_0_3_4_2(int vkey, Action action, StageContext* f) { return CatchAll(vkey, action, f); }
int i9_16_0_3_4_3(int vkey, Action action, StageContext* f) { return CatchAll(vkey, action, f); }

}  // namespace vexa::keyflow
