// The soft keyboard window. For one input session it is also the owner of
// the whole window set and the UI-thread side of CImeUI: the facade's
// registry holds one per session and runs every forwarded operation on it.
//
// Thread safety: UI thread only.
#pragma once

#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "simple_windows.h"
#include "vexa/ui/ui_builder.h"
#include "vexa/ui/ui_window_hander.h"
#include "vexa/window_layout/window_layout.h"
#include "window_base.h"
#include "window_config.h"

class CWindowPcComposition;
class CWindowStatus;
class CWindowSymbol;
class CWindowT9;
class HandinputProcess;
class WindowPop;

class CWindowIme : public WindowHandlerBase, public CWindowHander {
 public:
  explicit CWindowIme(const std::string& ui_ini);
  ~CWindowIme() override;

  // ---- CWindowHander (the facade's operations)
  using CUIWindow::IsVirtualWindow;
  using WindowHandlerBase::Show;
  VEXA_WINDOW_SET_OPERATIONS(, override)
  // The asynchronous key mode's posted work (eAsyncKeyCode).
  void RunOnUIThread(int code, void* data) override;

  // ---- Window
  std::string GetWindowName() const override { return "softkeyboard"; }
  const char* GetWindowClassName() const override { return "windowime"; }
  std::string GetSkinFile() override { return "window_virtualkeyboard.xml"; }
  void InitWindow() override;
  CUIControl* CreateControl(const char* tag) override;
  bool HasOwnAdaptation() const override { return true; }
  void AdapteToScrean(const tagSIZE& initial) override;
  // The keyboard sized as the other windows are: its layout at the
  // desktop's scale, narrowed or flattened only where the screen it is on is
  // smaller. A box from the front-end (ResizeWindow) is a size asked for: from
  // then on the keyboard is that size, its layout scaled to it (kept inside
  // the screen). The layout's own size on the first showing is no such box.
  void FitKeyboard(const tagSIZE& box, bool from_front_end);
  tagSIZE KeyboardDeviceSize(const tagSIZE& box, bool from_front_end);
  void MoveWindow(int x, int y) override;
  void OnWindowMove() override;
  // A monitor went (or moved): our shown windows that no monitor holds any
  // more move onto the nearest one at once.
  void OnMonitorsChanged() override;
  void EndDragWindow() override;
  void RefitToScreen();
  // Where the keyboard is fitted: the monitor it lies on, inside its screen.
  CUIRect FitArea() const;
  void OnDestroy() override;
  const char* GetCurrentPage() override;
  bool ReloadSkin(const char* skin) override;

  void ParseGlobal(const std::string& folder, const std::string& skin, bool zip_only);
  void AddWindowMap(const std::string& name, WindowHandlerBase* window);
  CUICallback* GetCallback() const { return m_pCallback; }
  CImeNotify* GetImeNotify() const { return m_pImeCallback; }
  tagSIZE GetDpiAwarenessSize(const tagSIZE& size);
  WindowHandlerBase* FindWindowByName(const char* name) const;
  const std::string& GetSkinName() const { return m_strSkinName; }
  StyleManager* GetCustomStyles() const { return m_pStyles.get(); }

  // ---- Key path and results
  void UpdateUI(bool reset, tagResult* result);
  void UpdateCommit(const tagResult& result);
  void UpdateComp(const tagResult& result);
  void UpdateCand(const tagResult& result);
  void UpdatePinyin(const tagResult& result);
  void UpdatePreedit(const tagResult& result);
  void CheckUpdateCands();
  bool ShouldShowPcComposition() const { return m_bToShowPcComposition && !m_bSoftKeyboardVisible; }
  void SetLockKeyState();
  void ResetLockKeyState();
  void CheckIsLockKeyUp(int vkey);
  bool KeyInputNotChangePage();
  void PrepareHandinputBeforeInputAction();
  bool InitSoftKeyboardSize();
  void CheckVirtalCompNeedShow();
  void OnInputChar(tagTNotifyUI& msg);

