// The composition bar that floats above another window, the number pad, the
// keyboard tab layout, and the plain windows of the set whose own behaviour
// lives elsewhere.
//
// Thread safety: UI thread only.
#pragma once

#include <string>
#include <vector>

#include "window_base.h"

class CWindowIme;

// Follows one window and places itself again at each SetText. The layout and the name can be
// replaced, so the class can serve more than one bar.
class CWindowComposition : public WindowHandlerBase {
 public:
  CWindowComposition(CWindowIme* keyboard, bool fit_to_text);
  std::string GetWindowName() const override { return m_strName; }
  std::string GetNotifyWndName() override { return m_strName; }
  const char* GetWindowClassName() const override { return "windowcomposition"; }
  std::string GetSkinFile() override {
    return m_strLayout.empty() ? "window_composition.xml" : m_strLayout;
  }
  void InitWindow() override;
  void SetFollowWnd(CUIWindow* window) { m_pFollow = window; }
  // An empty layout selects the default skin file. The name serves as both window name and
  // notification name.
  void SetCustomName(const std::string& layout, const std::string& name) {
    m_strLayout = layout;
    m_strName = name;
  }
  void SetText(const std::string& text);
  void ResizeAndMoveWnd();

 private:
  CUILabel* m_pLabel = nullptr;
  std::string m_strLayout;
  std::string m_strName = "softkeyboard_comp";
  // Not owned. It starts as the keyboard and is used at each move, so it must outlive the bar or
  // be replaced through SetFollowWnd; null turns placement off.
  CUIWindow* m_pFollow = nullptr;
  // True sizes the bar to its text; false keeps its size and only redraws.
  bool m_bFitText = false;
  tagSIZE m_lastSize;
};

class CWindowNumber : public WindowHandlerBase {
 public:
  explicit CWindowNumber(CWindowIme* keyboard);
  std::string GetWindowName() const override { return "windownumber"; }
  const char* GetWindowClassName() const override { return "windownumber"; }
  std::string GetSkinFile() override { return "window_number.xml"; }
  bool HasOwnAdaptation() const override { return true; }
  void AdapteToScrean(const tagSIZE& size) override;

 private:
  void OnCloseClick(tagTNotifyUI& msg);
  void OnInputChar(tagTNotifyUI& msg);
  // Not owned; may be null, in which case characters are dropped and sizes are used unscaled.
  CWindowIme* m_pKeyboard;

  DUI_DECLARE_MESSAGE_MAP()
};

// A tab layout that also carries two lists of page indices, filled from the "saveid" and
// "homepageid" attributes.
class CUIKbdTabLayout : public CUITabLayout {
 public:
  void SetAttribute(const char* name, const char* value) override;
  void* GetInterface(const char* name) override;
  bool InSaveIdx(int index) const;
  bool InHomepageIdx(int index) const;
  static void ParseArrarString(const char* text, std::vector<int>& list);

 private:
  std::vector<int> m_vecSaveIdx;
  std::vector<int> m_vecHomepageIdx;
};
