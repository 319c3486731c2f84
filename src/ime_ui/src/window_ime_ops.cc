// The window operations of the facade: each names a window of the set.
#include <algorithm>
#include <sstream>
#include <vector>

#include "vexa/trace/trace.h"
#include "window_ime.h"
#include "window_pc_composition.h"
#include "window_status.h"

namespace {

// A null name matches nothing, so callers need no check of their own.
bool Is(const char* name, const char* what) { return name && std::string(name) == what; }

}  // namespace

// The opacity is read again at each call, before the window changes, so a new setting applies when
// it next appears. For an unknown name only the page refresh at the end can run.
void CWindowIme::Show(const char* name, bool show) {
  WindowHandlerBase* window = FindWindowByName(name);
  if (window && m_pCallback) {
    window->SetWindowTransparent(m_pCallback->get_config_float(eInputConfigType::window_alpha));
  }
  // For the composition window only the wish is stored here, and the window is hidden if it may
  // not show. Showing it is left to UpdateUI, which has the text.
  if (window && Is(name, "composition")) {
    m_bToShowPcComposition = show;
    if (!ShouldShowPcComposition()) window->Show(false);
  } else if (window) {
    window->Show(show);
  }
  if (window && Is(name, "softkeyboard")) {
    // The flag is set before ShouldShowPcComposition is asked again, and a composition window that
    // may no longer show is hidden.
    m_bSoftKeyboardVisible = show;
    if (m_pPcCompWnd && !ShouldShowPcComposition() && m_pPcCompWnd->IsShow()) {
      m_pPcCompWnd->Show(false);
    }
    if (!show && m_pCompWnd) m_pCompWnd->Show(false);
    RedrawStatus();
    if (!show) {
      // Nothing of a hidden keyboard wakes the UI thread: the pad's redraw
      // timer and the voice timer stop with it.
      HideHandinputPage();
      EndVoiceInput();
    }
    if (!show) {
      if (auto* tip = FindControl("page_rare_tip")) tip->SetVisible(false);
    }
  }
  // Applies to whichever window is shown, not just the keyboard, if the callback asks for the page
  // of the current mode.
  if (show && m_pCallback &&
      m_pCallback->get_state(eInputState::show_with_current_mode_page) != 0) {
    UpdatePage();
  }
}

void CWindowIme::Move(const char* name, int x, int y) {
  if (WindowHandlerBase* window = FindWindowByName(name)) window->MoveWindow(x, y);
}

bool CWindowIme::TouchDown(const char* name, int x, int y) {
  WindowHandlerBase* window = FindWindowByName(name);
  // The qualified call runs the base class's version, even if the window's own class has another.
  return window && window->WindowHandlerBase::TouchDown(x, y);
}

bool CWindowIme::TouchUp(const char* name, int x, int y) {
  WindowHandlerBase* window = FindWindowByName(name);
  return window && window->WindowHandlerBase::TouchUp(x, y);
}

bool CWindowIme::TouchMove(const char* name, int x, int y) {
  WindowHandlerBase* window = FindWindowByName(name);
  return window && window->WindowHandlerBase::TouchMove(x, y);
}

// Returns 1 and fills the outputs only when the window delivers pixels; on 0 they keep their old
// values. The inner call works the other way round, with 0 as success. The pointer is handed on as
// it is, without a copy.
int CWindowIme::GetRenderData(const char* name, unsigned char*& pixels, int& width, int& height,
                              int& size) {
  WindowHandlerBase* window = FindWindowByName(name);
  if (!window) return 0;
  unsigned char* p = nullptr;
  int w = 0, h = 0, s = 0;
  if (window->CUIWindow::GetRenderData(p, w, h, s) != 0 || !p) return 0;
  pixels = p;
  width = w;
  height = h;
  size = s;
  return 1;
}

void CWindowIme::ResizeWindow(const char* name, int width, int height) {
  WindowHandlerBase* window = FindWindowByName(name);
  if (!window) return;
  // The keyboard is fitted by its own rule, and the windows placed around it are then positioned
  // again. Of the others, only the three named here can be resized.
  if (window == this) {
    FitKeyboard(tagSIZE{width, height}, true);
    ReplaceFollowers();
  } else if (Is(name, "windownumber") || Is(name, "status") || Is(name, "composition")) {
    window->AdapteToScrean(tagSIZE{width, height});
  }
}

// Gives 0 for a null or empty page, an unknown window, or before the callback and the keyboard
// tabs exist.
int CWindowIme::SetPage(const char* name, const char* page) {
  if (!page || !*page || !m_pCallback || !m_pTabKeyboards) return 0;
  WindowHandlerBase* window = FindWindowByName(name);
  return window && window->DoSetPage(page) ? 1 : 0;
}

