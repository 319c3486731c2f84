// The window-handler interface: what the UI-thread signal object runs for
// a handler id. The IME window set implements it.
#pragma once

#include "vexa/ui/export.h"

class CUICallback;
class CImeNotify;

// The operations of an IME window set, listed once: the window-handler
// interface, the panel's facade (CImeUI) and their implementations declare
// them with VEXA_WINDOW_SET_OPERATIONS(virtual, = 0) or
// VEXA_WINDOW_SET_OPERATIONS(, override). The order is the virtual slot
// order of every class that lists them.
#define VEXA_WINDOW_SET_OPERATIONS(PREFIX, SUFFIX)                                            \
  PREFIX void Init(CUICallback* callback, CImeNotify* notify) SUFFIX;                         \
  PREFIX int CreateImeWindow(const char* skin) SUFFIX;                                        \
  PREFIX void ReloadSkin(const char* skin, bool zip_only) SUFFIX;                             \
  PREFIX int KeyDown(int vkey, int flags) SUFFIX;                                             \
  PREFIX int KeyUp(int vkey, int flags) SUFFIX;                                               \
  PREFIX bool IsVirtualWindow() SUFFIX;                                                       \
  PREFIX void Show(const char* name, bool show) SUFFIX;                                       \
  PREFIX void Move(const char* name, int x, int y) SUFFIX;                                    \
  PREFIX bool TouchDown(const char* name, int x, int y) SUFFIX;                               \
  PREFIX bool TouchUp(const char* name, int x, int y) SUFFIX;                                 \
  PREFIX bool TouchMove(const char* name, int x, int y) SUFFIX;                               \
  PREFIX int GetRenderData(const char* name, unsigned char*& pixels, int& width, int& height, \
                           int& size) SUFFIX;                                                 \
  PREFIX void ResizeWindow(const char* name, int width, int height) SUFFIX;                   \
  PREFIX int SetPage(const char* name, const char* page) SUFFIX;                              \
  PREFIX void GetSize(const char* name, int& width, int& height) SUFFIX;                      \
  PREFIX void GetPosition(const char* name, int& x, int& y) SUFFIX;                           \
  PREFIX void UpdateWindow() SUFFIX;                                                          \
  PREFIX void SelectFocus() SUFFIX;                                                           \
  PREFIX const char* GetRenderName(const char* name) SUFFIX;                                  \
  PREFIX bool IsWindowShow(const char* name) SUFFIX;                                          \
  PREFIX const char* GetCurrentPage(const char* name) SUFFIX;                                 \
  PREFIX void SetCustomKeySelect(const char* name, const char* control, bool select) SUFFIX;  \
  PREFIX void SetCaret(int x, int y, int width, int height) SUFFIX;

class VEXA_UI_EXPORT CWindowHander {
 public:
  virtual ~CWindowHander() = default;
  VEXA_WINDOW_SET_OPERATIONS(virtual, = 0)
  // Posted work for the UI thread (the IME facade's eAsyncKeyCode).
  virtual void RunOnUIThread(int code, void* data) = 0;
};
