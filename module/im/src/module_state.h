// Private state and helpers of the input-method module base, shared by its
// source files: the module's fields, its placement records, the engine
// settings cache and the INI readers.
#pragma once

#include <SimpleIni.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vexa/im/im_module.h"
#include "vexa/utility/shared_library.h"
#include "window_placer.h"

// Window names shared with the panel.
inline constexpr const char* kComposition = "composition";
inline constexpr const char* kStatus = "status";
inline constexpr const char* kSoftKeyboard = "softkeyboard";
inline constexpr const char* kT9Keyboard = "t9keyboard";
inline constexpr const char* kWindowNumber = "windownumber";
// The soft keyboard's composition bar: just above the keyboard while the
// user composes on it (just below at the screen's top).
inline constexpr const char* kKeyboardBar = "softkeyboard_comp";
inline constexpr const char* kT9Bar = "t9keyboard_comp";

// The windows whose rectangles the placement reads, and the work area.
enum eRectWindow : int {
  kRectComposition = 0,
  kRectStatus = 1,
  kRectSoftKeyboard = 2,
  kRectWorkarea = 3,
};

struct tagWindowStamp {
  int64_t time = 0;  // last show or size event handled for the window, ms
  int32_t width = 0;
  int32_t height = 0;
  bool size_known = false;
};

// Per module, while the events of one key are handled: rectangles fetched in
// one acquire batch and reused by the events that follow within 180 ms.
struct tagPlacementCache {
  bool active = false;  // set while OnShowWindow or OnSizeChanged runs
  bool stale = false;   // fetch again; set by a key press and the 180 ms rule
  int64_t fetch_time = 0;
  tagWindowStamp stamps[4];  // composition, status, softkeyboard, t9keyboard
  // Per eRectWindow; a work area the panel did not answer is all zero.
  bool rect_fetched[4] = {false, false, false, false};
  tagRect rects[4];
  // The last rectangle any read got from the panel: what ShowUI places
  // against between activations (while from_last is set) instead of asking.
  bool last_known[4] = {false, false, false, false};
  tagRect last_rects[4];
  bool from_last = false;
  // Engine settings read in one batch per reload and activation.
  bool settings_stale = true;
  std::map<std::string, std::string> settings;
  bool keyboard_connected = false;
  // ShowUI: read afresh on the next call (after a reload or an activation),
  // and the operations of the last batch it sent (empty after a hide).
  bool showui_fresh = true;
  std::string last_showui;  // decision and targets of the last batch sent
  // Placement failures already logged (bits of ePlacementError): a session
  // without a display fails the same way on every key, so each is told once.
  unsigned placement_errors_logged = 0;
};

// Sets one flag of the cache for a scope, whatever way it leaves.
template <bool tagPlacementCache::*Flag>
class CacheFlagScope {
 public:
  explicit CacheFlagScope(tagPlacementCache& cache) : cache_(cache) { cache_.*Flag = true; }
  ~CacheFlagScope() { cache_.*Flag = false; }
  CacheFlagScope(const CacheFlagScope&) = delete;
  CacheFlagScope& operator=(const CacheFlagScope&) = delete;

 private:
  tagPlacementCache& cache_;
};
// Places read from the last rectangles instead of the panel.
using FromLastScope = CacheFlagScope<&tagPlacementCache::from_last>;
// The cache active for one event handler.
using ActiveScope = CacheFlagScope<&tagPlacementCache::active>;

enum ePlacementError : unsigned {
  kNoMonitorModule = 1u << 0,
  kCursorMonitorFailed = 1u << 1,
  kPrimaryMonitorFailed = 1u << 2,
  kStatusMonitorFailed = 1u << 3,
};

// A window operation for a rewrite batch (kClear: the panel's clear).
struct tagWindowOp {
  enum eKind { kMove, kResize, kShow, kHide, kClear, kCaret } kind;
  std::string name;  // kCaret: the caret's rectangle as the panel's kCaretKey takes it
  int a = 0, b = 0;
  std::string Key() const;
};

// Reads gathered into one acquire batch: engine values, window rectangles
// and the work area.
struct tagBatchReads {
  std::vector<std::string> keys;
  std::vector<std::string> values;
  std::vector<int> results;
  std::vector<int> windows;  // eRectWindow, not the work area
  std::vector<tagRect> rects;
  std::vector<int> rect_results;
  bool workarea = false;
  tagRect area;  // zero when the panel gave none
  int area_result = -1;
};

