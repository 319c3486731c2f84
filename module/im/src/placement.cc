// Window placement: where the composition, status, soft-keyboard and T9
// windows go, from the cursor, the panel's window rectangles, the monitors of
// the multi-monitor module, the desktop scale factor and the [Fixed...]
// sections of frontend.ini.
#include <algorithm>

#include "module_state.h"
#include "trace.h"
#include "vexa/im_module/plugins.h"
#include "vexa/panel/ipanel.h"
#include "vexa/utility/files.h"

namespace {

const char* const kRectNames[] = {kComposition, kStatus, kSoftKeyboard};

tagRect Get(const int32_t r[4]) { return {r[0], r[1], r[2], r[3]}; }
void Set(int32_t r[4], const tagRect& v) { r[0] = v.x, r[1] = v.y, r[2] = v.w, r[3] = v.h; }
void Record(tagWindowRecord& record, const tagRect& r) { record = {true, r.x, r.y, r.w, r.h}; }

// query(code) of the multi-monitor module on `r` (input and output).
int Query(vexa_module_multi_monitor* mm, int code, tagRect& r) {
  uint64_t reserved = 0;
  return mm->query(code, &r.x, &r.y, &r.w, &r.h, &reserved);
}

// True the first time `error` happens to the module's session.
bool FirstTime(const CInputMethodModule& m, ePlacementError error) {
  unsigned& logged = CImModuleAccess::Cache(m).placement_errors_logged;
  if (logged & error) return false;
  logged |= error;
  return true;
}

void NoMonitorModule(const CInputMethodModule& m) {
  if (!FirstTime(m, kNoMonitorModule)) return;
  VEXA_ERROR("Has No VEXA Module Multi Monitor, can not calculate monitor rectangle ");
}

}  // namespace

tagRect CImModuleAccess::WindowRect(M& m, eRectWindow window) {
  tagPlacementCache& cache = Cache(m);
  if (cache.active && cache.rect_fetched[window]) return cache.rects[window];
  if (cache.from_last && cache.last_known[window]) return cache.last_rects[window];
  tagRect r;
  if (m.m_panel != nullptr) {
    int ret = 0;
    if (window == kRectWorkarea) {
      ret = m.m_panel->acquire_workarea(r.x, r.y, r.w, r.h);
    } else {
      ret = m.m_panel->acquire_window_rect(kRectNames[window], r.x, r.y, r.w, r.h);
    }
    if (window == kRectWorkarea && (ret != 0 || r.w <= 0 || r.h <= 0)) r = {};
  }
  cache.last_known[window] = true;
  cache.last_rects[window] = r;
  if (cache.active) cache.rect_fetched[window] = true, cache.rects[window] = r;
  return r;
}

tagRect CImModuleAccess::Cursor(M& m) {
  m.GetCursorRectangle(m.m_cursor[0], m.m_cursor[1], m.m_cursor[2], m.m_cursor[3]);
  return Get(m.m_cursor);
}

void CInputMethodModule::CalculateScreenWorkareaRectangle(int& x, int& y, int& w, int& h) {
  const tagRect area = CImModuleAccess::WindowRect(*this, kRectWorkarea);
  if (area.w > 0 && area.h > 0) {
    x = area.x, y = area.y, w = area.w, h = area.h;
  } else if (m_monitor[2] >= 1 && m_monitor[3] >= 1) {
    x = m_monitor[0], y = m_monitor[1], w = m_monitor[2], h = m_monitor[3];
  } else {
    x = 0, y = 0, w = 1920, h = 1080;
  }
}

void CInputMethodModule::CalculateScaleFactorOnCoordinateScreen(int /*x*/, int /*y*/,
                                                                double& factor) {
  factor = vexa::helper::acquire_system_scale_factor();
}

