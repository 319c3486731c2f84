// Multi-monitor module: answers monitor geometry from the X server's RandR
// monitors (RandR 1.5), which also reflect monitors set by "xrandr
// --setmonitor". The monitor list is read afresh for every query, so screen
// changes are seen at once.
//
// Thread safety: one process-wide display connection, every use under
// g_mutex, opened by init or on the first query and kept for the life of the
// process.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "vexa/im_module/export.h"
#include "vexa/im_module/plugins.h"

namespace {

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool primary = false;
  bool Contains(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
  long long Overlap(const Rect& o) const {
    const long long left = std::max(x, o.x), right = std::min(x + w, o.x + o.w);
    const long long top = std::max(y, o.y), bottom = std::min(y + h, o.y + o.h);
    return right > left && bottom > top ? (right - left) * (bottom - top) : 0;
  }
};

std::mutex g_mutex;
Display* g_display = nullptr;  // guarded by g_mutex

// REQUIRES: g_mutex held.
Display* OpenDisplay() {
  if (g_display != nullptr) return g_display;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return nullptr;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base) ||
      !XRRQueryVersion(display, &major, &minor) || major < 1 || (major == 1 && minor < 5)) {
    XCloseDisplay(display);
    return nullptr;
  }
  g_display = display;
  return g_display;
}

// The active monitors with a positive size. REQUIRES: g_mutex held.
std::vector<Rect> Monitors(Display* display) {
  int count = 0;
  std::unique_ptr<XRRMonitorInfo, int (*)(XRRMonitorInfo*)> infos(
      XRRGetMonitors(display, DefaultRootWindow(display), True, &count),
      [](XRRMonitorInfo* p) { return p != nullptr ? (XRRFreeMonitors(p), 0) : 0; });
  std::vector<Rect> monitors;
  for (int i = 0; infos && i < count; ++i) {
    const XRRMonitorInfo& m = infos.get()[i];
    if (m.width > 0 && m.height > 0) {
      monitors.push_back({m.x, m.y, m.width, m.height, m.primary != 0});
    }
  }
  return monitors;
}

const Rect* Primary(const std::vector<Rect>& monitors) {
  for (const Rect& m : monitors) {
    if (m.primary) return &m;
  }
  return monitors.empty() ? nullptr : &monitors.front();
}

// Where monitors nest (a monitor of the whole screen beside monitors set on
// parts of it), the smallest one that holds the point is the one meant.
const Rect* Showing(const std::vector<Rect>& monitors, const Rect& r) {
  const Rect* holder = nullptr;
  for (const Rect& m : monitors) {
    if (m.Contains(r.x, r.y) &&
        (holder == nullptr || 1LL * m.w * m.h < 1LL * holder->w * holder->h)) {
      holder = &m;
    }
  }
  if (holder != nullptr) return holder;
  if (r.w < 1 || r.h < 1) return nullptr;
  const Rect* best = nullptr;
  long long best_overlap = 0;
  for (const Rect& m : monitors) {
    if (m.Overlap(r) > best_overlap) best = &m, best_overlap = m.Overlap(r);
  }
  return best;
}

int Init(const char* /*frontend_ini_path*/) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return OpenDisplay() != nullptr ? 0 : -1;
}

int Query(int code, int* x, int* y, int* w, int* h, void* /*reserved*/) {
  if (x == nullptr || y == nullptr || w == nullptr || h == nullptr) return -1;
  std::lock_guard<std::mutex> lock(g_mutex);
  Display* display = OpenDisplay();
  if (display == nullptr) return -2;
  const std::vector<Rect> monitors = Monitors(display);
  const Rect* found = nullptr;
  switch (code) {
    case vexa::im_module::kPrimaryMonitor:
      found = Primary(monitors);
      break;
    case vexa::im_module::kMonitorOfRectangle:
      found = Showing(monitors, {*x, *y, *w, *h});
      break;
    case vexa::im_module::kPointShown:
      found = Showing(monitors, {*x, *y, 0, 0});
      *w = found != nullptr ? found->w : 0;
      *h = found != nullptr ? found->h : 0;
      return found != nullptr ? 0 : -3;
    default:
      return -1;
  }
  if (found == nullptr) return -3;
  *x = found->x, *y = found->y, *w = found->w, *h = found->h;
  return 0;
}

vexa_module_multi_monitor g_table = {Init, Query};

}  // namespace

extern "C" VEXA_IM_MODULE_EXPORT vexa_module_multi_monitor*
load_vexa_module_multi_monitor_symbols() {
  return &g_table;
}
