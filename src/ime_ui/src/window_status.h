// The status bar ("status"): shows the input state (main language, Caps
// Lock, punctuation, full or half width, simplified or traditional, the
// mode's icon) and changes it with one click each; opens the mode-switch
// and language pop-ups, the symbol picker and the soft keyboard; starts the
// settings program; shows its buttons' tooltips in the tip window. It owns
// its pop-ups ("status_switch", "status_language", "status_tip"), places
// them next to itself and closes them when it hides. State is read and
// changed only through the window set's UI callback.
//
// Thread safety: UI thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "settings_launcher.h"
#include "vexa/ime_ui/ui_callback.h"
#include "window_base.h"

class CWindowIme;
class CWindowModeSwitch;
class CWindowStatus;

// The language list pop-up: its root is a list of label items, one per
// language of the current mode.
class CWindowLanguage : public WindowHandlerBase {
 public:
  CWindowLanguage(CWindowIme* ime, CWindowStatus* status);
  std::string GetWindowName() const override { return "status_language"; }
  const char* GetWindowClassName() const override { return "windowlanguage"; }
  std::string GetSkinFile() override { return "window_language.xml"; }

  void SetLanguageList(const std::vector<ModalItem>& items, int index);
  // Selects the item and answers its text; empty when there is none.
  std::string SetLanguageSelectIndex(int index);

 protected:
  void OnClick(tagTNotifyUI& msg);
  void OnItemReClick(tagTNotifyUI& msg);

 private:
  CListUI* List();
  CWindowIme* m_pIme;
  CWindowStatus* m_pStatus;

  DUI_DECLARE_MESSAGE_MAP()
};

// The tooltip pop-up: one label sized to its text.
class CWindowTip : public WindowHandlerBase {
 public:
  explicit CWindowTip(CWindowIme* ime);
  std::string GetWindowName() const override { return "status_tip"; }
  const char* GetWindowClassName() const override { return "windowtip"; }
  std::string GetSkinFile() override { return "window_tip.xml"; }
  void InitWindow() override;

  // Screen coordinates.
  void ShowTip(const std::string& text, int x, int y);
  void HideTip() { Show(false); }
  void ResizeAndMoveWnd(int x, int y);

 private:
  CUILabel* m_pTip = nullptr;

  DUI_DECLARE_MESSAGE_MAP()
};

class CWindowStatus : public WindowHandlerBase {
 public:
  explicit CWindowStatus(CWindowIme* ime);
  ~CWindowStatus() override;

  std::string GetWindowName() const override { return "status"; }
  const char* GetWindowClassName() const override { return "windowcomposition"; }
  std::string GetSkinFile() override { return "window_status.xml"; }
  void InitWindow() override;
  int OnCreate(CUIRender* render) override;
  bool ReloadSkin(const char* skin) override;
  void OnWindowMove() override;
  void OnMouseLeaveWindow() override;
  void GetWindowSize(tagSIZE& size) override;
  bool HasOwnAdaptation() const override { return true; }
  void AdapteToScrean(const tagSIZE& size) override;

  void UpdateUI();
  void UpdateInputLanguage(int language, bool switchable);
  void UpdateModeIcon();
  void SetLanguageList(const std::vector<ModalItem>& items, int index);
  void SetLanguageSelectIndex(int index);
  void SetLanguageListVisible(bool show);

  // Toggles the mode-switch pop-up (also its own way to close itself).
  void OnModeClick(tagTNotifyUI& msg);
  void OnLanguageClick(tagTNotifyUI& msg);
  void OnLanguageReClick();
  // Closes the pop-ups other than keep; with none, closes both and the tip.
  void CloseOtherPop(const WindowHandlerBase* keep);
  // A press in one of the process's IME windows (or, with no window, outside
  // all of them): one outside the open pop-up (and outside the button that
  // toggles it) closes the pop-ups.
  void OnPressAnywhere(const CUIWindow* window, const tagPOINT& pt);
  void MoveModeWindow();
  void MoveLanguageWindow();
  void CalcAndResizeWindow();

  CWindowModeSwitch* GetModeSwitch() const { return m_pModeSwitch.get(); }
  CWindowLanguage* GetLanguageWindow() const { return m_pLanguage.get(); }
  CWindowTip* GetTipWindow() const { return m_pTip.get(); }
  SettingsLauncher& GetLauncher() { return m_launcher; }

 protected:
  void OnCnClick(tagTNotifyUI& msg);
  void OnEnClick(tagTNotifyUI& msg);
  void OnFoClick(tagTNotifyUI& msg);
  void OnCnSymClick(tagTNotifyUI& msg);
  void OnEnSymClick(tagTNotifyUI& msg);
  void OnFullSymClick(tagTNotifyUI& msg);
  void OnHalfSymClick(tagTNotifyUI& msg);
  void OnKeybordClick(tagTNotifyUI& msg);
  void OnVoiceClick(tagTNotifyUI& msg);
  void OnSetClick(tagTNotifyUI& msg);
  void OnJianClick(tagTNotifyUI& msg);
  void OnFanClick(tagTNotifyUI& msg);
  void OnSymbolClick(tagTNotifyUI& msg);
  void OnOptionSelectChanged(tagTNotifyUI& msg);
  void OnMouseMoveNotify(tagTNotifyUI& msg);
  void OnMouseLeave(tagTNotifyUI& msg);
  bool OnParentShowEvent(void* param);

 private:
  CUICallback* Callback() const;
  void FindControls();
  void CreatePopups();
  void ToggleModeSwitch(const tagPOINT* pointer);
  void ToggleLanguage();
  void SetLanguage(int language);
  void ShowPunctuation(bool chinese);
  void ShowWidthFromState();
  void ShowCharacters(bool tradition);
  int State(eInputState state) const;

  CWindowIme* m_pIme;
  std::unique_ptr<CWindowModeSwitch> m_pModeSwitch;
  std::unique_ptr<CWindowLanguage> m_pLanguage;
  std::unique_ptr<CWindowTip> m_pTip;
  SettingsLauncher m_launcher;

  CUIButton* m_pBtnA = nullptr;
  CUIButton* m_pBtnCn = nullptr;
  CUIButton* m_pBtnEn = nullptr;
  CUIButton* m_pBtnFo = nullptr;
  CUIButton* m_pBtnCnSym = nullptr;
  CUIButton* m_pBtnEnSym = nullptr;
  CUIButton* m_pBtnFullSym = nullptr;
  CUIButton* m_pBtnHalfSym = nullptr;
  CUIOption* m_pBtnMode = nullptr;
  CUIOption* m_pBtnLanguage = nullptr;
  CUIOption* m_pBtnKeybord = nullptr;
  CUIOption* m_pBtnVoice = nullptr;
  CUIButton* m_pBtnSet = nullptr;
  CUIButton* m_pBtnJian = nullptr;
  CUIButton* m_pBtnFan = nullptr;
  CUIButton* m_pBtnSymbol = nullptr;

  DUI_DECLARE_MESSAGE_MAP()
};

// The first UTF-8 character of text (by its lead byte; never longer than
// the text).
std::string FirstUtf8Char(const std::string& text);
