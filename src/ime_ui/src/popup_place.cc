#include "popup_place.h"

#include <algorithm>
#include <cstdint>

namespace {

bool Overlap(const CUIRect& a, const CUIRect& b) {
  return !a.IsEmpty() && !b.IsEmpty() && a.left < b.right && b.left < a.right && a.top < b.bottom &&
         b.top < a.bottom;
}

}  // namespace

tagPOINT PlacePopup(const PopupPlaceInput& in) {
  const long w = in.pop.cx, h = in.pop.cy;
  const CUIRect& s = in.screen;
  const CUIRect& b = in.bar;
  auto rect = [&](long x, long y) { return CUIRect{x, y, x + w, y + h}; };
  auto inside = [&](const CUIRect& r) {
    return r.left >= s.left && r.top >= s.top && r.right <= s.right && r.bottom <= s.bottom;
  };
  auto covers = [](const CUIRect& r, const std::vector<CUIRect>& list) {
    return std::any_of(list.begin(), list.end(), [&](const CUIRect& o) { return Overlap(r, o); });
  };
  auto free = [&](long x, long y) {
    const CUIRect r = rect(x, y);
    return inside(r) && !Overlap(r, b) && !Overlap(r, in.keyboard) && !covers(r, in.windows);
  };
  const long cx = std::max(s.left, std::min(b.left + (b.GetWidth() - w) / 2, s.right - w));
  const long cy = std::max(s.top, std::min(b.top + (b.GetHeight() - h) / 2, s.bottom - h));
  // The gap shrinks where the screen's edge comes first.
  const long above = std::max(b.top - in.gap - h, std::min(s.top, b.top - h));
  const long below = std::min(b.bottom + in.gap, std::max(s.bottom - h, b.bottom));
  const long left = std::max(b.left - in.gap - w, std::min(s.left, b.left - w));
  const long right = std::min(b.right + in.gap, std::max(s.right - w, b.right));
  const long bottom_aligned = std::max(s.top, b.bottom - h);
  const long top_aligned = std::min(b.top, s.bottom - h);
  const tagPOINT first[] = {{cx, above},
                            {cx, below},
                            {left, cy},
                            {right, cy},
                            {left, bottom_aligned},
                            {right, bottom_aligned},
                            {left, top_aligned},
                            {right, top_aligned}};
  for (const tagPOINT& p : first) {
    if (free(p.x, p.y)) return p;
  }
  // Every other place worth a try: against the screen's edges and each
  // window's.
  std::vector<long> xs = {cx, left, right, s.left, s.right - w};
  std::vector<long> ys = {above, below, cy, bottom_aligned, top_aligned, s.top, s.bottom - h};
  auto edges = [&](const CUIRect& r) {
    xs.push_back(r.left - w), xs.push_back(r.right), xs.push_back(r.left);
    xs.push_back(r.right - w);
    ys.push_back(r.top - h), ys.push_back(r.bottom), ys.push_back(r.top);
    ys.push_back(r.bottom - h);
  };
  edges(in.keyboard);
  for (const CUIRect& r : in.windows) edges(r);
  for (const CUIRect& r : in.never) edges(r);
  // Nearest the bar: the distance between the centres.
  auto distance = [&](long x, long y) {
    const int64_t dx = (2 * x + w) - (b.left + b.right), dy = (2 * y + h) - (b.top + b.bottom);
    return dx * dx + dy * dy;
  };
  bool found = false;
  tagPOINT best;
  int64_t best_distance = 0;
  for (long y : ys) {
    for (long x : xs) {
      if (!free(x, y)) continue;
      const int64_t d = distance(x, y);
      if (!found || d < best_distance) best = {x, y}, best_distance = d, found = true;
    }
  }
  if (found) return best;
  // No free place: the fewest keys covered, never the bar, the space bar or
  // Enter; on no other window of ours where that can be.
  for (const bool off_others : {true, false}) {
    size_t fewest = 0;
    for (long y : ys) {
      for (long x : xs) {
        const CUIRect r = rect(x, y);
        if (!inside(r) || Overlap(r, b) || covers(r, in.never)) continue;
        if (off_others && covers(r, in.windows)) continue;
        const auto n = static_cast<size_t>(std::count_if(
            in.keys.begin(), in.keys.end(), [&](const CUIRect& k) { return Overlap(r, k); }));
        const int64_t d = distance(x, y);
        if (!found || n < fewest || (n == fewest && d < best_distance)) {
          best = {x, y}, fewest = n, best_distance = d, found = true;
        }
      }
    }
    if (found) return best;
  }
  return {cx, above >= s.top ? above : below};
}
