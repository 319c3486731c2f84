// The placement of the IME's windows: screen size x scale x caret x monitor
// layout x window set, generated. Every window lies inside one monitor and no
// larger; no window covers the caret's line or another window; where one
// does, an independent scan of its monitor finds no free place for it (given
// the windows settled before it).
#include "vexa/window_layout/window_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wl = vexa::window_layout;
using wl::Box;
using wl::Role;

namespace {

struct Screen {
  long w, h;
};

enum class Layout { kOne, kSideBySide, kLeftOfPrimary, kAbovePrimary };
enum class Caret { kTopLeft, kCentre, kBottomRight };
enum class Set { kKeyboard, kT9, kPopup, kSymbol, kCandidates, kAll };

const char* Name(Layout l) {
  switch (l) {
    case Layout::kOne:
      return "one monitor";
    case Layout::kSideBySide:
      return "two side by side";
    case Layout::kLeftOfPrimary:
      return "one left of the primary";
    case Layout::kAbovePrimary:
      return "one above the primary";
  }
  return "";
}

const char* Name(Caret c) {
  switch (c) {
    case Caret::kTopLeft:
      return "caret top left";
    case Caret::kCentre:
      return "caret centred";
    case Caret::kBottomRight:
      return "caret bottom right";
  }
  return "";
}

const char* Name(Set s) {
  switch (s) {
    case Set::kKeyboard:
      return "keyboard with bar";
    case Set::kT9:
      return "plus T9";
    case Set::kPopup:
      return "plus pop-up";
    case Set::kSymbol:
      return "plus symbol picker";
    case Set::kCandidates:
      return "plus candidates";
    case Set::kAll:
      return "all";
  }
  return "";
}

// The monitors, the primary first: a second one of 1280x1024 where there are
// two.
std::vector<Box> Monitors(const Screen& s, Layout l) {
  const long ow = 1280, oh = 1024;
  switch (l) {
    case Layout::kOne:
      return {{0, 0, s.w, s.h}};
    case Layout::kSideBySide:
      return {{0, 0, s.w, s.h}, {s.w, 0, ow, oh}};
    case Layout::kLeftOfPrimary:
      return {{ow, 0, s.w, s.h}, {0, 0, ow, oh}};
    case Layout::kAbovePrimary:
      return {{0, oh, s.w, s.h}, {0, 0, ow, oh}};
  }
  return {};
}

Box CaretOn(const Box& m, Caret c) {
  switch (c) {
    case Caret::kTopLeft:
      return {m.x + 40, m.y + 40, 2, 20};
    case Caret::kCentre:
      return {m.x + m.w / 2, m.y + m.h / 2, 2, 20};
    case Caret::kBottomRight:
      return {m.Right() - 60, m.Bottom() - 40, 2, 20};
  }
  return {};
}

// The windows of a set at their default places, at scale `k`, as the
// front-ends and the window set ask for them.
std::vector<wl::Window> Windows(const Box& primary, const Box& caret_monitor, const Box& caret,
                                long k, Set set) {
  std::vector<wl::Window> out;
  auto add = [&](Role role, Box box, long bar = 0) {
    wl::Window w;
    w.role = role, w.box = box, w.bar = bar;
    out.push_back(w);
  };
  const Box& m = caret_monitor;
  // The keyboard centred 128 pixels above the bottom of the caret's monitor.
  const long kw = std::min(1000 * k, m.w), kh = 330 * k;
  add(Role::kKeyboard, {m.x + (m.w - kw) / 2, m.Bottom() - 128 - kh, kw, kh}, 32 * k);
  // The status bar's bottom right 384 x 128 pixels in from the primary's.
  const long sw = 176 * k, sh = 32 * k;
  add(Role::kStatus, {primary.Right() - 384 - sw, primary.Bottom() - 128 - sh, sw, sh});
  const bool all = set == Set::kAll;
  if (set == Set::kT9 || all) {
    const long tw = 300 * k, th = 260 * k;
    add(Role::kT9, {m.x + (m.w - tw) / 2, m.Bottom() - 128 - th, tw, th}, 32 * k);
  }
  if (set == Set::kPopup || all) {
    add(Role::kPopup, {primary.Right() - 384 - sw, primary.Bottom() - 128 - sh, 360 * k, 132 * k});
  }
  if (set == Set::kSymbol || all) {
    const long pw = 660 * k, ph = 440 * k;
    add(Role::kSymbol, {m.x + (m.w - pw) / 2, m.y + (m.h - ph) / 2, pw, ph});
  }
  if (set == Set::kCandidates || all) {
    add(Role::kCandidates, {caret.Right(), caret.Bottom(), 600 * k, 40 * k});
  }
  return out;
}

// The keys of a keyboard at `k`: four rows of ten, the bottom row's middle
// four the space bar and its last key Enter (`never`).
void KeysOf(const Box& k, std::vector<Box>& keys, std::vector<Box>& never) {
  const long w = k.w / 10, h = k.h / 4;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 10; ++c) {
      const Box key{k.x + c * w, k.y + r * h, w, h};
      ((r == 3 && c >= 3 && c <= 6) || (r == 3 && c == 9) ? never : keys).push_back(key);
    }
  }
}

