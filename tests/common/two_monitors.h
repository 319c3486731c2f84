// Two RandR monitors side by side on the test display, set the way
// "xrandr --setmonitor" sets them: "vexa-left" at x 0 holding the screen's
// output, "vexa-right" at x 960 without one, each 960x1080; the one named
// primary. Removed again at the end. Header-only: link Xrandr and X11.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace vexa::test {

class TwoMonitors {
 public:
  explicit TwoMonitors(bool right_primary) : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    XRRScreenResources* resources = XRRGetScreenResources(display_, DefaultRootWindow(display_));
    Set("vexa-left", 0, !right_primary,
        resources != nullptr && resources->noutput > 0 ? resources->outputs[0] : None);
    Set("vexa-right", 960, right_primary, None);
    if (resources != nullptr) XRRFreeScreenResources(resources);
    XSync(display_, False);
  }
  ~TwoMonitors() {
    if (display_ == nullptr) return;
    for (const char* name : {"vexa-left", "vexa-right"}) {
      XRRDeleteMonitor(display_, DefaultRootWindow(display_), XInternAtom(display_, name, False));
    }
    XSync(display_, False);
    XCloseDisplay(display_);
  }
  TwoMonitors(const TwoMonitors&) = delete;
  TwoMonitors& operator=(const TwoMonitors&) = delete;
  bool ok() const { return display_ != nullptr; }

 private:
  void Set(const char* name, int x, bool primary, RROutput output) {
    XRRMonitorInfo* m = XRRAllocateMonitor(display_, output != None ? 1 : 0);
    m->name = XInternAtom(display_, name, False);
    m->x = x, m->y = 0, m->width = 960, m->height = 1080, m->mwidth = 254, m->mheight = 286;
    m->primary = primary;
    if (output != None) m->outputs[0] = output;
    XRRSetMonitor(display_, DefaultRootWindow(display_), m);
    XRRFreeMonitors(m);
  }
  Display* display_;
};

}  // namespace vexa::test
