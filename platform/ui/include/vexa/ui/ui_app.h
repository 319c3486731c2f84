// The application: platform set-up, the UI loop, the signal object that
// carries window-set operations to the UI thread, plug-ins and global
// resources.
#pragma once

#include <cstdint>
#include <string>

#include "vexa/ui/export.h"
#include "vexa/ui/ui_bridge.h"
#include "vexa/ui/ui_window_hander.h"

class CUIControl;

// Handler functions the IME library registers (run on the UI thread).
using CreateHanderFn = int (*)(const char* ui_ini);
using ReleaseHanderFn = void (*)(int id);
using GetHanderFn = CWindowHander* (*)(int id);

// Runs a handler's operation on the UI thread and returns its result. Every
// operation takes the handler id first; an id without a handler, a loop that
// has quit, or a wait that timed out give the defaults: 0, false, null, and
// out parameters left untouched. Strings are copied before the call leaves
// the caller; string and pixel results are copied on the UI thread into
// storage of the calling thread, valid until that thread's next call of the
// same operation.
//
// Thread safety: every operation may be called from any thread.
class VEXA_UI_EXPORT CUISignal {
 public:
  virtual ~CUISignal();
  int CreateHander(const char* ui_ini);
  void ReleaseHander(int id);
  void Init(int id, CUICallback* callback, CImeNotify* notify);
  int CreateImeWindow(int id, const char* skin);
  void ReloadSkin(int id, const char* skin, bool zip_only);
  int KeyDown(int id, int vkey, int flags);
  int KeyUp(int id, int vkey, int flags);
  bool IsVirtualWindow(int id);
  void Show(int id, const char* name, bool show);
  void Move(int id, const char* name, int x, int y);
  bool TouchDown(int id, const char* name, int x, int y);
  bool TouchUp(int id, const char* name, int x, int y);
  bool TouchMove(int id, const char* name, int x, int y);
  int GetRenderData(int id, const char* name, unsigned char*& pixels, int& width, int& height,
                    int& size);
  void ResizeWindow(int id, const char* name, int width, int height);
  int SetPage(int id, const char* name, const char* page);
  void GetSize(int id, const char* name, int& width, int& height);
  void GetPosition(int id, const char* name, int& x, int& y);
  void UpdateWindow(int id);
  void SelectFocus(int id);
  const char* GetRenderName(int id, const char* name);
  bool IsWindowShow(int id, const char* name);
  const char* GetCurrentPage(int id, const char* name);
  void SetCustomKeySelect(int id, const char* name, const char* control, bool select);
  void SetCaret(int id, int x, int y, int width, int height);
  // Posts the handler's RunOnUIThread (code, data) and returns at once,
  // without waiting for it: true when it was queued (UiBridge::Post).
  bool RunOnUIThread(int id, int code, void* data);
};

class VEXA_UI_EXPORT CUIPlatfrom {
 public:
  // Sets the platform up. path, when given, is a folder added to the
  // platform's plug-in search path (image formats, display back-ends);
  // a path that is not a folder is refused. Null or empty: the defaults.
  static bool Init(const char* path);
  // Comma-separated image formats the platform decodes ("png,jpg,..."). The
  // first call may load every image plug-in of the platform.
  static const char* GetSupportedImageFormats();
  // The part of them decoded without plug-ins, known at no cost.
  static const char* GetBuiltInImageFormats();
  static void InitSignal(CreateHanderFn create, ReleaseHanderFn release, GetHanderFn get);
  static CUISignal* GetSignal();
  // The registered functions (null until InitSignal).
  static CreateHanderFn GetCreateFn();
  static ReleaseHanderFn GetReleaseFn();
  static GetHanderFn GetGetFn();
};

class VEXA_UI_EXPORT CUIApp {
 public:
  // Creates the application object once per process; the calling thread is
  // the UI thread from then on (later calls change nothing). Honours
  // QT_QPA_PLATFORM (offscreen in tests). False, creating nothing, when the
  // display cannot be opened (DisplayProblem says why) or the set-up fails.
  static bool Init(int argc, char** argv);
  // Checks, on the thread that will call Init, whether Init will find its
  // display, without creating anything: empty when it will, else why not
  // (as DisplayProblem). Init then takes this answer.
  static std::string ProbeDisplay(int argc, char** argv);
  // Why the last Init could not open the display ("DISPLAY is not set",
  // ...); empty when it could or was not asked to.
  static std::string DisplayProblem();
  // Runs the UI loop on the calling thread (the UI thread) until
  // QuitMainLoop. Returns at once when a quit was asked before it started.
  static void MainLoop();
  // Thread-safe.
  static void QuitMainLoop();
  static bool IsLoopRunning();
  // UI thread: loads what the first text drawn needs (the font database,
  // the default font and its glyphs for sample), so that the first window
  // shown does not pay for it. Nothing without an application.
  static void WarmUpText(const char* sample);
  // Any thread, before Init or while it runs: reads the system's font
  // configuration (its files and caches), the longest step of the first
  // WarmUpText, which then finds it read.
  static void LoadFontConfiguration();
  // Render buffer of the named window (pixels stay owned by the framework).
  // Answers 0 with width, height and size set, or -1 when there is none.
  static int GetRenderData(const char* name, unsigned char*& pixels, int& width, int& height,
                           int& size);
  // Plays a key click through the sound server on a worker thread and returns
  // at once: volume 0..100, type 0..2 (the pitch; others play type 0), ms the
  // length (0 or less: 30 ms). Without a sound server nothing plays (one
  // debug line). Thread-safe.
  static void Tone(int volume, int type, int ms);
  // Does nothing: a desktop has no vibration device.
  static void Vibrate(int strength, int ms);
  // The bridge of the process.
  static vexa::ui::UiBridge& GetBridge();
  // Times the UI loop woke from a wait (timers, posted calls, window system
  // events) since Init; an idle loop does not count up. Thread-safe.
  static uint64_t GetWakeUpCount();
};

// Plug-ins and process-wide resources.
//
// Plug-ins are shared libraries exporting
//   extern "C" CUIControl* CreateControl(const std::string& tag);
// loaded once and kept for the life of the process.
class VEXA_UI_EXPORT GlobalManager {
 public:
  // Sets the folder that relative plug-in names resolve in. Loads nothing
  // by itself: the folder may hold other libraries. False when the folder
  // cannot be read.
  static bool SetPluginsDir(const char* dir);
  // Loads one plug-in (a relative name resolves in the plug-ins folder when
  // one is set). False, with an error line, when it cannot be loaded or
  // lacks CreateControl. Loading the same library twice registers it once.
  static bool LoadPlugin(const char* file);
  // Asks each plug-in, in load order, for a control for the tag.
  static CUIControl* CreatePluginControl(const char* tag);
  static int GetPluginCount();
  // Releases global resources no live window uses: with windows alive it
  // keeps the skin archive; with none it drops it.
  static void ClearResource();
  // Live windows (every CUIWindow counts itself).
  static void AddWindowRef();
  static void ReleaseWindowRef();
  static int GetWindowRefCount();
};
