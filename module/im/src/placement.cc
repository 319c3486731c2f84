// Window placement: where the composition, status, soft-keyboard and T9
// windows go, from the cursor, the panel's window rectangles, the monitors of
// the multi-monitor module, the desktop scale factor and the [Fixed...]
// sections of frontend.ini. The geometry itself is WindowPlacer's, which
// settles each window with the one placement of the IME's windows.
#include <algorithm>

#include "module_state.h"
#include "vexa/im_module/plugins.h"
#include "vexa/panel/ipanel.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/files.h"

using vexa::im::ModuleState;
using vexa::window_layout::Role;

namespace {

const char* const kRectNames[] = {kComposition, kStatus, kSoftKeyboard};

void Record(vexa::im::tagWindowRecord& record, const tagRect& r) {
  record = {true, r.x, r.y, r.w, r.h};
}

// query(code) of the multi-monitor module on `r` (input and output).
int Query(vexa_module_multi_monitor* mm, int code, tagRect& r) {
  uint64_t reserved = 0;
  return mm->query(code, &r.x, &r.y, &r.w, &r.h, &reserved);
}

}  // namespace

bool ModuleState::FirstTime(ePlacementError error) {
  unsigned& logged = cache_.placement_errors_logged;
  if (logged & error) return false;
  logged |= error;
  return true;
}

void ModuleState::NoMonitorModule() {
  if (!FirstTime(kNoMonitorModule)) return;
  VEXA_ERROR("Has No VEXA Module Multi Monitor, can not calculate monitor rectangle ");
}

tagRect ModuleState::WindowRect(eRectWindow window) {
  if (cache_.active && cache_.rect_fetched[window]) return cache_.rects[window];
  if (cache_.from_last && cache_.last_known[window]) return cache_.last_rects[window];
  tagRect r;
  if (panel_ != nullptr) {
    int ret = 0;
    if (window == kRectWorkarea) {
      ret = panel_->acquire_workarea(r.x, r.y, r.w, r.h);
    } else {
      ret = panel_->acquire_window_rect(kRectNames[window], r.x, r.y, r.w, r.h);
    }
    if (window == kRectWorkarea && (ret != 0 || r.w <= 0 || r.h <= 0)) r = {};
  }
  cache_.last_known[window] = true;
  cache_.last_rects[window] = r;
  if (cache_.active) cache_.rect_fetched[window] = true, cache_.rects[window] = r;
  return r;
}

tagRect ModuleState::Cursor() {
  self_.GetCursorRectangle(cursor_.x, cursor_.y, cursor_.w, cursor_.h);
  return cursor_;
}

void CInputMethodModule::CalculateScreenWorkareaRectangle(int& x, int& y, int& w, int& h) {
  const tagRect area = d_->WindowRect(kRectWorkarea);
  const tagRect& mon = d_->monitor_;
  if (area.w > 0 && area.h > 0) {
    x = area.x, y = area.y, w = area.w, h = area.h;
  } else if (mon.w >= 1 && mon.h >= 1) {
    x = mon.x, y = mon.y, w = mon.w, h = mon.h;
  } else {
    x = 0, y = 0, w = 1920, h = 1080;
  }
}

void CInputMethodModule::CalculateScaleFactorOnCoordinateScreen(int /*x*/, int /*y*/,
                                                                double& factor) {
  factor = vexa::helper::acquire_system_scale_factor();
}

tagRect ModuleState::MonitorOfCursor(const tagRect& cursor) {
  tagRect& mon = monitor_;
  Plugins();
  if (mm_ == nullptr) {
    NoMonitorModule();
    self_.CalculateScreenWorkareaRectangle(mon.x, mon.y, mon.w, mon.h);
    return mon;
  }
  tagRect r = cursor;
  const int ret = Query(mm_, vexa::im_module::kMonitorOfRectangle, r);
  const bool empty = (r.x == -1 || r.x == 0) && (r.y == -1 || r.y == 0) && r.w == -1 && r.h == -1;
  tagRect primary;
  if (ret == 0 && empty && Query(mm_, vexa::im_module::kPrimaryMonitor, primary) == 0 &&
      primary.w > 0 && primary.h > 0) {
    // No monitor shows the cursor (none given): the primary monitor, not the
    // whole screen of several.
    mon = primary;
  } else if (ret != 0 || empty) {
    if (FirstTime(kCursorMonitorFailed)) {
      VEXA_ERROR(
          "acquire cursor monitor rectangle failed, ret: [%d], fallback to default workarea ", ret);
    } else {
      VEXA_TRACE(
          "acquire cursor monitor rectangle failed, ret: [%d], fallback to default workarea ", ret);
    }
    self_.CalculateScreenWorkareaRectangle(mon.x, mon.y, mon.w, mon.h);
  } else {
    mon = r;
  }
  return mon;
}