  // ---- Pages
  bool DoSetPage(const std::string& page) override;
  const char* GetSelectedPageName();
  void UpdatePage();
  void NotifyPageChange(const char* first, const char* second);
  void InitSymbolsPage();
  void UpdatePageBtn(CUIContainer* page);
  void TurnSymbolsPage(bool up);
  void UpdateNumPageBtn(CUIContainer* page);
  void UpdateSymbolPageBtn(CUIContainer* page);

  // ---- Modes
  void InitSwitchBtn();
  void UpdateSwitchBtn();
  bool UpdateEngineInputMode(const std::string& mode, const std::string& language, eModeFrom from);
  void InitLanguageList();
  void UpdateMuiltLanguagePage(int index);
  void TryShowSoftKeyboardFromForceState();
  const std::string& GetCurrentLanguage() const { return m_strCurLanguage; }
  // The page table, read from the callback when it is empty; the mode list
  // comes with it.
  const std::map<std::string, ModalPage>& GetModeToPageList();
  const std::vector<std::string>& GetModeList() const { return m_vecModes; }
  const std::string& GetCurrentMode() const { return m_strCurMode; }
  // The mode the language list was last built for.
  const std::string& GetCurrentModeW() const { return m_strListsMode; }
  // Click on a switch button (also the mode pop-up's buttons).
  int OnSwitchBtnEvent(void* param);
  void OnLangeuageItemClick(tagTNotifyUI& msg);
  void OnCommitPoint(tagTNotifyUI& msg);

  // ---- Status bar, T9 keyboard and symbol picker
  // Where the text being typed is (SetCaret; empty: none): the windows the
  // set places itself keep off its line.
  const vexa::window_layout::Box& GetCaret() const { return m_caret; }
  // The T9 keyboard and the mode pop-up at the places they were given
  // follow the windows and the caret they keep off.
  void ReplaceFollowers();
  CWindowStatus* GetStatusWnd() const { return m_pStatusWnd.get(); }
  CWindowT9* GetT9Wnd() const { return m_pT9Wnd.get(); }
  // The composition bar above the keyboard (shown while composing on it).
  WindowHandlerBase* GetKeyboardBar() const;
  CWindowSymbol* GetSymbolWnd() const { return m_pSymbolsWnd.get(); }
  // Lets a shown status bar follow the panel's state.
  void RedrawStatus();
  // Hands the status bar the current mode's languages (none: an empty list).
  void TellStatusLanguages(int index);
  // Forgets the window recorded under name when it is that window.
  void RemoveWindowMap(const std::string& name, const WindowHandlerBase* window);
  // The T9 keyboard's candidate bar while the T9 keyboard is shown, or null.
  CUIContainer* GetT9CandBar() const;
  // The language list of the selected keyboard page, or null.
  CListUI* OwnLanguageList() const;

  // ---- Handwriting and voice input
  void InitHandinput();
  void StopLayoutTimers();
  void HideHandinputPage();
  void OpenHandinputSet();
  void OnVoiceSwitchBtnEvent(tagTNotifyUI& msg);
  void shouldResetVoiceSwitchBtn();
  // Ends voice input when this window runs it.
  void EndVoiceInput();
  void OnVoiceTimer();
  HandinputProcess* GetHandProcess() const { return m_pHandProcess.get(); }
  WindowPop* GetHandSetPop() const { return m_pHandSetPop.get(); }
  int GetVoiceTimer() const { return m_nVoiceTimer; }

  // ---- Clicks and key notifications
  static bool SymbolToVkey(char ch, std::vector<int>& keys, bool numpad);
  bool ShouldFinalizeHandinputBeforeClick(const tagTNotifyUI& msg) const;
  void DoGoBack();
  void DoResetInput();
  void SetLanguageListVisible(bool visible, const tagPOINT& pt);
  bool OnButtonPress(const tagTEventUI& event, void* extra = nullptr) override;
  const std::vector<int>& GetPageHistory() const { return m_listPageHistory; }

