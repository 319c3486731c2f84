// Reactions to notified context writes: write-back of settings, result marking and
// the values that depend on the one that changed.
#include <cstring>
#include <map>
#include <string>

#include "keyflow_base/keyflow_p.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/strings.h"

namespace vexa::keyflow {
namespace {

using Id = t_context_id::e_type;

// The flow state number of a state_flow text: -1 for the empty text, 0 for a text that
// is none of the names.
int FlowStateNumber(const char* text) {
  using S = IKeyFlow::t_keyflow_state;
  static const struct {
    const char* name;
    S::e_type state;
  } kNames[] = {{"idle", S::idle},
                {"urlmail", S::urlmail},
                {"chinese", S::chinese},
                {"handwriting", S::handwriting},
                {"multilingual", S::multilingual}};
  // The empty text needs its own answer: -1 is written to state_flow_enum, whereas 0 makes the
  // caller keep the previous number.
  if (text[0] == '\0') return -1;
  for (const auto& n : kNames)
    if (std::strcmp(text, n.name) == 0) return n.state;
  return 0;
}

// Writes to these ids say nothing about a changed result. state_result_changed is in the list too,
// so a notified write of it does not overwrite the value just stored.
bool ExcludedFromResultMarking(Id id) {
  switch (id) {
    case t_context_id::composition_bar_virtualkeyboard_show:
    case t_context_id::last_key:
    case t_context_id::last_timestamp:
    case t_context_id::last_type_down:
    case t_context_id::panel_virtualkeyboard_show_force:
    case t_context_id::state_from_application:
    case t_context_id::state_result_changed:
    case t_context_id::virtualkeyboard_btn_status_show:
      return true;
    default:
      return false;
  }
}

// The bounds are raw id numbers, both inclusive, so renumbering the ids also changes which of them
// are written back to the settings file.
bool IsSettingId(Id id) { return id >= 7 && id <= 109; }

}  // namespace

// Runs after the store already holds the new value. The order is write-back, result mark,
// dependent values; the last step can enter this handler again for other ids.
void CBaseKeyFlow::context_setting_handler(t_context_id::e_type id) {
  if (id < kContextFirstId || id > kContextLastId) return;
  // Without a user settings path the value lives in the context only.
  if (IsSettingId(id) && !d_->user_keyflow_ini_.empty()) d_->WriteBackSetting(id);
  // An absent or true mark becomes true, but a stored false is kept: once state_result_changed is
  // set to false, notified writes cannot raise it until it is deleted or set to true directly.
  if (!ExcludedFromResultMarking(id) &&
      (!HasContextValue(t_context_id::state_result_changed) ||
       GetContextBooleanValue(t_context_id::state_result_changed)))
    SetContextBooleanValue(t_context_id::state_result_changed, true, false);
  d_->ApplyDependentValues(id);
}

// Most dependent values are written with notify, so one change can run through several cases:
// config_composition_bar_virtualkeyboard_show sets composition_bar_virtualkeyboard_show, which in
// turn sets composition_wnd_virtualkeyboard_show. A new case must not lead back to its own id
// without a condition that ends the loop.
void KeyFlowPrivate::ApplyDependentValues(t_context_id::e_type id) {
  switch (id) {
    case t_context_id::config_chinese_punctuation:
      q_->SetContextBooleanValue(t_context_id::state_chinese_punctuation,
                                 q_->GetContextBooleanValue(id), true);
      break;
    case t_context_id::config_composition_bar_virtualkeyboard_show:
      // The text is copied first because the getter returns the store's own pointer and the store
      // is about to be written.
      q_->SetContextStringValue(t_context_id::composition_bar_virtualkeyboard_show,
                                std::string(q_->GetContextStringValue(id)).c_str(), true);
      break;
    case t_context_id::config_composition_wnd_virtualkeyboard_hide: {
      // Remembered apart from the context, since the composition_bar_virtualkeyboard_show case
      // overwrites the config value and needs the user's choice to restore it.
      wnd_keyboard_hide_setting_ = q_->GetContextBooleanValue(id);
      const bool show = !wnd_keyboard_hide_setting_;
      VEXA_TRACE("will set context_composition_wnd_virtualkeyboard_show = %s, this: [%p] ",
                 show ? "true" : "false", static_cast<void*>(q_));
      q_->SetContextBooleanValue(t_context_id::composition_wnd_virtualkeyboard_show, show, true);
      break;
    }
    case t_context_id::config_encn:
      q_->SetContextStringValue(t_context_id::state_encn,
                                std::string(q_->GetContextStringValue(id)).c_str(), true);
      break;
    case t_context_id::config_english_language:
      q_->SetContextStringValue(t_context_id::last_english_language,
                                std::string(q_->GetContextStringValue(id)).c_str(), true);
      break;
    case t_context_id::config_english_mode:
      q_->SetContextStringValue(t_context_id::last_english_mode,
                                std::string(q_->GetContextStringValue(id)).c_str(), true);
      break;
    case t_context_id::config_virtualkeyboard_btn_status_show:
      q_->SetContextBooleanValue(t_context_id::virtualkeyboard_btn_status_show,
                                 q_->GetContextBooleanValue(id), true);
      break;
    case t_context_id::config_shortcut_key_launch_screenshot:
    case t_context_id::config_shortcut_key_launch_screenshot_enabled:
      RequestHotkeyRebind();
      break;
    case t_context_id::composition_bar_virtualkeyboard_show: {
      // A forced bar hides the window; otherwise the user's own setting holds again
      // (the mode sync writes this value at every switch and load).
      const bool force = std::strcmp(q_->GetContextStringValue(id), "force") == 0;
      const bool hide = force || wnd_keyboard_hide_setting_;
      // Written without notify: the handler would otherwise take a forced value for the user's
      // choice and keep it in wnd_keyboard_hide_setting_. With that setting false, "force" gives
      // hide true and show false; any other text later brings back hide false and show true.
      q_->SetContextBooleanValue(t_context_id::config_composition_wnd_virtualkeyboard_hide, hide,
                                 false);
      q_->SetContextBooleanValue(t_context_id::composition_wnd_virtualkeyboard_show, !hide, true);
      break;
    }
    case t_context_id::composition_wnd_virtualkeyboard_show:
      VEXA_TRACE("already set context_composition_wnd_virtualkeyboard_show to :[%s] ",
                 q_->GetContextBooleanValue(id) ? "true" : "false");
      break;
    case t_context_id::config_shuangpin_show_hint:
    case t_context_id::config_shuangpin_allow_full_pinyin:
    case t_context_id::config_shuangpin_scheme_name:
      // The scheme name and both options take effect by setting double pinyin up again, whichever
      // of the three changed.
      q_->ShuangPinInit();
      break;
    case t_context_id::initialize_comment: {
      std::map<std::string, std::string> pairs;
      // The comment text is parsed into key and value pairs. A missing or empty im.module or
      // im.name leaves the value set earlier in place.
      vexa::helper::comment2map(q_->GetContextStringValue(id), pairs);
      auto module = pairs.find("im.module");
      if (module != pairs.end() && !module->second.empty())
        q_->SetContextStringValue(t_context_id::initialize_im_module, module->second.c_str(), true);
      auto name = pairs.find("im.name");
      if (name != pairs.end() && !name->second.empty())
        q_->SetContextStringValue(t_context_id::initialize_im_name, name->second.c_str(), true);
      break;
    }
    case t_context_id::state_flow: {
      const int number = FlowStateNumber(q_->GetContextStringValue(id));
      // -1 for an empty state_flow is stored as well; only an unknown name leaves state_flow_enum
      // unchanged.
      if (number != 0) q_->SetContextInt32Value(t_context_id::state_flow_enum, number, true);
      break;
    }
    case t_context_id::state_fullshape: {
      const std::string main = q_->GetContextStringValue(t_context_id::current_language_main);
      // Full shape stays on for "zh" and "en", and also while the main language is empty or
      // "invalid"; with any other language, such as "ja", it is switched off again.
      if (q_->GetContextBooleanValue(id) && !main.empty() && main != "zh" && main != "en" &&
          main != "invalid") {
        VEXA_TRACE(
            "will set context_state_fullshape to false, context_current_language_main is: "
            "[%s] ",
            main.c_str());
        // This enters the same case once more, where the value is now false and the condition
        // fails, so the recursion ends there.
        q_->SetContextBooleanValue(id, false, true);
      }
      break;
    }
    case t_context_id::state_preload:
      // Acts only when preload is switched on while something is being composed; an empty
      // composition has no result to fetch.
      if (q_->GetContextBooleanValue(id) &&
          q_->GetContextStringValue(t_context_id::result_composition)[0]) {
        // The page state is reset before the result is acquired, so the update below starts from
        // the first page parameters and not from where the user had paged to.
        q_->reset_page_params();
        is::engine::tagResult result;
        q_->AcquireResultInternal(result);
        q_->UpdateResult(0, t_key_action::down, result);
      }
      break;
    default:
      break;
  }
}

}  // namespace vexa::keyflow
