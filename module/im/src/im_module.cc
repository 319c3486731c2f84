// Construction, reload and the key path of the input-method module base.
#include <SimpleIni.h>
#include <dlfcn.h>
#include <sys/time.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "module_state.h"
#include "trace.h"
#include "vexa/im_module/plugins.h"
#include "vexa/panel/ipanel.h"
#include "vexa/panel/panel_client.h"
#include "vexa/remote/client_core.h"
#include "vexa/utility/key.h"

using A = CImModuleAccess;

CInputMethodModule::CInputMethodModule(std::string im_name, im_event_handler_t event_handler)
    : m_event_handler(event_handler), m_im_name(std::move(im_name)) {}

CInputMethodModule::~CInputMethodModule() {
  A::Forget(*this);
  if (m_panel != nullptr) (void)m_panel->clear();
  A::ReleasePanel(*this);
  A::ClosePlugins(*this);
}

void CInputMethodModule::SetClock(Clock clock) { m_clock = std::move(clock); }

int64_t CImModuleAccess::Now(const M& m) {
  if (m.m_clock) return m.m_clock();
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

namespace {

std::unique_ptr<CSimpleIniA> LoadIni(const std::string& path) {
  auto ini = std::make_unique<CSimpleIniA>(true, false, false);  // UTF-8, no repeats
  if (!path.empty()) (void)ini->LoadFile(path.c_str());
  return ini;
}

}  // namespace

void CInputMethodModule::PreReload() {
  m_frontend_ini = LoadIni(m_frontend_ini_path);
  m_user_ini = LoadIni(m_user_ini_path);
  A::ClosePlugins(*this);
  const char* session = std::getenv("XDG_SESSION_TYPE");
  if (session != nullptr && std::strcmp(session, "wayland") == 0) {
    m_frontend_ini->SetValue("module", "TryUseForwardKeySync", "true");
  }
  A::LoadPlugins(*this);
}

void CImModuleAccess::ReleasePanel(M& m) {
  if (m.m_panel == nullptr) return;
  (void)m.m_panel->remove(0);
  destroy_panel(m.m_runtime_type, m.m_panel);
  m.m_panel = nullptr;
}

void CInputMethodModule::Reload(bool is_on_create, bool do_hide, bool do_prereload) {
  if (do_prereload) PreReload();
  A::ReleasePanel(*this);
  m_runtime_type = "ini";
  m_panel = acquire_panel(&m_runtime_type, m_panel_ini_path.c_str(), m_full_uid.c_str());
  if (m_panel == nullptr) {
    m_mode_set.clear();  // a later panel may have another service behind it
    // Without a panel the module stays not reloaded; the adapters try again.
    VEXA_ERROR("im name: [%s], acquire panel failed, ini: [%s] ", m_im_name.c_str(),
               m_panel_ini_path.c_str());
    return;
  }
  if (m_on_panel_acquired) m_on_panel_acquired(m_panel);
  (void)m_panel->install(0, m_event_handler, this);
  (void)m_panel->create_windows();
  (void)m_panel->clear();
  tagPlacementCache& cache = A::Cache(*this);
  cache.settings_stale = true;
  cache.showui_fresh = true;
  std::string supported, mode, language;
  (void)m_panel->acquire_engine_stat("supported_modals", supported);
  const bool restored = A::LastMode(*this, mode, language);
  if (restored) A::SetMode(*this, mode, language);
  A::RestoreLastPositions(*this);
  if (!restored && A::PriorityMode(*this, supported, mode, language)) {
    A::SetMode(*this, mode, language);
  }
  m_mode_set.clear();
  int x = 0, y = 0, w = 0, h = 0;
  CalculateSoftKeyboardWindowRectangle(x, y, w, h);
  if (w > 0 && h > 0) {
    (void)m_panel->resize(kSoftKeyboard, w, h);
    (void)m_panel->move(kSoftKeyboard, x, y);
  }
  A::RegisterTray(*this, is_on_create);
  if (do_hide) HideUI(true);
  m_watch_service = A::ReadServiceOwner(*this, m_service_owner);
}

bool CImModuleAccess::ReadServiceOwner(const M& m, std::string& owner) {
  std::string value;
  constexpr std::string_view prefix = vexa::panel::kServiceOwnerPrefix;
  if (m.m_panel->acquire_engine_stat(vexa::panel::kServiceOwnerKey, value) != 0 ||
      value.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  owner = value.substr(prefix.size());
  return true;
}

bool CImModuleAccess::ServiceChanged(const M& m) {
  if (!m.m_watch_service || m.m_panel == nullptr) return false;
  std::string owner;
  return ReadServiceOwner(m, owner) && owner != m.m_service_owner;
}

bool CInputMethodModule::PanelIsBusService(int& start_timeout_ms) const {
  CSimpleIniA ini(false, false, false);
  if (ini.LoadFile(m_panel_ini_path.c_str()) < 0) return false;
  const std::string type = ini.GetValue("runtime", "type", "");
  start_timeout_ms = vexa::remote::read_timeouts(m_panel_ini_path, "dbus").start_ms;
  return type == "sdbus" || type == "dbus" || type == "gdbus" || type == "qdbus";
}

void CInputMethodModule::DropPanel() { A::ReleasePanel(*this); }

bool CInputMethodModule::PanelServiceGone() const {
  std::string owner;
  return m_watch_service && m_panel != nullptr && A::ReadServiceOwner(*this, owner) &&
         owner.empty();
}

void CInputMethodModule::EnsurePanel() {
  if (!IsReloaded()) {
    Reload(true, false, true);
  } else if (A::ServiceChanged(*this)) {
    VEXA_TRACE("im name: [%s], the panel service changed, setting the panel up again ",
               m_im_name.c_str());
    Reload(false, false, false);
  }
}

void CInputMethodModule::Reset() {
  if (m_panel != nullptr) (void)m_panel->clear();
}

void CInputMethodModule::CommitOnSwitch() {
  if (m_panel == nullptr) return;
  // The key flow's command: it ends the input and leaves in result_commit what
  // is to be committed (nothing when the setting says no).
  std::string commit;
  if (m_panel->rewrite_engine_stat("conversion.interrupt_commit", "", false) == 0 &&
      m_panel->acquire_engine_stat("result_commit", commit) == 0 && !commit.empty()) {
    OnCommit(commit.c_str());
  }
}

void CInputMethodModule::GetCurrentLanguage(std::string& language) {
  language.clear();
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      language = value;
      return;
    }
  }
}

