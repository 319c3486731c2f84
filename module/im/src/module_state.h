// Private state and helpers of the input-method module base, shared by its
// source files: the per-module placement records kept in two process-wide
// maps, the engine settings cache and the INI readers.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "vexa/im/im_module.h"

// Window names shared with the panel.
inline constexpr const char* kComposition = "composition";
inline constexpr const char* kStatus = "status";
inline constexpr const char* kSoftKeyboard = "softkeyboard";
inline constexpr const char* kT9Keyboard = "t9keyboard";
inline constexpr const char* kWindowNumber = "windownumber";

// The windows whose rectangles the placement reads, and the work area.
enum eRectWindow : int {
  kRectComposition = 0,
  kRectStatus = 1,
  kRectSoftKeyboard = 2,
  kRectWorkarea = 3,
};

struct tagRect {
  int32_t x = 0, y = 0, w = 0, h = 0;
  bool operator==(const tagRect&) const = default;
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

enum ePlacementError : unsigned {
  kNoMonitorModule = 1u << 0,
  kCursorMonitorFailed = 1u << 1,
  kPrimaryMonitorFailed = 1u << 2,
  kStatusMonitorFailed = 1u << 3,
};

// Per module: the window operations sent since the last key press.
struct tagSentOperations {
  std::set<std::string> keys;
};

// A window operation for a rewrite batch.
struct tagWindowOp {
  enum eKind { kMove, kResize, kShow, kHide } kind;
  std::string name;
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

// The helpers of the base's source files, with access to its fields.
struct CImModuleAccess {
  using M = CInputMethodModule;

  // Process-wide maps keyed by the module's address; entries are made on
  // first use and removed by the module's destructor.
  static tagPlacementCache& Cache(const M& m);
  static tagSentOperations& Sent(const M& m);
  static void Forget(const M& m);
  static size_t MapSizes();  // entries of both maps, for tests

  static int64_t Now(const M& m);

  // The service owner a D-Bus panel reports (false for other panels).
  static bool ReadServiceOwner(const M& m, std::string& owner);
  // True when the panel's service is not the one it was set up with.
  static bool ServiceChanged(const M& m);
  // The device-name rule of IsKeyboardConnected.
  static bool DeviceListNamesKeyboard(const M& m);

  // frontend.ini (missing object or key: the default).
  static bool FrontBool(const M& m, const char* section, const char* key, bool fallback);
  static long FrontLong(const M& m, const char* section, const char* key, long fallback);
  static double FrontDouble(const M& m, const char* section, const char* key, double fallback);
  static std::string FrontString(const M& m, const char* section, const char* key);

  // Engine values as text: true on 1/t/T/y/Y, false on 0/f/F/n/N.
  static bool TextBool(const std::string& text, bool fallback);
  // The settings batch (per reload and activation).
  static void FetchSettings(M& m);
  static void AddSettingReads(tagBatchReads& reads);
  static void StoreSettings(M& m, const tagBatchReads& reads);
  static void RunReads(vexa::panel::IPanel& panel, tagBatchReads& reads);
  static void StoreRects(M& m, const tagBatchReads& reads);
  static std::string Setting(M& m, const std::string& key);
  static bool SettingBool(M& m, const std::string& key, bool fallback);

  // Placement inputs.
  static tagRect WindowRect(M& m, eRectWindow window);
  static tagRect MonitorOfCursor(M& m, const tagRect& cursor);
  static tagRect PrimaryMonitor(M& m);
  // True the first time a session falls back for want of monitors.
  static tagRect Cursor(M& m);

  // Display helpers.
  static void StaleRule(M& m, int64_t now);
  static void Prefetch(M& m, bool composition, bool status, bool soft_keyboard);
  static void SendOnce(M& m, const std::vector<tagWindowOp>& candidates);
  static void SendBatch(M& m, const std::vector<tagWindowOp>& ops);
  static void NoteCompositionMove(M& m, std::vector<tagWindowOp>& ops);
  static void NoteStatusMove(M& m, std::vector<tagWindowOp>& ops);
  static tagRect NoteSoftKeyboard(M& m, bool resize, std::vector<tagWindowOp>& ops);
  static void NoteT9Keyboard(M& m, bool resize, std::vector<tagWindowOp>& ops);
  static void MoveNow(M& m, const tagWindowOp& op);
  static void ReadOnActivation(M& m);
  static std::string ShowTargets(M& m, bool status, bool soft, bool t9);

  // Module plumbing.
  static void LoadPlugins(M& m);
  static void ClosePlugins(M& m);
  static void ReleasePanel(M& m);
  // The user's last mode (frontend.ini "LoadLastModal"), or else the first
  // one of frontend.ini's priority list that "supported_modals" names: false
  // when it gives none.
  static bool LastMode(const M& m, std::string& mode, std::string& language);
  static bool PriorityMode(const M& m, const std::string& supported, std::string& mode,
                           std::string& language);
  // Sets the mode unless an asynchronous call already did (NoteModeSet).
  static void SetMode(M& m, const std::string& mode, const std::string& language);
  static void RestoreLastPositions(M& m);
  static void RegisterTray(M& m, bool is_on_create);
  static void TrayNames(M& m, std::string& settings, std::string& about);
  static void LaunchConfigurer(M& m, bool about);
  static bool SendControlCharacter(M& m, int symbol);
};

// Replaces `path` by `text` through a temporary file (0600) in the same
// folder, synced and renamed over it. 0 on success.
int WriteFileReplacing(const std::string& path, const std::string& text);
