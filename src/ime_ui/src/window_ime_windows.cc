// The soft keyboard's side of the status bar, the T9 keyboard and the
// symbol picker: what it tells them and what they ask of it.
#include "window_ime.h"
#include "window_status.h"
#include "window_t9.h"

void CWindowIme::RedrawStatus() {
  if (m_pStatusWnd && m_pStatusWnd->IsShow()) m_pStatusWnd->UpdateUI();
}

void CWindowIme::TellStatusLanguages(int index) {
  if (!m_pStatusWnd) return;
  auto it = m_mapLanguages.find(m_strCurMode);
  m_pStatusWnd->SetLanguageList(it == m_mapLanguages.end() ? std::vector<ModalItem>() : it->second,
                                index);
}

void CWindowIme::SelectFocus() {
  if (m_pT9Wnd) m_pT9Wnd->SelectFocus();
}

CListUI* CWindowIme::OwnLanguageList() const {
  CUIControl* page = m_pTabKeyboards ? m_pTabKeyboards->GetCurSelItem() : nullptr;
  CUIControl* list = page ? page->FindSubControl("list_menu") : nullptr;
  return list ? static_cast<CListUI*>(list->GetInterface("List")) : nullptr;
}

WindowHandlerBase* CWindowIme::GetKeyboardBar() const { return m_pCompWnd.get(); }

CUIContainer* CWindowIme::GetT9CandBar() const {
  return m_pT9Wnd && m_pT9Wnd->IsWanted() ? m_pT9Wnd->GetCandList() : nullptr;
}

void CWindowIme::RemoveWindowMap(const std::string& name, const WindowHandlerBase* window) {
  auto it = m_mapWindows.find(name);
  if (it != m_mapWindows.end() && it->second == window) m_mapWindows.erase(it);
}
