// Where the status bar's mode pop-up opens: screen x bar x our other shown
// windows x the keyboard's keys -> place, one table.
#include "popup_place.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

bool Overlap(const CUIRect& a, const CUIRect& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

CUIRect Sized(long x, long y, long w, long h) { return {x, y, x + w, y + h}; }

// A keyboard's keys: `rows` rows of ten over `k`, the bottom row's middle
// four keys the space bar and its last key Enter.
void Keys(const CUIRect& k, int rows, PopupPlaceInput& in) {
  const long w = k.GetWidth() / 10, h = k.GetHeight() / rows;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < 10; ++c) {
      const CUIRect key = Sized(k.left + c * w, k.top + r * h, w, h);
      const bool last_row = r == rows - 1;
      ((last_row && c >= 3 && c <= 6) || (last_row && c == 9) ? in.never : in.keys).push_back(key);
    }
  }
}

struct Case {
  const char* name;
  CUIRect screen, bar;
  tagSIZE pop;
  CUIRect keyboard;  // with its composition bar
  int rows;          // of keys (0: no keyboard)
  CUIRect other;     // another shown window of ours (empty: none)
  // A free place exists: the pop-up covers none of our windows. Otherwise
  // it covers at most `most_keys` keys.
  bool free;
  size_t most_keys;
  const char* side;  // "above", "below", "beside" or "" (any)
};

TEST(PopupPlace, Table) {
  const CUIRect laptop{0, 0, 1280, 800}, hd{0, 0, 1920, 1080};
  const Case cases[] = {
      // The default places at 1280x800: the bar under the keyboard with too
      // little room below it for the whole gap.
      {"1280x800, bar under the keyboard",
       laptop,
       Sized(720, 640, 176, 32),
       {360, 132},
       Sized(240, 312, 960, 320),
       4,
       {},
       true,
       0,
       "beside"},
      // A fixed keyboard of half the width and 0.3 of the height, the bar
      // kept under it.
      {"fixed keyboard, bar under it",
       hd,
       Sized(1336, 952, 200, 40),
       {360, 132},
       Sized(480, 600, 960, 352),
       4,
       {},
       true,
       0,
       "beside"},
      // The bar beside a fixed keyboard: above the bar is free.
      {"bar beside the keyboard",
       hd,
       Sized(1600, 700, 200, 40),
       {360, 132},
       Sized(480, 600, 960, 352),
       4,
       {},
       true,
       0,
       "above"},
      // The bar at the screen's top: below it.
      {"bar at the top", hd, Sized(800, 0, 200, 40), {360, 132}, {}, 0, {}, true, 0, "below"},
      // Above and below covered by candidates and the keyboard: beside.
      {"candidates above",
       hd,
       Sized(800, 500, 200, 40),
       {360, 132},
       Sized(0, 600, 1920, 480),
       4,
       Sized(820, 330, 160, 160),
       true,
       0,
       "beside"},
      // 1280x800 at scale 2: the keyboard fills the bottom, the bar above
      // it, and no free place is high enough: the fewest keys (of its top
      // row), never the space bar or Enter.
      {"1280x800 at scale 2",
       laptop,
       Sized(900, 176, 352, 64),
       {720, 264},
       Sized(0, 240, 1280, 560),
       4,
       {},
       false,
       6,
       ""},
      // 1920x1080 at scale 2 with the T9 keyboard centred above the keyboard:
      // on the keyboard's upper keys, off the T9 keyboard.
      {"T9 keyboard above the keyboard",
       hd,
       Sized(1196, 952, 340, 80),
       {720, 264},
       Sized(0, 328, 1920, 624),
       4,
       Sized(480, 216, 960, 112),
       false,
       12,
       ""},
  };
  for (const Case& c : cases) {
    PopupPlaceInput in;
    in.screen = c.screen, in.bar = c.bar, in.pop = c.pop;
    if (c.rows > 0) {
      in.keyboard = c.keyboard;
      Keys(c.keyboard, c.rows, in);
    }
    if (!c.other.IsEmpty()) in.windows.push_back(c.other);
    const tagPOINT p = PlacePopup(in);
    const CUIRect r = Sized(p.x, p.y, c.pop.cx, c.pop.cy);
    const std::string at =
        std::string(c.name) + ": at " + std::to_string(p.x) + "," + std::to_string(p.y);
    EXPECT_TRUE(r.left >= c.screen.left && r.top >= c.screen.top && r.right <= c.screen.right &&
                r.bottom <= c.screen.bottom)
        << at;
    EXPECT_FALSE(Overlap(r, c.bar)) << at;
    for (const CUIRect& n : in.never) EXPECT_FALSE(Overlap(r, n)) << at;
    for (const CUIRect& w : in.windows) EXPECT_FALSE(Overlap(r, w)) << at;
    if (c.free) {
      EXPECT_FALSE(Overlap(r, in.keyboard)) << at;
    } else {
      const auto covered = static_cast<size_t>(std::count_if(
          in.keys.begin(), in.keys.end(), [&](const CUIRect& k) { return Overlap(r, k); }));
      EXPECT_LE(covered, c.most_keys) << at;
    }
    const std::string side = c.side;
    if (side == "above") {
      EXPECT_LE(r.bottom, c.bar.top) << at;
    } else if (side == "below") {
      EXPECT_GE(r.top, c.bar.bottom) << at;
    } else if (side == "beside") {
      EXPECT_TRUE(r.right <= c.bar.left || r.left >= c.bar.right) << at;
    }
  }
}

