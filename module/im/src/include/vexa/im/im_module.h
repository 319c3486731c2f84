// The framework-neutral half of both front-ends (Fcitx 5 add-on, Fcitx 4
// module). An adapter derives from CInputMethodModule, fills in the paths and
// the signed identity, implements the six framework operations at the end of
// the table and forwards framework calls and panel events to it; the base
// alone talks to the panel: key filter, commit pipeline (control characters
// become key clicks), last mode and window positions, tray entries, window
// placement and the showing and re-placing of the IME windows.
//
// The virtual operations keep this exact order; both adapters override
// entries in place.
//
// Thread safety: none. Every call must come from one thread at a time (the
// framework's event loop, which also delivers panel events). The module's
// state (module_state.h) is unguarded for the same reason.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vexa/im/key_queue.h"
#include "vexa/im_module/export.h"

struct vexa_module_keystroke_simulator;
struct vexa_module_multi_monitor;

namespace vexa::panel {
class IPanel;
}
namespace vexa::im {
class ModuleState;
}

// Panel event callback, installed on the panel under id 0 with the module as
// attachment.
using im_event_handler_t = void (*)(int event, void* attachment, const char* data,
                                    unsigned long length);

// Answers of the key and touch operations, and results of the framework
// operations (CommitText, ForwardKeySync, ...).
enum eImModuleCode : int {
  kImOk = 0,               // a framework operation was done
  kImNotHandled = 0,       // the key goes to the application
  kImHandled = 1,          // the panel took the key
  kImIgnored = 2,          // frontend.ini tells the front-end to ignore the key
  kImNoInputContext = -1,  // no input context to act on
  kImNoKeySymbol = -2,     // the virtual key has no key symbol to forward
  kImNoPanel = -2,         // a touch without a panel
};

class CInputMethodModule {
 public:
  CInputMethodModule(std::string im_name, im_event_handler_t event_handler);
  CInputMethodModule(const CInputMethodModule&) = delete;
  CInputMethodModule& operator=(const CInputMethodModule&) = delete;

  virtual ~CInputMethodModule();
  // Reloads frontend.ini, the user's copy and the two plug-in modules.
  virtual void PreReload();
  // (Re)acquires the panel and restores the last mode and positions. Without
  // a panel the module stays not reloaded.
  virtual void Reload(bool is_on_create, bool do_hide, bool do_prereload);
  virtual void Reset();
  // The framework switches to another input method: what was composed is
  // committed first when config_interrupt_commit_on_disable_ime says so (its
  // default), as a Shift tap does; the input ends either way. With `held`,
  // the text is left there for the adapter to commit behind the keys that
  // still wait for their answers.
  void CommitOnSwitch(std::string* held = nullptr);
  // Stores the last mode and positions in the user's copy (only when asked
  // to by frontend.ini and something was read); the file is replaced whole.
  virtual void Save();
  // Save without waiting, for an adapter that sends the reads itself: the
  // keys of the acquire batches Save would send, in order (none when there
  // is nothing to save); NoteSaveReads takes their results and values in the
  // same order and stores what Save would.
  std::vector<std::string> SaveReadsRequest();
  void NoteSaveReads(const std::vector<std::pair<int, std::string>>& answers);
  // From now on the user's copy is written on a thread of the module's own,
  // its one writer (still a temporary file, synced and renamed): Save and
  // NoteSaveReads hand the text over and return. The module's destruction
  // writes what is still pending first.
  void WriteInBackground();
  virtual void ShowHideTrayMenu(bool visible);
  virtual void GetCurrentLanguage(std::string& language);
  virtual void GetInputProgramName(std::string& name);
  virtual void ShowUI();
  virtual void HideUI(bool all);
  // kImHandled, kImNotHandled, kImIgnored, or negative: the panel call
  // failed.
  virtual int OnKeyDown(int vkey);
  // True when the last OnKeyDown got no answer from a D-Bus panel service
  // in time and the service did not say it applied the key (it was answered
  // as not taken, or failed): what the service composed before it must not
  // stay applied.
  bool KeyGivenUp() const;
  // True when the last OnKeyDown got no answer in time and the service said
  // it applied the key: it still runs there, and its commit may come later.
  bool KeyTakenOnWord() const;
  virtual int OnKeyUp(int vkey);
  virtual int OnTouchDown(const std::string& name, int x, int y);
  virtual int OnTouchUp(const std::string& name, int x, int y);
  virtual int OnTouchMove(const std::string& name, int x, int y);
  virtual bool IsReloaded();
  virtual bool IsFakeKey(int vkey);
  virtual bool IsKeyboardConnected();
  virtual bool IsVirtualWindow();
  // Panel commit; null when a simulated key click has completed.
  virtual void OnCommit(const char* text);
  virtual void OnClose();
  virtual void OnCreateRealWindow(const std::string& name);
  virtual void OnUpdateUi(const std::string& name);
  virtual void OnShowWindow(const std::string& name);
  virtual void OnHideWindow(const std::string& name);
  virtual void OnSizeChanged(const std::string& name, int width, int height);
  virtual void OnBeginDragWindow(const std::string& name);
  virtual void OnEndDragWindow(const std::string& name);
  virtual void OnDragingWindow(const std::string& name);
  virtual void OnPreedit(const char* text);
  virtual void OnActivate();
  virtual void OnDeactivate();
  virtual void CalculateSoftKeyboardWindowRectangle(int& x, int& y, int& w, int& h);
  virtual void CalculateStatusWindowPosition(int& x, int& y);
  virtual void CalculateCompositionWindowPosition(int& x, int& y);
  virtual void CalculateT9KeyboardWindowRectangle(int& x, int& y, int& w, int& h);
  virtual void CalculateScreenWorkareaRectangle(int& x, int& y, int& w, int& h);
  virtual void CalculateScaleFactorOnCoordinateScreen(int x, int y, double& factor);

