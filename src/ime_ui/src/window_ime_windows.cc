// The soft keyboard's side of the status bar, the T9 keyboard and the
// symbol picker: what it tells them and what they ask of it, and where they
// go when a monitor goes.
#include <algorithm>

#include "vexa/trace/trace.h"
#include "window_ime.h"
#include "window_scene.h"
#include "window_status.h"
#include "window_symbol.h"
#include "window_t9.h"

void CWindowIme::RedrawStatus() {
  if (m_pStatusWnd && m_pStatusWnd->IsShow()) m_pStatusWnd->UpdateUI();
}

void CWindowIme::TellStatusLanguages(int index) {
  if (!m_pStatusWnd) return;
  // A mode without an entry gives an empty list, which replaces whatever the status bar was given
  // for the mode before.
  auto it = m_mapLanguages.find(m_strCurMode);
  m_pStatusWnd->SetLanguageList(it == m_mapLanguages.end() ? std::vector<ModalItem>() : it->second,
                                index);
}

void CWindowIme::SelectFocus() {
  if (m_pT9Wnd) m_pT9Wnd->SelectFocus();
}

// The search starts at the selected page, so a list_menu on another page is not returned.
CListUI* CWindowIme::OwnLanguageList() const {
  CUIControl* page = m_pTabKeyboards ? m_pTabKeyboards->GetCurSelItem() : nullptr;
  CUIControl* list = page ? page->FindSubControl("list_menu") : nullptr;
  return list ? static_cast<CListUI*>(list->GetInterface("List")) : nullptr;
}

WindowHandlerBase* CWindowIme::GetKeyboardBar() const { return m_pCompWnd.get(); }

CUIContainer* CWindowIme::GetT9CandBar() const {
  return m_pT9Wnd && m_pT9Wnd->IsWanted() ? m_pT9Wnd->GetCandList() : nullptr;
}

void CWindowIme::ReplaceFollowers() {
  if (m_pT9Wnd) m_pT9Wnd->FollowDefaultPlace();
  if (m_pStatusWnd) m_pStatusWnd->MoveModeWindow();
}

// Erases the entry only while it still points at this window: if another window has since been
// stored under the same name, its entry stays.
void CWindowIme::RemoveWindowMap(const std::string& name, const WindowHandlerBase* window) {
  auto it = m_mapWindows.find(name);
  if (it != m_mapWindows.end() && it->second == window) m_mapWindows.erase(it);
}

void CWindowIme::OnMonitorsChanged() {
  const std::vector<CUIRect> rects = GetMonitorRects();
  // With no monitors reported there is nowhere to place a window, so the windows stay where they
  // are.
  if (rects.empty()) return;
  vexa::window_layout::Scene scene;
  for (const CUIRect& r : rects) {
    scene.monitors.push_back({r.left, r.top, r.GetWidth(), r.GetHeight()});
  }
  WindowHandlerBase* const windows[] = {this, m_pStatusWnd.get(), m_pT9Wnd.get(),
                                        m_pSymbolsWnd.get()};
  for (WindowHandlerBase* w : windows) {
    const vexa::window_layout::Box at = ShownBox(w);
    if (at.Empty()) continue;
    // Each monitor is tested on its own, so a window lying across two of them is held by neither
    // and gets moved too.
    const bool held = std::any_of(scene.monitors.begin(), scene.monitors.end(), [&](const auto& m) {
      return vexa::window_layout::Within(at, m);
    });
    if (held) continue;
    // Onto the monitor that shows the most of it, else the nearest.
    vexa::window_layout::Scene one = scene;
    // The scene copy holds the monitors and this one window, so the other windows do not influence
    // its place, and the last placement returned is its own.
    vexa::window_layout::Window moving;
    moving.box = at;
    one.windows.push_back(moving);
    const vexa::window_layout::Placed p = vexa::window_layout::Place(one).back();
    VEXA_TRACE("window %s off every monitor, moved to %ld,%ld ", w->GetWindowName().c_str(),
               p.box.x, p.box.y);
    w->MoveWindow(static_cast<int>(p.box.x), static_cast<int>(p.box.y));
  }
}
