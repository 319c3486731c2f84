// "v" and "u" as the first letter of an input start the V mode (numerals, dates,
// calculator) and the U mode (rare characters and words).
#include <cctype>
#include <vector>

#include "stages/stage_support.h"
#include "vexa/trace/trace.h"

namespace vexa::keyflow {
namespace {

using namespace stage;

void EnterChinese(StageContext* f) {
  f->DeleteContextValue(t_context_id::result_commit);
  EnterState(f, "chinese");
  f->SetContextInt32Value(t_context_id::result_candidate_focus, 0, true);
}

// A composition with candidates whose text holds more than letters and apostrophes.
bool ShowsEngineVModeInput(StageContext* f) {
  std::vector<std::string> candidates;
  f->GetContextStringsValue(t_context_id::result_candidate_result, candidates);
  const std::string composition = f->GetContextStringValue(t_context_id::result_composition);
  if (candidates.empty() || composition.empty()) return false;
  for (unsigned char c : composition)
    if (!std::isalpha(c) && c != '\'') return true;
  return false;
}

}  // namespace

int add_v_mode_9_14(int vkey, Action action, StageContext* f) {
  if (!HasVMode(f)) return 0;
  EnterChinese(f);
  if (f->GetContextBooleanValue(t_context_id::config_use_keyflow_vmode)) {
    f->PushCharsAndUpdateResultVModeOnly(vkey, "v", action);
    return 1;
  }
  // The engine gets the "v"; in its V-mode input letters select and digits are typed.
  f->SetContextBooleanValue(t_context_id::state_alphabet_select_candidate, true, true);
  f->SetContextBooleanValue(t_context_id::state_number_main_kb_select_candidate, false, true);
  f->SetContextBooleanValue(t_context_id::state_number_mini_kb_select_candidate, false, true);
  return 0;
}

int add_u_mode_i9_15(int vkey, Action action, StageContext* f) {
  if (!HasUMode(f)) return 0;
  VEXA_TRACE("current language: [%s], current mode: [%s], current state: [%s] ",
             f->GetContextStringValue(t_context_id::current_language),
             f->GetContextStringValue(t_context_id::current_mode),
             f->GetContextStringValue(t_context_id::state_flow));
  EnterChinese(f);
  f->PushCharsAndUpdateResultUModeOnly(vkey, "u", action);
  return 1;
}

int add_v_mode_13_31(int vkey, Action action, StageContext* f) {
  if (!HasVMode(f)) return 0;
  if (f->GetContextInt32Value(t_context_id::config_pagesize) < vkey - (vk::kA - 1)) return 0;
  if (ShowsEngineVModeInput(f)) return 0;  // the letter selects
  f->PushVKAndUpdateResult(vkey, action);
  return 1;
}

}  // namespace vexa::keyflow
