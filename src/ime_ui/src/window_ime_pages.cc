// The soft keyboard's pages: selecting a page by name or by the current
// mode, the handling of every page switch, and the symbols pages with their
// page buttons.
#include "page_controls.h"
#include "vexa/trace/trace.h"
#include "window_ime.h"
#include "window_pc_composition.h"

namespace {

using vexa::ime_ui::AsContainer;

}  // namespace

// True also comes back when the name is empty or the tab is absent, so it does not prove that the
// page is showing. Otherwise the first page with that name is selected and SelectItem's own result
// is passed on; an unknown name is logged and gives false.
bool CWindowIme::DoSetPage(const std::string& page) {
  if (page.empty() || !m_pTabKeyboards) return true;
  for (int i = 0; i < m_pTabKeyboards->GetCount(); ++i) {
    if (m_pTabKeyboards->GetItemAt(i)->GetName() == page) {
      return m_pTabKeyboards->SelectItem(i, true);
    }
  }
  VEXA_ERROR("======= DoSetPage error pagename= %s not find ", page.c_str());
  return false;
}

// The pointer refers to the buffer of m_strSelectedPage, which a later call overwrites, so a
// caller that needs the name for longer must copy it. Null comes back when there is no tab or no
// selected page.
const char* CWindowIme::GetSelectedPageName() {
  if (!m_pTabKeyboards) return nullptr;
  CUIControl* page = m_pTabKeyboards->GetCurSelItem();
  if (!page) {
    VEXA_ERROR("[WindowIme] GetSelectedPageName: GetCurSelItem returned NULL ");
    return nullptr;
  }
  m_strSelectedPage = page->GetName();
  return m_strSelectedPage.c_str();
}

void CWindowIme::NotifyPageChange(const char* first, const char* second) {
  if (m_pImeCallback) m_pImeCallback->PageChanged(first, second, m_strCurMode.c_str());
}

void CWindowIme::UpdatePage() {
  if (!m_pCallback || !m_pTabKeyboards) return;
  // get_current_mode writes into m_strCurMode, so the old value is copied first; without the copy
  // a mode change could not be detected.
  const std::string before = m_strCurMode;
  m_pCallback->get_current_mode(m_strCurMode, m_strCurLanguage);
  const bool mode_changed = m_strCurMode != before;
  bool english = false;
  const std::string wanted = m_pCallback->get_current_page(english);
  std::string selected;
  if (CUIControl* page = m_pTabKeyboards->GetCurSelItem()) {
    selected = page->GetName();
  } else {
    VEXA_ERROR("[WindowIme] UpdatePage: GetCurSelItem returned NULL ");
  }
  bool switched = false;
  if (selected != wanted) {
    DoSetPage(wanted);
    switched = true;
  }
  if (mode_changed) {
    m_strListsMode = m_strCurMode;
    InitLanguageList();
    // OnTabSelected reports page switches. A mode change that stays on the same page causes no
    // switch, so it is reported here with that page as both the old and the new name.
    if (!switched) {
      CUIControl* page = m_pTabKeyboards->GetCurSelItem();
      if (!page) VEXA_ERROR("[WindowIme] UpdatePage notify: GetCurSelItem returned NULL ");
      const std::string name = page ? page->GetName() : "";
      NotifyPageChange(name.c_str(), name.c_str());
    }
  }
  UpdateSwitchBtn();
  auto* word = static_cast<CUIOption*>(
      m_pTabKeyboards->FindSubControl("opt_word")
          ? m_pTabKeyboards->FindSubControl("opt_word")->GetInterface("Option")
          : nullptr);
  if (word && word->IsEnabled()) word->Selected(english, false);
  if (CUIControl* en = m_pTabKeyboards->FindSubControl("btn_english")) {
    en->SetEnabled(m_pCallback->get_state(eInputState::language_switchable) != 0);
  }
  RedrawStatus();
  if (mode_changed) TryShowSoftKeyboardFromForceState();
}

// The symbols tab needs a layout pass and fresh page buttons and nothing else; the keyboards tab
// runs the full sequence below. Selections from other senders are ignored.
void CWindowIme::OnTabSelected(tagTNotifyUI& msg) {
  if (msg.pSender && m_pTabSymbols && msg.pSender == m_pTabSymbols) {
    // A page laid out while hidden has no scroll range yet.
    UpdateLayout();
    UpdatePageBtn(nullptr);
    return;
  }
  if (!m_pTabKeyboards || msg.pSender != m_pTabKeyboards) return;
  const int index = m_pTabKeyboards->GetCurSel();
  // Selecting the same page again adds no entry: selections 0, 2, 2, 0 leave 0, 2, 0 in the
  // history.
  if (m_listPageHistory.empty() || m_listPageHistory.back() != index) {
    m_listPageHistory.push_back(index);
  }
  CUIControl* page = m_pTabKeyboards->GetItemAt(index);
  const std::string name = page ? page->GetName() : "";
  CUIControl* last = m_nLastPageIndex >= 0 ? m_pTabKeyboards->GetItemAt(m_nLastPageIndex) : nullptr;
  const std::string previous = last ? last->GetName() : "";
  if (name == "page_morecand" || previous == "page_morecand") ResetPageToStart();
  // Selecting the page that was already recorded skips these two calls, so it does not interrupt
  // voice input.
  if (index != m_nLastPageIndex) {
    HideHandinputPage();
    EndVoiceInput();
  }
  if (previous == "rarekeyboard") {
    if (CUIControl* tip = FindControl("page_rare_tip")) tip->SetVisible(false);
  }
  // The clear comes before UpdateUI, so the refresh further down reads the callback's state after
  // it.
  if ((name == "shuzi" || name == "page_symbols") && m_pCallback) m_pCallback->clear();
  CheckVirtalCompNeedShow();
  UpdateNumPageBtn(AsContainer(page));
  UpdateSymbolPageBtn(AsContainer(page));
  UpdateUI(true, nullptr);
  NotifyPageChange(previous.c_str(), name.c_str());
  UpdateMoreCandPageBtn(AsContainer(page));
  // Stored last, because the previous page's name and the test for a real switch above depend on
  // the old index.
  m_nLastPageIndex = index;
}

