// The in-process panel's life: acquire and destroy by identity, construction
// from isp.ini, window creation and the plug-ins it loads.
#include "inner_panel.h"

#include <SimpleIni.h>
#include <dlfcn.h>

#include "engine_ui_callback.h"
#include "inner_panel_ime_notify.h"
#include "input_session.h"
#include "isp_paths.h"
#include "vexa/keyflow/base_keyflow.h"
#include "vexa/keyflow/context.h"
#include "vexa/remote/instance_map.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/identity.h"
#include "vexa/utility/log_excerpt.h"
#include "vexa/utility/shared_library.h"

namespace vexa::panel {

// Builds and tears down the in-process panel of a verified identity and finds the existing one on
// later calls. Acquiring checks the identity, then looks it up and, if needed, constructs the
// panel under _mutex. Construction reads isp.ini and makes the input session first, then the
// callback and notify objects that the window set is initialised with, then loads the custom-key
// plug-in. create_windows comes later, reads the INI again for the skin and the close and commit
// switches, and may load a committer. The destructor goes the other way: windows, callback, notify
// object, session.
std::map<std::string, IPanel*> CInnerPanel::s_map_instance;
std::set<std::string> CInnerPanel::s_without_engine;
std::unordered_set<size_t> CInnerPanel::s_reported;
std::mutex CInnerPanel::_mutex;

namespace {

using ctx = vexa::keyflow::t_context_id;

// Identities are cut in fixed buffers down the line; longer ones are refused.
constexpr size_t kMaxIdentityBytes = 16 * 1024;

// RTLD_NOW makes a plug-in with an unresolved symbol fail at loading, where the error is logged,
// instead of at its first call. RTLD_GLOBAL offers its symbols to libraries loaded after it.
constexpr int kPluginFlags = RTLD_NOW | RTLD_GLOBAL;

// Identities remembered as having no engine, at most.
constexpr size_t kMaxRemembered = 1024;
// Identities remembered as refused once (error line written), at most.
constexpr size_t kMaxReported = 4096;

}  // namespace

IPanel* CInnerPanel::acquire_instance(const std::string& ini, const std::string& uid) {
  // The limit itself is refused: 16383 bytes is the longest identity that passes, 16384 is too
  // long. Checked before the verification, so that no work is spent on such input.
  if (uid.size() >= kMaxIdentityBytes) {
    std::lock_guard lock(_mutex);
    if (first_refusal(uid)) {
      VEXA_ERROR("identity too long, length: [%zu], will return NULL ", uid.size());
    }
    return nullptr;
  }
  // The check gets a copy, so that uid keeps the text as received for the constructor. The
  // instance map and s_without_engine are searched with the copy as it is after the check.
  std::string key = uid;
  const int status = vexa::helper::verify_uid_with_comment(key);
  VEXA_TRACE("CInnerPanel::acquire_instance, ini: [%s], uid: [%s], verify status: [%d] ",
             ini.c_str(), uid.c_str(), status);
  // Taken only after the verification, so that callers do not wait for each other's check. From
  // here it is held to the return, including the construction of a new panel.
  std::lock_guard lock(_mutex);
  if (status != 0) {
    if (first_refusal(uid)) {
      VEXA_ERROR("verify failed for [%s], will return NULL ",
                 vexa::helper::log_excerpt(key).c_str());
    }
    return nullptr;
  }
  // IPanel is reached through a virtual base, from which static_cast cannot go down; the
  // dynamic_cast gives null for an entry of another class.
  if (IPanel* found = vexa::remote::find_instance(s_map_instance, key)) {
    return dynamic_cast<CInnerPanel*>(found);
  }
  // Said once: the engine can come free only when a panel goes.
  if (s_without_engine.count(key) != 0) return nullptr;
  // Runs the constructor with _mutex held, which keeps two callers from building the same identity
  // twice. Nothing called during construction may acquire or destroy a panel on this thread: the
  // mutex is not recursive.
  return vexa::remote::acquire_instance(s_map_instance, key, [&]() -> IPanel* {
    // An identity that already got its error line is tried again silently.
    const bool report = s_reported.count(std::hash<std::string>{}(key)) == 0;
    auto* panel = new CInnerPanel(ini, uid, report);
    if (panel->constructed() && panel->has_keyflow()) return panel;
    // Two kinds of failure part here. A panel that read its INI but has no key flow is remembered,
    // and later calls return null without building anything. One whose INI or names failed is not
    // remembered, so the next call tries again and picks up a repaired file.
    if (panel->constructed()) {
      if (first_refusal(key)) {
        VEXA_ERROR("no engine for [%s]: no panel until another panel is released ",
                   vexa::helper::log_excerpt(key).c_str());
      }
      // The set is emptied as a whole when full: with 1024 entries, the next one leaves a set of
      // 1. A forgotten identity costs one more construction attempt, nothing else.
      if (s_without_engine.size() >= kMaxRemembered) s_without_engine.clear();
      s_without_engine.insert(key);
    } else {
      (void)first_refusal(key);  // the construction said why
    }
    // Nothing half-built is kept: the caller falls back and asks again later.
    delete panel;
    return nullptr;
  });
}

// Keeps hashes rather than the identities, which can be nearly 16 KB each. Two identities with the
// same hash share one error line, and after 4096 entries the set starts afresh, so an identity may
// be named again. Only logging depends on this, never whether a panel is given.
bool CInnerPanel::first_refusal(const std::string& identity) {
  if (s_reported.size() >= kMaxReported) s_reported.clear();
  return s_reported.insert(std::hash<std::string>{}(identity)).second;
}

// The session is null when construction stopped before it was made, so both tests are needed.
bool CInnerPanel::has_keyflow() const { return session_ != nullptr && session_->has_keyflow(); }

// The panel is deleted under the lock, so a concurrent acquire of the same identity waits until
// the old session is gone before it builds a new one. The list of identities without an engine is
// cleared after the delete, because the session is released only in the destructor.
void CInnerPanel::destroy_instance(IPanel* panel) {
  VEXA_TRACE("will lock mutex ");
  std::lock_guard lock(_mutex);
  VEXA_TRACE("lock mutex successed ");
  (void)vexa::remote::erase_instance(s_map_instance, panel);
  delete panel;
  s_without_engine.clear();  // the engine it held may serve them now
}

CInnerPanel::CInnerPanel(const std::string& ini, const std::string& uid, bool report)
    : CBasePanel(uid) {
  VEXA_TRACE("CInnerPanel::CInnerPanel, ini: [%s], uid: [%s], sid: [%s] ", ini.c_str(), uid.c_str(),
             m_str_sid.c_str());
  // An empty m_str_ini_isp is what constructed() reports as failure; the constructor itself does
  // not throw for it.
  if (!init_session(ini, report)) m_str_ini_isp.clear();
  open_ime_ui();
}

// Can be called repeatedly: an existing window set is kept. When CreateImeUI gives null, m_pWindow
// stays null too, and window_check tries again at the first operation that needs windows.
void CInnerPanel::open_ime_ui() {
  if (m_pImeUI != nullptr) return;
  m_pImeUI = CreateImeUI();
  if (m_pImeUI != nullptr) m_pWindow = m_pImeUI->GetWindowHandler();
}

// Returns false only for failures before the session is made. A missing key flow is not a failure
// here; acquire_instance asks has_keyflow for that.
bool CInnerPanel::init_session(const std::string& ini, bool report) {
  tagIspPaths paths;
  if (!resolve_isp_paths(ini, m_str_comment, paths)) {
    if (report) {
      VEXA_ERROR("input method of the identity is not a safe name: [%s] ",
                 vexa::helper::log_excerpt(m_str_comment).c_str());
    }
    return false;
  }
  // The arguments are UTF-8 on, repeated keys off and multi-line values off, so a key has a single
  // value.
  CSimpleIniA reader(true, false, false);
  SI_Error rc = reader.LoadFile(paths.isp.c_str());
  // Only negative SI_Error values are failures.
  if (rc < 0) {
    if (report) {
      VEXA_ERROR("load ini file error, code: [%d], ini file: [%s] ", static_cast<int>(rc),
                 paths.isp.c_str());
    }
    return false;
  }
  resolve_engine_and_keyflow(reader, paths);
  // From here constructed() is true. It must be set before the plug-in is loaded below, whose init
  // function receives this path.
  m_str_ini_isp = paths.isp;
  VEXA_TRACE(
      "CInnerPanel::CInnerPanel, will init CEngineUICallbackImpl and CInnerPanelImeNotify, engine "
      "ini: [%s], keyflow ini: [%s], uid: [%s], sid: [%s] ",
      paths.engine.c_str(), paths.keyflow.c_str(), m_str_full_uid.c_str(), m_str_sid.c_str());
  // A panel binds its identity's hotkeys once one of its windows shows (the
  // notify object's ShowWindow): one whose windows never show, as the panel
  // services make windows for every identity that calls, keeps no binding
  // thread and asks nothing of the hotkey service.
  vexa::keyflow::CBaseKeyFlow::DeferHotkeyBinding(true);
  // A service takes calls while its UI application starts (CImeUI::
  // AnnounceApp); an engine client on Qt D-Bus needs that application.
  if (engine_needs_application(paths.engine)) CImeUI::WaitForApp();
  session_ = std::make_unique<InputSession>(paths.engine.c_str(), paths.keyflow.c_str(),
                                            m_str_full_uid.c_str());
  // The callback is built on a reference to the session, so the session must exist first and be
  // released after it.
  m_pUICallback = new CEngineUICallbackImpl(*session_);
  m_pNotify = new CInnerPanelImeNotify(this);
  open_ime_ui();
  // The window set receives plain pointers; the panel stays their owner and deletes them after
  // DestroyImeUI. Without a window set yet, window_check makes this call later.
  if (m_pImeUI != nullptr) m_pImeUI->Init(m_pUICallback, m_pNotify);
  session_->set_context_text(ctx::initialize_ini_panel, paths.isp.c_str());
  session_->set_context_text(ctx::initialize_ini_engine, paths.engine.c_str());
  session_->set_context_text(ctx::initialize_ini_keyflow, paths.keyflow.c_str());
  rc = reader.LoadFile(paths.isp.c_str());
  if (rc < 0) {
    VEXA_ERROR("load ini file error, code: [%d], ini file: [%s] ", static_cast<int>(rc),
               paths.isp.c_str());
    // Still a success: session and callbacks are in place, and only the configurer and the
    // custom-key plug-in are left out.
    return true;
  }
  VEXA_TRACE("load ini file successed, ini file: [%s], will load configurer ", paths.isp.c_str());
  if (const char* configurer = reader.GetValue("other", "configurer", nullptr)) {
    // With the INI /p/isp.ini and the identity abc this gives: --ini /p/isp.ini --uid "abc".
    const std::string params = "--ini " + paths.isp + " --uid \"" + m_str_full_uid + "\"";
    if (session_->has_keyflow()) {
      session_->set_context_text(ctx::initialize_configurer_executer, configurer);
      session_->set_context_text(ctx::initialize_configurer_params, params.c_str());
      VEXA_TRACE("load configurer successed, executer: [%s], params: [%s] ", configurer,
                 params.c_str());
    }
  }
  VEXA_TRACE("will load custom key handle plugins ");
  if (const char* ckh = reader.GetValue("ckh", "file", nullptr)) load_ckh_plugin(ckh);
  VEXA_TRACE("load custom key handle plugins successed ");
  return true;
}

// A missing window set skips only the window part; the deletes below run in either case. Plug-in
// handles are not closed here, since those libraries stay loaded for the life of the process.
CInnerPanel::~CInnerPanel() {
  if (m_pImeUI == nullptr) {
    VEXA_TRACE("CInnerPanel::~CInnerPanel skipped, instance already null ");
  } else {
    VEXA_TRACE("CInnerPanel::~CInnerPanel begin, instance: [%p], uid: [%s], sid: [%s] ",
               static_cast<void*>(this), m_str_uid.c_str(), m_str_sid.c_str());
    DestroyImeUI(m_pImeUI);
    m_pImeUI = nullptr;
    m_pWindow = nullptr;
  }
  // The windows are gone, so nothing calls the callback or the notify object
  // any more.
  delete m_pUICallback;
  m_pUICallback = nullptr;
  delete m_pNotify;
  m_pNotify = nullptr;
  session_.reset();
  VEXA_TRACE("CInnerPanel::~CInnerPanel finished, uid: [%s], sid: [%s] ", m_str_uid.c_str(),
             m_str_sid.c_str());
}

// The first test is the quick path without the lock. A null m_pUICallback means that construction
// stopped early: there is nothing to initialise windows with, so the operation is refused.
bool CInnerPanel::window_check(const char* operation) {
  if (m_pWindow.load() != nullptr) return true;
  if (m_pUICallback != nullptr) {
    // A service may take requests before its UI is set up: the window set
    // comes with the first operation after that, instead of never.
    std::lock_guard lock(m_mutexWindows);
    // Another thread may have made the window set while this one waited for the lock.
    if (m_pWindow.load() != nullptr) return true;
    if (m_pImeUI == nullptr) m_pImeUI = CreateImeUI();
    if (m_pImeUI != nullptr) {
      // Init comes before m_pWindow is stored: other threads pass the unlocked test above as soon
      // as the pointer is set, and must then find the callbacks connected.
      m_pImeUI->Init(m_pUICallback, m_pNotify);
      m_pWindow = m_pImeUI->GetWindowHandler();
      return true;
    }
  }
  VEXA_ERROR("panel is not open ");
  VEXA_TRACE("panel is not open, operation: [%s] ", operation);
  return false;
}

// The skin is chosen before the windows are created, and the switches are read only once that has
// succeeded. kInnerNotOpen and kInnerIniUnreadable are both -2, so only the log tells these two
// answers apart.
int CInnerPanel::create_windows() {
  if (!window_check("create_windows")) return kInnerNotOpen;
  CSimpleIniA reader(true, false, false);
  const SI_Error rc = reader.LoadFile(m_str_ini_isp.c_str());
  if (rc < 0) {
    VEXA_ERROR("load ini file error, code: [%d], ini file: [%s] ", static_cast<int>(rc),
               m_str_ini_isp.c_str());
    return kInnerIniUnreadable;
  }
  const char* skin = reader.GetValue("skin.Default", "skinname", nullptr);
  if (skin != nullptr && *skin != 0) {
    VEXA_TRACE("will reload skin to default skin: [%s] by ini: [%s], uid: [%s], comment: [%s] ",
               skin, m_str_ini_isp.c_str(), m_str_uid.c_str(), m_str_comment.c_str());
    win()->ReloadSkin(skin, false);
  } else {
    VEXA_TRACE("can not reload skin to default skin: [%s] by ini: [%s], uid: [%s], comment: [%s] ",
               skin != nullptr ? skin : "nullptr", m_str_ini_isp.c_str(), m_str_uid.c_str(),
               m_str_comment.c_str());
  }
  // New windows report their sizes afresh.
  if (m_pNotify != nullptr) m_pNotify->forget_sizes();
  if (win()->CreateImeWindow(nullptr) == 0) {
    VEXA_ERROR("Create IME Window error, ret: [%s] ", "false");
    return kInnerFailed;
  }
  // The defaults match the members' initial values: without an [other] section events are sent and
  // nothing is closed or committed directly.
  m_b_close_directly = reader.GetBoolValue("other", "close_directly", false);
  m_b_send_close_event = reader.GetBoolValue("other", "send_close_event", true);
  m_b_commit_directly = reader.GetBoolValue("other", "commit_directly", false);
  m_b_send_commit_event = reader.GetBoolValue("other", "send_commit_event", true);
  if (m_b_commit_directly) {
    VEXA_TRACE("ini filename of isp: [%s] ", m_str_ini_isp.c_str());
    // The empty default keeps a null pointer out of the std::string parameter; load_committer
    // handles an empty path itself.
    load_committer(reader.GetValue("committer", "path", ""));
  }
  (void)ckh_page_changed(nullptr, nullptr, nullptr);
  return kInnerOk;
}

// An answer of 0 means the click was taken and ends the round; handlers without this function are
// passed over.
void CInnerPanel::ckh_custom_key_click(const char* control) {
  for (const auto& [handle, ckh] : m_ckh_plugins) {
    if (ckh->custom_key_click != nullptr && ckh->custom_key_click(control, this) == 0) break;
  }
}

// Handlers answering 3, 0 and 5 give 0, and the third is not asked; answers of 3 and 5 give 5. As
// no handlers also gives 0, the result alone does not prove that one took the change.
// create_windows passes null for all three texts, so handlers must accept that.
int CInnerPanel::ckh_page_changed(const char* previous, const char* page, const char* mode) {
  int ret = 0;
  for (const auto& [handle, ckh] : m_ckh_plugins) {
    if (ckh->page_changed == nullptr) continue;
    ret = ckh->page_changed(previous, page, mode, this);
    if (ret == 0) break;
  }
  return ret;
}

// A plug-in joins the list only after each step has passed: path, library, loader symbol, table
// and init. A failure at any step leaves the list as it was and the panel usable.
void CInnerPanel::load_ckh_plugin(const char* path) {
  if (path == nullptr) {
    VEXA_ERROR("ckh plugin filename is nullptr: [%p] ", static_cast<const void*>(path));
    return;
  }
  VEXA_TRACE("filename of ckh plugin: [%s] ", path);
  std::string resolved;
  if (!resolve_plugin_path(path, resolved)) {
    VEXA_ERROR("ckh plugin is not under the application folder: [%s] ", path);
    return;
  }
  // Plug-in libraries stay loaded for the life of the process, also when
  // they refuse to serve: the reference is handed over on every path.
  vexa::helper::SharedLibrary library(resolved, kPluginFlags);
  void* const handle = library.handle();
  if (handle == nullptr) {
    VEXA_ERROR("open ckh module failed: [%p], error: [%s] ", handle, library.error().c_str());
    return;
  }
  VEXA_TRACE("open ckh plugin successed: [%p] ", handle);
  // Looked up while the library object still holds the handle. The release comes before the null
  // test, so that returning early does not unload the library.
  auto loader = library.symbol_as<load_vexa_ckh_symbols_t>("load_vexa_ckh_symbols");
  (void)library.release();
  if (loader == nullptr) {
    VEXA_ERROR("load symbols loader of ckh failed: [%p] ", static_cast<void*>(nullptr));
    return;
  }
  VEXA_TRACE("load symbols loader of ckh plugin successed: [%p] ", reinterpret_cast<void*>(loader));
  vexa_ckh* table = loader();
  if (table == nullptr) {
    VEXA_ERROR("acquire ckh plugin failed: [%p] ", static_cast<void*>(nullptr));
    return;
  }
  VEXA_TRACE("acquire ckh plugin successed: [%p] ", static_cast<void*>(table));
  // A table without an init function counts as -1 and is refused like a failed one.
  const int ret = table->init != nullptr ? table->init(m_str_ini_isp.c_str()) : -1;
  if (ret != 0) {
    VEXA_TRACE("ckh plugin initialization failed, ret: [%d] ", ret);
    return;
  }
  VEXA_TRACE("ckh plugin initialization successed ");
  // The order of this list is the order in which clicks and page changes are offered. The table
  // belongs to the plug-in and is not freed by the panel.
  m_ckh_plugins.emplace_back(handle, table);
}

// Runs in each create_windows call that finds commit_directly on. A new committer takes effect
// only at the last line, after its init answered 0 and a commit function was found.
void CInnerPanel::load_committer(const std::string& path) {
  if (path.empty()) {
    VEXA_ERROR("no committer in the panel ini: [%s] ", m_str_ini_isp.c_str());
    m_committer_handle = nullptr;
    p_vexa_committer = nullptr;
    return;
  }
  VEXA_TRACE("filename of committer: [%s] ", path.c_str());
  std::string resolved;
  if (!resolve_plugin_path(path, resolved)) {
    VEXA_ERROR("committer is not under the application folder: [%s] ", path.c_str());
    return;
  }
  // As with the ckh plug-ins, the library stays loaded whatever happens next.
  vexa::helper::SharedLibrary library(resolved, kPluginFlags);
  m_committer_handle = library.handle();
  if (m_committer_handle == nullptr) {
    VEXA_ERROR("open committer failed: [%p], error: [%s] ", m_committer_handle,
               library.error().c_str());
    return;
  }
  VEXA_TRACE("open committer successed: [%p] ", m_committer_handle);
  auto loader = library.symbol_as<load_vexa_committer_symbols_t>("load_vexa_committer_symbols");
  (void)library.release();
  if (loader == nullptr) {
    VEXA_ERROR("load symbols loader of committer failed: [%p] ", m_committer_handle);
    return;
  }
  VEXA_TRACE("load symbols loader of committer successed: [%p] ", reinterpret_cast<void*>(loader));
  vexa_committer* table = loader();
  if (table == nullptr) {
    VEXA_ERROR("acquire committer failed: [%p] ", static_cast<void*>(nullptr));
    p_vexa_committer = nullptr;
    return;
  }
  VEXA_TRACE("acquire committer successed: [%p] ", static_cast<void*>(table));
  // Stricter than for custom-key plug-ins, as commit is required too: a logged ret of 0 means that
  // init succeeded but the commit function is absent.
  const int ret = table->init != nullptr ? table->init(m_str_ini_isp.c_str()) : -1;
  if (ret != 0 || table->commit == nullptr) {
    // A committer that is not ready would swallow text; commits go to the
    // event instead.
    VEXA_ERROR("committer initialization failed, ret: [%d] ", ret);
    p_vexa_committer = nullptr;
    return;
  }
  VEXA_TRACE("committer initialization successed ");
  // Stored last because the pointer is atomic and read on other threads, which thus find the new
  // table already initialised.
  p_vexa_committer = table;
}

}  // namespace vexa::panel
