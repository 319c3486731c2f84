/*
 * Settles the windows one at a time, each against the caret's line and the windows settled before
 * it. Place sorts them, picks a monitor for each and hands those that may move to a Placer; each
 * result then becomes an obstacle for the next. Placer::Run goes from the wanted place through the
 * role's own tries and a grid of edge-aligned places to Fallback, which accepts the overlap that
 * costs least. Places are compared as blocks, meaning the window together with its composition
 * bar.
 */
#include "vexa/window_layout/window_layout.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>

namespace vexa::window_layout {

bool Overlap(const Box& a, const Box& b) {
  return !a.Empty() && !b.Empty() && a.x < b.Right() && b.x < a.Right() && a.y < b.Bottom() &&
         b.y < a.Bottom();
}

bool Within(const Box& inner, const Box& outer) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.Right() <= outer.Right() &&
         inner.Bottom() <= outer.Bottom();
}

namespace {

// The overlap test comes first because without it two negative extents could multiply to a
// positive area. Boxes {0,0,10,10} and {6,7,10,10} share 4 * 3 = 12 pixels.
int64_t Area(const Box& a, const Box& b) {
  if (!Overlap(a, b)) return 0;
  const int64_t w = std::min(a.Right(), b.Right()) - std::max(a.x, b.x);
  const int64_t h = std::min(a.Bottom(), b.Bottom()) - std::max(a.y, b.y);
  return w * h;
}

// Works on doubled centres so that odd sizes lose no half pixel: x 0, w 5 and x 10, w 4 give 5 -
// 24 = -19 for a true 9.5. The result is four times the squared distance and is good only for
// comparing.
int64_t CentreDistance(const Box& a, const Box& b) {
  const int64_t dx = (2 * a.x + a.w) - (2 * b.x + b.w);
  const int64_t dy = (2 * a.y + a.h) - (2 * b.y + b.h);
  return dx * dx + dy * dy;
}

int Rank(Role role) {
  switch (role) {
    case Role::kCandidates:
      return 0;
    case Role::kKeyboard:
      return 1;
    case Role::kT9:
      return 2;
    case Role::kStatus:
      return 3;
    case Role::kSymbol:
      return 4;
    case Role::kPopup:
      return 5;
  }
  return 6;
}

// A window settled so far: the box it shows and the room it takes with its
// composition bar.
struct Settled {
  Role role;
  Box box, block;
};

// One window being placed on its monitor.
class Placer {
 public:
  // `settled` is held by reference and `keyboard_` and `status_` point into it, so it must not
  // grow while the Placer is in use; Place appends only after Run has returned.
  Placer(const Window& window, const Box& monitor, const Box& line,
         const std::vector<Settled>& settled)
      : window_(window), mon_(monitor), line_(line), settled_(settled) {
    w_ = std::min(window.box.w, monitor.w);
    // A bar as high as the monitor is ignored, which leaves the window at least one pixel. With a
    // monitor 1080 high and a bar of 40, a window of 1100 is cut to 1040, so the block just fits.
    bar_ = window.bar > 0 && window.bar < monitor.h ? window.bar : 0;
    h_ = std::min(window.box.h, monitor.h - bar_);
    for (const Settled& s : settled) {
      if (s.role == Role::kKeyboard && keyboard_ == nullptr) keyboard_ = &s;
      if (s.role == Role::kStatus && status_ == nullptr) status_ = &s;
    }
  }

  Placed Run() {
    // The place it wants, inside its monitor.
    const long x0 = std::clamp(window_.box.x, mon_.x, mon_.Right() - w_);
    long y0 = std::clamp(window_.box.y, mon_.y, mon_.Bottom() - h_);
    // The bar will go below, so the window moves up to make room for it. On a monitor from 0 to
    // 1080 with a bar of 40, a window 1030 high wanted at 20 moves to 1080 - 1030 - 40 = 10.
    if (bar_ > 0 && y0 - bar_ < mon_.y) y0 = std::min(y0, mon_.Bottom() - h_ - bar_);
    want_ = BlockAt(x0, y0);
    target_ = want_;
    // A pop-up is measured from the status bar it belongs to, not from its own wanted place, which
    // is also not tried first below.
    if (window_.role == Role::kPopup && status_ != nullptr) target_ = status_->block;
    if (window_.role != Role::kPopup && Free(want_)) return Result(x0, y0, true);
    for (const Box& b : OwnTries()) {
      if (Within(b, mon_) && Free(b)) return FromBlock(b, true);
    }
    // The free place nearest the one it wants.
    const std::vector<Box> tries = Grid();
    const Box* best = nullptr;
    for (const Box& b : tries) {
      if (!Within(b, mon_) || !Free(b)) continue;
      // The strict comparison keeps the first of equally near places, and Grid lists them from top
      // to bottom, then left to right.
      if (best == nullptr || CentreDistance(b, target_) < CentreDistance(*best, target_)) best = &b;
    }
    if (best != nullptr) return FromBlock(*best, true);
    // A drop with no free place for it stays where the user dropped it, off
    // the caret's line and the candidates where it is.
    if (window_.dropped && !Protected(want_)) return Result(x0, y0, false);
    return Fallback(tries);
  }