tagRect ModuleState::PrimaryMonitor() {
  tagRect& mon = monitor_;
  Plugins();
  if (mm_ == nullptr) {
    NoMonitorModule();
    self_.CalculateScreenWorkareaRectangle(mon.x, mon.y, mon.w, mon.h);
    return mon;
  }
  tagRect r;
  const int ret = Query(mm_, vexa::im_module::kPrimaryMonitor, r);
  if (ret != 0) {
    if (FirstTime(kPrimaryMonitorFailed)) {
      VEXA_ERROR(
          "acquire primary monitor rectangle failed, ret: [%d], fallback to default workarea ",
          ret);
    } else {
      VEXA_TRACE(
          "acquire primary monitor rectangle failed, ret: [%d], fallback to default workarea ",
          ret);
    }
    self_.CalculateScreenWorkareaRectangle(mon.x, mon.y, mon.w, mon.h);
  } else {
    mon = r;
  }
  return mon;
}

void CInputMethodModule::CalculateCompositionWindowPosition(int& x, int& y) {
  tagRect cursor = d_->Cursor();
  if (cursor.x == 0 && cursor.y == 0) {
    const long fx = d_->FrontLong("FixedCompositionWindow_0_0", "x", -1);
    const long fy = d_->FrontLong("FixedCompositionWindow_0_0", "y", -1);
    if (fx >= 1 && fy >= 1)
      cursor.x = static_cast<int32_t>(fx), cursor.y = static_cast<int32_t>(fy);
  }
  const tagRect mon = d_->MonitorOfCursor(cursor);
  const tagRect c = d_->WindowRect(kRectComposition);
  Record(d_->composition_record_, c);
  const WindowPlacer placer(mon, 1.0);
  tagPoint p = placer.Composition(cursor, c.w, c.h);
  // Our windows never cover each other: the candidates stay off the bar.
  if (d_->status_shown_ && c.w > 0 && c.h > 0) {
    p = placer.Settle(Role::kCandidates, {p.x, p.y, c.w, c.h}, 0,
                      {{Role::kStatus, d_->WindowRect(kRectStatus)}}, cursor);
  }
  x = p.x, y = p.y;
}

namespace {

// The corner rule: a window at `s` (pixels) whose corner some monitor shows
// stays, pulled inside that monitor (`on`). False when no corner is shown.
bool KeepOnMonitor(vexa_module_multi_monitor* mm, const tagRect& s, int& x, int& y, tagRect& on) {
  const std::pair<int, int> corners[] = {
      {s.x, s.y}, {s.x, s.y + s.h}, {s.x + s.w, s.y}, {s.x + s.w, s.y + s.h}};
  for (int i = 0; i < 4; ++i) {
    tagRect p{corners[i].first, corners[i].second, 0, 0};
    const int shown = Query(mm, vexa::im_module::kPointShown, p);
    if (shown != 0 || p.x != corners[i].first || p.y != corners[i].second || p.w <= 0 || p.h <= 0) {
      continue;
    }
    tagRect mon = p;
    const int ret = Query(mm, vexa::im_module::kMonitorOfRectangle, mon);
    if (ret != 0) {
      VEXA_ERROR("acquire cursor monitor rectangle failed, ret: [%d], skip status window reuse ",
                 ret);
      continue;
    }
    const bool left = i < 2, top = i % 2 == 0;
    x = left ? std::min(s.x, mon.x + mon.w - s.w) : std::max(s.x, mon.x);
    y = top ? std::min(s.y, mon.y + mon.h - s.h) : std::max(s.y, mon.y);
    on = mon;
    return true;
  }
  return false;
}

}  // namespace

WindowPlacer::Shown ModuleState::SoftKeyboardObstacle(const tagRect& /*area*/, bool hidden_bar) {
  if (!softkeyboard_shown_) return {Role::kKeyboard, {}};
  const tagRect k =
      softkeyboard_target_pending_ ? softkeyboard_target_ : WindowRect(kRectSoftKeyboard);
  // With the room of its composition bar (above it, below it at the top)
  // while the bar shows, or with `hidden_bar` even while it is hidden.
  return {Role::kKeyboard, k, keyboard_bar_shown_ || hidden_bar ? keyboard_bar_height_ : 0};
}

WindowPlacer::Shown ModuleState::T9Obstacle() {
  tagRect t, bar;
  if (!t9_shown_ || panel_ == nullptr ||
      panel_->acquire_window_rect(kT9Keyboard, t.x, t.y, t.w, t.h) != 0 || t.w <= 0 || t.h <= 0) {
    return {Role::kT9, {}};
  }
  if (panel_->acquire_window_rect(kT9Bar, bar.x, bar.y, bar.w, bar.h) != 0) bar = {};
  return {Role::kT9, t, std::max(bar.h, 0)};
}