// Accepts "name" for the current size and "name@original" for the initial one. A null or empty
// request leaves the outputs untouched, while another form or an unknown window gives 0 by 0.
void CWindowIme::GetSize(const char* request, int& width, int& height) {
  if (!request || !*request) return;
  width = height = 0;
  std::vector<std::string> parts;
  std::stringstream in(request);
  for (std::string part; std::getline(in, part, '@');) parts.push_back(part);
  // getline drops an empty last part, so "status@" would look like "status" and return the current
  // size. Adding the part back makes it two parts, which match no form.
  if (std::string(request).back() == '@') parts.emplace_back();
  WindowHandlerBase* window = parts.empty() ? nullptr : FindWindowByName(parts[0].c_str());
  if (!window) return;
  tagSIZE size;
  if (parts.size() == 1) {
    window->GetWindowSize(size);
  } else if (parts.size() == 2 && parts[1] == "original") {
    size = window->GetInitSize();
  } else {
    return;
  }
  width = static_cast<int>(size.cx);
  height = static_cast<int>(size.cy);
}

// For an unknown window x and y keep the values they came with.
void CWindowIme::GetPosition(const char* name, int& x, int& y) {
  WindowHandlerBase* window = FindWindowByName(name);
  if (!window) return;
  const tagPOINT pos = window->GetWindowPos();
  x = static_cast<int>(pos.x);
  y = static_cast<int>(pos.y);
}

void CWindowIme::UpdateWindow() {
  // The input was dropped (the focus moved, the application reset it): the
  // status bar's pop-ups close with it.
  if (m_pStatusWnd) m_pStatusWnd->CloseOtherPop(nullptr);
  // The null pointer makes UpdateUI fetch the current result, so the views show what the callback
  // holds now.
  UpdateUI(true, nullptr);
  UpdatePage();
}

const char* CWindowIme::GetRenderName(const char* name) {
  WindowHandlerBase* window = FindWindowByName(name);
  if (!window) return nullptr;
  // Keeps the text alive after the return. The pointer is valid until the next call on the same
  // thread, which overwrites it.
  static thread_local std::string text;
  text = window->GetRenderSharedMapName();
  return text.c_str();
}

bool CWindowIme::IsWindowShow(const char* name) {
  WindowHandlerBase* window = FindWindowByName(name);
  return window && window->IsShow();
}

const char* CWindowIme::GetCurrentPage(const char* name) {
  WindowHandlerBase* window = FindWindowByName(name);
  return window ? window->GetCurrentPage() : nullptr;
}

const char* CWindowIme::GetCurrentPage() {
  if (!m_pTabKeyboards) return nullptr;
  CUIControl* page = m_pTabKeyboards->GetCurSelItem();
  if (!page) {
    VEXA_ERROR("[WindowIme] GetCurrentPage: GetCurSelItem returned NULL ");
    return nullptr;
  }
  // Held in a member so that the returned pointer outlives this call; the next call replaces the
  // text.
  m_strCurrentPage = page->GetName();
  return m_strCurrentPage.c_str();
}

void CWindowIme::SetCaret(int x, int y, int width, int height) {
  // A caret without a place (none given, or an application's 0,0) is no
  // text on the screen.
  vexa::window_layout::Box caret;
  // A caret at 100,200 with size 0 by 18 becomes 1 by 18, since both sides are at least 1. A caret
  // at 0,0 or with a negative size leaves the default box.
  if ((x > 0 || y > 0) && width >= 0 && height >= 0) {
    caret = {x, y, std::max(width, 1), std::max(height, 1)};
  }
  // An unchanged caret stops here, so repeated reports do not place the windows again.
  if (caret == m_caret) return;
  m_caret = caret;
  ReplaceFollowers();
}

void CWindowIme::SetCustomKeySelect(const char* name, const char* control, bool select) {
  WindowHandlerBase* window = FindWindowByName(name);
  if (!window || !control) return;
  CUIControl* found = nullptr;
  // For the keyboard only the selected page is searched, so a control of the same name on another
  // page is not changed. Other windows are searched as a whole.
  if (window == this && m_pTabKeyboards) {
    if (CUIControl* page = m_pTabKeyboards->GetCurSelItem()) found = page->FindSubControl(control);
  } else {
    found = window->FindControl(control);
  }
  auto* option = found ? static_cast<CUIOption*>(found->GetInterface("Option")) : nullptr;
  if (option) option->Selected(select, false);
}

// Returns true only if the composition bar was switched, which tells CheckVirtalCompNeedShow
// whether to fit the window again.
bool CWindowIme::InitSoftKeyboardSize() {
  if (!m_pCompositionBox || !m_pCallback) return false;
  const bool wanted = m_pCallback->get_state(eInputState::virtualkeyboard_comp_show) != 0;
  // Without this check each call would add or take off the bar's height once more.
  if (m_pCompositionBox->IsVisibleSelf() == wanted) return false;
  m_pCompositionBox->SetVisible(wanted);
  tagSIZE initial = GetInitSize();
  const long bar = m_pCompositionBox->GetFixedHeight();
  // With a height of 300 and a bar of 40, showing the bar gives 340 and hiding it later gives 300
  // again.
  initial.cy += wanted ? bar : -bar;
  SetInitSize(initial);
  CUIWindow::ReSize(initial);
  return true;
}

void CWindowIme::CheckVirtalCompNeedShow() {
  if (!InitSoftKeyboardSize()) return;
  tagSIZE current;
  GetWindowSize(current);
  // The initial size has changed, so the size the window had before is fitted to it again.
  AdapteToScrean(current);
}