void CWindowIme::UpdateNumPageBtn(CUIContainer* page) {
  if (!page || page->GetName() != "shuzi" || !m_pCallback) return;
  if (CUIControl* back = page->FindSubControl("btn_back")) {
    back->SetEnabled(m_pCallback->get_state(eInputState::number_page_return_enabled) != 0);
  }
}

void CWindowIme::UpdateSymbolPageBtn(CUIContainer* page) {
  if (!page || page->GetName() != "page_symbols" || !m_pCallback) return;
  if (CUIControl* back = page->FindSubControl("btn_back")) {
    back->SetEnabled(m_pCallback->get_state(eInputState::symbol_page_return_enabled) != 0);
  }
  CUIControl* lock = page->FindSubControl("btn_sym_lock");
  if (auto* option = lock ? static_cast<CUIOption*>(lock->GetInterface("Option")) : nullptr) {
    option->Selected(m_pCallback->get_state(eInputState::symbol_page_locked) != 0, true);
  }
  // Showing the page's parent raises no visibility event on the symbols tab
  // layout: its page buttons follow the shown page here, after a layout pass.
  UpdateLayout();
  UpdatePageBtn(nullptr);
}

void CWindowIme::InitSymbolsPage() {
  m_pSymPageUp = FindCtl<CUIButton>("btn_sym_pageup", "Button");
  m_pSymPageDown = FindCtl<CUIButton>("btn_sym_pagedown", "Button");
  m_pTabSymbols = FindCtl<CUITabLayout>("tab_symbols_page", "TabLayout");
  m_pSymbolsOptions = FindCtl<CUIHorizontalLayout>("opt_symbols_page", "HorizontalLayout");
  if (m_pTabSymbols) {
    m_pTabSymbols->OnVisibleChange += MakeDelegate(this, &CWindowIme::OnTabSymbolsPageVisbile);
  }
  // Done before the return below, so the page buttons are set even when there is no option bar to
  // fill.
  UpdatePageBtn(nullptr);
  if (!m_pTabSymbols || !m_pSymbolsOptions) return;
  // Emptied first so that running this again does not leave the options of the earlier run beside
  // the new ones.
  m_pSymbolsOptions->RemoveAll();
  for (int i = 0; i < m_pTabSymbols->GetCount(); ++i) {
    CUIControl* page = m_pTabSymbols->GetItemAt(i);
    if (CUIContainer* box = AsContainer(page)) {
      box->OnScroll += MakeDelegate(this, &CWindowIme::OnScrollSymbolsPage);
    }
    auto* option = new CUIOption();
    m_pSymbolsOptions->Add(option);
    option->SetStyle("sym_option");
    // The label counts from 1 while the tab index counts from 0: a first page named abc is
    // labelled 1.abc and bound to tab index 0.
    option->SetText(stdex::string_format("%d.%s", i + 1, page->GetName().c_str()).c_str());
    option->BindTabIndex(i);
    option->SetAttribute("bindtablayoutname", "tab_symbols_page");
    if (i == 0) option->Selected(true, true);
  }
}

CUIContainer* CWindowIme::SelectedSymbolsPage() const {
  return vexa::ime_ui::SelectedPage(m_pTabSymbols);
}

// Null stands for the selected symbols page; a scroll event passes the page that scrolled instead.
void CWindowIme::UpdatePageBtn(CUIContainer* page) {
  if (!page) page = SelectedSymbolsPage();
  vexa::ime_ui::SetPagingButtons(page, m_pSymPageUp, m_pSymPageDown);
}

void CWindowIme::TurnSymbolsPage(bool up) { vexa::ime_ui::TurnPage(SelectedSymbolsPage(), up); }

bool CWindowIme::OnScrollSymbolsPage(void* event) {
  auto* e = static_cast<tagTEventUI*>(event);
  if (e && e->pSender) UpdatePageBtn(AsContainer(e->pSender));
  return true;
}

bool CWindowIme::OnTabSymbolsPageVisbile(void* event) {
  (void)event;
  // Once the tab is hidden, the option bound to index 0 is activated, so the next showing starts
  // at the first symbols page.
  if (m_pSymbolsOptions && m_pTabSymbols && !m_pTabSymbols->IsVisible()) {
    CUIControl* first = m_pSymbolsOptions->GetItemAt(0);
    if (auto* option = first ? static_cast<CUIOption*>(first->GetInterface("Option")) : nullptr) {
      option->Activate();
    }
  }
  UpdatePageBtn(nullptr);
  return true;
}
