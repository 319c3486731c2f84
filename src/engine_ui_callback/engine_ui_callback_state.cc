// The state and setting tables of the UI callback: which key-flow context
// answers each state query of the windows and each setting they read.
#include <string>

#include "engine_ui_callback.h"
#include "vexa/trace/trace.h"

namespace {

using vexa::keyflow::IKeyFlow;
using ctx = vexa::keyflow::t_context_id;
using S = eInputState;
using C = eInputConfigType;

// States that read one boolean or int context as it is.
struct tagDirectState {
  // boolean picks the typed getter that StateOf calls, so it must match the type under which the
  // key flow keeps the context.
  S state;
  ctx::e_type id;
  bool boolean;
};

// StateOf searches this table before its switch, so a state listed here never reaches a case
// there. A state whose answer depends on a second context or on a default belongs in the switch
// instead.
constexpr tagDirectState kDirectStates[] = {
    {S::fullshape, ctx::state_fullshape, true},
    {S::tradition, ctx::state_tradition, true},
    {S::virtualkeyboard_btn_show, ctx::virtualkeyboard_btn_status_show, true},
    {S::virtualkeyboard_show_force, ctx::panel_virtualkeyboard_show_force, true},
    {S::t9_symbols_focus_x, ctx::focus_t9keyboard_symbols_x, false},
    {S::t9_symbols_focus_y, ctx::focus_t9keyboard_symbols_y, false},
    {S::alphabet_select_candidate, ctx::state_alphabet_select_candidate, true},
    {S::symbol_btn_show, ctx::config_symbol_btn_status_show, true},
    {S::comp_wnd_virtualkeyboard_show, ctx::composition_wnd_virtualkeyboard_show, true},
    {S::capslock, ctx::state_capslock, true},
    {S::fan_jian_btn_show, ctx::config_fan_jian_btn_status_show, true},
    {S::tooltip_wnd_show, ctx::config_tooltip_wnd_status_show, true},
    {S::result_changed, ctx::state_result_changed, true},
    {S::pc_composition_show_predict, ctx::config_composition_pc_show_predict, true},
    {S::pc_cands_size, ctx::config_pcstyle_cands_size, false},
    {S::pc_comps_size, ctx::config_pcstyle_comps_size, false},
    {S::more_result_btn_on_empty_composition, ctx::config_show_more_result_btn_on_composition_empty,
     true},
    {S::next_page_exists, ctx::result_nextPageExists, true},
    {S::click_only_select_candidate, ctx::state_click_only_select_candidate, true},
    {S::preedit_type, ctx::config_preedit_type, false},
    {S::key_click_system_async, ctx::config_key_click_system_async, true},
    {S::key_click_system_async_timeout, ctx::config_key_click_system_async_timeout, false},
};

// Boolean states that set_state writes (value != 0), answering 1.
struct tagWritableState {
  S state;
  ctx::e_type id;
};

// chinese_punctuation is writable here but is not a direct state, because its reading also depends
// on the main language. After set_state with 1, get_state still answers 0 while the main language
// is not zh.
constexpr tagWritableState kWritableStates[] = {
    {S::chinese_punctuation, ctx::state_chinese_punctuation},
    {S::fullshape, ctx::state_fullshape},
    {S::tradition, ctx::state_tradition},
    {S::virtualkeyboard_show_force, ctx::panel_virtualkeyboard_show_force},
};

// The setting table: the context of each item and the reader that uses it.
enum class eReader { text, real, boolean, integer };
// reader ties an item to one getter: text to get_config and set_config, real to get_config_float,
// boolean to get_config_bool, integer to get_config_int. writable matters only for text items, as
// set_config is the only setter.
struct tagSetting {
  C item;
  ctx::e_type id;
  eReader reader;
  bool writable;
};

constexpr tagSetting kSettings[] = {
    {C::handinput_line_color, ctx::config_handinput_line_color, eReader::text, true},
    {C::handinput_line_width, ctx::config_handinput_line_width, eReader::text, true},
    {C::handinput_speed, ctx::config_handinput_speed, eReader::text, true},
    {C::preedit_custom_string, ctx::config_preedit_custom_string, eReader::text, false},
    {C::window_alpha, ctx::config_window_alpha, eReader::real, false},
    {C::vibrate_enable, ctx::config_vibrate_enable, eReader::boolean, false},
    {C::vibrate_shockproofness, ctx::config_vibrate_shockproofness, eReader::integer, false},
    {C::vibrate_millisecond, ctx::config_vibrate_millisecond, eReader::integer, false},
    {C::tone_enable, ctx::config_tone_enable, eReader::boolean, false},
    {C::tone_volume, ctx::config_tone_volume, eReader::integer, false},
    {C::tone_type, ctx::config_tone_type, eReader::integer, false},
    {C::tone_millisecond, ctx::config_tone_millisecond, eReader::integer, false},
    {C::dpi_awareness, ctx::config_dpi_awareness, eReader::boolean, false},
};

// Finds the row of an item and checks that the caller reads it by the right type. Items are unique
// in the table, so a row with another reader ends the search: window_alpha asked for as text gives
// null, and get_config then answers an empty string.
const tagSetting* FindSetting(C item, eReader reader) {
  for (const tagSetting& s : kSettings) {
    if (s.item == item) return s.reader == reader ? &s : nullptr;
  }
  return nullptr;
}

// An empty or invalid mode counts as English because set_mode hands the plain English keyboard to
// the key flow as invalid.
bool IsEnglishOrNone(const std::string& mode) {
  return mode.empty() || mode == "invalid" || mode == "kb_en_26key";
}

// Gives SetMode the word invalid in place of a null or empty text, so a session with no remembered
// English mode still switches to the plain English keyboard.
std::string OrInvalid(const char* text) {
  std::string s = text ? text : "";
  return s.empty() ? "invalid" : s;
}

// Tells whether SwitchLanguage would lead anywhere. Out of a non-English mode there is always a
// way back to English. From English, a remembered mode and language must both exist and differ
// from the current pair: kb_en_26key/direct with the same last pair gives false, while another
// last language gives true.
bool LanguageSwitchable(IKeyFlow* kf) {
  const std::string current = kf->GetContextStringValue(ctx::current_mode);
  if (!IsEnglishOrNone(current)) return true;
  const std::string language = kf->GetContextStringValue(ctx::current_language);
  const std::string last_mode = kf->GetContextStringValue(ctx::last_mode);
  const std::string last_language = kf->GetContextStringValue(ctx::last_language);
  if (last_mode.empty() || last_language.empty()) return false;
  if (last_mode != current) return true;
  return last_language != language;
}

// Toggles between English and the rest: a non-English mode goes to the last English pair, an
// English one to the last pair used. The codes of SetMode are dropped, so callers must read the
// state again to learn the outcome.
void SwitchLanguage(IKeyFlow* kf) {
  const std::string current = kf->GetContextStringValue(ctx::current_mode);
  if (!IsEnglishOrNone(current)) {
    (void)kf->SetMode(OrInvalid(kf->GetContextStringValue(ctx::last_english_mode)),
                      OrInvalid(kf->GetContextStringValue(ctx::last_english_language)),
                      IKeyFlow::t_mode_from::stage);
  } else {
    (void)kf->SetMode(kf->GetContextStringValue(ctx::last_mode),
                      kf->GetContextStringValue(ctx::last_language), IKeyFlow::t_mode_from::stage);
  }
}

// REQUIRES: the session lock is held; kf is not null.
int StateOf(IKeyFlow* kf, eInputState state) {
  for (const tagDirectState& d : kDirectStates) {
    if (d.state != state) continue;
    return d.boolean ? kf->GetContextBooleanValue(d.id) : kf->GetContextInt32Value(d.id);
  }
  const std::string main = kf->GetContextStringValue(ctx::current_language_main);
  // Wrapping the value in std::string makes this a comparison of characters, not of pointers.
  auto text_is = [kf](ctx::e_type id, const char* value) {
    return std::string(kf->GetContextStringValue(id)) == value;
  };
  switch (state) {
    // 0 is English or no language, 1 is zh, and 2 stands for the others, so ja gives 2.
    case S::language:
      if (main.empty() || main == "invalid" || main == "en") return 0;
      return main == "zh" ? 1 : 2;
    case S::chinese_punctuation:
      return main == "zh" && kf->GetContextBooleanValue(ctx::state_chinese_punctuation);
    // -1 marks a context without a value, which a plain read could not tell apart from a stored
    // focus of 0. pinyin_focus follows the same rule.
    case S::candidate_focus:
      return kf->HasContextValue(ctx::result_candidate_focus)
                 ? kf->GetContextInt32Value(ctx::result_candidate_focus)
                 : -1;
    case S::pinyin_focus:
      return kf->HasContextValue(ctx::pinyin_candidate_focus)
                 ? kf->GetContextInt32Value(ctx::pinyin_candidate_focus)
                 : -1;
    case S::language_switchable:
      return LanguageSwitchable(kf);
    case S::punctuation_switch_enabled:
    case S::tradition_switch_enabled:
      return main == "zh";
    case S::virtualkeyboard_comp_show:
      return text_is(ctx::composition_bar_virtualkeyboard_show, "force");
    // Only the exact word disable turns the button off; an empty text leaves it enabled. The comp
    // bar above works the other way round and needs the exact word force.
    case S::number_page_return_enabled:
      return !text_is(ctx::panel_virtualkeyboard_page_number_button_return, "disable");
    case S::symbol_page_return_enabled:
      return !text_is(ctx::panel_virtualkeyboard_page_symbol_button_return, "disable");
    case S::symbol_page_locked:
      return text_is(ctx::panel_virtualkeyboard_page_symbol_button_lock, "locked");
    case S::configurer_available:
      return !std::string(kf->GetContextStringValue(ctx::initialize_configurer_executer)).empty();
    // Without a value the answer is 1, so this state is on until a context says otherwise.
    case S::show_with_current_mode_page:
      return kf->HasContextValue(ctx::virtualkeyboard_show_with_current_mode_page)
                 ? kf->GetContextBooleanValue(ctx::virtualkeyboard_show_with_current_mode_page)
                 : 1;
    case S::modifier_key_down:
      return !kf->CheckKeyDown(0);
    default:
      return 0;
  }
}

}  // namespace

