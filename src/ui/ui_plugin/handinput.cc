/*
 * Turns pointer events into strokes held in one list of points, where marker entries separate the
 * strokes. Pen-down and moves append to the list, and a release, or leaving the pad, appends a
 * stroke marker that lets InsertPoint send the batch. Each finished stroke restarts a timer; when
 * it fires, the end-of-ink marker is sent and the list is cleared. Sending and painting keep
 * separate progress indexes into that list, so points must be appended at the end and both indexes
 * reset whenever it is emptied.
 */
#include "handinput.h"

#include <cstdlib>
#include <cstring>

#include "vexa/trace/trace.h"
#include "vexa/ui/ui_render.h"
#include "vexa/ui/ui_window.h"

namespace {

constexpr tagPOINT kStrokeEnd{-1, 0};
constexpr tagPOINT kInkEnd{-1, -1};
// A step this long is redrawn at once, however few points are undrawn.
constexpr long kRedrawDistance = 10;

// Both markers have x -1; no point inside the pad does. A real point at
// y 0 is an ordinary point.
bool IsMarker(const tagPOINT& pt) { return pt.x == -1; }

bool Is(const char* a, const char* b) { return a && std::strcmp(a, b) == 0; }

// Text without leading digits gives 0 rather than an error.
unsigned long ParseDecimal(const char* value) { return std::strtoul(value, nullptr, 10); }

// Hexadecimal with an optional '#'. Six digits carry no alpha and are taken
// as opaque, so such a colour does not draw invisible ink.
unsigned long ParseInkColor(const char* value) {
  // The '#' is skipped first so that the length test below counts digits only: "#00ff00" becomes
  // 0xff00ff00, while "8000ff00" keeps its alpha of 80.
  if (*value == '#') ++value;
  const unsigned long argb = std::strtoul(value, nullptr, 16);
  return std::strlen(value) == 6 ? (argb | 0xff000000UL) : argb;
}

}  // namespace

CUIHandinput::CUIHandinput() { OnEvent += MakeDelegate(this, &CUIHandinput::OnGlobalEvent); }

CUIHandinput::~CUIHandinput() = default;

void* CUIHandinput::GetInterface(const char* name) {
  if (Is(name, "Handinput")) return this;
  return CUIControl::GetInterface(name);
}

void CUIHandinput::Init() {
  OnNotify += MakeDelegate(this, &CUIHandinput::OnNodifyFunc);
  CUIControl::OnVisibleChange += MakeDelegate(this, &CUIHandinput::OnVisibleChange);
}

void CUIHandinput::SetAttribute(const char* name, const char* value) {
  // The pad's own attributes read null as empty text, since the parsers dereference their
  // argument; the base class still gets the original pointer.
  const char* v = value ? value : "";
  if (Is(name, "inkcolor")) {
    m_dwInkColor = ParseInkColor(v);
  } else if (Is(name, "inkwidth")) {
    m_dwInkWidth = ParseDecimal(v);
  } else if (Is(name, "speed")) {
    m_dwSpeed = ParseDecimal(v);
  } else if (Is(name, "cliprect")) {
    m_rcClip = ParseRectString(v);
  } else if (Is(name, "threshold")) {
    m_nThreshold = static_cast<int>(std::strtol(v, nullptr, 10));
  } else {
    CUIControl::SetAttribute(name, value);
  }
}

// Keeps both vectors the same length, because InsertPoint reads them with one index. Adding to
// only one would break that pairing.
void CUIHandinput::Append(const tagPOINT& pt, bool sendable) {
  m_vecPoints.push_back(pt);
  m_vecSendable.push_back(sendable);
}

void CUIHandinput::KillFinishTimer() {
  if (window_ && m_nFinishTimer > 0) window_->KillTimer(this, m_nFinishTimer);
}

