// The IME window set of one input session, as the panel sees it.
//
// All windows live on the UI thread (the thread inside CImeUI::MainLoop).
// A CImeUI owns no window: each operation is carried, with the object's
// handler id, to the UI thread and runs on the session's window set there.
//
// Thread safety: the operations may be called from any thread; the calling
// thread waits for the result. InitApp runs before the loop, on the thread
// that will run it.
#pragma once

#include "vexa/ime_ui/export.h"
#include "vexa/ime_ui/ui_callback.h"
#include "vexa/ui/ui_window_hander.h"

// Codes of CWindowHander::RunOnUIThread in the asynchronous key mode, where
// the panel runs the key flow on its own thread and posts what the windows
// have to do without waiting for them; data carries the virtual-key code
// (as an intptr_t). In the order the panel posts them for one key:
// - async_key_down: the window set's part of the key down (the key flow ran,
//   or is about to run, on the panel's thread); a redraw is now owed, and the
//   safety net (key_click_system_async_timeout ms) refreshes the windows if
//   no result reaches them by then;
// - async_key_result: the key's result was left with push_last_result; the
//   windows redraw from it at once;
// - async_key_up: the window set's part of the key up, then the same redraw.
enum eAsyncKeyCode { async_key_down = 1, async_key_result = 2, async_key_up = 3 };

class VEXA_UI_IME_EXPORT CImeUI {
 public:
  virtual ~CImeUI() = default;
  virtual CWindowHander* GetWindowHandler() = 0;
  // The window set's operations. Init: only the first pair handed in
  // reaches the window set. CreateImeWindow: nonzero when the soft keyboard
  // and its composition window were created.
  VEXA_WINDOW_SET_OPERATIONS(virtual, = 0)

  // Sets the UI framework up once per process from the UI INI; a failure
  // leaves the process uninitialised (and may be retried).
  static void InitApp(int argc, char** argv, const char* ui_ini);
  // Says that InitApp is about to run on another thread: until it has
  // returned, CreateImeUI waits for it instead of answering null. For a
  // process that takes requests while its UI thread sets the framework up.
  static void AnnounceApp();
  // Returns once an announced InitApp has returned; at once when none is
  // on its way.
  static void WaitForApp();
  static void MainLoop();
  static void QuitMainLoop();
  static void ClearGlobalResource();
  // The framework's render buffer of the named window. (C++ cannot give a
  // static function the signature of the virtual GetRenderData.)
  static int GetRenderDataByName(const char* name, unsigned char*& pixels, int& width, int& height,
                                 int& size);
};

extern "C" {
// A new window set, or null before a successful InitApp.
VEXA_UI_IME_EXPORT CImeUI* CreateImeUI();
// Null is ignored.
VEXA_UI_IME_EXPORT void DestroyImeUI(CImeUI* ui);
}