void CInputMethodModule::GetInputProgramName(std::string& name) { name.clear(); }

bool CImModuleAccess::FrontBool(const M& m, const char* section, const char* key, bool fallback) {
  return m.m_frontend_ini ? m.m_frontend_ini->GetBoolValue(section, key, fallback) : fallback;
}

long CImModuleAccess::FrontLong(const M& m, const char* section, const char* key, long fallback) {
  return m.m_frontend_ini ? m.m_frontend_ini->GetLongValue(section, key, fallback) : fallback;
}

double CImModuleAccess::FrontDouble(const M& m, const char* section, const char* key,
                                    double fallback) {
  return m.m_frontend_ini ? m.m_frontend_ini->GetDoubleValue(section, key, fallback) : fallback;
}

std::string CImModuleAccess::FrontString(const M& m, const char* section, const char* key) {
  const char* value = m.m_frontend_ini ? m.m_frontend_ini->GetValue(section, key) : nullptr;
  return value != nullptr ? value : "";
}

// --- Keys and touch -------------------------------------------------------

namespace {

bool IsControl(int raw) { return raw == 17 || raw == 162 || raw == 163; }
bool IsShift(int raw) { return raw == 16 || raw == 160 || raw == 161; }

}  // namespace

// True when frontend.ini tells the front-end to ignore the key.
static bool Ignored(const CInputMethodModule& m, int vkey) {
  const int raw = vexa::helper::raw_vkey_code(vkey);
  return (IsControl(raw) && A::FrontBool(m, "module", "IgnoreControl", false)) ||
         (IsShift(raw) && A::FrontBool(m, "module", "IgnoreShift", false));
}

