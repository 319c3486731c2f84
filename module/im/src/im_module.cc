// Construction, reload and the key path of the input-method module base.
#include <SimpleIni.h>
#include <dlfcn.h>
#include <strings.h>
#include <sys/time.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "module_state.h"
#include "vexa/im_module/plugins.h"
#include "vexa/panel/ipanel.h"
#include "vexa/panel/panel_client.h"
#include "vexa/remote/client_core.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/app_dir.h"
#include "vexa/utility/key.h"

using vexa::im::ModuleState;

CInputMethodModule::CInputMethodModule(std::string im_name, im_event_handler_t event_handler)
    : d_(std::make_unique<ModuleState>(*this, std::move(im_name), event_handler)) {}

// The panel is cleared and released first. ClosePlugins then joins the loader thread, which works
// on the ModuleState and so has to end before d_ is destroyed.
CInputMethodModule::~CInputMethodModule() {
  if (d_->panel_ != nullptr) (void)d_->panel_->clear();
  d_->ReleasePanel();
  d_->ClosePlugins();
}

void CInputMethodModule::SetClock(Clock clock) { d_->clock_ = std::move(clock); }

// Milliseconds from the clock that was set, else from the wall time: 12 s and 345678 us give
// 12345. The cast comes before the multiplication to keep it in 64 bits.
int64_t ModuleState::Now() const {
  if (clock_) return clock_();
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

namespace {

// The load result is dropped: a missing or unreadable file gives an empty ini, not a null pointer,
// and readers then get their fallbacks.
std::unique_ptr<CSimpleIniA> LoadIni(const std::string& path) {
  auto ini = std::make_unique<CSimpleIniA>(true, false, false);  // UTF-8, no repeats
  if (!path.empty()) (void)ini->LoadFile(path.c_str());
  return ini;
}

}  // namespace

// Reads both ini files again and restarts the plug-ins from them. The identity must be set by
// then, as the paths come from it.
void CInputMethodModule::PreReload() {
  d_->frontend_ini_ = LoadIni(d_->frontend_ini_path_);
  d_->user_ini_ = LoadIni(d_->user_ini_path_);
  // Keeps the user's settings as text, just as they were loaded; when serializing fails, no
  // partial text is left.
  d_->user_ini_saved_.clear();
  if (d_->user_ini_->Save(d_->user_ini_saved_, true) < 0) d_->user_ini_saved_.clear();
  // The former loader thread has to be joined before LoadPlugins assigns a new one: assigning to a
  // thread that is still joinable ends the program.
  d_->ClosePlugins();
  const char* session = std::getenv("XDG_SESSION_TYPE");
  if (session != nullptr && std::strcmp(session, "wayland") == 0) {
    // Overrides frontend.ini in memory, even an explicit "false", so that SendControlCharacter
    // tries ForwardKeySync before the keystroke simulator in a Wayland session.
    d_->frontend_ini_->SetValue("module", "TryUseForwardKeySync", "true");
  }
  d_->LoadPlugins();
}

namespace {

// A panel runtime type served by one of the D-Bus clients.
bool BusClientType(const std::string& type) {
  return type == "sdbus" || type == "dbus" || type == "gdbus" || type == "qdbus";
}

}  // namespace

// Does nothing without a panel, so it may be called repeatedly. watch_service_ keeps its value
// here, which is why the service checks test panel_ as well.
void ModuleState::ReleasePanel() {
  if (panel_ == nullptr) return;
  (void)panel_->remove(0);
  // Needs the type under which the panel was acquired, so Reload calls this before it sets
  // runtime_type_ back to "ini".
  destroy_panel(runtime_type_, panel_);
  panel_ = nullptr;
  caret_told_.clear();  // a panel got later knows no caret
}

// Replaces the panel and sets the new one up: handler, windows, mode, stored places, soft
// keyboard, tray. do_prereload also reads the ini files and plug-ins afresh, is_on_create is
// passed on to the tray, and do_hide hides the windows at the end.
void CInputMethodModule::Reload(bool is_on_create, bool do_hide, bool do_prereload) {
  if (do_prereload) PreReload();
  d_->ReleasePanel();
  // acquire_panel gets the address of this type; the value found there afterwards decides whether
  // the panel counts as a bus client, and goes to destroy_panel later.
  d_->runtime_type_ = "ini";
  d_->panel_ =
      acquire_panel(&d_->runtime_type_, d_->panel_ini_path_.c_str(), d_->full_uid_.c_str());
  if (d_->panel_ == nullptr) {
    d_->mode_set_.clear();  // a later panel may have another service behind it
    // Answers read ahead were meant for this attempt; a later reload asks its own panel.
    d_->supported_ahead_ = d_->reads_ahead_ = false;
    // Without a panel the module stays not reloaded; the adapters try again.
    VEXA_ERROR("im name: [%s], acquire panel failed, ini: [%s] ", d_->im_name_.c_str(),
               d_->panel_ini_path_.c_str());
    return;
  }
  const std::string type = d_->runtime_type_ != nullptr ? d_->runtime_type_ : "";
  d_->panel_on_bus_ = BusClientType(type);
  // Back to the defaults first, so that a panel off the bus does not keep the bounds of the one
  // before it.
  d_->key_bounds_ = vexa::im::tagKeyBounds{};
  if (d_->panel_on_bus_) {
    d_->bus_call_timeout_ms_ = vexa::remote::read_timeouts(d_->panel_ini_path_, "dbus").call_ms;
    std::string why;
    d_->key_bounds_ = vexa::im::ReadKeyBounds(d_->panel_ini_path_, why);
    if (!why.empty()) {
      VEXA_ERROR("im name: [%s], the key bounds of [%s] are out of order (%s): the defaults hold ",
                 d_->im_name_.c_str(), d_->panel_ini_path_.c_str(), why.c_str());
    }
  }
  // The hook gets the panel before the handler is installed and the windows are created, so what
  // it sets up is in place for those calls.
  if (d_->on_panel_acquired_) d_->on_panel_acquired_(d_->panel_);
  (void)d_->panel_->install(0, d_->event_handler_, this);
  (void)d_->panel_->create_windows();
  if (d_->panel_on_bus_) {
    // The service judges this front-end's keys late against its budget.
    const std::string note = vexa::panel::KeyDeadlineKey(d_->key_bounds_.LongestWaitMs());
    // With a sink the note is handed over as a batch key instead of being written to the panel
    // from here.
    if (d_->batch_sink_) {
      d_->batch_sink_(note);
    } else {
      (void)d_->panel_->rewrite_engine_stat(note, "", true);
    }
  }
  // With the reads made ahead by the adapter the reload asks the panel
  // nothing, and its writes go in one batch.
  const bool ahead = d_->reads_ahead_;
  std::vector<tagWindowOp> writes;
  if (ahead) {
    // First in the batch, so that the clear precedes the restored places and the keyboard's move.
    writes.push_back({tagWindowOp::kClear, ""});
  } else {
    (void)d_->panel_->clear();
  }
  tagPlacementCache& cache = d_->cache_;
  // The cached settings came from the former panel, so they are marked for a new read.
  cache.settings_stale = true;
  cache.showui_fresh = true;
  std::string supported, mode, language;
  // An answer read ahead serves one reload; the flag is dropped so that the next one asks the
  // panel.
  if (d_->supported_ahead_) {
    supported = std::move(d_->supported_);
    d_->supported_ahead_ = false;
  } else {
    (void)d_->panel_->acquire_engine_stat("supported_modals", supported);
  }
  if (ahead) {
    // Stored before the mode, the restored places and the keyboard's rectangle are worked out, so
    // that these steps find the values in the cache.
    d_->StoreSettings(d_->activation_reads_);
    d_->StoreRects(d_->activation_reads_);
  }
  // The last mode wins. Only when there is none does PriorityMode choose from the supported ones,
  // after the stored places are back.
  const bool restored = d_->LastMode(mode, language);
  if (restored) d_->SetMode(mode, language);
  d_->RestoreLastPositions(writes);
  // Without reads ahead the restored places go out now, before the keyboard's rectangle is
  // calculated; `writes` is then empty and the SendBatch further down returns at once. With them
  // everything stays together for that one batch.
  if (!ahead) {
    d_->SendBatch(writes);
    writes.clear();
  }
  if (!restored && d_->PriorityMode(supported, mode, language)) {
    d_->SetMode(mode, language);
  }
  d_->mode_set_.clear();
  int x = 0, y = 0, w = 0, h = 0;
  {
    // Held by pointer because the scope is wanted only with reads ahead; it ends with this block,
    // right after the calculation.
    std::unique_ptr<FromLastScope> from_last;
    if (ahead) from_last = std::make_unique<FromLastScope>(cache);
    CalculateSoftKeyboardWindowRectangle(x, y, w, h);
  }
  const bool resize = d_->softkeyboard_sized_;
  // A width or height of 0 sends neither operation. Otherwise the move goes in any case, and the
  // resize before it only when softkeyboard_sized_ is set.
  if (w > 0 && h > 0 && ahead) {
    if (resize) writes.push_back({tagWindowOp::kResize, kSoftKeyboard, w, h});
    writes.push_back({tagWindowOp::kMove, kSoftKeyboard, x, y});
  } else if (w > 0 && h > 0) {
    if (resize) (void)d_->panel_->resize(kSoftKeyboard, w, h);
    (void)d_->panel_->move(kSoftKeyboard, x, y);
  }
  d_->SendBatch(writes);
  d_->RegisterTray(is_on_create);
  if (do_hide) HideUI(true);
  // Read after the calls above, so a service that they started is the known owner and
  // ServiceChanged does not report it. A panel that gives no owner is not watched.
  d_->watch_service_ = d_->ReadServiceOwner(d_->service_owner_);
}

// Needs a panel. False means the owner is unknown (read failed, or no prefix in the answer); true
// with an empty owner, from an answer that is the prefix alone, means that no service is there.
// Callers rely on the difference.
bool ModuleState::ReadServiceOwner(std::string& owner) const {
  std::string value;
  constexpr std::string_view prefix = vexa::panel::kServiceOwnerPrefix;
  if (panel_->acquire_engine_stat(vexa::panel::kServiceOwnerKey, value) != 0 ||
      value.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  owner = value.substr(prefix.size());
  return true;
}

// An owner that cannot be read counts as unchanged, so one failed read does not cause a reload. An
// empty owner differs from a known one and counts as a change.
bool ModuleState::ServiceChanged() const {
  if (!watch_service_ || panel_ == nullptr) return false;
  std::string owner;
  return ReadServiceOwner(owner) && owner != service_owner_;
}

// More than a test: when the service has left, the panel is released here, and a pointer obtained
// from Panel() earlier no longer holds. PanelServiceGone asks the same without releasing.
bool ModuleState::PanelUsable() {
  if (panel_ == nullptr) return false;
  std::string owner;
  // No watch or an unknown owner counts as usable; only an owner known to be empty leads on to the
  // release.
  if (!watch_service_ || !ReadServiceOwner(owner) || !owner.empty()) return true;
  VEXA_TRACE("im name: [%s], the panel service left, its panel is released ", im_name_.c_str());
  ReleasePanel();
  return false;
}

namespace {

// Judges by the ini file alone, so no panel has to exist. start_timeout_ms is left untouched when
// the file cannot be loaded; a missing type gives false.
bool BusServiceIni(const std::string& path, int& start_timeout_ms) {
  CSimpleIniA ini(false, false, false);
  if (ini.LoadFile(path.c_str()) < 0) return false;
  const std::string type = ini.GetValue("runtime", "type", "");
  start_timeout_ms = vexa::remote::read_timeouts(path, "dbus").start_ms;
  return BusClientType(type);
}

}  // namespace

bool CInputMethodModule::PanelIsBusService(int& start_timeout_ms) const {
  return BusServiceIni(d_->panel_ini_path_, start_timeout_ms);
}

bool CInputMethodModule::PanelIsBusServiceOf(const char* frontend, const std::string& im_name,
                                             int& start_timeout_ms) {
  // Tested before the name becomes part of a path; start_timeout_ms is not written in this case.
  if (!vexa::helper::is_safe_path_component(im_name)) return false;
  return BusServiceIni(SettingsFolder(frontend, im_name) + "/isp.ini", start_timeout_ms);
}

bool CInputMethodModule::PanelOnBus(int& call_timeout_ms) const {
  // Written in both cases but meaningful only with true: Reload sets it for bus panels alone, so
  // it may stem from an earlier panel.
  call_timeout_ms = d_->bus_call_timeout_ms_;
  return d_->panel_ != nullptr && d_->panel_on_bus_;
}

const vexa::im::tagKeyBounds& CInputMethodModule::KeyBounds() const { return d_->key_bounds_; }

void CInputMethodModule::DropPanel() { d_->ReleasePanel(); }

bool CInputMethodModule::PanelServiceGone() const {
  std::string owner;
  return d_->watch_service_ && d_->panel_ != nullptr && d_->ReadServiceOwner(owner) &&
         owner.empty();
}

// Without a full setup everything is loaded, ini files and plug-ins included. When only the
// service changed, those are kept and just the panel is set up again.
void CInputMethodModule::EnsurePanel() {
  if (!IsReloaded()) {
    Reload(true, false, true);
  } else if (d_->ServiceChanged()) {
    VEXA_TRACE("im name: [%s], the panel service changed, setting the panel up again ",
               d_->im_name_.c_str());
    Reload(false, false, false);
  }
}

void CInputMethodModule::Reset() {
  if (d_->PanelUsable()) (void)d_->panel_->clear();
}

// Ends the input as the focus or method changes. With `held` the text goes to the caller and is
// not committed here; `held` stays as it was when there is nothing to commit.
void CInputMethodModule::CommitOnSwitch(std::string* held) {
  if (!d_->PanelUsable()) return;
  // The key flow's command: it ends the input and leaves in result_commit what
  // is to be committed (nothing when the setting says no).
  std::string commit;
  // The order matters: the command fills result_commit, so the read comes second and is skipped
  // when the command fails.
  if (d_->panel_->rewrite_engine_stat("conversion.interrupt_commit", "", false) == 0 &&
      d_->panel_->acquire_engine_stat("result_commit", commit) == 0 && !commit.empty()) {
    if (held != nullptr) {
      *held = std::move(commit);
    } else {
      OnCommit(commit.c_str());
    }
  }
}

// Follows the locale precedence of POSIX, with an empty variable taken as unset: LC_ALL="" and
// LC_CTYPE="zh_CN.UTF-8" give "zh_CN.UTF-8", encoding included. The result is empty when none is
// set.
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

// Before the first PreReload there is no ini, and these three readers answer with the fallback.
bool ModuleState::FrontBool(const char* section, const char* key, bool fallback) const {
  return frontend_ini_ ? frontend_ini_->GetBoolValue(section, key, fallback) : fallback;
}

long ModuleState::FrontLong(const char* section, const char* key, long fallback) const {
  return frontend_ini_ ? frontend_ini_->GetLongValue(section, key, fallback) : fallback;
}

double ModuleState::FrontDouble(const char* section, const char* key, double fallback) const {
  return frontend_ini_ ? frontend_ini_->GetDoubleValue(section, key, fallback) : fallback;
}

const std::string& CInputMethodModule::ImName() const { return d_->im_name_; }
const std::string& CInputMethodModule::FullUid() const { return d_->full_uid_; }
vexa::panel::IPanel* CInputMethodModule::Panel() const { return d_->panel_; }
bool CInputMethodModule::IsActive() const { return d_->active_; }

void CInputMethodModule::SetPanelAcquiredHook(std::function<void(vexa::panel::IPanel*)> hook) {
  d_->on_panel_acquired_ = std::move(hook);
}

long CInputMethodModule::FrontendLong(const char* key, long fallback) const {
  return d_->FrontLong("module", key, fallback);
}

std::string CInputMethodModule::FrontendString(const char* key) const {
  return d_->FrontString("module", key);
}

// Stricter than FrontBool, where the ini library gives the fallback for a word it does not know:
// here the fallback is for a missing or empty value, and any other word, such as "maybe", is
// false.
bool CInputMethodModule::FrontendBool(const char* key, bool fallback) const {
  const char* value = d_->frontend_ini_ ? d_->frontend_ini_->GetValue("module", key) : nullptr;
  if (value == nullptr || *value == '\0') return fallback;
  // The test for an empty value above is needed here too: strchr also finds the terminating NUL,
  // so '\0' would count as true.
  if (std::strchr("1tTyY", value[0]) != nullptr) return true;
  return strcasecmp(value, "on") == 0;
}

// Returns a copy, since the ini owns the text behind the pointer and PreReload replaces the ini.
std::string ModuleState::FrontString(const char* section, const char* key) const {
  const char* value = frontend_ini_ ? frontend_ini_->GetValue(section, key) : nullptr;
  return value != nullptr ? value : "";
}

// --- Keys and touch -------------------------------------------------------

namespace {

bool IsControl(int raw) { return raw == 17 || raw == 162 || raw == 163; }
bool IsShift(int raw) { return raw == 16 || raw == 160 || raw == 161; }

}  // namespace

// Reads the settings at each key, so a reloaded frontend.ini applies from the next one; by default
// neither key is ignored.
bool ModuleState::Ignored(int vkey) const {
  const int raw = vexa::helper::raw_vkey_code(vkey);
  return (IsControl(raw) && FrontBool("module", "IgnoreControl", false)) ||
         (IsShift(raw) && FrontBool("module", "IgnoreShift", false));
}

bool CInputMethodModule::IgnoresKey(int vkey) const { return d_->Ignored(vkey); }

// Makes the next Prefetch read the windows again and lets every operation be sent anew. The higher
// count also marks window reads made ahead for an earlier press: Prefetch still uses them but
// leaves the cache stale.
void CInputMethodModule::BeginKeyPress() {
  ++d_->key_presses_;
  tagPlacementCache& cache = d_->cache_;
  std::fill(std::begin(cache.rect_fetched), std::end(cache.rect_fetched), false);
  cache.stale = true;
  cache.fetch_time = d_->Now();
  d_->sent_.clear();
}

// Keeps the rectangles and restarts their age at this key: fetched at 1000 and continued at 1150,
// they hold up to 1330 with the 180 ms limit. A stale or empty cache is left for Prefetch to fill.
void CInputMethodModule::ContinueKeyRun() {
  tagPlacementCache& cache = d_->cache_;
  if (!cache.stale && cache.fetch_time != 0) cache.fetch_time = d_->Now();
  d_->sent_.clear();
}

int CInputMethodModule::OnKeyDown(int vkey) {
  // Returns before BeginKeyPress, so an ignored key leaves the cache and the list of sent
  // operations alone.
  if (d_->Ignored(vkey)) return kImIgnored;
  BeginKeyPress();
  if (d_->panel_ == nullptr) return kImNotHandled;
  const int handled = d_->panel_->key_down(vkey);
  if (d_->ServiceChanged()) {
    // A service started by this very key answered it before it was set up:
    // the key goes to the application, and the new service is set up now.
    Reload(false, false, false);
    return kImNotHandled;
  }
  return handled;
}

// Shares its stat with KeyTakenOnWord: "1" here, "2" there. Both are false when the service is not
// watched or the read fails.
bool CInputMethodModule::KeyGivenUp() const {
  std::string value;
  return d_->watch_service_ && d_->panel_ != nullptr &&
         d_->panel_->acquire_engine_stat(vexa::panel::kKeyGivenUpKey, value) == 0 && value == "1";
}

bool CInputMethodModule::KeyTakenOnWord() const {
  std::string value;
  return d_->watch_service_ && d_->panel_ != nullptr &&
         d_->panel_->acquire_engine_stat(vexa::panel::kKeyGivenUpKey, value) == 0 && value == "2";
}

// Unlike a press, a release does not call BeginKeyPress: what was read and sent for the press
// still holds.
int CInputMethodModule::OnKeyUp(int vkey) {
  if (d_->Ignored(vkey)) return kImIgnored;
  return d_->panel_ != nullptr ? d_->panel_->key_up(vkey) : kImNotHandled;
}

int CInputMethodModule::OnTouchDown(const std::string& name, int x, int y) {
  return d_->panel_ != nullptr ? d_->panel_->touch_down(name, x, y) : kImNoPanel;
}

int CInputMethodModule::OnTouchUp(const std::string& name, int x, int y) {
  return d_->panel_ != nullptr ? d_->panel_->touch_up(name, x, y) : kImNoPanel;
}

int CInputMethodModule::OnTouchMove(const std::string& name, int x, int y) {
  return d_->panel_ != nullptr ? d_->panel_->touch_move(name, x, y) : kImNoPanel;
}

// PreReload leaves both ini objects non-null even for missing files, so afterwards this depends on
// the panel; once it is dropped, EnsurePanel does a full reload.
bool CInputMethodModule::IsReloaded() {
  return d_->panel_ != nullptr && d_->frontend_ini_ != nullptr && d_->user_ini_ != nullptr;
}

// Holds just while a simulated click is outstanding: SendControlCharacter sets the flag, and
// OnCommit(nullptr) clears it before it delivers the rest.
bool CInputMethodModule::IsFakeKey(int vkey) {
  return d_->fake_key_ &&
         vexa::helper::raw_vkey_code(vkey) == vexa::helper::raw_vkey_code(d_->last_simulated_key_);
}

// Waits for the first real key and then does nothing more. Keys of a drag and simulated keys are
// sorted out before the flag is set.
void CInputMethodModule::NoteKeyEvent(int vkey, bool release) {
  if (d_->hardware_key_seen_) return;
  // A key typed while the user holds a window (Escape gives the drag up) is
  // no sign of a keyboard, and neither is its release, which may come after
  // the drop.
  const int raw = vexa::helper::raw_vkey_code(vkey);
  if (!d_->dragged_.empty()) {
    if (!release) d_->drag_keys_.insert(raw);
    return;
  }
  // Escape pressed during a drag is noted above; its release after the drop is erased here and
  // ignored, and the next press counts as a real key.
  if (release && d_->drag_keys_.erase(raw) > 0) {
    VEXA_TRACE("im name: [%s], the release of a key typed during a drag: [%d] ",
               d_->im_name_.c_str(), vkey);
    return;
  }
  if (IsFakeKey(vkey)) return;
  d_->hardware_key_seen_ = true;
  VEXA_TRACE("im name: [%s], a key from the keyboard: [%d] ", d_->im_name_.c_str(), vkey);
  tagPlacementCache& cache = d_->cache_;
  // With a keyboard already known, the windows were decided on that basis and nothing has to be
  // hidden.
  if (cache.keyboard_connected) return;
  cache.keyboard_connected = true;
  // A soft keyboard shown for want of a keyboard goes; the next ShowUI
  // decides afresh (and shows it again where it is forced).
  if (!cache.last_showui.empty() && d_->panel_ != nullptr) (void)d_->panel_->hide(kSoftKeyboard);
  cache.last_showui.clear();
}

// The device list names a keyboard, or else Fcitx has delivered a key that
// was not simulated: virtual machines, containers, remote desktops and
// keyboards named otherwise list none, yet their user types on a keyboard.
bool CInputMethodModule::IsKeyboardConnected() {
  return d_->DeviceListNamesKeyboard() || d_->hardware_key_seen_;
}

// Reads the list at each call, so a keyboard plugged in later is found. A list that cannot be
// opened names none.
bool ModuleState::DeviceListNamesKeyboard() const {
  // The "e" closes the descriptor on exec, so a program started meanwhile does not inherit it.
  FILE* file = std::fopen(input_devices_path_.c_str(), "re");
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
    // "keyboard" has 8 letters, so at most 7 of them can precede a cut: with "keyb" at the end of
    // one piece and "oard" at the start of the next, the kept tail completes the word.
    window.erase(0, window.size() > 7 ? window.size() - 7 : 0);
  }
  std::fclose(file);
  return found;
}

bool CInputMethodModule::IsVirtualWindow() {
  // The panel answers 0 for a virtual window; any other answer, or no panel, is false.
  return d_->panel_ != nullptr && d_->panel_->check_window_virtual() == 0;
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
  // The status window and the soft keyboard keep their flags here; HideUI clears those.
  if (name == kKeyboardBar) d_->keyboard_bar_shown_ = false;
  if (name == kT9Keyboard) d_->t9_shown_ = false;
}

void CInputMethodModule::OnDragingWindow(const std::string& name) {
  VEXA_TRACE("OnDragingWindow, wnd name: [%s] ", name.c_str());
}

void CInputMethodModule::OnPreedit(const char* text) {
  VEXA_TRACE("OnPreedit, text: [%s] ", text != nullptr ? text : "nullptr");
}

void CInputMethodModule::OnActivate() {
  if (d_->active_) return;
  d_->active_ = true;
  // Gaining focus reads the engine settings and the windows afresh.
  tagPlacementCache& cache = d_->cache_;
  cache.settings_stale = true;
  cache.showui_fresh = true;
  ShowHideTrayMenu(true);
}

void CInputMethodModule::OnDeactivate() {
  // Before the test of active_, so reads made for an activation that did not come are dropped as
  // well.
  d_->reads_ahead_ = false;  // the next activation reads afresh
  if (!d_->active_) return;
  d_->active_ = false;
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
  // RTLD_NOW makes a library with unresolved functions fail here rather than at its first call;
  // RTLD_GLOBAL offers its symbols to libraries loaded later.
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
  // A failed init is only traced and the table is returned all the same; a table without an init
  // counts as initialized.
  const int ret = table->init != nullptr ? table->init(ini_path.c_str()) : 0;
  if (ret != 0) {
    VEXA_TRACE("im name: [%s], %s initialization failed, ret: [%d] ", im_name.c_str(), what, ret);
  }
  return table;
}

}  // namespace

