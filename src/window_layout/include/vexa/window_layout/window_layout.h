// Where the IME's windows go: one placement for all of them, a pure function
// of the monitors, the caret, the windows shown (their places and sizes) and
// which of them the user has placed. Desktop pixels throughout.
//
// Every window lies inside one monitor (limited to its size where it is
// larger) and keeps off the caret's line and off every window settled before
// it. The windows settle in this order, so that where no layout fits the
// later ones give way (they move first, and lie on others only where their
// monitor has no free place):
//   1. the candidates, at the caret;
//   2. the soft keyboard with its composition bar;
//   3. the T9 keyboard with its composition bar;
//   4. the status bar;
//   5. the symbol picker;
//   6. the mode pop-up;
// and, after all of them, the window the user is dropping now: a drop gives
// way first. A window keeps the place it wants (its default place, or the
// user's) where that is free; else it takes its own tries in turn (see
// Role), else the free place nearest the one it wants; where its monitor has
// none, the place that covers the caret's line and the candidates not at all
// where it can, and the least of the others (the fewest keys, for a window
// given keys); a drop then stays where it was dropped, unless it lies on the
// caret's line or the candidates.
#pragma once

#include <vector>

namespace vexa::window_layout {

struct Box {
  long x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Box&) const = default;
  bool Empty() const { return w <= 0 || h <= 0; }
  long Right() const { return x + w; }
  long Bottom() const { return y + h; }
};

// Whether two boxes share a pixel (an empty box shares none).
bool Overlap(const Box& a, const Box& b);
// Whether `inner` lies wholly inside `outer`.
bool Within(const Box& inner, const Box& outer);

enum class Role {
  kCandidates,  // the desktop composition window: at the caret
  kKeyboard,    // the soft keyboard; its composition bar above it
  kT9,          // the T9 keyboard; its composition bar above it. Tries:
                // centred above the keyboard, above the status bar, below the
                // keyboard, below the status bar, at the monitor's bottom, at
                // its top; then beside the keyboard or the bar. Given the
                // keyboard's keys, it lies on them as the pop-up does where no
                // free place exists
  kStatus,      // the status bar
  kSymbol,      // the symbol picker: off the status bar (whose button
                // closes it) where it can be
  kPopup,       // the status bar's mode pop-up. Tries: centred above the
                // bar, below it, left and right of it (the gap shrinking
                // where the monitor's edge comes first)
};

struct Window {
  Role role = Role::kStatus;
  Box box;               // the place it wants and the size it shows
  long bar = 0;          // its composition bar's height: above it, below it
                         // where the window lies at the monitor's top
  bool dropped = false;  // the drop being settled now
  bool fixed = false;    // where it is: not moved, only kept off (settled first)
  // A window with keys (the pop-up, over the keyboard): where no free place
  // exists it covers the fewest of `keys` and none of `never`.
  std::vector<Box> keys, never;
  long gap = 5;  // the pop-up's distance from the bar, where there is room
};

struct Scene {
  std::vector<Box> monitors;  // the first is the primary one
  Box caret;                  // empty: no text being typed
  std::vector<Window> windows;
};

struct Placed {
  Box box;                 // the place and the size (limited to the monitor)
  bool bar_below = false;  // its composition bar goes below it
  bool free = true;        // it covers nothing it must not
  int monitor = 0;         // the monitor it lies in
};

// The places of `scene.windows`, in their order.
std::vector<Placed> Place(const Scene& scene);

// The monitor (an index into `monitors`) that shows the most of `box`, else
// the one nearest it; -1 without monitors.
int MonitorOf(const std::vector<Box>& monitors, const Box& box);

// The caret's line on its monitor: as high as the caret, across the monitor.
Box CaretLine(const Box& caret, const Box& monitor);

}  // namespace vexa::window_layout