  // ---- Candidates and paging
  CUIContainer* GetCandLayout();
  bool InMoreCandPage();
  int UpdateCandLayout(CUIContainer* view, const std::string& item_style, bool& changed,
                       const tagResult& result);
  int UpdateCandLayoutIndex(CUIContainer* view, int position, bool from_start);
  void UpdateCandLayoutInVisible(CUIContainer* except, bool sync);
  bool DoPageDown();
  void CheckDoPageDown(CUIContainer* view, CUIControl* item);
  void CheckDoPageUp(CUIContainer* view, CUIControl* item);
  // Highlights, in every view, the candidate the key flow's focus names on
  // the current page (nothing for a focus of -1).
  void SelectFocusedCand();
  void ResetPageToStart();
  bool OnScrollCandPage(void* event);
  bool OnScrollMoreCandPage(void* event);
  void UpdateMoreCandPageBtn(CUIContainer* page);
  void SelectCand(int index);
  bool DoCandClick(const tagTNotifyUI& msg);
  // The selection change of a clicked candidate: its view gets back the
  // selection the click left. False for any other notification.
  bool RestoreCandSelection(const tagTNotifyUI& msg);
  bool DonPinyinClick(const tagTNotifyUI& msg);
  int GetCandCurSelId(const CUIContainer* view) const;
  int GetCandSelId(CUIOption* option);

  // Paging state (reset by UpdateUI with reset).
  int m_nCandRealCnts = 0;
  int m_nCandCount = 0;
  int m_nCurPage = 0;
  int m_nMaxPage = 0;
  bool m_bCanPageDown = true;

  CWindowPcComposition* GetPcCompWnd() const { return m_pPcCompWnd.get(); }
  CUITileLayout* GetMoreCandGrid() const { return m_pMoreCand; }
  const std::string& GetCurMode() const { return m_strCurMode; }
  void SetCurMode(const std::string& mode, const std::string& language) {
    m_strCurMode = mode;
    m_strCurLanguage = language;
  }
  // The safety net of the asynchronous key mode is armed: a key's redraw is owed.
  bool IsAsyncTimerRunning() const { return m_nAsyncTimer > 0; }

 protected:
  virtual void OnClick(tagTNotifyUI& msg);
  void OnTabSelected(tagTNotifyUI& msg);
  void OnToastInput(tagTNotifyUI& msg);
  void OnClearInput(tagTNotifyUI& msg);
  void OnInputPoint(tagTNotifyUI& msg);
  void OnToastEvent(tagTNotifyUI& msg);
  void OnButtonKeyDown(tagTNotifyUI& msg);
  bool OnScrollSymbolsPage(void* event);
  void OnLangeuageItemReClick(tagTNotifyUI& msg);
  int OnSwitchBtnLeftEvent(void* param);
  int OnSwitchBtnRightEvent(void* param);
  bool OnTabSymbolsPageVisbile(void* event);
  void OnKeySelected(tagTNotifyUI& msg);
  void OnTimerEvent(tagTNotifyUI& msg);
  void OnNotifyUpdateWindow(tagTNotifyUI& msg);
  bool OnWordToastEvent(void* event);

 private:
  template <class T>
  T* Own(std::unique_ptr<T>& slot, std::unique_ptr<T> window, const std::string& name);
  void FindControls();
  // The asynchronous key mode's safety net: a one-shot timer of
  // key_click_system_async_timeout ms, armed while a key's redraw is owed and
  // never while no key is pending.
  void ArmAsyncSafetyNet();
  void DisarmAsyncSafetyNet();
  void LockKey(eStatusKeyCode key, bool selected, CUIOption* option);
  void CreateSubWindows();
  void HideSoftKeyboard();
  // The candidate a click on this window chose, its view and the item the
  // view keeps selected (null: none); the framework flips the clicked option
  // after the click. Only compared until a selection change of that
  // candidate comes; cleared by UpdateUI.
  class NoteClickedCand;
  CUIControl* m_pClickedCand = nullptr;
  CUIContainer* m_pClickedCandView = nullptr;
  CUIControl* m_pClickedCandKeep = nullptr;
  CUIControl* FindList(const char* list_name) const;
  void ToggleList(const char* list_name, CUIControl* anchor, bool centred);
  void OnRareTipClick(const std::string& name);
  void ToggleSwitchPage();
  CUIContainer* SelectedSymbolsPage() const;
  CUIOption* AddSwitchButton(const std::string& mode, const std::string& text,
                             const std::string& icon);
  int ScrollSwitchRow(void* param, bool up);
  void ShowVoicePartial(const std::string& text);
  int GetVoiceMode();
  void OnWordToggle(CUIOption* option, bool selected);

