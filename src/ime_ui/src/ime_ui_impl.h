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
  VEXA_WINDOW_SET_OPERATIONS(, override)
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
// The formats that order starts with whatever else is supported: the
// configured ones up to the first that is not in `built_in`.
std::vector<std::string> LeadingImageSearchPriority(const char* built_in,
                                                    const std::vector<std::string>& formats,
                                                    const std::vector<std::string>& orders);

}  // namespace vexa::ime_ui