// The T9 keyboard and the pop-up get the keys of the keyboard where it
// settles (before them), as the window set hands them in.
void GiveKeys(wl::Scene& scene) {
  const std::vector<wl::Placed> placed = wl::Place(scene);
  std::vector<Box> keys, never;
  for (size_t i = 0; i < placed.size(); ++i) {
    if (scene.windows[i].role == Role::kKeyboard) KeysOf(placed[i].box, keys, never);
  }
  for (wl::Window& w : scene.windows) {
    if (w.role == Role::kT9 || w.role == Role::kPopup) w.keys = keys, w.never = never;
  }
}

int Rank(const wl::Window& w) {
  if (w.dropped) return 10;
  return static_cast<int>(w.role);
}

// The room a placed window takes: with its composition bar.
Box Block(const wl::Window& w, const wl::Placed& p) {
  if (w.bar <= 0) return p.box;
  if (p.bar_below) return {p.box.x, p.box.y, p.box.w, p.box.h + w.bar};
  return {p.box.x, p.box.y - w.bar, p.box.w, p.box.h + w.bar};
}

// Whether some place on `mon` of the size of `block` covers none of `taken`.
bool RoomFor(const Box& block, const Box& mon, const std::vector<Box>& taken) {
  for (long y = mon.y; y + block.h <= mon.Bottom(); y += 4) {
    for (long x = mon.x; x + block.w <= mon.Right(); x += 4) {
      const Box b{x, y, block.w, block.h};
      bool free = true;
      for (const Box& t : taken) free = free && !wl::Overlap(b, t);
      if (free) return true;
    }
  }
  return false;
}

void Check(const std::string& what, const wl::Scene& scene) {
  const std::vector<wl::Placed> placed = wl::Place(scene);
  ASSERT_EQ(placed.size(), scene.windows.size()) << what;
  const int caret_mon = wl::MonitorOf(scene.monitors, scene.caret);
  const Box line = wl::CaretLine(scene.caret, scene.monitors[caret_mon]);
  for (size_t i = 0; i < placed.size(); ++i) {
    const wl::Window& w = scene.windows[i];
    const wl::Placed& p = placed[i];
    const std::string name = what + ", window " + std::to_string(i);
    ASSERT_GE(p.monitor, 0) << name;
    const Box& mon = scene.monitors[p.monitor];
    EXPECT_TRUE(wl::Within(Block(w, p), mon)) << name << " off its monitor";
    // What it must keep off: the caret's line and every window settled
    // before it.
    std::vector<Box> taken = {line};
    for (size_t j = 0; j < placed.size(); ++j) {
      if (j != i && Rank(scene.windows[j]) < Rank(w))
        taken.push_back(Block(scene.windows[j], placed[j]));
    }
    // The keyboard's space bar and Enter stay in reach where any place off
    // them exists.
    for (const Box& n : w.never) {
      if (wl::Overlap(Block(w, p), n)) {
        EXPECT_FALSE(RoomFor(Block(w, p), mon, w.never)) << name << " on the space bar or Enter";
      }
    }
    bool covers = false;
    for (const Box& t : taken) covers = covers || wl::Overlap(Block(w, p), t);
    EXPECT_EQ(covers, !p.free) << name;
    if (covers) {
      EXPECT_FALSE(RoomFor(Block(w, p), mon, taken)) << name << ": a free place exists";
    }
    // Nothing settled after it lies on it unless that one has no room.
    for (size_t j = 0; j < placed.size(); ++j) {
      if (j == i || !wl::Overlap(Block(w, p), Block(scene.windows[j], placed[j]))) continue;
      EXPECT_FALSE(p.free && placed[j].free) << name << " and " << j << " intersect";
    }
  }
}

}  // namespace

