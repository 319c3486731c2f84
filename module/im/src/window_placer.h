// Where the IME windows go on one monitor (or work area): the geometry of
// window placement, apart from where its inputs come from (the cursor, the
// panel's window rectangles, the multi-monitor module, frontend.ini).
#pragma once

#include <cstdint>
#include <vector>

#include "vexa/window_layout/window_layout.h"

struct tagRect {
  int32_t x = 0, y = 0, w = 0, h = 0;
  bool operator==(const tagRect&) const = default;
};

struct tagPoint {
  int x = 0, y = 0;
  bool operator==(const tagPoint&) const = default;
};

class WindowPlacer {
 public:
  // `area` in pixels; `scale` pixels per logical unit.
  WindowPlacer(const tagRect& area, double scale) : area_(area), scale_(scale) {}

  // The composition window of w x h pixels: below right of the cursor, pushed
  // left to stay inside (never left of the area), flipped above the cursor
  // where there is no room below.
  tagPoint Composition(const tagRect& cursor, int w, int h) const;
  // A window shown where the others stay (pixels).
  struct Shown {
    vexa::window_layout::Role role;
    tagRect rect;
    int bar = 0;  // its composition bar's height
  };
  // Where the window of `role` that wants `r` (pixels; with a composition
  // bar of `bar` pixels above it) goes on the area: the placement of the
  // IME's windows, with `others` where they are and the text being typed at
  // `cursor` (none: no place, or {}); `dropped` when the user drops it now.
  tagPoint Settle(vexa::window_layout::Role role, const tagRect& r, int bar,
                  const std::vector<Shown>& others, const tagRect& cursor,
                  bool dropped = false) const;

  // The area's size in logical units, and whether it stands upright.
  int LogicalWidth() const;
  int LogicalHeight() const;
  bool Portrait() const { return LogicalWidth() < LogicalHeight(); }

  // The soft keyboard's default rectangle (size in logical units): as wide
  // as the area's shorter side, two fifths as high, centred and put 128
  // pixels above the bottom.
  tagRect SoftKeyboard() const;
  // The place of a window of w x h pixels centred on the area, its bottom
  // 128 pixels above the area's (the soft keyboard's default by the size
  // it shows).
  tagPoint BottomCentred(int w, int h) const;
  // True when a soft keyboard at `k` keeps its place: it has a place (a
  // corner other than 0,0, or `placed`: it was put at 0,0) and a size, and
  // its corner lies inside the area (its left or top edge included: a
  // keyboard as wide as the area lies on it).
  bool KeepsSoftKeyboard(const tagRect& k, bool placed) const;
  // A soft keyboard of a fixed place and size: a size above 1.0 is a length,
  // one up to 1.0 a share of the area's logical side; a position above 0 is
  // taken as it is, otherwise the keyboard is centred and put 128 pixels
  // above the bottom.
  tagRect FixedSoftKeyboard(double width, double height, long x, long y) const;

  // The status window's default place for its logical size w x h: its
  // bottom right 384 pixels left of and 128 above the area's bottom right.
  tagPoint StatusDefault(int w, int h) const;
  // The status window at `s` (place in pixels, size logical) kept inside the
  // area and off its top left margins (384 x 128 pixels); outside, it goes
  // to its default place.
  tagPoint StatusInside(tagRect s) const;

  // `w` x `h` pixels at `p` pushed inside the area (flush with the edge it
  // passes; its left or top edge when larger than the area).
  tagPoint Inside(tagPoint p, int w, int h) const;

 private:
  tagRect area_;
  double scale_;
};