namespace vexa::im {

// Writes the user's copy on a thread of its own (WriteInBackground): the
// one writer of the file while it exists. The latest text handed over wins;
// what is still pending is written before it goes.
class CFileWriter {
 public:
  CFileWriter();
  ~CFileWriter();
  CFileWriter(const CFileWriter&) = delete;
  CFileWriter& operator=(const CFileWriter&) = delete;
  void Write(const std::string& path, std::string text);

 private:
  void Run();
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool pending_ = false;
  std::string path_, text_;
  std::thread thread_;
};

// A window rectangle as the panel last reported it.
struct tagWindowRecord {
  bool known = false;
  int32_t x = 0, y = 0, w = 0, h = 0;
};

// The state of one module and the helpers of the base's source files. The
// module owns it; `self_` is the module, for the framework operations and
// the overridable calculations.
class ModuleState {
 public:
  using M = CInputMethodModule;
  ModuleState(M& self, std::string im_name, im_event_handler_t event_handler)
      : self_(self), event_handler_(event_handler), im_name_(std::move(im_name)) {}
  ModuleState(const ModuleState&) = delete;
  ModuleState& operator=(const ModuleState&) = delete;

  int64_t Now() const;

  // The service owner a D-Bus panel reports (false for other panels).
  bool ReadServiceOwner(std::string& owner) const;
  // True when the panel's service is not the one it was set up with.
  bool ServiceChanged() const;
  // False without a panel. A panel whose service left is released here
  // instead of called: a call would start a new service and wait for it,
  // and what the old service held went with it. The adapters start the next
  // service without waiting at the next activation or key.
  bool PanelUsable();
  // The device-name rule of IsKeyboardConnected.
  bool DeviceListNamesKeyboard() const;

  // frontend.ini (missing object or key: the default).
  bool FrontBool(const char* section, const char* key, bool fallback) const;
  long FrontLong(const char* section, const char* key, long fallback) const;
  double FrontDouble(const char* section, const char* key, double fallback) const;
  std::string FrontString(const char* section, const char* key) const;

  // Engine values as text: true on 1/t/T/y/Y, false on 0/f/F/n/N.
  static bool TextBool(const std::string& text, bool fallback);
  // The settings batch (per reload and activation).
  void FetchSettings();
  static void AddSettingReads(tagBatchReads& reads);
  void StoreSettings(const tagBatchReads& reads);
  // The batch's result (the reads' own results are in `reads`).
  static int RunReads(vexa::panel::IPanel& panel, tagBatchReads& reads);
  void StoreRects(const tagBatchReads& reads);
  std::string Setting(const std::string& key);
  bool SettingBool(const std::string& key, bool fallback);

  // Placement inputs.
  tagRect WindowRect(eRectWindow window);
  tagRect MonitorOfCursor(const tagRect& cursor);
  tagRect PrimaryMonitor();
  tagRect Cursor();
  // True the first time `error` happens to the module's session.
  bool FirstTime(ePlacementError error);
  void NoMonitorModule();

  // Display helpers.
  void StaleRule(int64_t now);
  void Prefetch(bool composition, bool status, bool soft_keyboard);
  // A size event that repeats the window's last size within 100 ms.
  bool RepeatedSize(const std::string& name, int width, int height, int64_t now) const;
  // True when the placement's rectangles are to be read again now.
  bool RectsDue(int64_t now) const;
  // What Prefetch reads, in one batch.
  void AddWindowReads(tagBatchReads& reads) const;
  void SendOnce(const std::vector<tagWindowOp>& candidates);
  // One rewrite batch of `ops` (to the batch sink while one is set).
  void SendBatch(const std::vector<tagWindowOp>& ops);
  static int WriteBatch(vexa::panel::IPanel& panel, const std::vector<tagWindowOp>& ops);
  // The engine-stat key that carries `ops` as one rewrite batch.
  static std::string RewriteBatchKey(const std::vector<tagWindowOp>& ops);
  void NoteCompositionMove(std::vector<tagWindowOp>& ops);
  // The caret of the last placement for the panel, where it has not been
  // told it.
  void NoteCaret(std::vector<tagWindowOp>& ops) const;
  void NoteStatusMove(std::vector<tagWindowOp>& ops);
  tagRect NoteSoftKeyboard(bool resize, std::vector<tagWindowOp>& ops);
  void NoteT9Keyboard(bool resize, std::vector<tagWindowOp>& ops);
  // The soft keyboard's rectangle (pixels) that the status window keeps
  // off, with its composition bar (above it, or below it where `area`
  // leaves no room above) while the bar shows, or with `hidden_bar` also
  // while it is hidden: empty while the keyboard is not shown.
  WindowPlacer::Shown SoftKeyboardObstacle(const tagRect& area, bool hidden_bar);
  // The T9 keyboard where the panel put it, with its composition bar, while
  // it shows (it settles before the status window): empty while hidden.
  WindowPlacer::Shown T9Obstacle();
  // A dropped soft keyboard comes inside one monitor (the one its centre
  // lies on) and, dropped onto the status window, moves out of its way.
  void KeepDroppedKeyboardApart();
  void MoveNow(const tagWindowOp& op);
  // A move or resize of a window sent (or a size the panel reported): the
  // rectangles kept for it follow.
  void NoteWindowOp(const tagWindowOp& op);
  void ReadOnActivation();
  // What ReadOnActivation reads, in one batch.
  static void AddActivationReads(tagBatchReads& reads);

