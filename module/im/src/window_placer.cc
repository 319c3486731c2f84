/*
 * Computes places and sizes for the input method's windows on one work area, and leaves moving
 * them to the caller. Positions are in the pixels of area_, while the default keyboard and status
 * placements take window sizes as logical and multiply by scale_, which must be above zero. Some
 * methods propose a default place, others test or correct a given one, and Settle passes the whole
 * scene to the window_layout code.
 */
#include "window_placer.h"

#include <algorithm>
#include <cstdlib>

namespace {

// The soft keyboard's default size (logical) on an area of logical size
// lw x lh.
void DefaultKeyboardSize(int lw, int lh, int& w, int& h) {
  const int side = lw < lh ? lw : lh;
  if (side <= 32) {
    // Also covers an area of no size; 409 is two fifths of 1024, rounded down.
    w = 1024, h = 409;
  } else {
    // A logical area of 1920 x 1080 gives a keyboard of 1080 x 432.
    w = side, h = 2 * side <= 164 ? 256 : 2 * side / 5;
  }
}

}  // namespace

tagPoint WindowPlacer::Composition(const tagRect& cursor, int w, int h) const {
  tagPoint p{cursor.x + cursor.w, cursor.y + cursor.h};
  // The outer max keeps a window wider than the area on its left edge. With an area 1920 wide at
  // 0, a window 300 wide at 1802 moves to 1620.
  if (p.x + w > area_.x + area_.w) p.x = std::max(area_.x + area_.w - w, area_.x);
  if (p.y + h > area_.y + area_.h) p.y = cursor.y - h;  // flip above the cursor
  return p;
}

int WindowPlacer::LogicalWidth() const { return static_cast<int>(area_.w / scale_); }
int WindowPlacer::LogicalHeight() const { return static_cast<int>(area_.h / scale_); }

// The corner returned is in area pixels but the size stays logical. An area of 2880 x 1620 at 0,0
// with scale 1.5 gives 1080 x 432 at 630,844.
tagRect WindowPlacer::SoftKeyboard() const {
  const int lw = LogicalWidth(), lh = LogicalHeight();
  tagRect k;
  DefaultKeyboardSize(lw, lh, k.w, k.h);
  k.x = static_cast<int>((lw - k.w) * scale_ * 0.5 + area_.x);
  k.y = static_cast<int>((lh - k.h) * scale_ + area_.y - 128.0);
  return k;
}

tagPoint WindowPlacer::BottomCentred(int w, int h) const {
  return {area_.x + (area_.w - w) / 2, area_.y + area_.h - 128 - h};
}

bool WindowPlacer::KeepsSoftKeyboard(const tagRect& k, bool placed) const {
  // A keyboard as wide (or high) as the area lies on its left (top) edge:
  // its corner there counts as inside.
  const bool inside =
      area_.x <= k.x && k.x < area_.x + area_.w && area_.y <= k.y && k.y < area_.y + area_.h;
  // A corner at 0,0 counts as never placed unless `placed` says otherwise.
  return (k.x != 0 || k.y != 0 || placed) && (k.w != 0 || k.h != 0) && inside;
}

tagRect WindowPlacer::FixedSoftKeyboard(double width, double height, long x, long y) const {
  const int lw = LogicalWidth(), lh = LogicalHeight();
  tagRect k;
  // Up to and including 1.0 the value is a share of the area, above it a logical size: 0.5 of 1920
  // is 960.
  k.w = static_cast<int>(width > 1.0 ? width : width * lw);
  k.h = static_cast<int>(height > 1.0 ? height : height * lh);
  // Zero or less means no place was given; a given one is used without scaling or the area's
  // offset.
  k.x = x > 0 ? static_cast<int>(x) : static_cast<int>(((lw - k.w) / 2) * scale_ + area_.x);
  k.y = y > 0 ? static_cast<int>(y) : static_cast<int>(area_.y + scale_ * (lh - k.h) - 128.0);
  return k;
}

tagPoint WindowPlacer::StatusDefault(int w, int h) const {
  const int lw = LogicalWidth(), lh = LogicalHeight();
  return {static_cast<int>((lw - w) * scale_ + area_.x - 384.0),
          static_cast<int>((lh - h) * scale_ + area_.y - 128.0)};
}

tagPoint WindowPlacer::StatusInside(tagRect s) const {
  const tagRect& a = area_;
  if (s.x < a.x || s.x > a.x + a.w) s.x = StatusDefault(s.w, s.h).x;
  if (s.y < a.y || s.y > a.y + a.h) s.y = StatusDefault(s.w, s.h).y;
  // The strips 384 wide on the left and 128 high at the top are kept free: 100,500 becomes 384,500
  // for an area at 0,0, while 100,50 is in both and goes to the default corner.
  const bool near_left = s.x <= a.x + 383, near_top = s.y <= a.y + 127;
  if (near_left && near_top) return StatusDefault(s.w, s.h);
  if (near_left) return {a.x + 384, s.y};
  if (near_top) return {s.x, a.y + 128};
  return {s.x, s.y};
}

tagPoint WindowPlacer::Inside(tagPoint p, int w, int h) const {
  const tagRect& a = area_;
  // The max comes last, so a window larger than the area keeps its top left corner visible.
  p.x = std::max(a.x, std::min(p.x, a.x + a.w - w));
  p.y = std::max(a.y, std::min(p.y, a.y + a.h - h));
  return p;
}

tagPoint WindowPlacer::Settle(vexa::window_layout::Role role, const tagRect& r, int bar,
                              const std::vector<Shown>& others, const tagRect& cursor,
                              bool dropped) const {
  namespace wl = vexa::window_layout;
  wl::Scene scene;
  scene.monitors.push_back({area_.x, area_.y, area_.w, area_.h});
  // A cursor without a place (none given) is no text on the screen.
  if ((cursor.x > 0 || cursor.y > 0) && cursor.w >= 0 && cursor.h >= 0) {
    scene.caret = {cursor.x, cursor.y, std::max(cursor.w, 1), std::max(cursor.h, 1)};
  }
  for (const Shown& o : others) {
    if (o.rect.w <= 0 || o.rect.h <= 0) continue;
    wl::Window w;
    w.role = o.role, w.fixed = true, w.bar = std::max(o.bar, 0);
    w.box = {o.rect.x, o.rect.y, o.rect.w, o.rect.h};
    scene.windows.push_back(w);
  }
  wl::Window w;
  w.role = role, w.dropped = dropped, w.bar = std::max(bar, 0);
  w.box = {r.x, r.y, r.w, r.h};
  // Must be added last, because the result is read from the back of what Place returns.
  scene.windows.push_back(w);
  const wl::Placed p = wl::Place(scene).back();
  return {static_cast<int>(p.box.x), static_cast<int>(p.box.y)};
}
