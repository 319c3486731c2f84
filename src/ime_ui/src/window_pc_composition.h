// The desktop composition and candidate window: the composition line, an
// optional hint, the pinyin bar of the 9-key page, one row of labelled
// candidates and two page buttons. It sizes itself to its content and never
// moves itself.
//
// Thread safety: UI thread only.
#pragma once

#include <string>

#include "window_base.h"

class CWindowIme;

class CWindowPcComposition : public WindowHandlerBase {
 public:
  explicit CWindowPcComposition(CWindowIme* ime);
  std::string GetWindowName() const override { return "composition"; }
  std::string GetNotifyWndName() override { return "composition"; }
  const char* GetWindowClassName() const override { return "windowcomposition"; }
  std::string GetSkinFile() override { return "window_pc_composition.xml"; }
  void InitWindow() override;
  void OnSize() override;
  bool HasOwnAdaptation() const override { return true; }
  void AdapteToScrean(const tagSIZE& size) override;

  void UpdateUi(const tagResult& result);
  void UpdatePinyin(const tagResult& result);
  bool CanPageDown(const tagResult& result) const { return result.has_next_page; }
  void UpdatePage(bool down);
  void ClearHotSate();

  // For tests and the window set.
  CUIHorizontalLayout* GetCandRow() const { return m_pCands; }
  bool HasMoreInWindow() const { return m_bMoreInWindow; }
  int GetPageSize() const { return m_nPageSize; }

  static const char* const s_index[18];

 protected:
  void OnPageUp(tagTNotifyUI& msg);
  void OnPageDown(tagTNotifyUI& msg);
  void OnClick(tagTNotifyUI& msg);
  void OnMouseEnter(tagTNotifyUI& msg);
  void OnSelectChanged(tagTNotifyUI& msg);

 private:
  void ApplyFontSizes(int cands, int comps);
  void FillCandidates(const tagResult& result, bool labels);

  CWindowIme* m_pIme;
  CUILabel* m_pComposition = nullptr;
  CUILabel* m_pHint = nullptr;
  CUIHorizontalLayout* m_pCands = nullptr;
  CUIHorizontalLayout* m_pPinyin = nullptr;
  CUIButton* m_pPageUp = nullptr;
  CUIButton* m_pPageDown = nullptr;
  int m_nPageSize = 5;
  bool m_bMoreInWindow = false;
  int m_nCandFontSize = 18;
  CUIFont* m_pCandFont = nullptr;
  int m_nCompFontSize = 14;
  CUIFont* m_pCompFont = nullptr;
  int m_nHotIndex = -1;

  DUI_DECLARE_MESSAGE_MAP()
};