void CInputMethodModule::BeginKeyPress() {
  tagPlacementCache& cache = A::Cache(*this);
  std::fill(std::begin(cache.rect_fetched), std::end(cache.rect_fetched), false);
  cache.stale = true;
  cache.fetch_time = A::Now(*this);
  A::Sent(*this).keys.clear();
}

int CInputMethodModule::OnKeyDown(int vkey) {
  if (Ignored(*this, vkey)) return 2;
  BeginKeyPress();
  if (m_panel == nullptr) return 0;
  const int handled = m_panel->key_down(vkey);
  if (A::ServiceChanged(*this)) {
    // A service started by this very key answered it before it was set up:
    // the key goes to the application, and the new service is set up now.
    Reload(false, false, false);
    return 0;
  }
  return handled;
}

int CInputMethodModule::OnKeyUp(int vkey) {
  if (Ignored(*this, vkey)) return 2;
  return m_panel != nullptr ? m_panel->key_up(vkey) : 0;
}

int CInputMethodModule::OnTouchDown(const std::string& name, int x, int y) {
  return m_panel != nullptr ? m_panel->touch_down(name, x, y) : -2;
}

int CInputMethodModule::OnTouchUp(const std::string& name, int x, int y) {
  return m_panel != nullptr ? m_panel->touch_up(name, x, y) : -2;
}

int CInputMethodModule::OnTouchMove(const std::string& name, int x, int y) {
  return m_panel != nullptr ? m_panel->touch_move(name, x, y) : -2;
}

bool CInputMethodModule::IsReloaded() {
  return m_panel != nullptr && m_frontend_ini != nullptr && m_user_ini != nullptr;
}

bool CInputMethodModule::IsFakeKey(int vkey) {
  return m_fake_key &&
         vexa::helper::raw_vkey_code(vkey) == vexa::helper::raw_vkey_code(m_last_simulated_key);
}

void CInputMethodModule::NoteKeyEvent(int vkey) {
  if (m_hardware_key_seen || IsFakeKey(vkey)) return;
  m_hardware_key_seen = true;
  tagPlacementCache& cache = A::Cache(*this);
  if (cache.keyboard_connected) return;
  cache.keyboard_connected = true;
  // A soft keyboard shown for want of a keyboard goes; the next ShowUI
  // decides afresh (and shows it again where it is forced).
  if (!cache.last_showui.empty() && m_panel != nullptr) (void)m_panel->hide(kSoftKeyboard);
  cache.last_showui.clear();
}

// The device list names a keyboard, or else Fcitx has delivered a key that
// was not simulated: virtual machines, containers, remote desktops and
// keyboards named otherwise list none, yet their user types on a keyboard.
bool CInputMethodModule::IsKeyboardConnected() {
  return A::DeviceListNamesKeyboard(*this) || m_hardware_key_seen;
}

bool CImModuleAccess::DeviceListNamesKeyboard(const M& m) {
  FILE* file = std::fopen(m.m_input_devices_path.c_str(), "re");
  if (file == nullptr) return false;
  // A line longer than the buffer is read in pieces; a word cut between two
  // pieces is still found because each piece keeps the tail of the last one.
  char piece[4096];
  std::string window;
  bool found = false;
  while (!found && std::fgets(piece, sizeof piece, file) != nullptr) {
    window += piece;
    for (char& c : window) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    found = window.find("keyboard") != std::string::npos;
    window.erase(0, window.size() > 7 ? window.size() - 7 : 0);
  }
  std::fclose(file);
  return found;
}

bool CInputMethodModule::IsVirtualWindow() {
  return m_panel != nullptr && m_panel->check_window_virtual() == 0;
}

// --- Events that only trace ----------------------------------------------

void CInputMethodModule::OnClose() { HideUI(false); }

void CInputMethodModule::OnCreateRealWindow(const std::string& name) {
  VEXA_TRACE("OnCreateRealWindow, wnd name: [%s] ", name.c_str());
}