  CUICallback* m_pCallback = nullptr;
  bool m_bInit = false;
  vexa::window_layout::Box m_caret;
  std::unique_ptr<CWindowComposition> m_pCompWnd;
  std::unique_ptr<CWindowPcComposition> m_pPcCompWnd;
  std::unique_ptr<CWindowStatus> m_pStatusWnd;
  std::unique_ptr<CWindowT9> m_pT9Wnd;
  std::unique_ptr<CWindowNumber> m_pNumberWnd;
  std::unique_ptr<CWindowSymbol> m_pSymbolsWnd;
  std::map<std::string, WindowHandlerBase*> m_mapWindows;
  std::string m_strSkinName;
  std::string m_strSkinFolder;
  std::unique_ptr<StyleManager> m_pStyles;
  // The screen area the keyboard's size was last fitted to.
  CUIRect m_rcFitArea;
  // The size the front-end asked for (its units), none while 0 x 0.
  tagSIZE m_sizeAsked{0, 0};
  CImeData m_imeData;
  std::map<std::string, std::vector<ModalItem>> m_mapLanguages;
  std::map<std::string, ModalPage> m_mapPages;
  std::vector<std::string> m_vecModes;
  std::string m_strCurMode = "invalid";
  std::string m_strCurLanguage = "invalid";
  std::string m_strLastMode = "invalid";
  std::map<eStatusKeyCode, bool> m_mapLockKeyState;
  std::map<eStatusKeyCode, CUIOption*> m_mapLockKeyOption;

  // Controls of the layout (null when the skin lacks them).
  CUIKbdTabLayout* m_pTabKeyboards = nullptr;
  CUIHorizontalLayout* m_pToastWord = nullptr;
  CUILabel* m_pToastWordText = nullptr;
  CUIControl* m_pHandinput = nullptr;
  CUITabLayout* m_pTabPinyinList = nullptr;
  CUIVerticalLayout* m_pPinyinList = nullptr;
  CUITileLayout* m_pMoreCand = nullptr;
  CUIHorizontalLayout* m_pCompositionBox = nullptr;
  CUILabel* m_pComposition = nullptr;
  CUIContainer* m_pCandBar = nullptr;
  CUIButton* m_pMoreCandPageUp = nullptr;
  CUIButton* m_pMoreCandPageDown = nullptr;
  CUIButton* m_pSymPageUp = nullptr;
  CUIButton* m_pSymPageDown = nullptr;
  CUITabLayout* m_pTabSymbols = nullptr;
  CUIHorizontalLayout* m_pSymbolsOptions = nullptr;
  CUITileLayout* m_pSwitchContainer = nullptr;
  CUIButton* m_pSwitchLeft = nullptr;
  CUIButton* m_pSwitchRight = nullptr;

  // Pages.
  std::vector<int> m_listPageHistory;
  int m_nLastPageIndex = -1;
  std::string m_strListsMode;
  std::string m_strSelectedPage;

  // Key path state.
  bool m_bCommitted = false;
  int m_nLastKeyDown = 0;
  time_t m_tLastPageUpdate = 0;
  bool m_bToShowPcComposition = false;
  bool m_bSoftKeyboardVisible = false;
  int m_nAsyncTimer = 0;
  // The last preedit sent by this window set (each session has its own).
  std::string m_strLastPreedit;
  std::string m_strCurrentPage;

  // Handwriting and voice input.
  std::unique_ptr<HandinputProcess> m_pHandProcess;
  std::unique_ptr<WindowPop> m_pHandSetPop;
  int m_nVoiceTimer = -1;
  CUIControl* m_pVoiceTimerOwner = nullptr;

  DUI_DECLARE_MESSAGE_MAP()
};