 private:
  Box BlockAt(long x, long y) const {
    // The composition bar above, below where the window lies at the top.
    if (bar_ > 0 && y - bar_ < mon_.y) return {x, y, w_, h_ + bar_};
    return {x, y - bar_, w_, h_ + bar_};
  }

  // With a bar of 40, a block at y 0 puts the window at y 40.
  Placed FromBlock(const Box& b, bool free) const {
    // Placed by its room: the bar above it.
    return Result(b.x, b.y + bar_, free, false);
  }

  Placed Result(long x, long y, bool free, bool below_allowed = true) const {
    Placed p;
    p.box = {x, y, w_, h_};
    p.bar_below = below_allowed && bar_ > 0 && y - bar_ < mon_.y;
    p.free = free;
    return p;
  }

  // What even a dropped window may not lie on; the other settled windows do not count here.
  bool Protected(const Box& b) const {
    if (Overlap(b, line_)) return true;
    return std::any_of(settled_.begin(), settled_.end(), [&](const Settled& s) {
      return s.role == Role::kCandidates && Overlap(b, s.block);
    });
  }

  bool Free(const Box& b) const {
    return !Overlap(b, line_) &&
           std::none_of(settled_.begin(), settled_.end(),
                        [&](const Settled& s) { return Overlap(b, s.block); });
  }

  // Lists the role's places in order of preference, without checking them: some may lie outside
  // the monitor or on an obstacle, so callers must test each. Grid also reuses their coordinates.
  std::vector<Box> OwnTries() const {
    std::vector<Box> out;
    const long bw = w_, bh = h_ + bar_;
    auto add = [&](long x, long y) { out.push_back({x, y, bw, bh}); };
    if (window_.role == Role::kT9) {
      const long centred = mon_.x + (mon_.w - bw) / 2;
      std::vector<long> ys;
      if (keyboard_ != nullptr) ys.push_back(keyboard_->block.y - bh);
      if (status_ != nullptr) ys.push_back(status_->block.y - bh);
      if (keyboard_ != nullptr) ys.push_back(keyboard_->block.Bottom());
      if (status_ != nullptr) ys.push_back(status_->block.Bottom());
      ys.push_back(mon_.Bottom() - bh);
      ys.push_back(mon_.y);
      for (long y : ys) add(centred, y);
      for (const Settled* s : {keyboard_, status_}) {
        if (s == nullptr) continue;
        // The same heights again, now left and then right of the keyboard, and after that of the
        // status bar.
        for (long y : ys) {
          add(s->block.x - bw, y);
          add(s->block.Right(), y);
        }
      }
    } else if (window_.role == Role::kPopup && status_ != nullptr) {
      const Box& s = status_->block;
      const long gap = window_.gap;
      // Centred on the bar, then held inside the monitor: a bar at x 1800, 100 wide, and a pop-up
      // 200 wide give 1750, which a monitor ending at 1920 limits to 1720.
      const long cx = std::max(mon_.x, std::min(s.x + (s.w - bw) / 2, mon_.Right() - bw));
      const long cy = std::max(mon_.y, std::min(s.y + (s.h - bh) / 2, mon_.Bottom() - bh));
      // The gap shrinks where the monitor's edge comes first.
      const long above = std::max(s.y - gap - bh, std::min(mon_.y, s.y - bh));
      // With the bar's bottom at 1000, a gap of 5 and the monitor's bottom at 1080, a pop-up 78
      // high goes to 1002, a gap of 2. One 100 high goes to 1000 and sticks out, so Run passes
      // over it.
      const long below = std::min(s.Bottom() + gap, std::max(mon_.Bottom() - bh, s.Bottom()));
      const long left = std::max(s.x - gap - bw, std::min(mon_.x, s.x - bw));
      const long right = std::min(s.Right() + gap, std::max(mon_.Right() - bw, s.Right()));
      const long bottom_aligned = std::max(mon_.y, s.Bottom() - bh);
      const long top_aligned = std::min(s.y, mon_.Bottom() - bh);
      add(cx, above), add(cx, below), add(left, cy), add(right, cy);
      add(left, bottom_aligned), add(right, bottom_aligned);
      add(left, top_aligned), add(right, top_aligned);
    } else if (window_.role == Role::kCandidates && !line_.Empty()) {
      // The other side of the caret's line.
      add(want_.x, line_.Bottom()), add(want_.x, line_.y - bh);
    }
    return out;
  }

