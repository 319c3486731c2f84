#include "window_placer.h"

#include <algorithm>
#include <cstdlib>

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

tagPoint WindowPlacer::BottomCentred(int w, int h) const {
  return {area_.x + (area_.w - w) / 2, area_.y + area_.h - 128 - h};
}

tagPoint WindowPlacer::ClearOf(const tagRect& k, int bar, const tagRect& cursor) const {
  const tagPoint at{k.x, k.y};
  // A cursor without a place (none given) is no text on the screen.
  if ((cursor.x <= 0 && cursor.y <= 0) || cursor.w < 0 || cursor.h < 0) return at;
  const tagRect text{cursor.x, cursor.y, std::max(cursor.w, 1), std::max(cursor.h, 1)};
  bar = std::max(bar, 0);
  auto covers = [&](int y) { return Overlap({k.x, y - bar, k.w, k.h + bar}, text); };
  if (!covers(k.y)) return at;
  const int tries[] = {text.y - k.h, text.y + text.h + bar};
  bool found = false;
  int best = k.y;
  for (int y : tries) {
    const bool fits = y - bar >= area_.y && y + k.h <= area_.y + area_.h;
    if (!fits || covers(y)) continue;
    if (!found || std::abs(y - k.y) < std::abs(best - k.y)) best = y, found = true;
  }
  return {k.x, best};
}

bool WindowPlacer::KeepsSoftKeyboard(const tagRect& k, bool placed) const {
  // A keyboard as wide (or high) as the area lies on its left (top) edge:
  // its corner there counts as inside.
  const bool inside =
      area_.x <= k.x && k.x < area_.x + area_.w && area_.y <= k.y && k.y < area_.y + area_.h;
  return (k.x != 0 || k.y != 0 || placed) && (k.w != 0 || k.h != 0) && inside;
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

tagPoint WindowPlacer::Inside(tagPoint p, int w, int h) const {
  const tagRect& a = area_;
  p.x = std::max(a.x, std::min(p.x, a.x + a.w - w));
  p.y = std::max(a.y, std::min(p.y, a.y + a.h - h));
  return p;
}

tagPoint WindowPlacer::Apart(const tagRect& moving, const tagRect& fixed,
                             const tagRect& also) const {
  const tagPoint at{moving.x, moving.y};
  if (!Overlap(moving, fixed)) return at;
  const int w = moving.w, h = moving.h;
  const tagPoint tries[] = {
      {moving.x, fixed.y - h},
      {moving.x, fixed.y + fixed.h},
      {fixed.x - w, moving.y},
      {fixed.x + fixed.w, moving.y},
  };
  const tagRect& a = area_;
  tagPoint best = at;
  long best_distance = -1;
  for (const tagPoint& q : tries) {
    const bool fits = q.x >= a.x && q.x + w <= a.x + a.w && q.y >= a.y && q.y + h <= a.y + a.h;
    if (!fits || Overlap({q.x, q.y, w, h}, also)) continue;
    const long distance =
        std::labs(static_cast<long>(q.x) - at.x) + std::labs(static_cast<long>(q.y) - at.y);
    if (best_distance < 0 || distance < best_distance) best = q, best_distance = distance;
  }
  return best;
}