void CUIHandinput::DoEvent(tagTEventUI& event) {
  switch (event.Type) {
    case UIEVENT_BUTTONDOWN:
      if (!Inside(event.ptMouse)) return;
      m_bPenDown = true;
      // The old ink stays on the pad until the next pen-down. It must be cleared before the new
      // point is appended, or that point would be lost with it.
      if (m_bInkFinished) {
        ClearInk();
        NotifyWindow(NOTIFY_IME_INK_BEGIN);
        m_bInkFinished = false;
      }
      Append(event.ptMouse, true);
      InsertPoint();
      // Stopping the timer makes a stroke begun within the delay part of the same ink.
      KillFinishTimer();
      return;
    case UIEVENT_MOUSEMOVE:
      if (!m_bPenDown) return;
      if (Inside(event.ptMouse)) {
        // A move with a nonzero lParam is still drawn, but InsertPoint leaves it out of the batch.
        Append(event.ptMouse, event.lParam == 0);
        // With the default threshold of 5, the sixth undrawn point causes a redraw.
        if (static_cast<int>(m_vecPoints.size()) - m_nDrawn > m_nThreshold) {
          InsertPoint();
          UpdateWindow();
        } else if (GetNearPointDistance() >= kRedrawDistance) {
          UpdateWindow();
        }
      } else if (!m_vecPoints.empty() && !IsMarker(m_vecPoints.back())) {
        // Leaving the pad ends the stroke; coming back starts another.
        Append(kStrokeEnd, true);
        InsertPoint();
      }
      return;
    case UIEVENT_MOUSELEAVE:
      // The window itself reports enter and leave of every control.
      if (m_bPenDown) FinishOneInk();
      m_bPenDown = false;
      return;
    case UIEVENT_MOUSEENTER:
    case UIEVENT_BUTTONUP:
      return;  // the release is handled in OnGlobalEvent
    case UIEVENT_TIMER:
      if (static_cast<int>(event.wParam) == m_nFinishTimer) FinshInks();
      NotifyWindow(DUI_MSGTYPE_TIMER, event.wParam, event.lParam);
      return;
    default:
      if (parent_) parent_->DoEvent(event);
  }
}

int CUIHandinput::OnGlobalEvent(void* param) {
  auto* event = static_cast<tagTEventUI*>(param);
  // Acts on a release anywhere, inside the pad or not, as long as a stroke is in progress;
  // otherwise the pen would stay down.
  if (!event || event->Type != UIEVENT_BUTTONUP || !m_bPenDown) return 1;
  if (Inside(event->ptMouse)) {
    Append(event->ptMouse, true);
    InsertPoint();
    UpdateWindow();
  }
  FinishOneInk();
  return 1;
}

void CUIHandinput::InsertPoint() {
  std::vector<tagPOINT> batch;
  // Scans from the first unsent entry and sends nothing until it meets a marker. For (10,10),
  // (12,11), (-1,0) the first two calls leave m_nSent at 0; the call after the marker sends three
  // entries and moves it to 3.
  for (size_t i = static_cast<size_t>(m_nSent); i < m_vecPoints.size(); ++i) {
    const tagPOINT& pt = m_vecPoints[i];
    if (!m_vecSendable[i]) {
      VEXA_ERROR("handwriting point not sent, x: [%lld], y: [%lld] ", static_cast<long long>(pt.x),
                 static_cast<long long>(pt.y));
      continue;
    }
    batch.push_back(pt);
    if (!IsMarker(pt)) continue;
    // Moved forward before the notification, so a nested call from the handler does not send this
    // stroke again. The batch is a local vector: its pointer is dead once this function returns.
    m_nSent = static_cast<int>(i + 1);
    NotifyWindow(NOTIFY_IME_INK_POINTS, reinterpret_cast<WPARAM>(batch.data()),
                 static_cast<LPARAM>(batch.size()));
    return;
  }
}

