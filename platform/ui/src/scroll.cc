// Scrolling of containers: position and range, line and page moves,
// sliding with the pointer, the scroll bar, and painting clipped to the
// inset area.
#include <algorithm>

#include "vexa/ui/ui_controls.h"
#include "vexa/ui/ui_render.h"
#include "vexa/ui/ui_window.h"

namespace {

// The lower bound is applied last, so a negative max still gives 0. With max 80, 120 becomes 80
// and -5 becomes 0.
long ClampTo(long v, long max) { return std::max(0L, std::min(v, max)); }

// Rectangles that do not meet collapse to zero width or height instead of a negative one: spans
// 0..10 and 20..30 give left 20, right 20.
CUIRect Intersect(const CUIRect& a, const CUIRect& b) {
  CUIRect r(std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
            std::min(a.bottom, b.bottom));
  if (r.right < r.left) r.right = r.left;
  if (r.bottom < r.top) r.bottom = r.top;
  return r;
}

}  // namespace

void CUIContainer::RaiseScroll(CEventSource& source, int type, long dx, long dy) {
  tagTEventUI event;
  event.Type = type;
  event.pSender = this;
  event.ptMouse = m_ptLastMouse;
  event.wParam = static_cast<WPARAM>(static_cast<LPARAM>(dx));
  event.lParam = static_cast<LPARAM>(dy);
  source(&event);
}

// Derives the scroll range from the laid-out content and pulls the position back into it. Content
// 500 high in a client area 200 high gives a range of 300, so a position of 350 becomes 300.
void CUIContainer::FinishLayout(const tagSIZE& content) {
  content_ = content;
  const CUIRect client = GetClientRect();
  const tagSIZE old_range = scroll_range_;
  scroll_range_ = tagSIZE{std::max(0L, content.cx - client.GetWidth()),
                          std::max(0L, content.cy - client.GetHeight())};
  const tagSIZE old_pos = scroll_pos_;
  scroll_pos_ =
      tagSIZE{ClampTo(old_pos.cx, scroll_range_.cx), ClampTo(old_pos.cy, scroll_range_.cy)};
  if (vscroll_) {
    vscroll_->SetScrollRange(static_cast<int>(scroll_range_.cy));
    vscroll_->SetScrollPos(static_cast<int>(scroll_pos_.cy));
    vscroll_->SetOwnWindow(window_, this, false);
    vscroll_->SetPos(
        CUIRect(client.right - CUIScrollBar::kWidth, client.top, client.right, client.bottom),
        false);
  }
  // A pass that changes nothing raises no event; a change of range alone raises one with both
  // deltas 0.
  if (scroll_pos_ == old_pos && scroll_range_ == old_range) return;
  if (!(scroll_pos_ == old_pos)) SetPos(pos_, false);  // children follow the clamped position
  RaiseScroll(OnScrollUpdate, UIEVENT_SCROLLUPDATE, scroll_pos_.cx - old_pos.cx,
              scroll_pos_.cy - old_pos.cy);
}

void CUIContainer::SetScrollPos(const tagSIZE& pos, bool notify) {
  // Must precede the clamp: a layout that reaches FinishLayout can change both the range and the
  // position read below.
  if (window_) window_->UpdateLayout();
  const tagSIZE next{ClampTo(pos.cx, scroll_range_.cx), ClampTo(pos.cy, scroll_range_.cy)};
  // A move against an edge ends here, without repaint or event, so the line, page and slide moves
  // may pass positions out of range.
  if (next == scroll_pos_) return;
  const tagSIZE old = scroll_pos_;
  scroll_pos_ = next;
  // The container stays where it is; setting the same rectangle again places the children for the
  // new scroll position.
  SetPos(pos_, false);
  Invalidate();
  if (notify) RaiseScroll(OnScroll, UIEVENT_SCROLL, next.cx - old.cx, next.cy - old.cy);
}

void CUIContainer::LineUp() { MoveUp(kLineStep); }
void CUIContainer::LineDown() { MoveDown(kLineStep); }
void CUIContainer::LineLeft() { SetScrollPos({scroll_pos_.cx - kLineStep, scroll_pos_.cy}); }
void CUIContainer::LineRight() { SetScrollPos({scroll_pos_.cx + kLineStep, scroll_pos_.cy}); }
void CUIContainer::PageUp() { MoveUp(static_cast<int>(GetClientRect().GetHeight())); }
void CUIContainer::PageDown() { MoveDown(static_cast<int>(GetClientRect().GetHeight())); }

