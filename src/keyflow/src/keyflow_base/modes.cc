// Modes and languages: switching the mode, following the engine's current mode, and the
// list of modes a user may choose.
#include <SimpleIni.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "keyflow_base/keyflow_p.h"
#include "vexa/trace/site_limit.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/key.h"
#include "vexa/utility/modal.h"

namespace vexa::keyflow {
namespace {

using Id = t_context_id::e_type;

// Compared with whole seconds, which PassesSteadyGate gets by dividing the millisecond clock by
// 1000.
constexpr int64_t kGateSeconds = 60;

// The twelve scalar rows of the current group and their last twins, in the order in
// which they are copied and removed (the submode keys follow them).
struct ModeRow {
  Id current;
  Id last;
};
// CopyCurrentToLast and RemoveCurrentGroup both walk this table. A new mode field needs a row here
// and also a write in SetCurrentFromModal and in the no-mode branch of SyncCurrentModalFromEngine,
// which list their fields by hand.
constexpr ModeRow kModeRows[] = {
    {t_context_id::current_mode, t_context_id::last_mode},
    {t_context_id::current_mode_type, t_context_id::last_mode_type},
    {t_context_id::current_mode_comment, t_context_id::last_mode_comment},
    {t_context_id::current_language, t_context_id::last_language},
    {t_context_id::current_language_main, t_context_id::last_language_main},
    {t_context_id::current_language_sub, t_context_id::last_language_sub},
    {t_context_id::current_language_comment, t_context_id::last_language_comment},
    {t_context_id::current_modal_page, t_context_id::last_modal_page},
    {t_context_id::current_modal_icon, t_context_id::last_modal_icon},
    {t_context_id::current_priority, t_context_id::last_priority},
    {t_context_id::current_category, t_context_id::last_category},
    {t_context_id::current_modal_full, t_context_id::last_modal_full},
};

vexa::helper::TagInputModal ParseModal(const std::string& text) {
  vexa::helper::TagInputModal record{};
  vexa::helper::string2modal(text.c_str(), record);
  return record;
}

// Allow list wins when it is not empty; otherwise the deny list filters.
bool Admitted(const vexa::helper::TagInputModal& record, const std::set<std::string>& allow,
              const std::set<std::string>& deny) {
  // A list entry may name the pair, the mode alone or the language alone. For mode kb_en_26key and
  // language en_us the forms are "kb_en_26key@en_us", "kb_en_26key" and "@en_us", and one hit is
  // enough.
  const std::string forms[] = {record.mode + "@" + record.language, record.mode,
                               "@" + record.language};
  auto listed = [&forms](const std::set<std::string>& set) {
    return std::any_of(std::begin(forms), std::end(forms),
                       [&set](const std::string& form) { return set.count(form) != 0; });
  };
  if (!allow.empty()) return listed(allow);
  if (!deny.empty()) return !listed(deny);
  return true;
}

// Callers treat the last two differently: kNone replaces what was known, while kCallFailed keeps
// it and clears the time stamp so that the next request is not throttled.
enum class Answer { kGiven, kNone, kCallFailed };

// The engine's INI answer for `key`, loaded. No answer from an engine that
// says it answered is an engine without one; no answer from a call that
// failed (late past its bound, a service gone) says nothing of the engine.
Answer LoadAnswer(is::engine::IEngine* engine, const std::string& key, CSimpleIniA& ini) {
  std::map<std::string, std::string> values;
  const int status = engine->acquire_information({key}, values);
  auto it = values.find(key);
  // The status matters only when the key is missing. A value that came with a non-zero status
  // still counts as given.
  if (it == values.end()) return status != 0 ? Answer::kCallFailed : Answer::kNone;
  ini.LoadData(it->second.c_str(), it->second.size());
  return Answer::kGiven;
}

}  // namespace

int64_t KeyFlowPrivate::RealSteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Throttles work to once in more than 60 seconds per stamp: with a stamp of 100, second 160 is
// refused and 161 passes. The stamp moves before the caller has done its work, so a caller whose
// engine call fails must set it back to 0 to be let through again.
bool KeyFlowPrivate::PassesSteadyGate(int64_t& stamp, bool force) {
  if (force) stamp = 0;
  const int64_t now = steady_now_ms_() / 1000;
  if (stamp > 0 && now - stamp <= kGateSeconds) return false;
  stamp = now > 0 ? now : 1;  // 0 means "never"
  return true;
}

// Must run before the current group is overwritten or removed, as it reads the values from the
// context. Priority is the one integer row; the others are copied as strings.
void KeyFlowPrivate::CopyCurrentToLast() {
  for (const ModeRow& row : kModeRows) {
    if (row.current == t_context_id::current_priority) {
      q_->SetContextInt32Value(row.last, q_->GetContextInt32Value(row.current), true);
    } else {
      const std::string value = q_->GetContextStringValue(row.current);
      q_->SetContextStringValue(row.last, value.c_str(), true);
    }
  }
  // The keys are appended one by one below, so the old list has to go first or the two would run
  // together.
  q_->DeleteContextValue(t_context_id::last_submodekeys);
  std::vector<int> keys;
  q_->GetContextInt32sValue(t_context_id::current_submodekeys, keys);
  for (int key : keys) q_->PushBackContextInt32sValue(t_context_id::last_submodekeys, key, true);
}

// Fills the whole current group from one modal string. The unparsed string is kept too, in
// current_modal_full.
void KeyFlowPrivate::SetCurrentFromModal(const std::string& modal) {
  const vexa::helper::TagInputModal r = ParseModal(modal);
  q_->SetContextStringValue(t_context_id::current_mode, r.mode.c_str(), true);
  q_->SetContextStringValue(t_context_id::current_mode_type, r.mode_type.c_str(), true);
  q_->SetContextStringValue(t_context_id::current_mode_comment, r.mode_comment.c_str(), true);
  q_->SetContextStringValue(t_context_id::current_language, r.language.c_str(), true);
  q_->SetContextStringValue(t_context_id::current_language_main, r.main_language.c_str(), true);
  q_->SetContextStringValue(t_context_id::current_language_sub, r.sub_language.c_str(), true);
  q_->SetContextStringValue(t_context_id::current_language_comment, r.language_comment.c_str(),
                            true);
  q_->SetContextStringValue(t_context_id::current_modal_page, r.page.c_str(), true);
  q_->SetContextStringValue(t_context_id::current_modal_icon, r.icon.c_str(), true);
  q_->SetContextInt32Value(t_context_id::current_priority, r.priority, true);
  q_->SetContextStringValue(t_context_id::current_category, r.category.c_str(), true);
  q_->SetContextStringValue(t_context_id::current_modal_full, modal.c_str(), true);
  q_->DeleteContextValue(t_context_id::current_submodekeys);
  for (const std::string& key : r.submode_keys) {
    // Only the first character of a submode key counts. An empty key is stored as -1 rather than
    // skipped, so the positions of the later keys do not shift.
    const int code = key.empty() ? -1 : vexa::helper::char2vk(static_cast<unsigned char>(key[0]));
    q_->PushBackContextInt32sValue(t_context_id::current_submodekeys, code, true);
  }
}

void KeyFlowPrivate::RemoveCurrentGroup() {
  for (const ModeRow& row : kModeRows) q_->DeleteContextValue(row.current);
  q_->DeleteContextValue(t_context_id::current_submodekeys);
}

// Answers 0 on success or when the pair is already current, -99 when kb_direct has no modal string
// for the language, and otherwise the engine's own error code. The mode kb_direct is served from
// language_modal_map_ without calling the engine's set_mode; the others need the engine to accept
// them first.
int CBaseKeyFlow::SetMode(std::string mode, std::string language, t_mode_from::e_type /*from*/) {
  // These keyboard page states are dropped before the comparison below, so asking for the mode
  // already in use clears them too.
  DeleteContextValue(t_context_id::virtualkeyboard_show_with_current_mode_page);
  DeleteContextValue(t_context_id::panel_virtualkeyboard_page_number_button_return);
  DeleteContextValue(t_context_id::panel_virtualkeyboard_page_symbol_button_return);
  DeleteContextValue(t_context_id::panel_virtualkeyboard_page_symbol_button_lock);
  const std::string old_mode = GetContextStringValue(t_context_id::current_mode);
  const std::string old_language = GetContextStringValue(t_context_id::current_language);
  if (mode == old_mode && language == old_language) return 0;
  d_->raw_word = false;
  d_->mode_call_failed = false;
  if (mode == "kb_direct") {
    auto it = d_->language_modal_map_.find(language);
    if (it == d_->language_modal_map_.end()) {
      VEXA_ERROR("set mode error, can not read modal string by language: [%s] ", language.c_str());
      Reset(false, false);
      return -99;
    }
    const std::string modal = it->second;
    d_->CopyCurrentToLast();
    d_->SetCurrentFromModal(modal);
  } else {
    // Nothing of the current or last group has been touched yet, so a refusal leaves the old mode
    // standing, and Reset is not called.
    const int r = d_->engine->set_mode(mode, language);
    if (r != 0) {
      VEXA_ERROR_LIMITED("set mode error, engine's set mode returns: [%d] ", r);
      return r;
    }
    // Toggling between English and no mode leaves the last group alone, so it still names the mode
    // used before. Going from mode X to English stores X as last; going on from English to
    // "invalid" keeps X and records "invalid" only in the last_english pair.
    const bool from_none = old_mode == "invalid" && old_language == "invalid";
    const bool from_english = old_mode == "kb_en_26key" && old_language == "en_us";
    const bool to_none = mode == "invalid" && language == "invalid";
    const bool to_english = mode == "kb_en_26key" && language == "en_us";
    if ((from_none && to_english) || (from_english && to_none)) {
      SetContextStringValue(t_context_id::last_english_mode, mode.c_str(), true);
      SetContextStringValue(t_context_id::last_english_language, language.c_str(), true);
    } else {
      d_->CopyCurrentToLast();
    }
    // With the group removed, a failed sync leaves current_mode empty, and the check after the
    // sync relies on that to fill in the requested pair.
    d_->RemoveCurrentGroup();
  }
  // Forced, because a sync within the last 60 seconds would otherwise be enough to skip this one
  // and leave the group removed above empty.
  SyncCurrentModalByEngine(true, true);
  // Only a failed call gets here with an empty mode. An engine that answers without a mode has
  // "invalid" written instead, which must not be replaced. Just the pair is restored; the type,
  // page and other rows stay removed until a later sync succeeds.
  if (d_->mode_call_failed && GetContextStringValue(t_context_id::current_mode)[0] == '\0') {
    // The engine took the mode but did not describe it: the pair is known.
    SetContextStringValue(t_context_id::current_mode, mode.c_str(), true);
    SetContextStringValue(t_context_id::current_language, language.c_str(), true);
  }
  Reset(false, false);
  return 0;
}

// The mode kb_direct counts whatever its type, while other modes are judged by type alone.
bool KeyFlowPrivate::ModeNeedsKeyboard() {
  const std::string type = q_->GetContextStringValue(t_context_id::current_mode_type);
  return type == "hw" || type == "asr" ||
         std::string(q_->GetContextStringValue(t_context_id::current_mode)) == "kb_direct";
}

// Answers 0 when the current group was filled, -2 when the engine has no mode and the group was
// set to "invalid", and -1 when the group was left as it was.
int KeyFlowPrivate::SyncCurrentModalFromEngine() {
  CSimpleIniA ini;
  const Answer answer = LoadAnswer(engine, "current_mode", ini);
  mode_call_failed = answer == Answer::kCallFailed;
  if (mode_call_failed) {
    // The last known mode stays; the next key asks again.
    last_modal_sync_time_ = 0;
    VEXA_ERROR_LIMITED("engine did not answer its current mode: the mode [%s] kept ",
                       q_->GetContextStringValue(t_context_id::current_mode));
    return -1;
  }
  if (answer == Answer::kNone) {
    // SetMode compares against this same "invalid" text to recognise the state without a mode, so
    // the two must stay equal.
    for (Id id : {t_context_id::current_mode, t_context_id::current_mode_type,
                  t_context_id::current_mode_comment, t_context_id::current_language,
                  t_context_id::current_language_main, t_context_id::current_language_sub,
                  t_context_id::current_language_comment, t_context_id::current_modal_page,
                  t_context_id::current_modal_icon})
      q_->SetContextStringValue(id, "invalid", true);
    q_->SetContextInt32Value(t_context_id::current_priority, 100, true);
    q_->SetContextStringValue(t_context_id::current_category, "invalid", true);
    q_->SetContextStringValue(t_context_id::current_modal_full, "invalid", true);
    q_->DeleteContextValue(t_context_id::current_submodekeys);
    return -2;
  }
  CSimpleIniA::TNamesDepend keys;
  ini.GetAllKeys("current_mode", keys);
  // An answer without a usable value keeps the group, but unlike a failed call it leaves the time
  // stamp set, so an unforced sync waits for the gate.
  if (keys.empty()) return -1;
  // Only the first key of the section is read; further keys are ignored.
  const char* value = ini.GetValue("current_mode", keys.front().pItem, nullptr);
  if (value == nullptr || value[0] == '\0') return -1;
  SetCurrentFromModal(value);
  return 0;
}

// A throttled call answers 0 and changes nothing, so 0 does not prove that the engine was asked.
// The keyboard states further down are refreshed even when the engine call failed.
int CBaseKeyFlow::SyncCurrentModalByEngine(bool force, bool after_mode_change) {
  if (!d_->PassesSteadyGate(d_->last_modal_sync_time_, force)) return 0;
  int result = 0;
  // The engine was never told about kb_direct, so its answer would overwrite that mode with
  // another one.
  if (std::string(GetContextStringValue(t_context_id::current_mode)) != "kb_direct")
    result = d_->SyncCurrentModalFromEngine();
  if (after_mode_change && (std::string(GetContextStringValue(t_context_id::current_mode)) !=
                                GetContextStringValue(t_context_id::last_mode) ||
                            std::string(GetContextStringValue(t_context_id::current_language)) !=
                                GetContextStringValue(t_context_id::last_language))) {
    // The forced keyboard is cleared first and set again only if the new mode needs it, so it does
    // not carry over from the old mode.
    DeleteContextValue(t_context_id::panel_virtualkeyboard_show_force);
    if (!GetContextBooleanValue(t_context_id::config_virtualkeyboard_btn_status_show))
      DeleteContextValue(t_context_id::virtualkeyboard_btn_status_show);
    if (GetContextBooleanValue(t_context_id::config_virtualkeyboard_wnd_show_auto) &&
        d_->ModeNeedsKeyboard()) {
      SetContextBooleanValue(t_context_id::panel_virtualkeyboard_show_force, true, true);
      SetContextBooleanValue(t_context_id::virtualkeyboard_btn_status_show, true, true);
    }
  }
  DeleteContextValue(t_context_id::composition_bar_virtualkeyboard_show);
  // Worked out anew at each sync that passes the gate, not just after a change of mode. A mode
  // that needs no keyboard gets the text "false" whatever the setting says.
  const std::string bar =
      d_->ModeNeedsKeyboard()
          ? GetContextStringValue(t_context_id::config_composition_bar_virtualkeyboard_show)
          : "false";
  SetContextStringValue(t_context_id::composition_bar_virtualkeyboard_show, bar.c_str(), true);
  return result;
}

// Rebuilds supported_modals from the engine's modes followed by those of language_modal_map_. It
// answers 0 in every case, so a caller cannot tell a throttled or failed update from a finished
// one.
int CBaseKeyFlow::UpdateSupportedModals(bool force) {
  if (!d_->PassesSteadyGate(d_->last_supported_modals_time_, force)) return 0;
  CSimpleIniA ini;
  const Answer answer = LoadAnswer(d_->engine, "modes", ini);
  if (answer == Answer::kCallFailed) {
    // The list stays as it was; the next update asks again.
    d_->last_supported_modals_time_ = 0;
    VEXA_ERROR_LIMITED("engine did not answer its modes: the supported list kept ");
    return 0;
  }
  // Deleted only once the call is known not to have failed. An engine without modes still loses
  // its old entries, and the list then holds just the admitted ones of language_modal_map_.
  DeleteContextValue(t_context_id::supported_modals);
  std::vector<std::string> list;
  GetContextStringsValue(t_context_id::allow_modal, list);
  const std::set<std::string> allow(list.begin(), list.end());
  GetContextStringsValue(t_context_id::deny_modal, list);
  const std::set<std::string> deny(list.begin(), list.end());

  std::vector<std::pair<std::string, int32_t>> kept;
  if (answer == Answer::kGiven) {
    CSimpleIniA::TNamesDepend keys;
    ini.GetAllKeys("modes", keys);
    for (const auto& key : keys) {
      const char* value = ini.GetValue("modes", key.pItem, nullptr);
      // An empty value is skipped before parsing, so it cannot end up as a blank entry in the
      // list.
      if (value == nullptr || value[0] == '\0') continue;
      const vexa::helper::TagInputModal record = ParseModal(value);
      if (Admitted(record, allow, deny)) kept.emplace_back(value, record.priority);
    }
  }
  // Highest priority first, and stable so that equals keep the engine's order: priorities 5, 9, 5
  // become 9, the first 5, the second 5.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& entry : kept)
    PushBackContextStringsValue(t_context_id::supported_modals, entry.first.c_str(), true);
  // These follow the engine's modes in the map's language order, and their priority is not looked
  // at. A record for en_us is left out of the list, though SetMode can still reach an en_us entry
  // of the map through kb_direct.
  for (const auto& [language, modal] : d_->language_modal_map_) {
    const vexa::helper::TagInputModal record = ParseModal(modal);
    if (record.language == "en_us") continue;
    if (Admitted(record, allow, deny))
      PushBackContextStringsValue(t_context_id::supported_modals, modal.c_str(), true);
  }
  return 0;
}

}  // namespace vexa::keyflow