void CUIHandinput::FinishOneInk() {
  m_bPenDown = false;
  // A stroke that already ended by leaving the pad has its marker and gets no second one.
  if (m_vecPoints.size() <= 1 || !IsMarker(m_vecPoints.back())) {
    Append(kStrokeEnd, true);
    InsertPoint();
  }
  KillFinishTimer();
  if (window_) m_nFinishTimer = window_->SetTimer(this, static_cast<unsigned int>(m_dwSpeed));
}

void CUIHandinput::FinshInks() {
  Append(kInkEnd, true);
  // The marker must be sent before ClearInk empties the list.
  InsertPoint();
  ClearInk();
  m_bInkFinished = true;
}

void CUIHandinput::ClearInk() {
  m_nSent = 0;
  m_nDrawn = 0;
  m_vecPoints.clear();
  m_vecSendable.clear();
  KillFinishTimer();
  UpdateWindow();
}

int CUIHandinput::OnNodifyFunc(void* param) {
  auto* msg = static_cast<tagTNotifyUI*>(param);
  if (!msg || msg->nType != NOTIFY_IME_INK_FINISH) return 1;
  const bool running = m_nFinishTimer > 0;
  // Bit 0 of wParam asks for the ink to be discarded at once; without it the points stay until the
  // next pen-down clears them.
  if ((msg->wParam & 1) && (!m_vecPoints.empty() || running || m_bPenDown)) {
    KillFinishTimer();
    m_nFinishTimer = -1;
    m_bPenDown = false;
    ClearInk();  // points not sent yet are dropped
  }
  m_bInkFinished = true;
  return 1;
}

void CUIHandinput::InvalidateAncestors(bool full) {
  for (CUIControl* c = parent_; c; c = c->GetParent()) c->SetInvalidate(full, pos_);
}

int CUIHandinput::OnVisibleChange(void* control) {
  (void)control;
  // Once hidden, the pad no longer covers its area, so the ancestors have to redraw it.
  if (!IsVisible()) InvalidateAncestors(true);
  return 1;
}

void CUIHandinput::UpdateWindow() {
  Invalidate();
  // m_nDrawn is 0 until the first paint after a clear, so that case asks for a full invalidation
  // that also removes old ink.
  InvalidateAncestors(m_nDrawn == 0);
  NotifyWindow(NOTIFY_IME_UPDATE_WINDOW);
}

long CUIHandinput::GetNearPointDistance() const {
  const size_t n = m_vecPoints.size();
  if (n < 2) return 0;
  // From (3,4) to (15,9) the differences are 12 and 5, so the result is 12 and reaches
  // kRedrawDistance.
  const long dx = std::labs(static_cast<long>(m_vecPoints[n - 1].x - m_vecPoints[n - 2].x));
  const long dy = std::labs(static_cast<long>(m_vecPoints[n - 1].y - m_vecPoints[n - 2].y));
  return dx > dy ? dx : dy;
}

void CUIHandinput::DoPaint(CUIRender* render, const CUIRect& paint) {
  // The window repaints an invalid area whole, background included, so the
  // whole ink is drawn every time.
  CUIControl::DoPaint(render, paint);
  DrawInk(render, true);
}

void CUIHandinput::DrawInk(CUIRender* render, bool full) {
  (void)full;
  if (!render) return;
  CUIRect clip = pos_;
  clip.Deflate(m_rcClip);
  render->GenerateClip(clip);
  std::vector<tagPOINT> run;
  // Draws one stroke and empties the run, so no line joins the end of a stroke to the start of the
  // next.
  auto flush = [&] {
    if (!run.empty()) {
      render->DrawLine(run.data(), static_cast<int>(run.size()), static_cast<int>(m_dwInkWidth),
                       static_cast<uint32_t>(m_dwInkColor));
    }
    run.clear();
  };
  for (const tagPOINT& pt : m_vecPoints) {
    if (IsMarker(pt)) {
      flush();
    } else {
      run.push_back(pt);
    }
  }
  flush();
  // Records that everything up to here is painted; the threshold test in DoEvent counts from this
  // index.
  m_nDrawn = static_cast<int>(m_vecPoints.size());
  render->ClearClip();
}