int CEngineUICallbackImpl::get_state(eInputState state) {
  VEXA_TRACE("CEngineUICallbackImpl::get_state, this: [%p], type: [%d] ", static_cast<void*>(this),
             static_cast<int>(state));
  auto locked = session_->lock();
  IKeyFlow* kf = locked.keyflow();
  return kf != nullptr ? StateOf(kf, state) : 0;
}

int CEngineUICallbackImpl::set_state(eInputState state, int value) {
  VEXA_TRACE("CEngineUICallbackImpl::set_state, this: [%p], type: [%d], state: [%d] ",
             static_cast<void*>(this), static_cast<int>(state), value);
  auto locked = session_->lock();
  IKeyFlow* kf = locked.keyflow();
  if (kf == nullptr) return 0;
  // value is ignored: each call toggles. The answer is read back from the key flow under the same
  // lock, so it shows the language really in force even if the switch did not take.
  if (state == S::language) {
    SwitchLanguage(kf);
    return StateOf(kf, S::language);
  }
  // Written apart from the table below because it keeps the int itself; the table's loop would
  // reduce a focus of 3 to true.
  if (state == S::candidate_focus) {
    kf->SetContextInt32Value(ctx::result_candidate_focus, value, true);
    return 1;
  }
  for (const tagWritableState& w : kWritableStates) {
    if (w.state != state) continue;
    kf->SetContextBooleanValue(w.id, value != 0, true);
    return 1;
  }
  // States that cannot be written end here; 0 tells the caller that nothing was stored.
  return 0;
}

