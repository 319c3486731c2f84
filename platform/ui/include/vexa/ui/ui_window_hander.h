// The window-handler interface: what the UI-thread signal object runs for
// a handler id. The IME window set implements it.
#pragma once

#include "vexa/ui/export.h"

class CUICallback;
class CImeNotify;

class VEXA_UI_EXPORT CWindowHander {
 public:
  virtual ~CWindowHander() = default;
  virtual void Init(CUICallback* callback, CImeNotify* notify) = 0;
  virtual int CreateImeWindow(const char* skin) = 0;
  virtual void ReloadSkin(const char* skin, bool zip_only) = 0;
  virtual int KeyDown(int vkey, int flags) = 0;
  virtual int KeyUp(int vkey, int flags) = 0;
  virtual bool IsVirtualWindow() = 0;
  virtual void Show(const char* name, bool show) = 0;
  virtual void Move(const char* name, int x, int y) = 0;
  virtual bool TouchDown(const char* name, int x, int y) = 0;
  virtual bool TouchUp(const char* name, int x, int y) = 0;
  virtual bool TouchMove(const char* name, int x, int y) = 0;
  virtual int GetRenderData(const char* name, unsigned char*& pixels, int& width, int& height,
                            int& size) = 0;
  virtual void ResizeWindow(const char* name, int width, int height) = 0;
  virtual int SetPage(const char* name, const char* page) = 0;
  virtual void GetSize(const char* name, int& width, int& height) = 0;
  virtual void GetPosition(const char* name, int& x, int& y) = 0;
  virtual void UpdateWindow() = 0;
  virtual void SelectFocus() = 0;
  virtual const char* GetRenderName(const char* name) = 0;
  virtual bool IsWindowShow(const char* name) = 0;
  virtual const char* GetCurrentPage(const char* name) = 0;
  virtual void SetCustomKeySelect(const char* name, const char* control, bool select) = 0;
  virtual void RunOnUIThread(int code, void* data) = 0;
};
