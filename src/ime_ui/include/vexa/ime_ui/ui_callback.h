// The two interfaces through which the IME windows reach the panel, and the
// records and enumerations that cross them. The windows declare them; the
// in-process panel implements them and hands them in through CImeUI::Init.
//
// Ownership: the panel owns both objects; the window set keeps the pointers
// until it is destroyed and never deletes them.
// Threads: CUICallback is called on the UI thread, except put_coordinates
// (handwriting worker) and push_voice_data (voice record thread). CImeNotify
// is called on the UI thread; its strings are valid only during the call.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vexa/ime_ui/export.h"

// The UI result record (not the engine's is::engine::tagResult).
struct tagResult {
  std::string composition;              // text being composed (preedit)
  std::string commit;                   // text committed by the last action
  std::string prefix;                   // shown in front of the composition (desktop window)
  std::string hint;                     // hint line of the desktop composition window
  std::vector<std::string> candidates;  // result candidates of the current page
  std::vector<std::string> pinyins;     // pinyin candidates
  uint32_t cursor = 0;                  // caret in the composition (logged only)
  bool has_prev_page = true;
  bool has_next_page = true;
  int32_t page_size = 5;
};

// One language entry of a mode.
struct ModalItem {
  std::string name;      // text shown in the language list
  std::string language;  // handed to set_mode; also a page-label name
};

// One mode's entry of the page table.
struct ModalPage {
  std::string name;  // display name (text of the switch button)
  std::string page;  // soft-keyboard page (filled by the panel)
  std::string icon;  // icon name
};

enum class eInputState : int {
  language = 0,
  chinese_punctuation = 1,
  fullshape = 2,
  tradition = 3,
  candidate_focus = 4,
  pinyin_focus = 5,
  language_switchable = 6,
  punctuation_switch_enabled = 7,
  tradition_switch_enabled = 8,
  virtualkeyboard_btn_show = 10,
  virtualkeyboard_show_force = 11,
  t9_symbols_focus_x = 12,
  t9_symbols_focus_y = 13,
  alphabet_select_candidate = 14,
  symbol_btn_show = 15,
  comp_wnd_virtualkeyboard_show = 16,
  virtualkeyboard_comp_show = 17,
  number_page_return_enabled = 18,
  symbol_page_return_enabled = 19,
  symbol_page_locked = 20,
  capslock = 21,
  configurer_available = 22,
  fan_jian_btn_show = 23,
  tooltip_wnd_show = 24,
  show_with_current_mode_page = 25,
  result_changed = 26,
  modifier_key_down = 27,
  pc_composition_show_predict = 28,
  pc_cands_size = 29,
  pc_comps_size = 30,
  more_result_btn_on_empty_composition = 31,
  next_page_exists = 32,
  click_only_select_candidate = 33,
  preedit_type = 34,
  key_click_system_async = 35,
  key_click_system_async_timeout = 36,
};

enum class eInputConfigType : int {
  handinput_line_color = 0,
  handinput_line_width = 1,
  handinput_speed = 2,
  preedit_custom_string = 3,
  window_alpha = 4,
  vibrate_enable = 5,
  vibrate_shockproofness = 6,
  vibrate_millisecond = 7,
  tone_enable = 8,
  tone_volume = 9,
  tone_type = 10,
  tone_millisecond = 11,
  dpi_awareness = 12,
};

// Virtual-key codes of the lock keys.
enum class eStatusKeyCode : int {
  shift = 16,
  ctrl = 17,
  menu = 18,
  capital = 20,
};

enum class eModeFrom : int {
  from_panel = 0,
  from_ui = 1,
};

using VoiceCallbackFn = void (*)(int event, void* context, const char* data, unsigned long size);

class VEXA_UI_IME_EXPORT CUICallback {
 public:
  virtual ~CUICallback() = default;
  virtual bool set_mode(std::string mode, std::string language, eModeFrom from) = 0;
  virtual bool put_char(int vkey, bool down, int source) = 0;
  virtual bool put_coordinates(int x, int y) = 0;
  virtual int set_char_status(eStatusKeyCode key, bool down) = 0;
  virtual bool select_cand(int index) = 0;
  virtual bool select_py(int index) = 0;
  virtual bool page_up() = 0;
  virtual bool page_down() = 0;
  virtual void clear() = 0;
  // Nonzero when the record was filled.
  virtual int get_results(tagResult& out) = 0;
  virtual void get_supported_modals(std::map<std::string, std::vector<ModalItem>>& languages,
                                    std::map<std::string, ModalPage>& pages,
                                    std::vector<std::string>* modes) = 0;
  virtual void get_current_mode(std::string& mode, std::string& language) = 0;
  virtual int get_state(eInputState state) = 0;
  virtual int set_state(eInputState state, int value) = 0;
  virtual std::string get_current_page(bool& english_alphabet) = 0;
  virtual void install_voice_callback(VoiceCallbackFn fn) = 0;
  virtual bool push_voice_data(const unsigned char* data, int length, bool last) = 0;
  virtual std::string get_modelanguage(const std::string& mode) = 0;
  virtual void get_config_path(std::string& program, std::string& parameters) = 0;
  virtual std::string get_config(eInputConfigType item) = 0;
  virtual void set_config(eInputConfigType item, std::string& value) = 0;
  virtual float get_config_float(eInputConfigType item) = 0;
  virtual bool get_config_bool(eInputConfigType item) = 0;
  virtual int get_config_int(eInputConfigType item) = 0;
  // Stores a result computed outside the UI thread; answers 0.
  virtual int push_last_result(tagResult& result) = 0;
  // Takes the stored result (it is then gone); false when there is none.
  virtual bool pop_last_result(tagResult& out) = 0;
};

class VEXA_UI_IME_EXPORT CImeNotify {
 public:
  virtual ~CImeNotify() = default;
  virtual int Commit(const char* text) = 0;
  virtual int Close() = 0;
  virtual int CreateRealWindow(const char* name) = 0;
  virtual int UpdateUi(const char* name) = 0;
  virtual int ShowWindow(const char* name, bool show) = 0;
  virtual int SizeChanged(const char* name, int width, int height) = 0;
  virtual int BeginDragWindow(const char* name) = 0;
  virtual int EndDragWindow(const char* name) = 0;
  virtual int DragingWindow(const char* name) = 0;
  virtual int Preedit(const char* text) = 0;
  virtual int CustomKeyClick(const char* control) = 0;
  // previous is empty before the first switch.
  virtual int PageChanged(const char* previous, const char* page, const char* mode) = 0;
};
