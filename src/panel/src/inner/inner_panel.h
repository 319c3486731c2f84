// The in-process panel: one input session per user identity, tying the IME
// window set, the key flow and the engine together and raising panel events
// to its owner.
//
// Thread safety: the operations run on their caller's thread (a panel
// service's thread). Window operations carry themselves to the UI thread and
// wait there; the windows call the UI callback and the notify object on the
// UI thread. Every key-flow use goes through the panel's input session and
// its lock, which is never held across a window operation or an event. The instance
// map is guarded by _mutex. A panel must not be used after destroy_instance,
// nor destroyed while another thread uses it.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vexa/ime_ui/ime_ui.h"
#include "vexa/panel/base_panel.h"
#include "vexa/panel/panel_plugins.h"

class CEngineUICallbackImpl;

namespace vexa::panel {

class CInnerPanelImeNotify;
class InputSession;

// Answers of the in-process panel's operations besides their own results.
enum eInnerPanelCode : int {
  kInnerOk = 0,
  kInnerFailed = -1,         // the window set or the key flow refused, or no key flow
  kInnerNotOpen = -2,        // no window set ("panel is not open")
  kInnerIniUnreadable = -2,  // create_windows: isp.ini cannot be read
};

class CInnerPanel : public virtual CBasePanel {
 public:
  // Verifies the signed identity and returns the panel of that identity,
  // constructing it on first use; null when the identity is refused or its
  // panel INI cannot be read.
  static IPanel* acquire_instance(const std::string& ini, const std::string& uid);
  static void destroy_instance(IPanel* panel);

  // `report`: why construction stops early is an error line (false: the
  // identity was refused before, and nothing is written).
  CInnerPanel(const std::string& ini, const std::string& uid, bool report = true);
  ~CInnerPanel() override;
  CInnerPanel(const CInnerPanel&) = delete;
  CInnerPanel& operator=(const CInnerPanel&) = delete;

  int create_windows() override;
  int show(const std::string& name) override;
  int hide(const std::string& name) override;
  int page(const std::string& name, const std::string& page) override;
  int move(const std::string& name, int x, int y) override;
  int skin(const std::string& skin) override;
  int mode(const std::string& mode, const std::string& language) override;
  int resize(const std::string& name, int width, int height) override;
  int highlight_custom_key(const std::string& name, const std::string& key, bool on) override;
  int check_window_shown(const std::string& name) override;
  int check_window_virtual() override;
  int acquire_engine_stat(const std::string& key, std::string& value) override;
  int rewrite_engine_stat(const std::string& key, const std::string& value, bool replace) override;
  int acquire_window_page(const std::string& name, std::string& page) override;
  int acquire_window_rect(const std::string& name, int& x, int& y, int& width,
                          int& height) override;
  // The pixels are a copy made for the calling thread, valid until that
  // thread's next acquire_render_data; the window's own buffer is never
  // handed out.
  int acquire_render_data(const std::string& name, unsigned char*& data, int& width, int& height,
                          int& size) override;
  int acquire_workarea(int& x, int& y, int& width, int& height) override;
  int key_down(int vkey) override;
  int key_up(int vkey) override;
  int touch_down(const std::string& name, int x, int y) override;
  int touch_up(const std::string& name, int x, int y) override;
  int touch_move(const std::string& name, int x, int y) override;

  void load_ckh_plugin(const char* path);
  int switch_en26();
  int switch_text();
  int switch_number();
  int switch_symbols();
  int switch_user_defined_page(const std::string& page);

  // False when construction stopped early (unreadable panel INI or unsafe
  // input-method names): acquire then refuses the panel.
  bool constructed() const { return !m_str_ini_isp.empty(); }
  bool has_keyflow() const;
  CEngineUICallbackImpl* callback() const { return m_pUICallback; }
  CInnerPanelImeNotify* notify() const { return m_pNotify; }
  const std::string& panel_ini() const { return m_str_ini_isp; }
  // Null until the panel INI was read.
  InputSession* session() const { return session_.get(); }

  // The switches of isp.ini [other] that create_windows read, and the
  // committer plug-in it loaded (null when none).
  bool closes_directly() const { return m_b_close_directly; }
  bool sends_close_event() const { return m_b_send_close_event; }
  bool commits_directly() const { return m_b_commit_directly; }
  bool sends_commit_event() const { return m_b_send_commit_event; }
  vexa_committer* committer() const { return p_vexa_committer; }

  // The custom-key handlers in load order, until one answers 0: a click on a
  // custom key, and a page change (the last answer, 0 without handlers).
  void ckh_custom_key_click(const char* control);
  int ckh_page_changed(const char* previous, const char* page, const char* mode);
  size_t ckh_plugin_count() const { return m_ckh_plugins.size(); }

 private:
  static std::map<std::string, IPanel*> s_map_instance;  // guarded by _mutex
  // Identities whose panel found no engine, until a panel is destroyed.
  static std::set<std::string> s_without_engine;  // guarded by _mutex
  // Hashes of the identities already named in an error line on why they get
  // no panel: one line for each, not one for each call (bounded).
  static std::unordered_set<size_t> s_reported;  // guarded by _mutex
  // True the first time `identity` is refused. REQUIRES: _mutex held.
  static bool first_refusal(const std::string& identity);
  static std::mutex _mutex;

  // Written by create_windows, read by the notify object on the UI thread and
  // on the asynchronous key path.
  std::atomic<bool> m_b_close_directly{false};
  std::atomic<bool> m_b_send_close_event{true};
  std::atomic<bool> m_b_commit_directly{false};
  std::atomic<bool> m_b_send_commit_event{true};
  std::atomic<vexa_committer*> p_vexa_committer{nullptr};
  std::vector<std::pair<void*, vexa_ckh*>> m_ckh_plugins;  // set at construction

  bool init_session(const std::string& ini, bool report);
  // The windows' side of the panel, once: made after the key flow, so that
  // building the key flow does not wait for the UI thread.
  void open_ime_ui();
  void load_committer(const std::string& committer_path);
  int key_action(int vkey, bool down);
  int async_key_action(int vkey, bool down);
  // rewrite_engine_stat(kClearKey): IPanel::clear reaching this panel.
  int drop_composition();
  // Commits the text of the key whose virtual-key code `value` holds
  // (kCommitKeyKey).
  int commit_key(const std::string& value);
  // Hands the caret's rectangle `value` holds (kCaretKey) to the window set.
  int set_caret(const std::string& value);
  // True when the panel has its window set, creating it first when the
  // windows' application was set up after the panel was made.
  bool window_check(const char* operation);
  CWindowHander* win() const { return m_pWindow.load(); }
  // The error line of a panel whose engine-state calls find no key flow.
  void report_no_keyflow();

  std::mutex m_mutexWindows;                       // guards the late creation of the window set
  CImeUI* m_pImeUI = nullptr;                      // guarded by m_mutexWindows once made
  std::atomic<CWindowHander*> m_pWindow{nullptr};  // m_pImeUI's handler face
  std::unique_ptr<InputSession> session_;          // outlives the callback and the windows
  CEngineUICallbackImpl* m_pUICallback = nullptr;  // the windows' face of session_
  CInnerPanelImeNotify* m_pNotify = nullptr;
  std::string m_str_ini_isp;
  void* m_committer_handle = nullptr;
  std::atomic<bool> m_no_keyflow_reported{false};
};

}  // namespace vexa::panel
