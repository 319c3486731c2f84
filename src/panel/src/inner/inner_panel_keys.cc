// Keys, modes and soft-keyboard pages of the in-process panel.
//
// Key modes: synchronous, the windows run the key through the UI callback on
// the UI thread; asynchronous (key-flow setting config_key_click_system_async),
// the key flow runs on the caller's thread, commits from there, leaves the UI
// result with the input session and posts the windows' share to the UI thread.
#include <cstdint>

#include "inner_panel.h"
#include "inner_panel_ime_notify.h"
#include "input_session.h"
#include "vexa/keyflow/context.h"
#include "vexa/trace/site_limit.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/key.h"

namespace vexa::panel {
namespace {

using vexa::keyflow::IKeyFlow;
using ctx = vexa::keyflow::t_context_id;

constexpr int kSelectKey = 41;
// The key by which the windows release their lock keys after a mode change.
constexpr int kRefreshKey = 254;

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

int CInnerPanel::key_down(int vkey) { return key_action(vkey, true); }
int CInnerPanel::key_up(int vkey) { return key_action(vkey, false); }

int CInnerPanel::key_action(int vkey, bool down) {
  if (!window_check(down ? "key_down" : "key_up")) return kInnerNotOpen;
  if (vexa::helper::raw_vkey_code(vkey) == kSelectKey) {
    if (down) win()->SelectFocus();
    return kInnerOk;
  }
  const bool async =
      session_ != nullptr && session_->context_bool(ctx::config_key_click_system_async);
  int handled = 0;
  if (!async) {
    handled = down ? win()->KeyDown(vkey, 0) : win()->KeyUp(vkey, 0);
    if (!down) return handled;
  } else {
    handled = async_key_action(vkey, down);
    if (!down) return handled;
  }
  const bool launch_symbol = session_ != nullptr && session_->take_launch_symbol_once();
  if (handled == 1 && launch_symbol) (void)show("status_symbol");
  return handled;
}

// The windows' share of the key is posted to the UI thread, never waited
// for: the key's answer depends on the key flow alone, and the windows redraw
// as soon as the UI thread takes the posted result.
int CInnerPanel::async_key_action(int vkey, bool down) {
  void* key = reinterpret_cast<void*>(static_cast<intptr_t>(vkey));
  if (down) win()->RunOnUIThread(async_key_down, key);
  tagResult result;
  bool redraw = false;
  const int handled = session_->system_key(vkey, down, result, redraw);
  if (redraw) {
    // Events and the committer run without the session lock: their handlers
    // may call the panel again.
    if (!result.commit.empty() && m_pNotify != nullptr)
      (void)m_pNotify->Commit(result.commit.c_str());
    (void)session_->push_last_result(result);
  }
  win()->RunOnUIThread(down ? async_key_result : async_key_up, key);
  return handled;
}

int CInnerPanel::mode(const std::string& mode, const std::string& language) {
  if (!window_check("mode")) return kInnerNotOpen;
  auto both = [&](const char* value) { return mode == value && language == value; };
  if (both("default_defined_en26")) return switch_en26();
  if (both("default_defined_text")) return switch_text();
  if (both("default_defined_number")) return switch_number();
  if (both("default_defined_symbols")) return switch_symbols();
  if (StartsWith(mode, "user_defined_") && StartsWith(language, "user_defined_")) {
    return switch_user_defined_page(mode);
  }
  const int ret =
      session_ != nullptr
          ? session_->set_mode(mode, language,
                               static_cast<IKeyFlow::t_mode_from::e_type>(eModeFrom::from_panel))
          : InputSession::kNoKeyflow;
  if (ret != 0) {
    VEXA_ERROR_LIMITED("set mode error, ret: [%d] ", ret);
    return ret;
  }
  (void)win()->KeyDown(kRefreshKey, 0);
  (void)win()->KeyUp(kRefreshKey, 0);
  return kInnerOk;
}

int CInnerPanel::page(const std::string& name, const std::string& page) {
  if (!window_check("page")) return kInnerNotOpen;
  std::string default_page;
  (void)acquire_engine_stat("config_default_page_number", default_page);
  if (default_page.empty()) default_page = "shuzi";
  (void)rewrite_engine_stat("virtualkeyboard_show_with_current_mode_page", "true", true);
  const bool softkeyboard = name == "softkeyboard";
  if (softkeyboard && page == default_page) {
    (void)rewrite_engine_stat("virtualkeyboard_show_with_current_mode_page", "false", true);
    (void)disable_virtualkeyboard_number_return();
  } else {
    (void)enable_virtualkeyboard_number_return();
  }
  if (softkeyboard && page == "page_symbols") {
    (void)disable_virtualkeyboard_symbol_return();
    (void)lock_virtualkeyboard_symbol_lock();
  } else {
    (void)enable_virtualkeyboard_symbol_return();
    (void)unlock_virtualkeyboard_symbol_lock();
  }
  return win()->SetPage(name.c_str(), page.c_str()) != 0 ? kInnerOk : kInnerFailed;
}

int CInnerPanel::switch_symbols() {
  (void)page("softkeyboard", "page_symbols");
  return 0;
}

int CInnerPanel::switch_user_defined_page(const std::string& name) {
  (void)page("softkeyboard", name);
  return 0;
}

int CInnerPanel::switch_number() {
  std::string number;
  (void)acquire_engine_stat("config_default_page_number", number);
  (void)page("softkeyboard", number.empty() ? "shuzi" : number);
  return 0;
}

int CInnerPanel::switch_text() {
  std::string mode_name, language;
  (void)acquire_engine_stat("config_default_mode", mode_name);
  (void)acquire_engine_stat("config_default_language", language);
  if (!mode_name.empty() && !language.empty()) (void)mode(mode_name, language);
  (void)page("softkeyboard", "26keyZhong");
  (void)clear();
  return 0;
}

int CInnerPanel::switch_en26() {
  std::string flow, composition;
  bool interrupt = false;
  (void)acquire_engine_stat("state_flow", flow);
  (void)acquire_engine_stat("result_composition", composition);
  (void)acquire_engine_stat_bool("config_interrupt_commit_on_disable_ime", interrupt, true);
  if (interrupt && flow != "idle" && !composition.empty() && session_ != nullptr) {
    session_->interrupt_conversion();
  }
  std::string current, last_mode, last_language;
  (void)acquire_engine_stat("current_mode", current);
  (void)acquire_engine_stat("last_english_mode", last_mode);
  (void)acquire_engine_stat("last_english_language", last_language);
  if (!current.empty() && current != "invalid" && current != "kb_en_26key") {
    (void)mode(last_mode.empty() ? "invalid" : last_mode,
               last_language.empty() ? "invalid" : last_language);
  }
  std::string commit;
  (void)acquire_engine_stat("result_commit", commit);
  if (!commit.empty()) (void)rewrite_engine_stat("result_commit", commit, true);
  (void)page("softkeyboard", "26keyEnglish");
  (void)clear();
  return 0;
}

}  // namespace vexa::panel
