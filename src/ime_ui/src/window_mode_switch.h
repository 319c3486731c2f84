// The status bar's mode pop-up: a grid of one button per input mode the
// panel supports, with the mode's name and icon and the current mode
// selected, two buttons that page the grid and a close button. A pick goes
// to the soft keyboard's switch-button handling; the pop-up closes through
// its owner unless the soft keyboard showed the pop-up's error tip.
//
// Thread safety: UI thread only.
#pragma once

#include <functional>
#include <string>

#include "window_base.h"

class CWindowIme;

class CWindowModeSwitch : public WindowHandlerBase {
 public:
  // Closes (toggles) the pop-up: the status bar's mode-button handling.
  using CloseFn = std::function<void(tagTNotifyUI&)>;

  // owner: the window whose styles the pop-up shares (the status bar);
  // null takes the soft keyboard's.
  CWindowModeSwitch(CWindowIme* ime, CUIWindow* owner, CloseFn close);

  std::string GetWindowName() const override { return "status_switch"; }
  std::string GetNotifyWndName() override { return "status_switch"; }
  const char* GetWindowClassName() const override { return "windowmodeswitch"; }
  std::string GetSkinFile() override { return "window_modeswitch.xml"; }
  void InitWindow() override;

  // Builds the buttons once per layout; true when they exist.
  bool InitBtns();
  // Builds the buttons when needed and selects the current mode's.
  void UpdateUI();

  CUITileLayout* GetContainer() const { return m_pContainer; }

 protected:
  void OnClick(tagTNotifyUI& msg);
  void OnTimerEvent(tagTNotifyUI& msg);
  int OnSwitchBtnEvent(void* param);
  int OnSwitchBtnLeftEvent(void* param);
  int OnSwitchBtnRightEvent(void* param);
  int OnScrollBarUpdateEvent(void* param);

 private:
  CUIOption* AddModeButton(const std::string& mode, const std::string& text,
                           const std::string& icon);
  void SetIcon(CUIOption* top, const std::string& icon);

  CWindowIme* m_pIme;
  CloseFn m_close;
  CUITileLayout* m_pContainer = nullptr;
  CUIButton* m_pLeft = nullptr;
  CUIButton* m_pRight = nullptr;

  DUI_DECLARE_MESSAGE_MAP()
};