  // Every other place worth a try: against the monitor's edges and each
  // obstacle's.
  std::vector<Box> Grid() const {
    const long bw = w_, bh = h_ + bar_;
    std::vector<long> xs = {want_.x, mon_.x, mon_.Right() - bw, mon_.x + (mon_.w - bw) / 2};
    std::vector<long> ys = {want_.y, mon_.y, mon_.Bottom() - bh, mon_.y + (mon_.h - bh) / 2};
    // Each obstacle gives four positions per axis: just before it, just after it, and in line with
    // either of its edges.
    auto edges = [&](const Box& r) {
      if (r.Empty()) return;
      xs.insert(xs.end(), {r.x - bw, r.Right(), r.x, r.Right() - bw});
      ys.insert(ys.end(), {r.y - bh, r.Bottom(), r.y, r.Bottom() - bh});
    };
    for (const Box& b : OwnTries()) xs.push_back(b.x), ys.push_back(b.y);
    edges(line_);
    for (const Settled& s : settled_) edges(s.block);
    for (const Box& b : window_.never) edges(b);
    // Each x is paired with each y, so a duplicate would repeat a whole row or column of places.
    // The sorting also fixes the order in which ties are settled.
    auto unique = [](std::vector<long>& v) {
      std::sort(v.begin(), v.end());
      v.erase(std::unique(v.begin(), v.end()), v.end());
    };
    unique(xs), unique(ys);
    std::vector<Box> out;
    out.reserve(xs.size() * ys.size());
    for (long y : ys) {
      for (long x : xs) out.push_back({x, y, bw, bh});
    }
    return out;
  }

  // No free place: off the caret's line and the candidates where that can
  // be, then the fewest keys (or the least of the others) covered; never a
  // box of `never`, nor the bar a pop-up belongs to.
  Placed Fallback(const std::vector<Box>& tries) const {
    // Compared field by field, so a later field matters only when the earlier ones are equal: a
    // place covering ten keys but off the caret's line beats one covering a single key on it.
    // `shielded` means that the place lies on the line or the candidates. `covered` counts keys
    // for a window given keys, and otherwise sums overlapped pixels.
    struct Cost {
      bool shielded, others;
      int64_t covered, distance;
      bool operator<(const Cost& o) const {
        if (shielded != o.shielded) return !shielded;
        if (others != o.others) return !others;
        if (covered != o.covered) return covered < o.covered;
        return distance < o.distance;
      }
    };
    const bool keyed = !window_.keys.empty();
    std::optional<Cost> best;
    Box at;
    for (const Box& b : tries) {
      if (!Within(b, mon_)) continue;
      if (std::any_of(window_.never.begin(), window_.never.end(),
                      [&](const Box& n) { return Overlap(b, n); })) {
        continue;
      }
      // The bar a pop-up belongs to, and the bar whose button closes the
      // symbol picker, stay in reach.
      const bool bar_kept = window_.role == Role::kPopup || window_.role == Role::kSymbol;
      if (bar_kept && status_ != nullptr && Overlap(b, status_->block)) continue;
      Cost c{Protected(b), false, 0, CentreDistance(b, target_)};
      for (const Settled& s : settled_) {
        if (keyed) {
          // The keyboard itself is left out because its keys are counted one by one below; its
          // composition bar still counts as another window.
          if (&s != keyboard_ && Overlap(b, s.block)) c.others = true;
        } else {
          c.covered += Area(b, s.block);
        }
      }
      if (keyed) {
        if (keyboard_ != nullptr && Overlap(b, BarOf(*keyboard_))) c.others = true;
        c.covered = std::count_if(window_.keys.begin(), window_.keys.end(),
                                  [&](const Box& k) { return Overlap(b, k); });
      }
      if (!best || c < *best) best = c, at = b;
    }
    if (best) return FromBlock(at, false);
    // Every place was ruled out. The pop-up goes above the bar if its top is still on the monitor,
    // otherwise below it, even where it sticks out.
    if (window_.role == Role::kPopup && !OwnTries().empty()) {
      const std::vector<Box> own = OwnTries();
      return FromBlock(own[0].y >= mon_.y ? own[0] : own[1], false);
    }
    // `want_` is a block, so the window's y depends on the bar's side. With a bar of 40 on a
    // monitor at 0, a block at 10 puts the window at 10 with the bar below, and a block at 300
    // puts it at 340 with the bar above.
    return Result(want_.x, want_.y + (want_.y - bar_ < mon_.y ? 0 : bar_), false);
  }

