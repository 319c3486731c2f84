// The placement geometry on its own: cursor rectangle x work area x window
// size x scale -> position, one table.
#include "../../module/im/src/window_placer.h"

#include <gtest/gtest.h>

namespace {

enum class Window { composition, soft_keyboard, status_default, status_kept };

struct Case {
  const char* name;
  Window window;
  tagRect cursor;  // composition only
  tagRect area;
  tagRect size;  // w x h (status_kept: its place too)
  double scale;
  tagRect expected;  // x, y (and w, h for the soft keyboard)
};

tagRect Place(const Case& c) {
  const WindowPlacer placer(c.area, c.scale);
  tagPoint p;
  switch (c.window) {
    case Window::composition:
      p = placer.Composition(c.cursor, c.size.w, c.size.h);
      break;
    case Window::soft_keyboard:
      return placer.SoftKeyboard();
    case Window::status_default:
      p = placer.StatusDefault(c.size.w, c.size.h);
      break;
    case Window::status_kept:
      p = placer.StatusInside(c.size);
      break;
  }
  return {p.x, p.y, 0, 0};
}

TEST(WindowPlacer, Table) {
  const tagRect hd{0, 0, 1920, 1080};
  const tagRect hd2x{0, 0, 3840, 2160};
  const Case cases[] = {
      {"composition below right",
       Window::composition,
       {100, 100, 0, 20},
       hd,
       {0, 0, 300, 40},
       1,
       {100, 120, 0, 0}},
      {"composition pushed left, flipped above",
       Window::composition,
       {1800, 1050, 0, 20},
       hd,
       {0, 0, 300, 40},
       1,
       {1620, 1010, 0, 0}},
      {"composition on a second monitor",
       Window::composition,
       {3100, 500, 2, 18},
       {1920, 0, 1280, 1024},
       {0, 0, 300, 40},
       1,
       {2900, 518, 0, 0}},
      {"composition never left of the area",
       Window::composition,
       {50, 100, 0, 20},
       {0, 0, 200, 1080},
       {0, 0, 300, 40},
       1,
       {0, 120, 0, 0}},
      {"soft keyboard", Window::soft_keyboard, {}, hd, {}, 1, {420, 520, 1080, 432}},
      {"soft keyboard at scale 2", Window::soft_keyboard, {}, hd2x, {}, 2, {840, 1168, 1080, 432}},
      {"soft keyboard upright, offset",
       Window::soft_keyboard,
       {},
       {1920, 0, 1080, 1920},
       {},
       1,
       {1920, 1360, 1080, 432}},
      {"status default: 384 x 128 in from the bottom right",
       Window::status_default,
       {},
       hd,
       {0, 0, 200, 40},
       1,
       {1336, 912, 0, 0}},
      {"status default upright",
       Window::status_default,
       {},
       {0, 0, 1080, 1920},
       {0, 0, 200, 40},
       1,
       {496, 1752, 0, 0}},
      {"status default at scale 2 (logical size)",
       Window::status_default,
       {},
       hd2x,
       {0, 0, 100, 20},
       2,
       {3256, 1992, 0, 0}},
      {"status kept", Window::status_kept, {}, hd, {800, 600, 200, 40}, 1, {800, 600, 0, 0}},
      {"status off the left margin",
       Window::status_kept,
       {},
       hd,
       {100, 600, 200, 40},
       1,
       {384, 600, 0, 0}},
      {"status off the top margin",
       Window::status_kept,
       {},
       hd,
       {800, 50, 200, 40},
       1,
       {800, 128, 0, 0}},
      {"status outside: default column",
       Window::status_kept,
       {},
       hd,
       {5000, 600, 200, 40},
       1,
       {1336, 600, 0, 0}},
      {"status in the corner: default place",
       Window::status_kept,
       {},
       hd,
       {10, 10, 200, 40},
       1,
       {1336, 912, 0, 0}},
  };
  for (const Case& c : cases) {
    const tagRect r = Place(c);
    EXPECT_EQ(r, c.expected) << c.name << ": " << r.x << "," << r.y << " " << r.w << "x" << r.h;
  }
}

}  // namespace

