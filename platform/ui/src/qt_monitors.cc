// The monitors of the X display (RandR 1.5), and their changes: on a
// connection of our own that the loop reads when it has data. The server
// tells every client that asks when its monitors change (one added, removed
// or moved: a configure event of the root window), so nothing is polled.
#include <QGuiApplication>
#include <QSocketNotifier>
#include <memory>
#include <vector>

#include "native.h"

// Xlib last: its macros clash with Qt's headers.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace vexa::ui::detail {
namespace {

class MonitorWatch {
 public:
  static MonitorWatch* Get() {
    static MonitorWatch* watch = new MonitorWatch();  // lives with the process
    return watch->display_ ? watch : nullptr;
  }

  std::vector<CUIRect> Monitors() const {
    std::vector<CUIRect> out;
    int count = 0;
    XRRMonitorInfo* info = XRRGetMonitors(display_, DefaultRootWindow(display_), True, &count);
    for (int i = 0; info && i < count; ++i) {
      const XRRMonitorInfo& m = info[i];
      if (m.width <= 0 || m.height <= 0) continue;
      const CUIRect r(m.x, m.y, m.x + m.width, m.y + m.height);
      // The primary one first.
      if (m.primary) {
        out.insert(out.begin(), r);
      } else {
        out.push_back(r);
      }
    }
    if (info) XRRFreeMonitors(info);
    return out;
  }

  void Watch(std::function<void()> on_change) {
    on_change_ = std::move(on_change);
    // A monitor set or deleted reaches the clients as a configure event of
    // the root window; a new screen size as RandR's own.
    XSelectInput(display_, DefaultRootWindow(display_), on_change_ ? StructureNotifyMask : 0);
    XRRSelectInput(display_, DefaultRootWindow(display_),
                   on_change_ ? RRScreenChangeNotifyMask : 0);
    XFlush(display_);
  }

 private:
  MonitorWatch() {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return;
    int major = 0, minor = 0;
    if (!XRRQueryExtension(display, &event_base_, &error_base_) ||
        !XRRQueryVersion(display, &major, &minor) || major < 1 || (major == 1 && minor < 5)) {
      XCloseDisplay(display);
      return;
    }
    display_ = display;
    notifier_ =
        std::make_unique<QSocketNotifier>(ConnectionNumber(display_), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { Read(); });
  }

  void Read() {
    bool changed = false;
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      XRRUpdateConfiguration(&event);
      changed =
          changed || event.type == event_base_ + RRScreenChangeNotify ||
          (event.type == ConfigureNotify && event.xconfigure.window == DefaultRootWindow(display_));
    }
    if (!changed || !on_change_) return;
    // The watcher may stop watching: it runs on a copy.
    const std::function<void()> call = on_change_;
    call();
  }

  Display* display_ = nullptr;
  int event_base_ = 0, error_base_ = 0;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::function<void()> on_change_;
};

}  // namespace

std::vector<CUIRect> DisplayMonitorRects() {
  const MonitorWatch* watch = MonitorWatch::Get();
  return watch ? watch->Monitors() : std::vector<CUIRect>();
}

bool WatchDisplayMonitors(std::function<void()> on_change) {
  MonitorWatch* watch = MonitorWatch::Get();
  if (!watch) return false;
  watch->Watch(std::move(on_change));
  return true;
}

}  // namespace vexa::ui::detail
