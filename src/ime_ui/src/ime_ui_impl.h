// The facade's object: forwards every operation with its handler id through
// the framework's signal object to the UI thread.
#pragma once

#include "vexa/ime_ui/ime_ui.h"

class CImeUIImpl : public CImeUI, public CWindowHander {
 public:
  CImeUIImpl();
  ~CImeUIImpl() override;
  CImeUIImpl(const CImeUIImpl&) = delete;
  CImeUIImpl& operator=(const CImeUIImpl&) = delete;

  int GetId() const { return m_nId; }

  CWindowHander* GetWindowHandler() override { return this; }
  void Init(CUICallback* callback, CImeNotify* notify) override;
  int CreateImeWindow(const char* skin) override;
  void ReloadSkin(const char* skin, bool zip_only) override;
  int KeyDown(int vkey, int flags) override;
  int KeyUp(int vkey, int flags) override;
  bool IsVirtualWindow() override;
  void Show(const char* name, bool show) override;
  void Move(const char* name, int x, int y) override;
  bool TouchDown(const char* name, int x, int y) override;
  bool TouchUp(const char* name, int x, int y) override;
  bool TouchMove(const char* name, int x, int y) override;
  int GetRenderData(const char* name, unsigned char*& pixels, int& width, int& height,
                    int& size) override;
  void ResizeWindow(const char* name, int width, int height) override;
  int SetPage(const char* name, const char* page) override;
  void GetSize(const char* name, int& width, int& height) override;
  void GetPosition(const char* name, int& x, int& y) override;
  void UpdateWindow() override;
  void SelectFocus() override;
  const char* GetRenderName(const char* name) override;
  bool IsWindowShow(const char* name) override;
  const char* GetCurrentPage(const char* name) override;
  void SetCustomKeySelect(const char* name, const char* control, bool select) override;
  // Posted without waiting (eAsyncKeyCode).
  void RunOnUIThread(int code, void* data) override;

 private:
  bool m_bInit = false;  // plain bool: the panel calls Init once, from one thread
  int m_nId = 0;
};

namespace vexa::ime_ui {

// Process state of the facade, for tests.
bool IsAppInitialised();
// The registered handler functions (run on the UI thread).
int CreatWindowHander(const char* ui_ini);
void ReleaseWindowHander(int id);
CWindowHander* GetHander(int id);
// Image format order of the UI INI (InitApp step 4), for tests.
std::vector<std::string> BuildImageSearchPriority(const char* supported,
                                                  const std::vector<std::string>& formats,
                                                  const std::vector<std::string>& orders);

}  // namespace vexa::ime_ui
