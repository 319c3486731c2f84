// A pop-up window built from a layout of the skin that carries the
// handwriting settings logic (HandinputSet) and shows itself centred over
// its parent window.
//
// Thread safety: UI thread only.
#pragma once

#include <memory>
#include <string>

#include "handinput_process.h"
#include "vexa/ui/ui_window.h"

class WindowPop : public CWindowImpBase {
 public:
  // folder (may be null): a sub-folder of the skin holding the layout.
  WindowPop(CUIWindow* parent, const char* folder, const char* skinFile);
  ~WindowPop() override;

  // Attaches the settings logic; the pop-up owns it from then on.
  void SetProcess(HandinputSet* process);
  HandinputSet* GetProcess() const { return m_pProcess.get(); }

  using CUIWindow::ShowPop;
  // Centres the pop-up over its parent, then shows or hides it.
  void ShowPop(bool show);
  std::string GetSkinFolder() override { return m_strSkinFolder; }
  std::string GetSkinFile() override { return m_strSkinFile; }
  const char* GetWindowClassName() const override { return m_strSkinFile.c_str(); }
  void InitWindow() override;
  void OnClick(tagTNotifyUI& msg);
  void OnItemSelect(tagTNotifyUI& msg);

  DUI_DECLARE_MESSAGE_MAP()

 private:
  std::string m_strSkinFolder;
  std::string m_strSkinFile;
  CUIWindow* m_pParent;
  std::unique_ptr<HandinputSet> m_pProcess;
};