// The candidates kept off the status bar: cursor, candidates' size and the
// bar -> where the candidates go (on a 1920 x 1080 area).
TEST(WindowPlacer, CandidatesStayOffTheStatusBar) {
  const tagRect area{0, 0, 1920, 1080};
  const struct {
    const char* name;
    tagRect cursor;
    tagRect candidates;  // w x h
    tagRect bar;
    tagPoint expected;
  } cases[] = {
      {"apart already: unchanged",
       {100, 100, 2, 20},
       {0, 0, 300, 40},
       {1336, 912, 200, 40},
       {102, 120}},
      // Scale 2, entry at logical (620, 470): the candidates, flipped above the
      // cursor and pushed in from the right edge, covered the bar; no room
      // below, so they go above the bar.
      {"above the bar", {1240, 940, 2, 40}, {0, 0, 744, 144}, {1196, 872, 340, 80}, {1176, 728}},
      {"a tall bar on both sides of the cursor: beside it, the nearer side",
       {1350, 850, 2, 20},
       {0, 0, 300, 40},
       {1300, 700, 200, 380},
       {1500, 870}},
      {"the bar below: the other side of the cursor",
       {1350, 850, 2, 20},
       {0, 0, 300, 40},
       {1336, 880, 200, 40},
       {1352, 810}},
      {"no bar", {100, 100, 2, 20}, {0, 0, 300, 40}, {0, 0, 0, 0}, {102, 120}},
  };
  const WindowPlacer placer(area, 1.0);
  for (const auto& c : cases) {
    const tagPoint p = placer.Composition(c.cursor, c.candidates.w, c.candidates.h);
    EXPECT_EQ(placer.Settle(vexa::window_layout::Role::kCandidates,
                            {p.x, p.y, c.candidates.w, c.candidates.h}, 0,
                            {{vexa::window_layout::Role::kStatus, c.bar}}, c.cursor),
              c.expected)
        << c.name;
  }
}

// The default soft keyboard by the size it shows: centred, 128 pixels above
// the bottom, and moved off the text being typed where the area has room
// (its composition bar of 40 pixels above it).
TEST(WindowPlacer, DefaultKeyboardCentredAndOffTheCaret) {
  const tagRect hd{0, 0, 1920, 1080};
  const WindowPlacer placer(hd, 1.0);
  EXPECT_EQ(placer.BottomCentred(960, 280), (tagPoint{480, 672}));
  EXPECT_EQ(WindowPlacer({1920, 0, 1920, 1080}, 2.0).BottomCentred(1920, 560),
            (tagPoint{1920, 392}));
  const struct {
    const char* name;
    tagRect keyboard;
    tagRect caret;
    tagPoint expected;
  } cases[] = {
      {"caret above the keyboard: unchanged", {480, 672, 960, 280}, {900, 300, 2, 20}, {480, 672}},
      {"no caret", {480, 672, 960, 280}, {0, 0, 0, 0}, {480, 672}},
      // The line being typed stays uncovered, right of the caret too.
      {"caret beside the keyboard: above its line",
       {480, 672, 960, 280},
       {100, 800, 2, 20},
       {480, 520}},
      {"caret under the keyboard: above it", {480, 672, 960, 280}, {900, 800, 2, 20}, {480, 520}},
      {"caret under its composition bar: below it, the nearer way",
       {480, 672, 960, 280},
       {900, 640, 2, 20},
       {480, 700}},
      {"caret near the top under a tall keyboard: below it",
       {0, 100, 1920, 900},
       {900, 120, 2, 20},
       {0, 180}},
      {"no room either way: unchanged", {0, 100, 1920, 960}, {900, 500, 2, 20}, {0, 100}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(placer.Settle(vexa::window_layout::Role::kKeyboard, c.keyboard, 40, {}, c.caret),
              c.expected)
        << c.name;
  }
}