void CInputMethodModule::OnUpdateUi(const std::string& name) {
  VEXA_TRACE("OnUpdateUi, wnd name: [%s] ", name.c_str());
}

void CInputMethodModule::OnHideWindow(const std::string& name) {
  VEXA_TRACE("OnHideWindow, wnd name: [%s] ", name.c_str());
}

void CInputMethodModule::OnDragingWindow(const std::string& name) {
  VEXA_TRACE("OnDragingWindow, wnd name: [%s] ", name.c_str());
}

void CInputMethodModule::OnPreedit(const char* text) {
  VEXA_TRACE("OnPreedit, text: [%s] ", text != nullptr ? text : "nullptr");
}

void CInputMethodModule::OnActivate() {
  if (m_active) return;
  m_active = true;
  // Gaining focus reads the engine settings and the windows afresh.
  tagPlacementCache& cache = A::Cache(*this);
  cache.settings_stale = true;
  cache.showui_fresh = true;
  ShowHideTrayMenu(true);
}

void CInputMethodModule::OnDeactivate() {
  if (!m_active) return;
  m_active = false;
  ShowHideTrayMenu(false);
}

// --- Plug-in modules ------------------------------------------------------

namespace {

// Opens the module at `path` into `library` and returns its table (or null).
// `tag` names the module in error lines.
template <typename Table>
Table* OpenModule(const std::string& im_name, const std::string& path, const char* symbol,
                  const char* tag, const char* what, const std::string& ini_path,
                  vexa::helper::SharedLibrary& library) {
  library = vexa::helper::SharedLibrary(path, RTLD_NOW | RTLD_GLOBAL);
  if (!library.loaded()) {
    VEXA_ERROR("im name: [%s], open %s module failed: [%p], error: [%s] ", im_name.c_str(), tag,
               library.handle(), library.error().c_str());
    return nullptr;
  }
  using Loader = Table* (*)();
  auto loader = library.symbol_as<Loader>(symbol);
  if (loader == nullptr) {
    VEXA_ERROR("im name: [%s], load symbols loader of %s failed: [%p] ", im_name.c_str(), tag,
               library.handle());
    return nullptr;
  }
  Table* table = loader();
  if (table == nullptr) {
    VEXA_ERROR("im name: [%s], acquire %s failed: [%p] ", im_name.c_str(), what,
               static_cast<void*>(table));
    return nullptr;
  }
  const int ret = table->init != nullptr ? table->init(ini_path.c_str()) : 0;
  if (ret != 0) {
    VEXA_TRACE("im name: [%s], %s initialization failed, ret: [%d] ", im_name.c_str(), what, ret);
  }
  return table;
}

}  // namespace

void CImModuleAccess::LoadPlugins(M& m) {
  const std::string ks = FrontString(m, "KeystrokeSimulator", "path");
  if (ks.empty()) {
    VEXA_ERROR("im name: [%s], no keystroke simulator in frontend.ini ", m.m_im_name.c_str());
  } else {
    m.m_ks = OpenModule<vexa_module_keystroke_simulator>(
        m.m_im_name, ks, vexa::im_module::kKeystrokeSimulatorLoader, "ks", "keystroke simulator",
        m.m_frontend_ini_path, m.m_ks_library);
  }
  const std::string mm = FrontString(m, "MultiMonitor", "path");
  if (mm.empty()) {
    VEXA_ERROR("im name: [%s], no multi monitor module in frontend.ini ", m.m_im_name.c_str());
  } else {
    m.m_mm = OpenModule<vexa_module_multi_monitor>(
        m.m_im_name, mm, vexa::im_module::kMultiMonitorLoader, "mm", "multi monitor",
        m.m_frontend_ini_path, m.m_mm_library);
  }
}

void CImModuleAccess::ClosePlugins(M& m) {
  for (vexa::helper::SharedLibrary* library : {&m.m_mm_library, &m.m_ks_library}) {
    (void)library->close();
  }
  m.m_mm = nullptr;
  m.m_ks = nullptr;
}