  // Module plumbing. The plug-in modules load on a thread of their own (their
  // libraries and display connections would cost the switch); the first use
  // of either waits for it (Plugins).
  void LoadPlugins();
  void ClosePlugins();
  void Plugins();
  void ReleasePanel();
  // The user's last mode (frontend.ini "LoadLastModal"), or else the first
  // one of frontend.ini's priority list that "supported_modals" names: false
  // when it gives none.
  bool LastMode(std::string& mode, std::string& language) const;
  bool PriorityMode(const std::string& supported, std::string& mode, std::string& language) const;
  // Sets the mode unless an asynchronous call already did (NoteModeSet).
  void SetMode(const std::string& mode, const std::string& language);
  // Appends the window operations that restore the last positions.
  void RestoreLastPositions(std::vector<tagWindowOp>& ops);
  void RegisterTray(bool is_on_create);
  void TrayNames(std::string& settings, std::string& about);
  void LaunchConfigurer(bool about);
  bool SendControlCharacter(int symbol);
  // True when frontend.ini tells the front-end to ignore the key.
  bool Ignored(int vkey) const;

  M& self_;
  std::unique_ptr<CSimpleIniA> user_ini_;      // the user's copy of frontend.ini
  std::unique_ptr<CSimpleIniA> frontend_ini_;  // frontend.ini of the input method
  std::string user_ini_path_;
  // The user's copy as it was last read or written: a save that would write
  // the same text leaves the file alone (saves come at every switch and
  // reset, each a sync of the disk).
  std::string user_ini_saved_;
  // Set by WriteInBackground: the user's copy is written there.
  std::unique_ptr<CFileWriter> writer_;
  std::string frontend_ini_path_;
  std::string panel_ini_path_;
  const char* runtime_type_ = "ini";   // the resolved type after acquire_panel
  bool panel_on_bus_ = false;          // that type is one of the D-Bus clients'
  int bus_call_timeout_ms_ = 500;      // their call time-out, read with the panel
  vexa::im::tagKeyBounds key_bounds_;  // the key budget, read with a D-Bus panel
  vexa::panel::IPanel* panel_ = nullptr;
  vexa_module_keystroke_simulator* ks_ = nullptr;
  vexa::helper::SharedLibrary ks_library_;
  vexa_module_multi_monitor* mm_ = nullptr;
  vexa::helper::SharedLibrary mm_library_;
  std::thread plugin_loader_;  // writes the four fields above until joined
  im_event_handler_t event_handler_ = nullptr;
  std::string im_name_;
  std::string comment_;
  std::string uid_;
  std::string full_uid_;
  bool fake_key_ = false;
  bool active_ = false;
  // SetWindowsWithheld: ShowUI hides every window instead of showing any.
  bool windows_withheld_ = false;
  int last_simulated_key_ = 0;
  std::string commit_buffer_;
  tagRect cursor_{-1, -1, -1, -1};
  tagRect monitor_{-1, -1, -1, -1};
  tagRect last_status_monitor_{-1, -1, -1, -1};
  // The reload put the status window back where the user left it: the first
  // placement keeps it there (on a monitor) instead of taking the default.
  bool status_restored_ = false;
  // ShowUI showed the status window, and no HideUI hid it since.
  bool status_shown_ = false;
  // The status window's last default place (x, y) and the logical size it
  // was worked out for; -1 when the window is elsewhere.
  tagRect status_default_{-1, -1, -1, -1};
  // Per eRectWindow but the work area: the last place the module moved the
  // window to, or the user dropped it at, is 0,0. A window at 0,0 is then
  // there; otherwise it has no place yet (a new window of the service is at
  // 0,0). A restore sets them as it moves the windows.
  bool at_origin_[3] = {false, false, false};
  // ShowUI showed the soft keyboard, and no HideUI hid it since: the status
  // window keeps off it.
  bool softkeyboard_shown_ = false;
  // The soft keyboard's rectangle in pixels as the last calculation of its
  // place left it (inside its monitor, as the panel puts it); while
  // softkeyboard_target_pending_ its move waits in the batch being made,
  // and the status window keeps off this rectangle instead of the panel's.
  tagRect softkeyboard_target_;
  bool softkeyboard_target_pending_ = false;
  // The soft keyboard's last default place (pixels) and its size there; -1
  // when the keyboard was put elsewhere (a drop, a kept or fixed place).
  tagRect softkeyboard_default_{-1, -1, -1, -1};
  // The height of the keyboard's composition bar as its last size event
  // told (0 before one): the status window keeps off it too.
  int keyboard_bar_height_ = 0;
  // The panel showed that bar and has not hidden it since: a status window
  // the user put somewhere keeps off the bar only while it is shown.
  bool keyboard_bar_shown_ = false;
  bool t9_shown_ = false;  // the panel's ShowWindow / HideWindow of the T9 keyboard
  tagWindowRecord status_record_;
  tagWindowRecord composition_record_;
  tagWindowRecord softkeyboard_record_;
  // The last soft-keyboard rectangle has a size of its own ([FixedSoftKeyboard]):
  // only such a size is sent. Without it the keyboard keeps the size it gives
  // itself (its layout at the desktop's scale).
  bool softkeyboard_sized_ = false;
  // Where IsKeyboardConnected looks for input devices.
  std::string input_devices_path_ = "/proc/bus/input/devices";
  // A key event from the keyboard (not a simulated one) has been seen.
  bool hardware_key_seen_ = false;
  // The window held in a drag (begun, not yet dropped; empty: none): a key
  // typed meanwhile (Escape gives the drag up) is no sign of a keyboard, and
  // a save meanwhile keeps its stored place (it is not where it will lie).
  std::string dragged_;
  // The raw codes of the keys pressed while a window was held, until their
  // releases (at most one per raw code).
  std::set<int> drag_keys_;
  // The panel service the panel was last set up with (D-Bus panels only:
  // watch_service_ is false for a panel without a service behind it).
  bool watch_service_ = false;
  std::string service_owner_;
  std::function<void(vexa::panel::IPanel*)> on_panel_acquired_;
  // "mode\nlanguage" that NoteModeSet recorded for the next Reload.
  std::string mode_set_;
  // What the adapter read ahead for the next Reload (NoteSupportedModes,
  // NoteActivationReads) and, from that Reload on, for the first ShowUI of
  // the activation.
  bool supported_ahead_ = false;
  std::string supported_;
  bool reads_ahead_ = false;
  tagBatchReads activation_reads_;
  // An answer to the window reads the adapter sent itself (NoteWindowReads):
  // the next Prefetch that makes the same reads takes it.
  // Reads asked for before a later key press serve their event, but the
  // next event reads again: the key may have changed the windows.
  bool window_reads_ahead_ = false;
  tagBatchReads window_reads_;
  uint64_t window_reads_for_ = 0;  // key_presses_ when they were asked for
  uint64_t key_presses_ = 0;
  std::function<void(const std::string& key)> batch_sink_;
  CInputMethodModule::Clock clock_;
  tagPlacementCache cache_;
  // The window operations sent since the last key press.
  std::set<std::string> sent_;
  // The caret last told to the panel (its kCaretKey text; "": none), told
  // with the next batch whenever it changes.
  std::string caret_told_;
};

}  // namespace vexa::im

// Replaces `path` by `text` through a temporary file (0600) in the same
// folder, synced and renamed over it. 0 on success.
int WriteFileReplacing(const std::string& path, const std::string& text);