tagRect CImModuleAccess::MonitorOfCursor(M& m, const tagRect& cursor) {
  int32_t* mon = m.m_monitor;
  if (m.m_mm == nullptr) {
    NoMonitorModule(m);
    m.CalculateScreenWorkareaRectangle(mon[0], mon[1], mon[2], mon[3]);
    return Get(mon);
  }
  tagRect r = cursor;
  const int ret = Query(m.m_mm, vexa::im_module::kMonitorOfRectangle, r);
  const bool empty = (r.x == -1 || r.x == 0) && (r.y == -1 || r.y == 0) && r.w == -1 && r.h == -1;
  if (ret != 0 || empty) {
    if (FirstTime(m, kCursorMonitorFailed)) {
      VEXA_ERROR(
          "acquire cursor monitor rectangle failed, ret: [%d], fallback to default workarea ", ret);
    } else {
      VEXA_TRACE(
          "acquire cursor monitor rectangle failed, ret: [%d], fallback to default workarea ", ret);
    }
    m.CalculateScreenWorkareaRectangle(mon[0], mon[1], mon[2], mon[3]);
  } else {
    Set(mon, r);
  }
  return Get(mon);
}

tagRect CImModuleAccess::PrimaryMonitor(M& m) {
  int32_t* mon = m.m_monitor;
  if (m.m_mm == nullptr) {
    NoMonitorModule(m);
    m.CalculateScreenWorkareaRectangle(mon[0], mon[1], mon[2], mon[3]);
    return Get(mon);
  }
  tagRect r;
  const int ret = Query(m.m_mm, vexa::im_module::kPrimaryMonitor, r);
  if (ret != 0) {
    if (FirstTime(m, kPrimaryMonitorFailed)) {
      VEXA_ERROR(
          "acquire primary monitor rectangle failed, ret: [%d], fallback to default workarea ",
          ret);
    } else {
      VEXA_TRACE(
          "acquire primary monitor rectangle failed, ret: [%d], fallback to default workarea ",
          ret);
    }
    m.CalculateScreenWorkareaRectangle(mon[0], mon[1], mon[2], mon[3]);
  } else {
    Set(mon, r);
  }
  return Get(mon);
}

void CInputMethodModule::CalculateCompositionWindowPosition(int& x, int& y) {
  tagRect cursor = CImModuleAccess::Cursor(*this);
  if (cursor.x == 0 && cursor.y == 0) {
    const long fx = CImModuleAccess::FrontLong(*this, "FixedCompositionWindow_0_0", "x", -1);
    const long fy = CImModuleAccess::FrontLong(*this, "FixedCompositionWindow_0_0", "y", -1);
    if (fx >= 1 && fy >= 1)
      cursor.x = static_cast<int32_t>(fx), cursor.y = static_cast<int32_t>(fy);
  }
  const tagRect mon = CImModuleAccess::MonitorOfCursor(*this, cursor);
  const tagRect c = CImModuleAccess::WindowRect(*this, kRectComposition);
  Record(m_composition_record, c);
  x = cursor.x + cursor.w;
  y = cursor.y + cursor.h;
  if (x + c.w > mon.x + mon.w) x = std::max(mon.x + mon.w - c.w, mon.x);
  if (y + c.h > mon.y + mon.h) y = cursor.y - c.h;  // flip above the cursor
}

namespace {

// The status window's corner rule: a user-placed window whose corner some
// monitor shows stays, pulled inside that monitor. False when no corner is
// shown.
bool KeepOnMonitor(vexa_module_multi_monitor* mm, const tagRect& s, int& x, int& y) {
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
    return true;
  }
  return false;
}

// The soft keyboard's default size (logical) on a monitor of logical size
// lw x lh: as wide as the monitor's shorter side, two fifths as high.
void DefaultKeyboardSize(int lw, int lh, int& w, int& h) {
  const int side = lw < lh ? lw : lh;
  if (side <= 32) {
    w = 1024, h = 409;
  } else {
    w = side, h = 2 * side <= 164 ? 256 : 2 * side / 5;
  }
}