void CInputMethodModule::CalculateStatusWindowPosition(int& x, int& y) {
  tagRect s = d_->WindowRect(kRectStatus);
  Record(d_->status_record_, s);
  if (s.w == 0 || s.h == 0) {
    x = s.x, y = s.y;  // a window without size keeps its place
    return;
  }
  const tagRect mon = d_->PrimaryMonitor();
  double scale = 1.0;
  CalculateScaleFactorOnCoordinateScreen(mon.x, mon.y, scale);
  scale = std::max(scale, 1.0);
  const WindowPlacer placer(mon, scale);
  // The panel reports the size in pixels; the placement works in logical
  // units.
  const tagRect pixels = s;
  s.w = static_cast<int32_t>(s.w / scale), s.h = static_cast<int32_t>(s.h / scale);
  tagRect& placed = d_->status_default_;  // where the default place put it, and its size
  // Last, the window keeps off the soft keyboard, within the monitor it is
  // on. A window given its default place keeps following it (and so comes
  // back there when the keyboard goes).
  auto apart = [&](tagPoint p, const tagRect& on, bool at_default_place) {
    const WindowPlacer within(on, scale);
    // At its default place it keeps off the line being typed too, and off
    // the room of the keyboard's composition bar while that is hidden (it
    // moves no more once the user composes). A place of the user's moves
    // only off the windows shown.
    const tagRect cursor = at_default_place ? d_->Cursor() : tagRect{};
    p = within.Settle(Role::kStatus, {p.x, p.y, pixels.w, pixels.h}, 0,
                      {d_->SoftKeyboardObstacle(on, at_default_place), d_->T9Obstacle()}, cursor);
    x = p.x, y = p.y;
    placed = at_default_place ? tagRect{p.x, p.y, s.w, s.h} : tagRect{-1, -1, -1, -1};
  };
  // A window still at the default place it was given follows its size there:
  // the bar sizes itself after its first showing.
  const bool at_default = placed.w > 0 && placed.x == pixels.x && placed.y == pixels.y;
  // 0 is a coordinate: a window at 0,0 has a place when it was put there.
  const bool has_place = s.x != 0 || s.y != 0 || d_->at_origin_[kRectStatus];
  bool to_default_place = true;  // false: go on at the margin checks
  const bool restored = d_->status_restored_ && has_place;
  d_->status_restored_ = false;
  tagRect on = mon;
  if (!(mon == d_->last_status_monitor_) && !restored) {
    d_->last_status_monitor_ = mon;
    s.x = s.y = 0;  // another primary monitor: back to the default place
  } else if (!(mon == d_->last_status_monitor_)) {
    d_->last_status_monitor_ = mon;  // a restored place is kept on a monitor below
    to_default_place = false;
    if (d_->mm_ != nullptr && KeepOnMonitor(d_->mm_, pixels, x, y, on)) {
      apart({x, y}, on, false);
      return;
    }
    to_default_place = true;
    s.x = s.y = 0;  // no monitor shows it any more
  } else if (at_default) {
    s.x = s.y = 0;
  } else if (has_place) {
    to_default_place = false;
    if (d_->mm_ == nullptr) {
      d_->NoMonitorModule();
    } else if (KeepOnMonitor(d_->mm_, pixels, x, y, on)) {
      apart({x, y}, on, false);
      return;
    }
  }
  if (to_default_place && s.x == 0 && s.y == 0) {
    const tagPoint p = placer.StatusDefault(s.w, s.h);
    s.x = p.x, s.y = p.y;
  }
  const tagPoint p = placer.StatusInside(s);
  apart(p, mon, p == placer.StatusDefault(s.w, s.h));
}

