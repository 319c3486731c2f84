/*
 * Implements the composition bar, the number pad and the keyboard tab layout. The bar takes a new
 * text, resizes or redraws itself and then moves next to the window it follows. The pad passes its
 * characters to the keyboard window and its closing buttons to the callback. The tab layout reads
 * two index lists from skin attributes for its lookups.
 */
#include "simple_windows.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "window_ime.h"

// ---- CWindowComposition

CWindowComposition::CWindowComposition(CWindowIme* keyboard, bool fit_to_text)
    : WindowHandlerBase(keyboard ? keyboard->GetImeNotify() : nullptr, keyboard),
      m_pFollow(keyboard),
      m_bFitText(fit_to_text) {}

void CWindowComposition::InitWindow() { m_pLabel = FindCtl<CUILabel>("composition", "Label"); }

// Without the skin's "composition" label the text is dropped, not kept for later.
void CWindowComposition::SetText(const std::string& text) {
  if (!m_pLabel) return;
  m_pLabel->SetText(text.c_str());
  ResizeAndMoveWnd();
}

void CWindowComposition::ResizeAndMoveWnd() {
  if (!m_pFollow || !m_pLabel) return;
  tagSIZE size = GetSize();
  if (m_bFitText) {
    // The bar is as wide as its text plus the root's insets, and keeps the
    // skin's height.
    const tagSIZE text = m_pLabel->EstimateSize(size);
    // Stays at zero insets when the root is missing or is no container.
    CUIRect inset;
    if (auto* root = GetRoot() ? static_cast<CUIContainer*>(GetRoot()->GetInterface("Container"))
                               : nullptr) {
      inset = root->GetInset();
    }
    // A text 120 wide with insets of 8 on both sides gives a bar 136 wide.
    size.cx = text.cx + inset.left + inset.right;
    // The initial height is a minimum: with 40 initially and insets of 4 above and below, a text
    // 30 high keeps 40, while one 36 high gives 44.
    size.cy = std::max(GetInitSize().cy, text.cy + inset.top + inset.bottom);
    ReSize(size);
  } else {
    NotifyUpdateUI();
  }
  m_lastSize = size;
  // Just above the keyboard, below it where the keyboard lies at the top of
  // its screen: never on its candidate row.
  PlaceBarOf(*m_pFollow, this);
  Invalidate(CUIRect(0, 0, size.cx, size.cy));
}

// ---- CWindowNumber

DUI_BEGIN_MESSAGE_MAP(CWindowNumber, WindowHandlerBase)
DUI_ON_MSGTYPE_CTRNAME(DUI_MSGTYPE_CLICK, "close", OnCloseClick)
DUI_ON_MSGTYPE_CTRNAME(DUI_MSGTYPE_CLICK, "confirm", OnCloseClick)
DUI_ON_MSGTYPE(NOTIFY_IME_INPUT_CHAR, OnInputChar)
DUI_END_MESSAGE_MAP()

CWindowNumber::CWindowNumber(CWindowIme* keyboard)
    : WindowHandlerBase(keyboard ? keyboard->GetImeNotify() : nullptr, keyboard),
      m_pKeyboard(keyboard) {}

// Serves both "close" and "confirm". It asks the callback to close and does not touch the window
// itself.
void CWindowNumber::OnCloseClick(tagTNotifyUI& msg) {
  (void)msg;
  if (m_pImeCallback) m_pImeCallback->Close();
}

// The keyboard handles the character, so pad keys take the same path as its own.
void CWindowNumber::OnInputChar(tagTNotifyUI& msg) {
  if (m_pKeyboard) m_pKeyboard->OnInputChar(msg);
}

// Does nothing until the window and its root exist; the caller has to call again after creation.
void CWindowNumber::AdapteToScrean(const tagSIZE& size) {
  if (!IsWindowCreated() || !GetRoot()) return;
  m_bAdapted = true;
  const tagSIZE desired = m_pKeyboard ? m_pKeyboard->GetDpiAwarenessSize(size) : size;
  tagSIZE current;
  GetWindowSize(current);
  // Skips the resize when the window already has the desired size, though it still counts as
  // adapted.
  if (desired == current) return;
  // The size given is the logical size; the scale makes it the desired one.
  if (size.cx > 0 && size.cy > 0) CUIWindow::ReSize(size);
  ScaleTo(desired);
  ReSize(GetSize());
}

// ---- CUIKbdTabLayout

void CUIKbdTabLayout::SetAttribute(const char* name, const char* value) {
  // The two index lists are consumed here; other attributes, and a null name, go on to the base
  // class.
  if (name && std::strcmp(name, "saveid") == 0) {
    ParseArrarString(value, m_vecSaveIdx);
  } else if (name && std::strcmp(name, "homepageid") == 0) {
    ParseArrarString(value, m_vecHomepageIdx);
  } else {
    CUITabLayout::SetAttribute(name, value);
  }
}

void* CUIKbdTabLayout::GetInterface(const char* name) {
  // The pointer comes back as void*, so a caller must cast it to CUIKbdTabLayout* and to no other
  // type.
  if (name && std::strcmp(name, "KbdTabLayout") == 0) return this;
  return CUITabLayout::GetInterface(name);
}

bool CUIKbdTabLayout::InSaveIdx(int index) const {
  for (int i : m_vecSaveIdx) {
    if (i == index) return true;
  }
  return false;
}

bool CUIKbdTabLayout::InHomepageIdx(int index) const {
  for (int i : m_vecHomepageIdx) {
    if (i == index) return true;
  }
  return false;
}

// Appends to the list without clearing it, so setting an attribute twice keeps both sets. "1,
// 2,x,3" adds 1, 2 and 3: strtol skips the blank, and the piece "x" holds no number. Trailing text
// is ignored, so "4a" adds 4.
void CUIKbdTabLayout::ParseArrarString(const char* text, std::vector<int>& list) {
  if (!text) return;
  const char* p = text;
  while (*p) {
    const char* end = std::strchr(p, ',');
    const size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
    const std::string piece(p, len);
    char* stop = nullptr;
    const long v = std::strtol(piece.c_str(), &stop, 10);
    // A piece that does not begin with a number is skipped.
    if (stop != piece.c_str()) list.push_back(static_cast<int>(v));
    if (!end) break;
    p = end + 1;
  }
}