// Where the status window's default place (x, y; size w x h in pixels) lies
// under the default soft keyboard of mon, it moves right of the keyboard,
// or above it when the monitor has no room there.
void BesideDefaultKeyboard(const tagRect& mon, double scale, int w, int h, int& x, int& y) {
  const int lw = static_cast<int>(mon.w / scale), lh = static_cast<int>(mon.h / scale);
  int kw = 0, kh = 0;
  DefaultKeyboardSize(lw, lh, kw, kh);
  const int left = static_cast<int>((lw - kw) * scale * 0.5 + mon.x);
  const int top = static_cast<int>((lh - kh) * scale + mon.y - 128.0);
  const int right = left + static_cast<int>(kw * scale),
            bottom = top + static_cast<int>(kh * scale);
  if (x >= right || x + w <= left || y >= bottom || y + h <= top) return;
  constexpr int kGap = 8;
  if (right + kGap + w <= mon.x + mon.w) {
    x = right + kGap;
  } else {
    y = top - kGap - h;
  }
}

}  // namespace

void CInputMethodModule::CalculateStatusWindowPosition(int& x, int& y) {
  using A = CImModuleAccess;
  tagRect s = A::WindowRect(*this, kRectStatus);
  Record(m_status_record, s);
  const bool had_position = s.x != 0 || s.y != 0;
  if (s.w == 0 || s.h == 0) {
    x = s.x, y = s.y;  // a window without size keeps its place
    return;
  }
  const tagRect mon = A::PrimaryMonitor(*this);
  double scale = 1.0;
  CalculateScaleFactorOnCoordinateScreen(mon.x, mon.y, scale);
  scale = std::max(scale, 1.0);
  const int lw = static_cast<int>(mon.w / scale), lh = static_cast<int>(mon.h / scale);
  auto scale_size = [&] {
    s.w = static_cast<int32_t>(s.w / scale), s.h = static_cast<int32_t>(s.h / scale);
  };
  // The default place: near the bottom right, beside the default soft
  // keyboard rather than under it.
  auto default_place = [&] {
    int dx = static_cast<int>((lw - s.w) * scale + mon.x - 384.0);
    int dy = static_cast<int>((lh - s.h) * scale + mon.y - 128.0);
    BesideDefaultKeyboard(mon, scale, static_cast<int>(s.w * scale), static_cast<int>(s.h * scale),
                          dx, dy);
    return std::pair<int, int>{dx, dy};
  };
  auto default_x = [&] { return default_place().first; };
  auto default_y = [&] { return default_place().second; };
  bool to_default_place = true;  // false: go on at the margin checks
  if (!(mon == Get(m_last_status_monitor))) {
    Set(m_last_status_monitor, mon);
    s.x = s.y = 0;  // another primary monitor: back to the default place
  } else if (s.x != 0) {
    to_default_place = false;
    if (s.y != 0 && m_mm == nullptr) {
      NoMonitorModule(*this);
    } else if (s.y != 0 && KeepOnMonitor(m_mm, s, x, y)) {
      return;
    }
    scale_size();
  }
  if (to_default_place) {
    if (had_position) scale_size();
    if (s.y == 0) s.x = default_x(), s.y = default_y();
  }
  if (s.x < mon.x || s.x > mon.x + mon.w) s.x = default_x();
  if (s.y < mon.y || s.y > mon.y + mon.h) s.y = default_y();
  const bool near_left = s.x <= mon.x + 383, near_top = s.y <= mon.y + 127;
  if (near_left && near_top) {
    x = default_x(), y = default_y();
  } else if (near_left) {
    x = mon.x + 384, y = s.y;
  } else if (near_top) {
    x = s.x, y = mon.y + 128;
  } else {
    x = s.x, y = s.y;
  }
}