TEST(WindowLayout, Table) {
  const Screen screens[] = {{1280, 800}, {1920, 1080}, {3840, 2160}};
  int runs = 0, crowded = 0;
  for (const Screen& s : screens) {
    for (long k : {1L, 2L}) {
      for (Layout l :
           {Layout::kOne, Layout::kSideBySide, Layout::kLeftOfPrimary, Layout::kAbovePrimary}) {
        for (Caret c : {Caret::kTopLeft, Caret::kCentre, Caret::kBottomRight}) {
          for (Set set :
               {Set::kKeyboard, Set::kT9, Set::kPopup, Set::kSymbol, Set::kCandidates, Set::kAll}) {
            wl::Scene scene;
            scene.monitors = Monitors(s, l);
            // The caret on the primary, and on the other monitor.
            for (size_t on = 0; on < scene.monitors.size(); ++on) {
              const Box& m = scene.monitors[on];
              scene.caret = CaretOn(m, c);
              scene.windows = Windows(scene.monitors[0], m, scene.caret, k, set);
              GiveKeys(scene);
              const std::string what = std::to_string(s.w) + "x" + std::to_string(s.h) + " s" +
                                       std::to_string(k) + ", " + Name(l) + ", " + Name(c) +
                                       " on monitor " + std::to_string(on) + ", " + Name(set);
              Check(what, scene);
              ++runs;
              for (const wl::Placed& p : wl::Place(scene)) crowded += !p.free;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(runs, 300);
  std::printf("%d scenes, %d windows without a free place\n", runs, crowded);
}

// Where the windows go in the cases that went wrong: a keyboard at the top
// keeps its composition bar below it; the default keyboard and its bar keep
// off the caret's line; a window larger than its monitor is limited to it; a
// window whose monitor went comes onto a present one; a drop gives way.
TEST(WindowLayout, Cases) {
  const Box laptop{0, 0, 1280, 800}, hd{0, 0, 1920, 1080};
  auto one = [](Box mon, Box caret, std::vector<wl::Window> windows) {
    wl::Scene s;
    s.monitors = {mon};
    s.caret = caret;
    s.windows = std::move(windows);
    return wl::Place(s);
  };
  auto win = [](Role role, Box box, long bar = 0, bool dropped = false) {
    wl::Window w;
    w.role = role, w.box = box, w.bar = bar, w.dropped = dropped;
    return w;
  };
  // A keyboard dropped at the top: stays there, its bar below it.
  auto p = one(hd, {}, {win(Role::kKeyboard, {957, 0, 960, 320}, 32)});
  EXPECT_EQ(p[0].box, (Box{957, 0, 960, 320}));
  EXPECT_TRUE(p[0].bar_below);
  // The default keyboard over an entry at y 450 on 1280x800: above the line
  // with its bar (the line is 450..470).
  p = one(laptop, {600, 450, 2, 20}, {win(Role::kKeyboard, {160, 352, 960, 320}, 32)});
  EXPECT_EQ(p[0].box.y + p[0].box.h, 450);
  EXPECT_FALSE(p[0].bar_below);
  // Below the caret where no room is above: its bar below the line too.
  p = one(laptop, {600, 100, 2, 20}, {win(Role::kKeyboard, {160, 90, 960, 320}, 32)});
  EXPECT_GE(p[0].box.y - 32, 120);
  // The symbol picker of 1320x880 on 1280x800: limited to it.
  p = one(laptop, {}, {win(Role::kSymbol, {-20, -40, 1320, 880})});
  EXPECT_EQ(p[0].box, (Box{0, 0, 1280, 800}));
  // A keyboard on a monitor that went: onto the one present.
  wl::Scene gone;
  gone.monitors = {hd};
  gone.windows = {win(Role::kKeyboard, {2020, 300, 960, 320}, 32)};
  EXPECT_TRUE(wl::Within(wl::Place(gone)[0].box, hd));
  // A keyboard dropped onto the status bar gives way; the bar stays.
  p = one(hd, {},
          {win(Role::kStatus, {1000, 700, 176, 32}),
           win(Role::kKeyboard, {800, 600, 960, 320}, 32, true)});
  EXPECT_EQ(p[0].box, (Box{1000, 700, 176, 32}));
  EXPECT_FALSE(wl::Overlap(p[0].box, {p[1].box.x, p[1].box.y - 32, 960, 352}));
  // The T9 keyboard where the default keyboard lies: centred above it first.
  p = one(
      hd, {},
      {win(Role::kKeyboard, {480, 632, 960, 320}, 32), win(Role::kT9, {810, 692, 300, 260}, 32)});
  EXPECT_EQ(p[1].box.x, 810);
  EXPECT_EQ(p[1].box.y + 260, 600);
}

// Scenes seen on the desktop, at the sizes the windows show there: the T9
// keyboard and the mode pop-up keep off the caret's line once they see it;
// the T9 keyboard without a free place lies on the keyboard's keys, never on
// its space bar, Enter or composition bar; the status bar then keeps its free
// place below the keyboard.
TEST(WindowLayout, DesktopScenes) {
  struct Shown {
    Role role;
    Box box;
    long bar;
  };
  const struct {
    const char* name;
    Box monitor, caret;
    std::vector<Shown> windows;
    bool free;  // every window has a free place
  } cases[] = {
      {"1280x800 s1, caret centred",
       {0, 0, 1280, 800},
       {640, 400, 2, 20},
       {{Role::kKeyboard, {240, 352, 800, 320}, 32},
        {Role::kStatus, {726, 632, 170, 40}, 0},
        {Role::kT9, {400, 620, 480, 52}, 36}},
       true},
      {"1920x1080 s2, caret centred",
       {0, 0, 1920, 1080},
       {960, 540, 2, 40},
       {{Role::kKeyboard, {420, 520, 1080, 432}, 64},
        {Role::kStatus, {1196, 872, 340, 80}, 0},
        {Role::kT9, {480, 848, 960, 104}, 72}},
       true},
      {"1920x1080 s2, the pop-up with the caret above the bar",
       {0, 0, 1920, 1080},
       {300, 700, 2, 40},
       {{Role::kStatus, {1196, 872, 340, 80}, 0}, {Role::kPopup, {1196, 872, 720, 264}, 0}},
       true},
      {"1280x800 s2, caret bottom right",
       {0, 0, 1280, 800},
       {1220, 760, 2, 20},
       {{Role::kKeyboard, {0, 112, 1280, 560}, 64},
        {Role::kStatus, {556, 592, 340, 80}, 0},
        {Role::kT9, {160, 568, 960, 104}, 72}},
       false},
  };
  for (const auto& c : cases) {
    wl::Scene scene;
    scene.monitors = {c.monitor};
    scene.caret = c.caret;
    for (const Shown& sh : c.windows) {
      wl::Window w;
      w.role = sh.role, w.box = sh.box, w.bar = sh.bar;
      scene.windows.push_back(w);
    }
    GiveKeys(scene);
    Check(c.name, scene);
    const std::vector<wl::Placed> placed = wl::Place(scene);
    const Box line = wl::CaretLine(c.caret, c.monitor);
    Box keyboard_bar;
    for (size_t i = 0; i < placed.size(); ++i) {
      const wl::Window& w = scene.windows[i];
      const Box block = Block(w, placed[i]);
      if (w.role == Role::kKeyboard) keyboard_bar = {block.x, block.y, block.w, w.bar};
      const std::string what = std::string(c.name) + ", window " + std::to_string(i);
      EXPECT_FALSE(wl::Overlap(block, line)) << what;
      EXPECT_EQ(placed[i].free, c.free || w.role != Role::kT9) << what;
      if (w.role == Role::kT9) {
        EXPECT_FALSE(wl::Overlap(block, keyboard_bar)) << what;
      }
      if (w.role == Role::kStatus) {
        EXPECT_TRUE(placed[i].free) << what << " without a free place";
      }
    }
  }
}
