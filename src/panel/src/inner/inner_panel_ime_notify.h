// The in-process panel's notify object: turns what the IME windows report
// into panel events (IPanel::EventCode) raised through the panel's call, keeps
// a few key-flow contexts in step with the windows, and hands commits to the
// committer plug-in and clicks and page changes to the custom-key handlers.
//
// Thread safety: the windows call on the UI thread; Commit also comes from
// the panel's asynchronous key path on the caller's thread. The last-size map
// is guarded by its own mutex.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "vexa/ime_ui/ui_callback.h"

namespace vexa::panel {

class CInnerPanel;

class CInnerPanelImeNotify : public CImeNotify {
 public:
  struct t_window_size {
    int32_t width = 0;
    int32_t height = 0;
  };

  explicit CInnerPanelImeNotify(CInnerPanel* panel);
  ~CInnerPanelImeNotify() override;

  int Commit(const char* text) override;
  int Close() override;
  int CreateRealWindow(const char* name) override;
  int UpdateUi(const char* name) override;
  int ShowWindow(const char* name, bool show) override;
  int SizeChanged(const char* name, int width, int height) override;
  int BeginDragWindow(const char* name) override;
  int EndDragWindow(const char* name) override;
  int DragingWindow(const char* name) override;
  int Preedit(const char* text) override;
  int CustomKeyClick(const char* control) override;
  int PageChanged(const char* previous, const char* page, const char* mode) override;

  // Forgets the last sizes sent, so that every window reports its size
  // again: windows created anew, or shown again, must be placed afresh.
  void forget_sizes();
  void forget_size(const std::string& name);

 private:
  int raise_text(int code, const char* text);

  CInnerPanel* m_pPanel;
  std::mutex m_mutexSizes;
  std::map<std::string, t_window_size> m_mapSizes;  // guarded by m_mutexSizes
};

}  // namespace vexa::panel