  // The framework's side; kImOk on success.
  virtual int CommitText(const std::string& text) = 0;
  virtual int ForwardKeySync(int vkey) = 0;
  // After the keystroke simulator accepted a click: arrange that
  // OnCommit(nullptr) follows once the click is complete.
  virtual int AfterSendFakeKey(int vkey) = 0;
  virtual int RegisterTrayMenu(const std::string& name, void (*handler)(void* attachment),
                               void* attachment) = 0;
  virtual int SetTrayMenuVisable(const std::string& name, bool visible) = 0;
  // Cursor rectangle of the focused client in screen coordinates.
  virtual void GetCursorRectangle(int& x, int& y, int& w, int& h) = 0;

  // Called by the adapters before they hand a key to the module (and before
  // ShowUI): reloads when the module is not reloaded yet, or when another
  // panel service than the one the panel was set up with now owns the bus
  // name (the service was restarted or activated again): the new service is
  // given its windows, mode and language before it sees a key.
  void EnsurePanel();
  // Called by the adapters for every key event Fcitx delivers (`release`: a
  // key's release): a key that the keystroke simulator did not make counts
  // as a keyboard for the soft keyboard's "auto" rule (IsKeyboardConnected).
  void NoteKeyEvent(int vkey, bool release);
  // What OnKeyDown does before it calls the panel (the windows' places are
  // read afresh after the key), for an adapter that sends the key itself.
  void BeginKeyPress();
  // In its place for a press that goes on a run of keys the panel takes (the
  // adapter sends it without waiting): the windows' places stay as read for
  // the run's first key, kept current by the sizes the panel reports and the
  // moves sent, so that the window events of the run read nothing; only the
  // operations sent are forgotten. The 180 ms rule counts from here.
  void ContinueKeyRun();
  // True when frontend.ini tells the front-end to ignore the key (OnKeyDown
  // and OnKeyUp answer 2 for it without calling the panel).
  bool IgnoresKey(int vkey) const;
  // Lets the panel go without a single call to it (not even the clear of the
  // destructor): for a panel whose connection is already closed, at exit.
  void DropPanel();
  // True when the panel's service is known to be off the bus (D-Bus panels).
  bool PanelServiceGone() const;

  // The input method's name (frontend.ini's folder).
  const std::string& ImName() const;
  // frontend.ini [module] values: a number, a text, or a flag that is set by a value
  // beginning 1, t, T, y or Y, or by "on" (missing or empty: the fallback).
  long FrontendLong(const char* key, long fallback) const;
  bool FrontendBool(const char* key, bool fallback) const;
  std::string FrontendString(const char* key) const;  // empty when missing

  // The signed identity the panel calls carry.
  const std::string& FullUid() const;
  // isp.ini names a panel client that talks to the panel service on the
  // session bus; `start_timeout_ms` is how long its start may take.
  bool PanelIsBusService(int& start_timeout_ms) const;
  // True while the module has a panel of a D-Bus client, whose call time-out
  // (read when the panel was acquired) is `call_timeout_ms`.
  bool PanelOnBus(int& call_timeout_ms) const;
  // The key bounds of the input method (ReadKeyBounds of its isp.ini, read
  // and checked, a wrong order logged, when a D-Bus panel was acquired; the
  // defaults otherwise). The one place both front-ends take them from. The
  // panel service is told the longest wait of the budget (the key-deadline
  // note), against which it judges this front-end's keys late.
  const vexa::im::tagKeyBounds& KeyBounds() const;

