// The symbol picker ("status_symbol"): a symbols page, a search over the
// skin's symbol data and a row of the symbols picked last, and its tip
// window ("symbol_tip") that shows a symbol large with its name while the
// pointer rests on it. Typing into the search box ("et_search") searches at
// each change, as the search button does. A picked symbol is committed through the window
// set's notify object; the recent row lives in memory only.
//
// Thread safety: UI thread only.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lru_container.h"
#include "symbol_data.h"
#include "window_base.h"

class CWindowIme;

class CWindowSymbolTip : public WindowHandlerBase {
 public:
  explicit CWindowSymbolTip(CWindowIme* ime);
  std::string GetWindowName() const override { return "symbol_tip"; }
  const char* GetWindowClassName() const override { return "windowsymboltip"; }
  std::string GetSkinFolder() override;
  std::string GetSkinFile() override { return "window_symbol_tip.xml"; }
  void InitWindow() override;
  bool HasOwnAdaptation() const override { return true; }
  void AdapteToScrean(const tagSIZE& size) override;

  void ShowTip(const std::string& symbol, const std::string& name, int x, int y);
  void HideTip() { Show(false); }
  void ResizeAndMoveWnd(int x, int y);

 private:
  void OnMouseMoveNotify(tagTNotifyUI& msg);

  CWindowIme* m_pIme;
  CUILabel* m_pTip = nullptr;
  CUILabel* m_pTipName = nullptr;

  DUI_DECLARE_MESSAGE_MAP()
};

class CWindowSymbol : public WindowHandlerBase {
 public:
  enum SearchType { ST_SYMBOLS = 0, ST_EMPTY = 1, ST_RESULT = 2 };
  static constexpr size_t kHistoryCapacity = 17;
  static constexpr int kResultsPerRow = 16;

  explicit CWindowSymbol(CWindowIme* ime);
  ~CWindowSymbol() override;

  std::string GetWindowName() const override { return "status_symbol"; }
  const char* GetWindowClassName() const override { return "windowsymbol"; }
  std::string GetSkinFolder() override;
  std::string GetSkinFile() override { return "window_symbol.xml"; }
  void InitWindow() override;
  void Show(bool show) override;
  bool HasOwnAdaptation() const override { return true; }
  void AdapteToScrean(const tagSIZE& size) override;

  void InitData();
  void RefreshSearchUI(SearchType type);
  // Lists the entries whose name or keys hold `keyword` (ASCII case aside;
  // an empty box lists them all).
  void SearchElements(const std::string& keyword);
  void RefreshHistoryUI();

  SearchType GetSearchType() const { return m_searchType; }
  const LRUContainer<std::pair<std::string, std::string>>& GetHistory() const { return m_history; }
  CWindowSymbolTip* GetTip() const { return m_pTip.get(); }

 protected:
  void OnClick(tagTNotifyUI& msg);
  void OnMouseMoveNotify(tagTNotifyUI& msg);
  void OnMouseLeave(tagTNotifyUI& msg);
  // The search box's text changed or Enter was pressed in it.
  void OnSearchText(tagTNotifyUI& msg);

 private:
  void PickSymbol(CUIControl* option);

  CWindowIme* m_pIme;
  std::unique_ptr<CWindowSymbolTip> m_pTip;
  CUILabel* m_pSearchResult = nullptr;
  CUIEdit* m_pSearchEdit = nullptr;
  CUIButton* m_pSearchBtn = nullptr;
  LRUContainer<std::pair<std::string, std::string>> m_history{kHistoryCapacity};
  CUIHorizontalLayout* m_pHistoryRow = nullptr;
  CUIVerticalLayout* m_pSymbolPage = nullptr;
  CUIVerticalLayout* m_pSearchPage = nullptr;
  CUIVerticalLayout* m_pSearchResultPage = nullptr;
  CUIVerticalLayout* m_pSearchEmptyPage = nullptr;
  std::vector<SymbolEntry> m_symbols;
  SearchType m_searchType = ST_SYMBOLS;

  DUI_DECLARE_MESSAGE_MAP()
};