  // The room of a keyboard's composition bar.
  static Box BarOf(const Settled& s) {
    // The block starts above the box only when the bar is above. Without a bar the second result
    // has no height and so overlaps nothing.
    if (s.block.y < s.box.y) return {s.block.x, s.block.y, s.block.w, s.box.y - s.block.y};
    return {s.block.x, s.box.Bottom(), s.block.w, s.block.Bottom() - s.box.Bottom()};
  }

  const Window& window_;
  Box mon_, line_;
  const std::vector<Settled>& settled_;
  const Settled* keyboard_ = nullptr;
  const Settled* status_ = nullptr;
  long w_ = 0, h_ = 0, bar_ = 0;
  Box want_, target_;
};

}  // namespace

int MonitorOf(const std::vector<Box>& monitors, const Box& box) {
  int best = -1;
  int64_t most = 0;
  // An empty box is looked up as a single pixel, so its position still chooses a monitor.
  const Box probe = box.Empty() ? Box{box.x, box.y, 1, 1} : box;
  for (size_t i = 0; i < monitors.size(); ++i) {
    const int64_t a = Area(probe, monitors[i]);
    // The strict test passes over monitors that share nothing with the box and gives a tie to the
    // earlier one.
    if (a > most) most = a, best = static_cast<int>(i);
  }
  if (best >= 0) return best;
  for (size_t i = 0; i < monitors.size(); ++i) {
    if (monitors[i].Empty()) continue;
    if (best < 0 || CentreDistance(probe, monitors[i]) < CentreDistance(probe, monitors[best])) {
      best = static_cast<int>(i);
    }
  }
  return best;
}

Box CaretLine(const Box& caret, const Box& monitor) {
  if (caret.x <= 0 && caret.y <= 0 && caret.w <= 0 && caret.h <= 0) return {};
  // A caret without height still gets a line one pixel high, since an empty line would block
  // nothing.
  return {monitor.x, caret.y, monitor.w, std::max(caret.h, 1L)};
}

std::vector<Placed> Place(const Scene& scene) {
  std::vector<Placed> out(scene.windows.size());
  std::vector<size_t> order(scene.windows.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Fixed windows come first, dropped ones last and the rest by rank; the stable sort keeps the
  // scene's order among equals.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const Window &wa = scene.windows[a], &wb = scene.windows[b];
    if (wa.fixed != wb.fixed) return wa.fixed;
    if (wa.dropped != wb.dropped) return wb.dropped;
    return Rank(wa.role) < Rank(wb.role);
  });
  const int caret_monitor = scene.caret.Empty() && scene.caret.x <= 0 && scene.caret.y <= 0
                                ? -1
                                : MonitorOf(scene.monitors, scene.caret);
  const Box line =
      caret_monitor >= 0 ? CaretLine(scene.caret, scene.monitors[caret_monitor]) : Box{};
  std::vector<Settled> settled;
  for (size_t i : order) {
    const Window& w = scene.windows[i];
    int m = MonitorOf(scene.monitors, w.box);
    if (w.role == Role::kCandidates && caret_monitor >= 0) m = caret_monitor;
    // This finds the status bar only if it has settled already, which the ranks ensure unless the
    // bar is being dropped or the pop-up is fixed. Otherwise the pop-up's own box decides.
    if (w.role == Role::kPopup) {
      for (const Settled& s : settled) {
        if (s.role == Role::kStatus) m = MonitorOf(scene.monitors, s.box);
      }
    }
    // Such a window is returned as it came and does not become an obstacle.
    if (m < 0 || w.box.Empty()) {
      out[i].box = w.box, out[i].monitor = m;
      continue;
    }
    const Box& mon = scene.monitors[m];
    // Must follow the same rule as the Placer's constructor, or the block recorded below would
    // differ from the one that was tested.
    const long bar = w.bar > 0 && w.bar < mon.h ? w.bar : 0;
    Placed p;
    if (w.fixed) {
      p.box = w.box;
      p.bar_below = bar > 0 && w.box.y - bar < mon.y;
    } else {
      // The caret's line counts on the caret's monitor only.
      const Box own_line = Overlap(line, mon) ? line : Box{};
      p = Placer(w, mon, own_line, settled).Run();
    }
    p.monitor = m;
    out[i] = p;
    const Box block = p.bar_below ? Box{p.box.x, p.box.y, p.box.w, p.box.h + bar}
                                  : Box{p.box.x, p.box.y - bar, p.box.w, p.box.h + bar};
    settled.push_back({w.role, p.box, block});
  }
  return out;
}

}  // namespace vexa::window_layout
