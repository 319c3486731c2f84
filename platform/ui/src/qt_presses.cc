// Presses anywhere on the X display, for windows that close on a press
// outside them: XInput 2's raw button presses on the root window, which the
// server sends to every client that asks (also while another client holds a
// grab), on a connection of our own that the loop reads when it has data.
// Asked for only while someone watches, so an idle desktop sends nothing.
#include <QGuiApplication>
#include <QSocketNotifier>
#include <memory>

#include "native.h"

// Xlib last: its macros clash with Qt's headers.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace vexa::ui::detail {
namespace {

class DisplayPresses {
 public:
  static DisplayPresses* Get() {
    static DisplayPresses* presses = new DisplayPresses();  // lives with the process
    return presses->display_ ? presses : nullptr;
  }

  void Watch(std::function<void(int, int)> on_press) {
    on_press_ = std::move(on_press);
    Select(static_cast<bool>(on_press_));
  }

 private:
  DisplayPresses() {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return;
    int event = 0, error = 0, major = 2, minor = 1;
    if (!XQueryExtension(display, "XInputExtension", &opcode_, &event, &error) ||
        XIQueryVersion(display, &major, &minor) != Success) {
      XCloseDisplay(display);
      return;
    }
    display_ = display;
    notifier_ =
        std::make_unique<QSocketNotifier>(ConnectionNumber(display_), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { Read(); });
  }

  void Select(bool on) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    if (on) XISetMask(bits, XI_RawButtonPress);
    XIEventMask mask;
    mask.deviceid = XIAllMasterDevices;
    mask.mask_len = sizeof(bits);
    mask.mask = bits;
    XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
    XFlush(display_);
  }

  void Read() {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      const bool press = event.xcookie.type == GenericEvent && event.xcookie.extension == opcode_ &&
                         XGetEventData(display_, &event.xcookie) &&
                         event.xcookie.evtype == XI_RawButtonPress;
      if (event.xcookie.type == GenericEvent) XFreeEventData(display_, &event.xcookie);
      if (!press || !on_press_) continue;
      Window root = 0, child = 0;
      int x = 0, y = 0, wx = 0, wy = 0;
      unsigned int buttons = 0;
      if (XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &x, &y, &wx, &wy,
                        &buttons)) {
        // The watcher may stop watching: it runs on a copy.
        const std::function<void(int, int)> call = on_press_;
        call(x, y);
      }
    }
  }

  Display* display_ = nullptr;
  int opcode_ = 0;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::function<void(int, int)> on_press_;
};

}  // namespace

bool WatchDisplayPresses(std::function<void(int x, int y)> on_press) {
  DisplayPresses* presses = DisplayPresses::Get();
  if (!presses) return false;
  presses->Watch(std::move(on_press));
  return true;
}

}  // namespace vexa::ui::detail
