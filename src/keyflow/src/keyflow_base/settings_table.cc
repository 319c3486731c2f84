// The [KEYFLOW_SETTING] key table.
#include "settings_table.h"

#include <map>

namespace vexa::keyflow {
namespace {

using Id = t_context_id::e_type;
// Fills the last column of a row that sets one context id. ApplyKeyTable compares that column with
// t_context_id::none and skips the second reload_helper call on a match. A row with a real id
// there is resolved twice: "encn" sets config_encn and then state_encn, both to "cn" when neither
// the files nor the environment give a value.
constexpr Id kNone = t_context_id::none;

// clang-format off
const SettingRow kSingleRows[] = {
    {"pagesize", t_context_id::config_pagesize, "6", kNone},
    {"compositionsize.max", t_context_id::config_compositionsize_max, "56", kNone},
    {"preload", t_context_id::config_preload, "auto", kNone},
    {"handle_english_alphabet_only_from_application", t_context_id::config_handle_english_alphabet_only_from_application, "true", kNone},
    {"shortcut.key.english", t_context_id::config_shortcut_key_english, "E", kNone},
    {"shortcut.key.tradition", t_context_id::config_shortcut_key_tradition, "F", kNone},
    {"shortcut.key.switch_pinyin_wubi", t_context_id::config_shortcut_key_switch_pinyin_wubi, "W", kNone},
    {"shortcut.key.launch.symbol", t_context_id::config_shortcut_key_launch_symbol, "I", kNone},
    {"shortcut.key.launch.screenshot", t_context_id::config_shortcut_key_launch_screenshot, "Q", kNone},
    {"shortcut.key.english.enabled", t_context_id::config_shortcut_key_english_enabled, "true", kNone},
    {"shortcut.key.switch_pinyin_wubi.enabled", t_context_id::config_shortcut_key_switch_pinyin_wubi_enabled, "true", kNone},
    {"shortcut.key.tradition.enabled", t_context_id::config_shortcut_key_tradition_enabled, "true", kNone},
    {"shortcut.key.launch.symbol.enabled", t_context_id::config_shortcut_key_launch_symbol_enabled, "true", kNone},
    {"shortcut.key.launch.screenshot.enabled", t_context_id::config_shortcut_key_launch_screenshot_enabled, "true", kNone},
    {"shortcut.key.disable_ime.shift", t_context_id::config_shortcut_key_disable_ime_shift, "true", kNone},
    {"shortcut.key.disable_ime.ctrl", t_context_id::config_shortcut_key_disable_ime_ctrl, "true", kNone},
    {"interrupt.commit.on.disable_ime", t_context_id::config_interrupt_commit_on_disable_ime, "true", kNone},
    {"shortcut.key.paging.plus_minus", t_context_id::config_shortcut_key_paging_plus_minus, "true", kNone},
    {"shortcut.key.paging.square_brackets", t_context_id::config_shortcut_key_paging_square_brackets, "true", kNone},
    {"shortcut.key.paging.angle_brackets", t_context_id::config_shortcut_key_paging_angle_brackets, "true", kNone},
    {"shortcut.key.chinese_punctuation.ctrl_period", t_context_id::config_shortcut_key_chinese_punctuation_ctrl_period, "true", kNone},
    {"shortcut.key.full_shape.shift_space", t_context_id::config_shortcut_key_full_shape_shift_space, "true", kNone},
    {"shortcut.key.switch_mode.ctrl_shift", t_context_id::config_shortcut_key_switch_mode_ctrl_shift, "false", kNone},
    {"shortcut.key.clear.enter", t_context_id::config_shortcut_key_clear_enter, "false", kNone},
    {"intelligent_punctuation_after_numbers", t_context_id::config_intelligent_punctuation_after_numbers, "true", kNone},
    {"intelligent_punctuation_pairing", t_context_id::config_intelligent_punctuation_pairing, "true", kNone},
    {"number_pad_halfshape", t_context_id::config_number_pad_halfshape, "false", kNone},
    {"number_pad_commit_directly", t_context_id::config_number_pad_commit_directly, "false", kNone},
    {"composition_wnd_virtualkeyboard_hide", t_context_id::config_composition_wnd_virtualkeyboard_hide, "false", kNone},
    {"composition_wnd_vkb_show_depends_on_status_shown", t_context_id::config_composition_wnd_vkb_show_depends_on_status_shown, "false", kNone},
    {"tooltip_wnd_status_show", t_context_id::config_tooltip_wnd_status_show, "true", kNone},
    {"keep_show_softkeyboard", t_context_id::config_keep_show_softkeyboard, "false", kNone},
    {"virtualkeyboard_wnd_show_auto", t_context_id::config_virtualkeyboard_wnd_show_auto, "true", kNone},
    {"composition_pc_show_predict", t_context_id::config_composition_pc_show_predict, "false", kNone},
    {"number_main_kb_select_candidate_for_predict", t_context_id::config_number_main_kb_select_candidate_for_predict, "false", kNone},
    {"predict_state_reset_key", t_context_id::config_predict_state_reset_key, "VKEY_SPACE", kNone},
    {"show_more_result_btn_on_composition_empty", t_context_id::config_show_more_result_btn_on_composition_empty, "false", kNone},
    {"disable_prediction_from_engine", t_context_id::config_disable_prediction_from_engine, "false", kNone},
    {"pcstyle_cands_size", t_context_id::config_pcstyle_cands_size, "18", kNone},
    {"pcstyle_comps_size", t_context_id::config_pcstyle_comps_size, "18", kNone},
    {"handinput_line_color", t_context_id::config_handinput_line_color, "#ffaaaaaa", kNone},
    {"handinput_line_width", t_context_id::config_handinput_line_width, "6", kNone},
    {"handinput_speed", t_context_id::config_handinput_speed, "800", kNone},
    {"preedit_type", t_context_id::config_preedit_type, "0", kNone},
    {"preedit_custom_string", t_context_id::config_preedit_custom_string, " ", kNone},
    {"commit_first_candidate_on_nth_keys", t_context_id::config_commit_first_candidate_on_nth_keys, "true", kNone},
    {"window_alpha", t_context_id::config_window_alpha, "100", kNone},
    {"key_click_system_async", t_context_id::config_key_click_system_async, "true", kNone},
    {"key_click_system_async_timeout", t_context_id::config_key_click_system_async_timeout, "32", kNone},
    {"custom_phrase_enable", t_context_id::config_custom_phrase, "true", kNone},
    {"custom_phrase_wal_threshold_count", t_context_id::config_custom_phrase_wal_threshold_count, "8", kNone},
    {"custom_phrase_system_dictionary_enabled", t_context_id::config_custom_phrase_system_dictionary_enabled, "true", kNone},
    {"shuangpin_enable", t_context_id::config_shuangpin_enable, "false", kNone},
    {"shuangpin_show_hint", t_context_id::config_shuangpin_show_hint, "false", kNone},
    {"shuangpin_allow_full_pinyin", t_context_id::config_shuangpin_allow_full_pinyin, "false", kNone},
    {"shuangpin_scheme_type", t_context_id::config_shuangpin_scheme_type, "default", kNone},
    {"shuangpin_scheme_name", t_context_id::config_shuangpin_scheme_name, "default/GuoBiao.ini", kNone},
    {"hide_composition_on_softkeyboard_show", t_context_id::config_hide_composition_on_softkeyboard_show, "true", kNone},
    {"show_composition_on_softkeyboard_hide", t_context_id::config_show_composition_on_softkeyboard_hide, "true", kNone},
    {"panel.status.hide", t_context_id::config_panel_status_hide, "false", kNone},
    {"panel.status.show", t_context_id::config_panel_status_show, "auto", kNone},
    {"panel.t9keyboard.show", t_context_id::config_panel_t9keyboard_show, "auto", kNone},
    {"panel.softkeyboard.show", t_context_id::config_panel_softkeyboard_show, "auto", kNone},
    {"default.page.number", t_context_id::config_default_page_number, "shuzi", kNone},
    {"default.mode", t_context_id::config_default_mode, "", kNone},
    {"default.language", t_context_id::config_default_language, "", kNone},
    {"default.last.mode", t_context_id::config_last_mode, "", kNone},
    {"default.last.language", t_context_id::config_last_language, "", kNone},
    {"default.tradition", t_context_id::config_default_tradition, "false", t_context_id::state_tradition},
    {"switch_default_mode_when_enable_ime", t_context_id::config_switch_default_mode_when_enable_ime, "false", kNone},
    {"default.fullshape", t_context_id::config_default_fullshape, "false", t_context_id::state_fullshape},
    {"chinese_punctuation", t_context_id::config_chinese_punctuation, "true", t_context_id::state_chinese_punctuation},
    {"encn", t_context_id::config_encn, "cn", t_context_id::state_encn},
    {"composition_bar_virtualkeyboard_show", t_context_id::config_composition_bar_virtualkeyboard_show, "false", t_context_id::composition_bar_virtualkeyboard_show},
    {"virtualkeyboard_btn_status_show", t_context_id::config_virtualkeyboard_btn_status_show, "false", t_context_id::virtualkeyboard_btn_status_show},
    {"fan_jian_btn_status_show", t_context_id::config_fan_jian_btn_status_show, "true", kNone},
    {"symbol_btn_status_show", t_context_id::config_symbol_btn_status_show, "false", kNone},
    {"default.english.mode", t_context_id::config_english_mode, "invalid", t_context_id::last_english_mode},
    {"default.english.language", t_context_id::config_english_language, "invalid", t_context_id::last_english_language},
    {"vibrate_enable", t_context_id::config_vibrate_enable, "false", kNone},
    {"vibrate_shockproofness", t_context_id::config_vibrate_shockproofness, "0", kNone},
    {"vibrate_millisecond", t_context_id::config_vibrate_millisecond, "0", kNone},
    {"tone_enable", t_context_id::config_tone_enable, "false", kNone},
    {"tone_volume", t_context_id::config_tone_volume, "50", kNone},
    {"tone_type", t_context_id::config_tone_type, "0", kNone},
    {"tone_millisecond", t_context_id::config_tone_millisecond, "0", kNone},
    {"use_keyflow_vmode", t_context_id::config_use_keyflow_vmode, "true", kNone},
    {"use_keyflow_umode", t_context_id::config_use_keyflow_umode, "true", kNone},
    {"use_keyflow_nmode", t_context_id::config_use_keyflow_nmode, "true", kNone},
    {"use_keyflow_cmode", t_context_id::config_use_keyflow_cmode, "false", kNone},
    {"use_keyflow_emode", t_context_id::config_use_keyflow_emode, "false", kNone},
    {"reset_key_status_trust_key_state", t_context_id::config_reset_key_status_trust_key_state, "false", kNone},
    {"dpi_awareness", t_context_id::config_dpi_awareness, "false", kNone},
    {"cloud_dict_enable", t_context_id::config_cloud_dict_enable, "false", kNone},
    {"cloud_dict_include_cell", t_context_id::config_cloud_dict_include_cell, "false", kNone},
    {"pc_composition_wnd_follow_cursor", t_context_id::config_pc_composition_wnd_follow_cursor, "true", kNone},
    {"softkeyboard_wnd_follow_cursor", t_context_id::config_softkeyboard_wnd_follow_cursor, "true", kNone},
    {"shift_ctrl_switch_english_use_last_english", t_context_id::config_shift_ctrl_switch_english_use_last_english, "false", kNone},
    {"repeat_key_throttle_enable", t_context_id::config_repeat_key_throttle_enable, "true", kNone},
};

// Kept apart from kSingleRows because its key may occur several times in a file and the values are
// gathered into a list: two lines with this key give two entries. ApplyKeyTable passes the row
// with multi set, and in that mode the empty default text is not applied. With the key absent
// everywhere, reload_helper returns before touching the context value.
const SettingRow kListRow = {"skip.mode.switch_mode.ctrl_shift", t_context_id::config_skip_mode_switch_mode_ctrl_shift, "", kNone};

// Written back but never read by Reload.
const SettingRow kWriteOnlyRows[] = {
    {"shortcut_key_clear_enter_modes", t_context_id::config_shortcut_key_clear_enter_modes, "", kNone},
    {"commit_first_candidate_on_nth_keys_n", t_context_id::config_commit_first_candidate_on_nth_keys_n, "", kNone},
    {"commit_first_candidate_on_nth_keys_modes", t_context_id::config_commit_first_candidate_on_nth_keys_modes, "", kNone},
};
// clang-format on

// Read but not written back: the list row and the repeat throttle switch.
bool IsReadOnly(Id id) {
  // Compares ids rather than key texts, so a key can be renamed in its row without a change here.
  // An id named here gets no entry from the loop over kSingleRows in BuildWriteBackTable, and
  // WriteBackKey then answers null for it, although Reload still reads its row.
  return id == t_context_id::config_skip_mode_switch_mode_ctrl_shift ||
         id == t_context_id::config_repeat_key_throttle_enable;
}

// Maps a context id to the INI key it is saved under, the reverse of the direction in which Reload
// uses the rows. The id column is entered and the second column is not: config_default_tradition
// leads to "default.tradition", while state_tradition has no entry, so the live value has no key
// of its own to be saved under.
std::map<Id, const char*> BuildWriteBackTable() {
  // The values are plain pointers to the key texts of the rows. Those last as long as the program,
  // so the map need not copy them.
  std::map<Id, const char*> table;
  // emplace leaves an existing entry alone, so if two rows named the same id, the earlier key
  // would win. A new row takes part without further work unless IsReadOnly names its id.
  for (const SettingRow& row : kSingleRows)
    if (!IsReadOnly(row.id)) table.emplace(row.id, row.key);
  // These rows are entered without the IsReadOnly test and after the single rows, so a single row
  // with the same id would keep its key. Their default texts and second ids play no part here,
  // since just the id and the key are copied.
  for (const SettingRow& row : kWriteOnlyRows) table.emplace(row.id, row.key);
  return table;
}

}  // namespace

// Gives the caller the array and its length. There is no end marker, so valid indexes run from 0
// to count - 1. ApplyKeyTable resolves the rows in table order. The list row and the write-only
// rows are not among them, so a key that Reload should read as a single value belongs in
// kSingleRows.
const SettingRow* SingleSettingRows(size_t& count) {
  // Works because kSingleRows is still an array here; on a pointer the division would give a wrong
  // length. Three rows of 32 bytes would make 96 / 32 = 3, and adding a row changes the count by
  // itself. Whatever the caller had in count is overwritten.
  count = sizeof(kSingleRows) / sizeof(kSingleRows[0]);
  return kSingleRows;
}

// Hands out a reference to the constant itself, which stays valid for the life of the program. The
// row has its own accessor because the caller must pass multi as true for it; read as a single
// value, just one of its repeated entries would arrive.
const SettingRow& ListSettingRow() { return kListRow; }

// Answers which key a setting is saved under, or null when the id has no entry in the table:
// config_pagesize gives "pagesize", config_repeat_key_throttle_enable gives null. The caller must
// test for null before using the text, and must not free it.
const char* WriteBackKey(t_context_id::e_type id) {
  // Built on the first call and kept, so later calls cost one lookup. The language runs this
  // initialisation once even if several threads arrive together, and the map is const afterwards,
  // so lookups need no lock.
  static const std::map<Id, const char*> table = BuildWriteBackTable();
  // find reports an unknown id without changing the map; operator[] would insert an empty entry
  // and does not compile on a const map.
  auto it = table.find(id);
  return it == table.end() ? nullptr : it->second;
}

}  // namespace vexa::keyflow