  // The mode Reload sets: the user's last one, or else the first of
  // frontend.ini's priority list that `supported` ("supported_modals" as the
  // service answered it) names. Needs PreReload; false when Reload sets none.
  bool ModeForReload(const std::string& supported, std::string& mode, std::string& language) const;
  // The service already runs this mode (a call made before Reload set it):
  // the next Reload does not set it again.
  void NoteModeSet(const std::string& mode, const std::string& language);
  // "supported_modals" as an earlier call of the adapter got it: the next
  // Reload uses it instead of asking the panel again.
  void NoteSupportedModes(const std::string& supported);
  // The reads of the first reload and activation (engine settings, modes,
  // window rectangles, work area) as the key of one acquire batch, for an
  // adapter that sends it without waiting; NoteActivationReads takes that
  // call's result and value, which the next Reload and ShowUI then use
  // instead of asking the panel (a failed call: they ask as always).
  std::string ActivationReadsRequest();
  void NoteActivationReads(int ret, const std::string& value);
  // Window events without waiting: true when the panel event `event`
  // (ShowWindow, SizeChanged; the others read nothing this way) of window
  // `name` would read the window rectangles (and any stale engine settings)
  // from the panel now; a size event that repeats the window's size within
  // 100 ms reads nothing. An adapter then sends WindowReadsRequest() itself
  // and hands the event over once NoteWindowReads took the answer: the
  // event's placement uses it instead of asking (a failed call counts as a
  // failed read). DropWindowReads forgets an answer no event used.
  bool WindowEventNeedsReads(int event, const std::string& name, int width = 0, int height = 0);
  std::string WindowReadsRequest();
  void NoteWindowReads(int ret, const std::string& value);
  void DropWindowReads();
  // While set (not null), the module's window batches are handed to `sink`
  // as the key of one rewrite batch, for an adapter that sends it without
  // waiting; the module ignores their results in any case.
  void SetBatchSink(std::function<void(const std::string& key)> sink);

  // Milliseconds of the clock the display rules (180 ms, 100 ms) use; wall
  // time by default. Tests drive it by hand.
  using Clock = std::function<int64_t()>;
  void SetClock(Clock clock);

  // The signed identity "<login>#im.module=<frontend>|im.name=<im_name>" and
  // the user's settings folder of the input method; false, with an error
  // line, when either cannot be made.
  static bool ResolveIdentity(const char* frontend, const std::string& im_name,
                              std::string& identity, std::string& user_dir);
  // PanelIsBusService for the input method `im_name` of `frontend`, before
  // any module of it is made (nothing is read but its isp.ini).
  static bool PanelIsBusServiceOf(const char* frontend, const std::string& im_name,
                                  int& start_timeout_ms);

  // The module's state and the helpers of the base's own sources (an opaque
  // type outside them; the adapters use the operations of this class).
  vexa::im::ModuleState& State() { return *d_; }

 protected:
  // Takes ResolveIdentity's results: the identity fields and the paths of
  // isp.ini, frontend.ini and the user's copy (its folder is made).
  void SetIdentity(const char* frontend, const std::string& identity, const std::string& user_dir);
  // The folder of the shipped settings (isp.ini, frontend.ini) of `im_name`.
  static std::string SettingsFolder(const char* frontend, const std::string& im_name);

  // An engine value from the settings read in one batch per reload and
  // activation ("config_*" settings of the windows, "runtime_env::*");
  // fetched first when stale. Empty when unknown.
  std::string CachedEngineValue(const std::string& key);

  // Called with a newly acquired panel before Reload makes any call on it
  // (the Fcitx 5 add-on lends its bus to the panel client here).
  void SetPanelAcquiredHook(std::function<void(vexa::panel::IPanel*)> hook);
  // The panel while the module has one (null before Reload or without it).
  vexa::panel::IPanel* Panel() const;
  // The input method has the focus (between OnActivate and OnDeactivate).
  bool IsActive() const;
  // While set, ShowUI hides every window (once) instead of showing any: the
  // adapter shows the composition and candidates itself.
  void SetWindowsWithheld(bool withheld);
  bool WindowsWithheld() const;
  // Hides one window of the panel.
  void HideWindow(const std::string& name);

 private:
  std::unique_ptr<vexa::im::ModuleState> d_;
};

extern "C" {
// Tray entries; attachment is the module.
VEXA_IM_MODULE_EXPORT void tray_menu_handler_launch_settings(void* attachment);
VEXA_IM_MODULE_EXPORT void tray_menu_handler_launch_about(void* attachment);
}