// The caret's line stays uncovered where a free place exists: the pop-up
// takes its next try; where none exists it lies on the keyboard's keys
// rather than on the line.
TEST(PopupPlace, OffTheCaretsLine) {
  const CUIRect laptop{0, 0, 1280, 800}, hd{0, 0, 1920, 1080};
  const struct {
    const char* name;
    CUIRect screen, bar, keyboard, caret;
    tagSIZE pop;
    const char* side;
  } cases[] = {
      // Above the bar would cover an entry typed in at the bottom: beside.
      {"entry where above the bar is",
       hd,
       Sized(1336, 952, 200, 40),
       {},
       Sized(600, 860, 2, 20),
       {360, 132},
       "beside"},
      // The caret beside the bar: above it, as without a caret.
      {"caret beside the bar",
       hd,
       Sized(1336, 900, 200, 40),
       {},
       Sized(200, 910, 2, 20),
       {360, 132},
       "above"},
      // 1280x800 at scale 2, the keyboard filling the bottom, the caret
      // where the free band above the bar is: on the keys, off the line.
      {"1280x800 at scale 2, caret at the top",
       laptop,
       Sized(900, 176, 352, 64),
       Sized(0, 240, 1280, 560),
       Sized(300, 20, 2, 40),
       {720, 180},
       ""},
  };
  for (const auto& c : cases) {
    PopupPlaceInput in;
    in.screen = c.screen, in.bar = c.bar, in.pop = c.pop, in.caret = c.caret;
    if (!c.keyboard.IsEmpty()) {
      in.keyboard = c.keyboard;
      Keys(c.keyboard, 4, in);
    }
    const tagPOINT p = PlacePopup(in);
    const CUIRect r = Sized(p.x, p.y, c.pop.cx, c.pop.cy);
    const std::string at =
        std::string(c.name) + ": at " + std::to_string(p.x) + "," + std::to_string(p.y);
    const CUIRect line{c.screen.left, c.caret.top, c.screen.right, c.caret.bottom};
    EXPECT_FALSE(Overlap(r, line)) << at;
    EXPECT_FALSE(Overlap(r, c.bar)) << at;
    for (const CUIRect& n : in.never) EXPECT_FALSE(Overlap(r, n)) << at;
    const std::string side = c.side;
    if (side == "above") {
      EXPECT_LE(r.bottom, c.bar.top) << at;
    } else if (side == "beside") {
      EXPECT_TRUE(r.right <= c.bar.left || r.left >= c.bar.right) << at;
    }
  }
}

}  // namespace