void CUIContainer::PageLeft() {
  SetScrollPos({scroll_pos_.cx - GetClientRect().GetWidth(), scroll_pos_.cy});
}

void CUIContainer::PageRight() {
  SetScrollPos({scroll_pos_.cx + GetClientRect().GetWidth(), scroll_pos_.cy});
}

void CUIContainer::MoveUp(int pixels) { SetScrollPos({scroll_pos_.cx, scroll_pos_.cy - pixels}); }

void CUIContainer::MoveDown(int pixels) { SetScrollPos({scroll_pos_.cx, scroll_pos_.cy + pixels}); }

CUIControl* CUIContainer::GetVisbledItemAt(int index) const {
  if (index < 0) return nullptr;
  for (int i = 0; i < GetCount(); ++i) {
    CUIControl* c = GetItemAt(i);
    // index drops only on visible items, as && skips the decrement for hidden ones. With visible,
    // hidden, visible, index 1 returns the third.
    if (c->IsVisibleSelf() && index-- == 0) return c;
  }
  return nullptr;
}

// Only arms the slide. SlideTo measures from this fixed origin, so clamped or skipped moves add up
// no error.
void CUIContainer::BeginSlide(const tagPOINT& pt) {
  sliding_ = false;
  slide_armed_ = true;
  slide_origin_ = pt;
  slide_origin_pos_ = scroll_pos_;
}

void CUIContainer::SlideTo(const tagPOINT& pt) {
  if (!slide_armed_) return;
  const long dx = pt.x - slide_origin_.x;
  const long dy = pt.y - slide_origin_.y;
  // The threshold counts only until sliding starts; after that, coming back near the origin still
  // scrolls.
  if (!sliding_ && std::max(std::labs(dx), std::labs(dy)) < kSlideThreshold) return;
  sliding_ = true;
  // The content follows the finger: dragging left shows what lies right.
  SetScrollPos({slide_origin_pos_.cx - dx, slide_origin_pos_.cy - dy});
}

void CUIContainer::DoEvent(tagTEventUI& event) {
  if (event.Type == UIEVENT_SCROLLWHEEL) {
    // lParam: positive away from the user (up), negative towards (down).
    if (event.lParam > 0) {
      LineUp();
    } else {
      LineDown();
    }
    return;
  }
  CUIControl::DoEvent(event);
}

// The container's own look is painted before the clip is pushed; children and then the bar are
// held to the client area, with the bar on top.
void CUIContainer::DoPaint(CUIRender* render, const CUIRect& paint) {
  if (!render) return;
  PaintSelf(render);
  const CUIRect clip = Intersect(GetClientRect(), paint);
  if (!clip.IsEmpty()) {
    render->PushClip(clip);
    if (whole_children_) {
      for (int i = 0; i < GetCount(); ++i) {
        CUIControl* child = GetItemAt(i);
        const CUIRect& r = child->GetPos();
        if (!child->IsVisibleSelf() || !ShowsChild(child) || Intersect(r, clip).IsEmpty()) continue;
        child->DoPaint(render, clip);
      }
    } else {
      PaintChildren(render, clip);
    }
    if (vscroll_ && vscroll_->IsScroolShow() && vscroll_enabled_ && scroll_range_.cy > 0) {
      vscroll_->PaintContent(render);
    }
    render->PopClip();
  }
}

// ---- CUIScrollBar

CUIRect CUIScrollBar::GetThumbRect(int page) const {
  const CUIRect& bar = GetPos();
  const long track = bar.GetHeight();
  if (track <= 0 || page <= 0) return CUIRect();
  const long total = page + range_;
  // With track 200, page 200 and range 300, the thumb is 200 * 200 / 500 = 80 high. Position 150
  // puts its top at 120 * 150 / 300 = 60, and position 300 at 120, flush with the track's end.
  const long thumb = std::max(8L, track * page / total);
  const long top = range_ > 0 ? (track - thumb) * pos_value_ / range_ : 0;
  return CUIRect(bar.left, bar.top + top, bar.right, bar.top + top + thumb);
}

void CUIScrollBar::PaintContent(CUIRender* render) {
  if (!render || range_ <= 0) return;
  // The bar's height serves as the page, since FinishLayout gives the bar the client area's top
  // and bottom.
  render->FillRoundRect(GetThumbRect(static_cast<int>(GetPos().GetHeight())), kWidth / 2,
                        0x80808080u);
}