// Loads on a thread of its own, so the reload does not wait for the libraries. That thread writes
// ks_ and mm_, so they may be read only after Plugins() has joined it.
void ModuleState::LoadPlugins() {
  // The paths are read here, before the thread starts, and copied into it, so it does not touch
  // the ini object.
  const std::string ks = FrontString("KeystrokeSimulator", "path");
  const std::string mm = FrontString("MultiMonitor", "path");
  plugin_loader_ = std::thread([this, ks, mm] {
    if (ks.empty()) {
      VEXA_ERROR("im name: [%s], no keystroke simulator in frontend.ini ", im_name_.c_str());
    } else {
      ks_ = OpenModule<vexa_module_keystroke_simulator>(
          im_name_, ks, vexa::im_module::kKeystrokeSimulatorLoader, "ks", "keystroke simulator",
          frontend_ini_path_, ks_library_);
    }
    if (mm.empty()) {
      VEXA_ERROR("im name: [%s], no multi monitor module in frontend.ini ", im_name_.c_str());
    } else {
      mm_ = OpenModule<vexa_module_multi_monitor>(im_name_, mm,
                                                  vexa::im_module::kMultiMonitorLoader, "mm",
                                                  "multi monitor", frontend_ini_path_, mm_library_);
    }
  });
}

// The first call waits until both modules are loaded, later ones return at once. The loader thread
// itself must not call it, as it would join itself.
void ModuleState::Plugins() {
  if (plugin_loader_.joinable()) plugin_loader_.join();
}

// Joins first, since the loader may still be writing the tables and libraries. The tables come
// from these libraries, so the pointers are dropped along with them.
void ModuleState::ClosePlugins() {
  Plugins();
  for (vexa::helper::SharedLibrary* library : {&mm_library_, &ks_library_}) {
    (void)library->close();
  }
  mm_ = nullptr;
  ks_ = nullptr;
}
