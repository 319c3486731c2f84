// The T9 keyboard window ("t9keyboard"): the display of a nine-key keypad.
// It shows the pinyin choices of the current input, the candidate row, a
// symbols panel whose cells are focused by key navigation, and a
// composition bar of its own ("t9keyboard_comp") above it. Keys are typed
// on the keypad and reach the key flow through the panel; this window
// redraws from the soft keyboard's result and hands its clicks to the soft
// keyboard, which owns it.
//
// Thread safety: UI thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "simple_windows.h"
#include "vexa/ime_ui/ui_callback.h"
#include "window_base.h"

class CWindowIme;

// One cell range of the focus grid: a control and its first and last
// column and row.
struct PageFocusContainer {
  CUIControl* control = nullptr;
  int32_t first_column = 0, last_column = 0;
  int32_t first_row = 0, last_row = 0;
};

class CWindowT9 : public WindowHandlerBase {
 public:
  explicit CWindowT9(CWindowIme* owner);
  ~CWindowT9() override;

  std::string GetWindowName() const override { return "t9keyboard"; }
  const char* GetWindowClassName() const override { return "softkeyboard_t9"; }
  std::string GetSkinFile() override { return "window_t9.xml"; }
  void InitWindow() override;
  void Show(bool show) override;
  void MoveWindow(int x, int y) override;
  bool DoSetPage(const std::string& page) override;
  // Places the focus again once the tree has painted.
  void OnAfterPaint(CUIRender* render, const CUIRect& area) override;

  void UpdateUi(const tagResult& result);
  // Activates the focused control as a click would.
  void SelectFocus();
  void UpdateFocusSymbol();

  // Whether the window set has it shown. Its window shows only with
  // something to show (a composition, candidates, pinyins, the symbols):
  // no empty box while nothing is composed.
  bool IsWanted() const { return m_bWanted; }
  // Shown at its default place: placed there again (the windows and the
  // caret it keeps off moved).
  void FollowDefaultPlace();
  CWindowComposition* GetCompWnd() const { return m_pCompWnd.get(); }
  CUIContainer* GetCandList() const { return m_pCandsList; }
  CUIControl* GetFocusedControl() const { return m_pFocused; }

 protected:
  // Pixels between the screen's bottom and a keyboard at its default place.
  static constexpr long kBottomMargin = 128;

  void OnClick(tagTNotifyUI& msg);
  void OnTabSelected(tagTNotifyUI& msg);
  void OnCommitPoint(tagTNotifyUI& msg);
  bool OnScrollCandPage(void* event);
  bool OnScrollSymbolsPage(void* event);
  bool OnTabSymbolsPageVisbile(void* event);

 private:
  void FindControls();
  void BuildFocusGrid();
  void CreateSymbolOptions();
  void CreateCompWnd();
  void UpdatePinyin(const tagResult& result);
  // Scrolls row so that item lies wholly inside it.
  void ScrollIntoView(CUIContainer* row, CUIControl* item);
  void ResizeAndMoveWnd();
  // Where the window goes when the front-end gives it no place.
  tagPOINT DefaultPlace() const;
  void UpdatePageBtn(CUIContainer* page);
  void TurnSymbolsPage(bool up);
  void UpdateSymbolsBtn();
  CUIContainer* SelectedSymbolsPage() const;
  void ForgetFocus();

  CWindowIme* m_pIme;
  std::unique_ptr<CWindowComposition> m_pCompWnd;
  std::vector<PageFocusContainer> m_vecFocusGrid;
  CUIControl* m_pFocused = nullptr;
  int m_nFocusX = -1, m_nFocusY = -1;
  // Placed at its default place: placed there again when it shows.
  bool m_bDefaultPlace = false;
  // Shown as the window set asked; the last result had something to show.
  bool m_bWanted = false;
  bool m_bContent = false;
  // Something to show: the last result's or the symbols page.
  bool HasContent() const;

  CUITabLayout* m_pTabKeyboard = nullptr;
  CUITileLayout* m_pSymbolsOptions = nullptr;
  CUITabLayout* m_pTabSymbols = nullptr;
  CUIButton* m_pSymPageUp = nullptr;
  CUIButton* m_pSymPageDown = nullptr;
  CUIButton* m_pSymsLeft = nullptr;
  CUIButton* m_pSymsRight = nullptr;
  CUIHorizontalLayout* m_pPinyin = nullptr;
  CUIHorizontalLayout* m_pCandsList = nullptr;
  CUIButton* m_pCandsLeft = nullptr;
  CUIButton* m_pCandsRight = nullptr;

  DUI_DECLARE_MESSAGE_MAP()
};