void CInputMethodModule::CalculateSoftKeyboardWindowRectangle(int& x, int& y, int& w, int& h) {
  const tagRect cursor = d_->Cursor();
  double scale = 1.0;
  if (d_->SettingBool("config_dpi_awareness", false)) {
    CalculateScaleFactorOnCoordinateScreen(cursor.x, cursor.y, scale);
  }
  tagRect k = d_->WindowRect(kRectSoftKeyboard);
  const tagRect pixels = k;
  k.w = static_cast<int32_t>(k.w / scale), k.h = static_cast<int32_t>(k.h / scale);
  Record(d_->softkeyboard_record_, k);
  const tagRect mon = d_->MonitorOfCursor(cursor);
  const WindowPlacer placer(mon, scale);
  const bool at_origin = d_->at_origin_[kRectSoftKeyboard];
  tagRect on = mon;
  int kx = 0, ky = 0;
  d_->softkeyboard_sized_ = false;
  // A keyboard still where its default place put it follows that place
  // (its size once shown, the text being typed).
  // So does a keyboard that lies where that place puts it (left there by an
  // earlier session of the panel).
  const tagRect& given = d_->softkeyboard_default_;
  const bool where_default =
      pixels.w > 0 && pixels.h > 0 && (pixels.x != 0 || pixels.y != 0) &&
      !d_->FrontBool("FixedSoftKeyboard", "fixed", false) && mon.w >= pixels.w &&
      placer.BottomCentred(pixels.w, pixels.h) == tagPoint{pixels.x, pixels.y};
  const bool at_default = (given.w > 0 && given.x == pixels.x && given.y == pixels.y &&
                           (k.x != 0 || k.y != 0 || at_origin)) ||
                          where_default;
  bool default_place = false;
  if (!at_default && placer.KeepsSoftKeyboard(k, at_origin)) {
    x = k.x, y = k.y, w = k.w, h = k.h;  // keep the current place
  } else if (!at_default && (k.x != 0 || k.y != 0 || at_origin) && (k.w != 0 || k.h != 0) &&
             d_->mm_ != nullptr && KeepOnMonitor(d_->mm_, pixels, kx, ky, on)) {
    // On another monitor than the cursor's: it stays there.
    x = kx, y = ky, w = k.w, h = k.h;
  } else if (d_->FrontBool("FixedSoftKeyboard", "fixed", false)) {
    d_->softkeyboard_sized_ = true;
    // [FixedSoftKeyboard], with a size per orientation when
    // [FixedSoftKeyboard_AutoHorizontalVertical] is enabled.
    const char* section = "FixedSoftKeyboard";
    const char *width_key = "width", *height_key = "height";
    if (d_->FrontBool("FixedSoftKeyboard_AutoHorizontalVertical", "enabled", false)) {
      section = "FixedSoftKeyboard_AutoHorizontalVertical";
      width_key = placer.Portrait() ? "widthV" : "widthH";
      height_key = placer.Portrait() ? "heightV" : "heightH";
    }
    k = placer.FixedSoftKeyboard(
        d_->FrontDouble(section, width_key, 0), d_->FrontDouble(section, height_key, 0),
        d_->FrontLong("FixedSoftKeyboard", "x", 0), d_->FrontLong("FixedSoftKeyboard", "y", 0));
    x = k.x, y = k.y, w = k.w, h = k.h;
    default_place = d_->FrontLong("FixedSoftKeyboard", "x", 0) <= 0 &&
                    d_->FrontLong("FixedSoftKeyboard", "y", 0) <= 0;
  } else {
    k = placer.SoftKeyboard();
    x = k.x, y = k.y, w = k.w, h = k.h;
    // Centred by the size it shows (its layout's, once the panel tells it),
    // not by the box the rule gives.
    if (pixels.w > 0 && pixels.h > 0) {
      const tagPoint c = placer.BottomCentred(pixels.w, pixels.h);
      x = c.x, y = c.y;
    }
    default_place = true;
  }
  // Where the panel will show it: its size in pixels (the panel's, once it
  // has one), inside one monitor: never across two.
  const int pw = pixels.w > 0 ? pixels.w : static_cast<int>(w * scale);
  const int ph = pixels.h > 0 ? pixels.h : static_cast<int>(h * scale);
  const WindowPlacer inside(on, scale);
  tagPoint p = inside.Inside({x, y}, pw, ph);
  if (default_place) {
    // Clear of the text being typed where the monitor has room, with the
    // composition bar above the keyboard.
    p = inside.Settle(Role::kKeyboard, {p.x, p.y, pw, ph}, d_->keyboard_bar_height_, {}, cursor);
    d_->softkeyboard_default_ = {p.x, p.y, pw, ph};
  } else {
    d_->softkeyboard_default_ = {-1, -1, -1, -1};
  }
  x = p.x, y = p.y;
  d_->softkeyboard_target_ = {p.x, p.y, pw, ph};
}

void CInputMethodModule::CalculateT9KeyboardWindowRectangle(int& x, int& y, int& w, int& h) {
  if (!d_->FrontBool("FixedT9Keyboard", "fixed", false)) {
    x = y = w = h = -1;
    return;
  }
  x = static_cast<int>(d_->FrontLong("FixedT9Keyboard", "x", 0));
  y = static_cast<int>(d_->FrontLong("FixedT9Keyboard", "y", 0));
  w = static_cast<int>(d_->FrontLong("FixedT9Keyboard", "width", 0));
  h = static_cast<int>(d_->FrontLong("FixedT9Keyboard", "height", 0));
}