namespace {

// Soft keyboard of a fixed place and size ([FixedSoftKeyboard]): a size above
// 1.0 is a length, one up to 1.0 a share of the monitor's logical side; a
// position above 0 is taken as it is, otherwise the keyboard is centred and
// put 128 pixels above the bottom.
void FixedSoftKeyboard(const CInputMethodModule& m, const tagRect& mon, double scale, int lw,
                       int lh, int& x, int& y, int& w, int& h) {
  using A = CImModuleAccess;
  const long fx = A::FrontLong(m, "FixedSoftKeyboard", "x", 0);
  const long fy = A::FrontLong(m, "FixedSoftKeyboard", "y", 0);
  double width = 0, height = 0;
  if (A::FrontBool(m, "FixedSoftKeyboard_AutoHorizontalVertical", "enabled", false)) {
    const char* suffix_w = lw < lh ? "widthV" : "widthH";
    const char* suffix_h = lw < lh ? "heightV" : "heightH";
    width = A::FrontDouble(m, "FixedSoftKeyboard_AutoHorizontalVertical", suffix_w, 0);
    height = A::FrontDouble(m, "FixedSoftKeyboard_AutoHorizontalVertical", suffix_h, 0);
  } else {
    width = A::FrontDouble(m, "FixedSoftKeyboard", "width", 0);
    height = A::FrontDouble(m, "FixedSoftKeyboard", "height", 0);
  }
  w = static_cast<int>(width > 1.0 ? width : width * lw);
  h = static_cast<int>(height > 1.0 ? height : height * lh);
  x = fx > 0 ? static_cast<int>(fx) : static_cast<int>(((lw - w) / 2) * scale + mon.x);
  y = fy > 0 ? static_cast<int>(fy) : static_cast<int>(mon.y + scale * (lh - h) - 128.0);
}

}  // namespace

void CInputMethodModule::CalculateSoftKeyboardWindowRectangle(int& x, int& y, int& w, int& h) {
  using A = CImModuleAccess;
  const tagRect cursor = A::Cursor(*this);
  double scale = 1.0;
  if (A::SettingBool(*this, "config_dpi_awareness", false)) {
    CalculateScaleFactorOnCoordinateScreen(cursor.x, cursor.y, scale);
  }
  tagRect k = A::WindowRect(*this, kRectSoftKeyboard);
  k.w = static_cast<int32_t>(k.w / scale), k.h = static_cast<int32_t>(k.h / scale);
  Record(m_softkeyboard_record, k);
  const tagRect mon = A::MonitorOfCursor(*this, cursor);
  const bool inside = mon.x < k.x && k.x < mon.x + mon.w && mon.y < k.y && k.y < mon.y + mon.h;
  if ((k.x != 0 || k.y != 0) && (k.w != 0 || k.h != 0) && inside) {
    x = k.x, y = k.y, w = k.w, h = k.h;  // keep the current place
    return;
  }
  const int lw = static_cast<int>(mon.w / scale), lh = static_cast<int>(mon.h / scale);
  if (A::FrontBool(*this, "FixedSoftKeyboard", "fixed", false)) {
    FixedSoftKeyboard(*this, mon, scale, lw, lh, x, y, w, h);
    return;
  }
  DefaultKeyboardSize(lw, lh, w, h);
  x = static_cast<int>((lw - w) * scale * 0.5 + mon.x);
  y = static_cast<int>((lh - h) * scale + mon.y - 128.0);
}

void CInputMethodModule::CalculateT9KeyboardWindowRectangle(int& x, int& y, int& w, int& h) {
  using A = CImModuleAccess;
  if (!A::FrontBool(*this, "FixedT9Keyboard", "fixed", false)) {
    x = y = w = h = -1;
    return;
  }
  x = static_cast<int>(A::FrontLong(*this, "FixedT9Keyboard", "x", 0));
  y = static_cast<int>(A::FrontLong(*this, "FixedT9Keyboard", "y", 0));
  w = static_cast<int>(A::FrontLong(*this, "FixedT9Keyboard", "width", 0));
  h = static_cast<int>(A::FrontLong(*this, "FixedT9Keyboard", "height", 0));
}
