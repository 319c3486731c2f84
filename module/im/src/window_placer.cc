#include "window_placer.h"

#include <algorithm>

namespace {

// The soft keyboard's default size (logical) on an area of logical size
// lw x lh.
void DefaultKeyboardSize(int lw, int lh, int& w, int& h) {
  const int side = lw < lh ? lw : lh;
  if (side <= 32) {
    w = 1024, h = 409;
  } else {
    w = side, h = 2 * side <= 164 ? 256 : 2 * side / 5;
  }
}

}  // namespace

tagPoint WindowPlacer::Composition(const tagRect& cursor, int w, int h) const {
  tagPoint p{cursor.x + cursor.w, cursor.y + cursor.h};
  if (p.x + w > area_.x + area_.w) p.x = std::max(area_.x + area_.w - w, area_.x);
  if (p.y + h > area_.y + area_.h) p.y = cursor.y - h;  // flip above the cursor
  return p;
}

namespace {

bool Overlap(const tagRect& a, const tagRect& b) {
  return a.w > 0 && a.h > 0 && b.w > 0 && b.h > 0 && a.x < b.x + b.w && b.x < a.x + a.w &&
         a.y < b.y + b.h && b.y < a.y + a.h;
}

}  // namespace

tagPoint WindowPlacer::CompositionApart(const tagRect& cursor, tagPoint p, int w, int h,
                                        const tagRect& bar) const {
  if (!Overlap({p.x, p.y, w, h}, bar)) return p;
  const int top = area_.y, bottom = area_.y + area_.h;
  const int left = area_.x, right = area_.x + area_.w;
  const bool above = p.y < cursor.y;
  auto fits = [&](const tagPoint& q) {
    return q.y >= top && q.y + h <= bottom && q.x >= left && q.x + w <= right &&
           !Overlap({q.x, q.y, w, h}, bar);
  };
  // The other side of the cursor; then off the bar on the same side, so that
  // the cursor stays uncovered; then beside the bar.
  const tagPoint tries[] = {
      {p.x, above ? cursor.y + cursor.h : cursor.y - h},
      {p.x, above ? bar.y - h : bar.y + bar.h},
      {bar.x - w, p.y},
      {bar.x + bar.w, p.y},
  };
  for (const tagPoint& q : tries) {
    if (fits(q)) return q;
  }
  return p;
}

int WindowPlacer::LogicalWidth() const { return static_cast<int>(area_.w / scale_); }
int WindowPlacer::LogicalHeight() const { return static_cast<int>(area_.h / scale_); }

tagRect WindowPlacer::SoftKeyboard() const {
  const int lw = LogicalWidth(), lh = LogicalHeight();
  tagRect k;
  DefaultKeyboardSize(lw, lh, k.w, k.h);
  k.x = static_cast<int>((lw - k.w) * scale_ * 0.5 + area_.x);
  k.y = static_cast<int>((lh - k.h) * scale_ + area_.y - 128.0);
  return k;
}

bool WindowPlacer::KeepsSoftKeyboard(const tagRect& k) const {
  // A keyboard as wide (or high) as the area lies on its left (top) edge:
  // its corner there counts as inside.
  const bool inside =
      area_.x <= k.x && k.x < area_.x + area_.w && area_.y <= k.y && k.y < area_.y + area_.h;
  return (k.x != 0 || k.y != 0) && (k.w != 0 || k.h != 0) && inside;
}

tagRect WindowPlacer::FixedSoftKeyboard(double width, double height, long x, long y) const {
  const int lw = LogicalWidth(), lh = LogicalHeight();
  tagRect k;
  k.w = static_cast<int>(width > 1.0 ? width : width * lw);
  k.h = static_cast<int>(height > 1.0 ? height : height * lh);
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
  const bool near_left = s.x <= a.x + 383, near_top = s.y <= a.y + 127;
  if (near_left && near_top) return StatusDefault(s.w, s.h);
  if (near_left) return {a.x + 384, s.y};
  if (near_top) return {s.x, a.y + 128};
  return {s.x, s.y};
}
