// Shift and Ctrl taps: a lone tap switches between the current mode and the English side,
// Ctrl+Shift steps through the supported modes, and a Shift release in idle delivers a
// text a Shift+punctuation stage left for it.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "stages/stage_support.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/modal.h"

namespace vexa::keyflow {
namespace {

using namespace stage;
using ModeFrom = IKeyFlow::t_mode_from;

// Only an empty text is replaced. Callers pass "invalid" as the fallback, so an unset mode or
// language reaches SetMode as "invalid" and not as an empty string.
std::string Or(const std::string& text, const char* fallback) {
  return text.empty() ? fallback : text;
}

// The selected mode and its language go into the trace only; the mode that is set comes from the
// remembered English mode and language in the context.
void SwitchToLastEnglishMode(StageContext* f, const std::string& selected,
                             const std::string& language) {
  const std::string mode = Or(f->GetContextStringValue(t_context_id::last_english_mode), "invalid");
  const std::string lang =
      Or(f->GetContextStringValue(t_context_id::last_english_language), "invalid");
  VEXA_TRACE("last english mode and language: [%s]-[%s], select mode and language: [%s]-[%s] ",
             mode.c_str(), lang.c_str(), selected.c_str(), language.c_str());
  f->SetMode(mode, lang, ModeFrom::stage);
}

void Select(StageContext* f, const std::string& mode, const std::string& language) {
  // Both names lead to the remembered English mode, so the language that the supported list gives
  // for such an entry is not used for the switch.
  if (mode == "invalid" || mode == "kb_en_26key") {
    SwitchToLastEnglishMode(f, mode, language);
  } else {
    f->SetMode(mode, language, ModeFrom::stage);
  }
}

// The first mode of the list that is neither skipped nor of the current mode's class.
bool SwitchToFirstNonEnglishMode(StageContext* f, const std::set<std::string>& modes,
                                 const std::map<std::string, std::string>& languages,
                                 const std::set<std::string>& skip, const std::string& current,
                                 const std::string& language) {
  VEXA_TRACE("[S2NM] switch to first none english mode, current mode and language: [%s]-[%s] ",
             current.c_str(), language.c_str());
  // A std::set iterates in sorted order, so "first" means the smallest name, not the order in
  // which the modes were configured.
  for (const std::string& m : modes) {
    if (skip.count(m) != 0 || IsSameMode(m, current)) {
      VEXA_TRACE("[S2NM] will skip english or current mode ");
      continue;
    }
    // at() throws for a missing key. SwitchToNextMode fills both containers from the same records,
    // so each mode in the set has a language; keep them in step.
    Select(f, m, languages.at(m));
    return true;
  }
  // Reached when each mode is skipped or matches the current one. The caller ignores this result,
  // and the mode then stays as it is.
  return false;
}

// The mode after the current one in the sorted list; false when there is none.
bool SwitchAfterCurrent(StageContext* f, const std::set<std::string>& modes,
                        const std::map<std::string, std::string>& languages,
                        const std::set<std::string>& skip, const std::string& current) {
  // Turns true at the current mode, and the next mode that is not skipped wins. With modes a, b, c
  // and b current, a is passed over, b sets the flag and c is selected; with c current the loop
  // ends with false.
  bool passed = false;
  for (const std::string& m : modes) {
    VEXA_TRACE("[S2NM] mode and language: [%s]-[%s] at current loop ", m.c_str(),
               languages.at(m).c_str());
    // This test comes before the comparison with the current mode. A current mode that is itself
    // in the skip list therefore does not set the flag, and unless another mode matches it the
    // search returns false and the caller starts from the head of the list.
    if (skip.count(m) != 0) {
      VEXA_TRACE("[S2NM] will skip this mode, because is in skip mode list ");
    } else if (IsSameMode(m, current)) {
      VEXA_TRACE("[S2NM] will select next mode ");
      passed = true;
    } else if (passed) {
      VEXA_TRACE("[S2NM] will select this mode ");
      Select(f, m, languages.at(m));
      return true;
    }
  }
  return false;
}

void SwitchToNextMode(int vkey, Action action, StageContext* f) {
  std::vector<std::string> modals;
  f->GetContextStringsValue(t_context_id::supported_modals, modals);
  // The sort decides which language a mode gets when several modals share it: emplace keeps an
  // existing entry, so the modal that sorts first wins whatever order the context delivered.
  std::sort(modals.begin(), modals.end());
  std::set<std::string> modes;
  std::map<std::string, std::string> languages;  // the first modal of a mode keeps its language
  for (const std::string& modal : modals) {
    vexa::helper::TagInputModal record;
    vexa::helper::string2modal(modal.c_str(), record);
    modes.insert(record.mode);
    languages.emplace(record.mode, record.language);
  }
  std::vector<std::string> skipped;
  f->GetContextStringsValue(t_context_id::config_skip_mode_switch_mode_ctrl_shift, skipped);
  const std::set<std::string> skip(skipped.begin(), skipped.end());
  const std::string cm = f->GetContextStringValue(t_context_id::current_mode);
  const std::string cl = f->GetContextStringValue(t_context_id::current_language);
  VEXA_TRACE("[S2NM] current mode and language: [%s]-[%s] ", cm.c_str(), cl.c_str());
  // An empty list leaves the mode alone, but the key bookkeeping at the end still runs.
  if (modes.empty()) {
    VEXA_ERROR("[S2NM] supported modals is empty ");
  } else {
    const bool proper = !cm.empty() && !cl.empty() && cm != "invalid" && cl != "invalid";
    // An unknown current mode has no successor, so the search goes straight to the first usable
    // mode. The same fallback makes the cycle wrap around when the current mode is the last usable
    // one.
    if (!proper || !SwitchAfterCurrent(f, modes, languages, skip, cm))
      SwitchToFirstNonEnglishMode(f, modes, languages, skip, cm, cl);
  }
  // Any commit text is dropped after the switch, unlike in i3c3e5_2, which puts its commit back.
  f->DeleteContextValue(t_context_id::result_commit);
  f->DeleteContextValue(t_context_id::result_candidate_focus);
  // Records the same two values as ModifierPress, but with the real direction of the key, so a
  // release is stored as false.
  f->SetContextInt32Value(t_context_id::last_key, vkey, true);
  f->SetContextBooleanValue(t_context_id::last_type_down, action == IKeyFlow::t_key_action::down,
                            true);
}

// The press of Shift or Ctrl is remembered, so that its release can tell a lone tap.
int ModifierPress(int vkey, Action, StageContext* f) {
  // A result left from an earlier key is cleared, so that the press of a modifier does not deliver
  // it again.
  f->DeleteContextValue(t_context_id::result_commit);
  f->DeleteContextValue(t_context_id::result_candidate_focus);
  f->SetContextInt32Value(t_context_id::last_key, vkey, true);
  f->SetContextBooleanValue(t_context_id::last_type_down, true, true);
  return 0;
}

int NextMode(int vkey, Action action, StageContext* f) {
  SwitchToNextMode(vkey, action, f);
  return 1;
}

// Shift and Ctrl each have their own option; a key that is not Shift is judged by the Ctrl option.
bool TapSwitchesModes(StageContext* f, int vkey) {
  return f->GetContextBooleanValue(vk::IsShiftKey(vkey)
                                       ? t_context_id::config_shortcut_key_disable_ime_shift
                                       : t_context_id::config_shortcut_key_disable_ime_ctrl);
}

// Ends a running conversion before the switch; its commit must survive the switch.
std::string CommitBeforeSwitch(StageContext* f, int vkey, Action action) {
  // Nothing is committed when the option is off, the flow is idle or the composition is empty. The
  // caller sees an empty string in these cases and leaves result_commit untouched.
  if (!f->GetContextBooleanValue(t_context_id::config_interrupt_commit_on_disable_ime) ||
      StringIs(f, t_context_id::state_flow, "idle") ||
      f->GetContextStringValue(t_context_id::result_composition)[0] == '\0')
    return "";
  // The composition is committed as typed, with no text after it. The commit is then read back
  // from the context and returned, so that the caller holds its own copy during the switch.
  f->InterruptConversionAndAppendCommit(false, false, vkey, action, nullptr, -1);
  return f->GetContextStringValue(t_context_id::result_commit);
}

}  // namespace

int i3c3e5_2_0_1(int vkey, Action action, StageContext* f) {
  return ModifierPress(vkey, action, f);
}
int i3c3e5_2_0_2(int vkey, Action action, StageContext* f) {
  return ModifierPress(vkey, action, f);
}
int i3c3e5_2_0_3(int vkey, Action action, StageContext* f) { return NextMode(vkey, action, f); }
int i3c3e5_2_0_4(int vkey, Action action, StageContext* f) { return NextMode(vkey, action, f); }

// Returns 0 when no text is waiting, so the release goes on through the table.
int i3c3e5_2_0(int vkey, Action action, StageContext* f) {
  const std::string text = f->GetContextStringValue(t_context_id::commit_after_shift_up);
  if (text.empty()) return 0;
  // The text is held in a local copy and removed from the context before it is delivered, so a
  // second release finds nothing and cannot commit it twice.
  f->DeleteContextValue(t_context_id::commit_after_shift_up);
  f->UpdateResult(vkey, action, text.c_str());
  return 1;
}

// The modes are read into local copies before the conversion is interrupted, so the choice of
// target rests on the state at the moment of the tap.
int i3c3e5_2(int vkey, Action action, StageContext* f) {
  const std::string cm = f->GetContextStringValue(t_context_id::current_mode);
  const std::string cl = f->GetContextStringValue(t_context_id::current_language);
  const std::string lm = f->GetContextStringValue(t_context_id::last_mode);
  const std::string ll = f->GetContextStringValue(t_context_id::last_language);
  std::string em = f->GetContextStringValue(t_context_id::last_english_mode);
  std::string el = f->GetContextStringValue(t_context_id::last_english_language);
  if (!f->GetContextBooleanValue(t_context_id::config_shift_ctrl_switch_english_use_last_english))
    em = el = "invalid";
  // With the tap option off the key still counts as handled, but neither the mode nor the
  // composition changes.
  if (!TapSwitchesModes(f, vkey)) return 1;
  // Must run before SetMode or Reset, while the composition still exists.
  const std::string kept = CommitBeforeSwitch(f, vkey, action);
  // A known mode other than "kb_en_26key" goes to the English side. An empty, "invalid" or
  // "kb_en_26key" mode goes back to the last mode instead, for example from "kb_en_26key" with
  // "en" to a last mode whose name and language both differ.
  if (!cm.empty() && cm != "invalid" && cm != "kb_en_26key") {
    f->SetMode(Or(em, "invalid"), Or(el, "invalid"), ModeFrom::stage);
  } else if (cm == lm || cl == ll) {
    // A last mode that shares its name or its language with the current one is not switched to;
    // the flow is only reset.
    f->Reset(false, false);
  } else {
    f->SetMode(lm, ll, ModeFrom::stage);
  }
  // Written after the switch, because a value stored earlier could be lost in SetMode or Reset. An
  // empty text is not written.
  if (!kept.empty()) f->SetContextStringValue(t_context_id::result_commit, kept.c_str(), true);
  // Raised after each of the three branches, so also when the flow was only reset.
  f->RaiseModeToggled();
  return 1;
}

}  // namespace vexa::keyflow