std::string CEngineUICallbackImpl::get_config(eInputConfigType item) {
  const tagSetting* s = FindSetting(item, eReader::text);
  if (s == nullptr) return "";
  return context_text(s->id);
}

// Items that are unknown, not text or read-only are dropped silently. The table is constant, so
// the lookup needs no lock.
void CEngineUICallbackImpl::set_config(eInputConfigType item, std::string& value) {
  const tagSetting* s = FindSetting(item, eReader::text);
  if (s == nullptr || !s->writable) return;
  auto locked = session_->lock();
  IKeyFlow* kf = locked.keyflow();
  if (kf != nullptr) kf->SetContextStringValue(s->id, value.c_str(), true);
}

// Answers 1.0 for an item that is not real or for a session without a key flow, so a window alpha
// defaults to fully opaque.
float CEngineUICallbackImpl::get_config_float(eInputConfigType item) {
  const tagSetting* s = FindSetting(item, eReader::real);
  auto locked = session_->lock();
  IKeyFlow* kf = locked.keyflow();
  if (s == nullptr || kf == nullptr) return 1.0f;
  // The context holds whole hundredths: 85 becomes 0.85. Dividing by 100.0 rather than 100 keeps
  // the fraction.
  return static_cast<float>(kf->GetContextInt32Value(s->id) / 100.0);
}

bool CEngineUICallbackImpl::get_config_bool(eInputConfigType item) {
  const tagSetting* s = FindSetting(item, eReader::boolean);
  auto locked = session_->lock();
  IKeyFlow* kf = locked.keyflow();
  return s != nullptr && kf != nullptr && kf->GetContextBooleanValue(s->id);
}

int CEngineUICallbackImpl::get_config_int(eInputConfigType item) {
  const tagSetting* s = FindSetting(item, eReader::integer);
  auto locked = session_->lock();
  IKeyFlow* kf = locked.keyflow();
  if (s == nullptr || kf == nullptr) return 0;
  return kf->GetContextInt32Value(s->id);
}
