// The controls of the UI control plug-in: key buttons with long press and
// repeat, reset and custom keys, button and option bases that report
// presses, and the long-press toast. They never call the panel: they report
// to their window with the private notify codes of the IME windows.
//
// Thread safety: UI thread only.
#pragma once

#include <string>

#include "vexa/ui/ui_controls.h"

class CUIOptionBase : public CUIOption {
 public:
  // The name is a fixed literal, so the returned pointer stays valid for the life of the program.
  const char* GetClass() const override { return "UIOptionBase"; }
  void Init() override;
  int OnBottomEvent(void* event);
};

class CUIButtonBase : public CUIButton {
 public:
  const char* GetClass() const override { return "UIButtonBase"; }
  void Init() override;
  int OnBottomEvent(void* event);
};

// Adds only its own class name; Init and OnBottomEvent come unchanged from CUIButtonBase, so a
// change there also changes this key.
class CUIResetKey : public CUIButtonBase {
 public:
  const char* GetClass() const override { return "UIResetKey"; }
};

class CUICustomKey : public CUIOptionBase {
 public:
  const char* GetClass() const override { return "CustomKeyUI"; }
  void Init() override;
  bool OnCustomKeyClick(void* param);
};

class CUIButtonKey : public CUIOptionBase {
 public:
  const char* GetClass() const override { return "ButtonKeyUI"; }
  void Init() override;
  void SetOwnWindow(CUIWindow* window, CUIControl* parent, bool init = true) override;
  void SetAttribute(const char* name, const char* value) override;
  bool Selected(bool selected, bool notify = true) override;
  void SetPos(const CUIRect& rc, bool need_invalidate = true) override;

  void SetType(bool symbol) { m_bSymbol = symbol; }
  void SetDefaultConfig();
  void SetLRTBVisible(bool visible);
  void SetEngineCode(int code) { m_nEngineCode = code; }
  int GetEngineCode() const { return m_nEngineCode; }
  // Keeps only the first byte, read as signed: "a" gives 97, while a leading byte 0xC3 gives -61.
  // Null or empty text gives 0, which differs from the -1 held before the first call.
  void SetAssicCode(const char* text) {
    m_nAssic = text && *text ? static_cast<signed char>(*text) : 0;
  }
  int GetAssicCode() const { return m_nAssic; }
  // Null is turned into an empty string because assigning a null pointer to std::string is
  // undefined.
  void SetSection(const char* section) { m_strSection = section ? section : ""; }
  const std::string& GetSection() const { return m_strSection; }
  void SetToastText(const char* text) { m_strToast = text ? text : ""; }
  // Returns a reference to the member, so a caller that keeps it sees the next SetToastText; copy
  // it to hold on to the old text.
  const std::string& GetToastText() const { return m_strToast; }
  void SetTopTextStyle(const char* style);
  void SetTopText(const char* text);
  // The four corner setters differ only in the member and style name they hand to SetCorner, so
  // shared corner behaviour belongs there.
  void SetLTopText(const char* text) { SetCorner(m_pLTop, "key_ltop", text); }
  void SetRTopText(const char* text) { SetCorner(m_pRTop, "key_rtop", text); }
  void SetLBottomText(const char* text) { SetCorner(m_pLBottom, "key_lbottom", text); }
  void SetRBottomText(const char* text) { SetCorner(m_pRBottom, "key_rbottom", text); }
  void SetBottomAttribute(const char* name, const char* value);
  // Hides the member of the same name in CUIOptionBase; code in this class must write
  // CUIOptionBase::OnBottomEvent to reach that one.
  int OnBottomEvent(void* event);
  int OnNotifyEvent(void* param);

  // This pointer and the two below start as null, so a caller must check them before use.
  CUIOption* GetTextOption() const { return m_pText; }
  CUILabel* GetTopLabel() const { return m_pTop; }
  CUITileLayout* GetCornerGrid() const { return m_pCorners; }

 private:
  // The label is taken by reference to the pointer, so the function can set the member itself and
  // not just a copy.
  void SetCorner(CUILabel*& label, const char* style, const char* text);
  void OnTimerTick(int id);

  CUILabel* m_pTop = nullptr;
  CUIOption* m_pText = nullptr;
  CUITileLayout* m_pCorners = nullptr;
  CUILabel* m_pLBottom = nullptr;
  CUILabel* m_pLTop = nullptr;
  CUILabel* m_pRBottom = nullptr;
  CUILabel* m_pRTop = nullptr;
  std::string m_strToast;
  int m_nIdTimer = -1;
  int m_nIdTimerInput = -1;
  bool m_bClickConsumed = false;
  // Both codes start at -1, so a value of 0 from either getter means it was set.
  int m_nEngineCode = -1;
  int m_nAssic = -1;
  std::string m_strSection;
  // Held apart from the live values: SetToastText and SetEngineCode leave these defaults alone.
  std::string m_strDefaultText, m_strDefaultTop, m_strDefaultToast;
  int m_nDefaultEngineCode = -1;
  bool m_bSymbol = false;
  bool m_bToastShown = false;
};

class CUIToast : public CUIHorizontalLayout {
 public:
  const char* GetClass() const override { return "ToastUI"; }
  void* GetInterface(const char* name) override;
  void Init() override;
  void ShowToast(const std::string& text);
  void UpdateText(const std::string& text);
  void UpdatePos(const CUIRect& key);
  void UpdateToastSelected(const tagPOINT& pt);
  void UpdateSelected(const tagPOINT& pt);
  std::string GetSelectedText() const;
  int GetSelectedEngineCode() const;
  int ClickToastSelected();
  // Hides the toast without destroying it, so the same control can be shown again.
  void HideToast() { SetVisible(false); }
  int OnNotifyAction(void* param);
};

// The control for a layout tag, or null for a tag this plug-in does not make.
CUIControl* CreatePluginControl(const std::string& name);
