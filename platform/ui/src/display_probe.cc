// Whether the toolkit's display can be opened, asked before the application
// object is created: Qt ends the process (abort) when its platform plug-in
// cannot connect, which would leave a service no say about how it ends.
#include "display_probe.h"

#include <X11/Xlib.h>
#include <wayland-client.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace vexa::ui::detail {
namespace {

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// "" when X11 answers, else why not.
std::string ProbeX11() {
  const std::string display = EnvOrEmpty("DISPLAY");
  if (display.empty()) return "DISPLAY is not set";
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return "cannot connect to the X display \"" + display + "\"";
  XCloseDisplay(d);
  return "";
}

std::string ProbeWayland() {
  wl_display* d = wl_display_connect(nullptr);
  if (d == nullptr) {
    const std::string name = EnvOrEmpty("WAYLAND_DISPLAY");
    return name.empty() ? "WAYLAND_DISPLAY is not set"
                        : "cannot connect to the Wayland display \"" + name + "\"";
  }
  wl_display_disconnect(d);
  return "";
}

// The platform list Qt would use: "-platform <list>" among the arguments,
// else QT_QPA_PLATFORM, else Qt 5's default on Linux, xcb.
std::string PlatformList(int argc, char** argv) {
  for (int i = 1; argv && i + 1 < argc; ++i) {
    if (argv[i] && argv[i + 1] && std::strcmp(argv[i], "-platform") == 0) return argv[i + 1];
  }
  const std::string env = EnvOrEmpty("QT_QPA_PLATFORM");
  return env.empty() ? "xcb" : env;
}

}  // namespace

std::string DisplayProblem(int argc, char** argv) {
  // Qt tries each platform of a ';'-separated list in turn; "name:options".
  const std::string list = PlatformList(argc, argv);
  std::string problems;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    std::string_view item(list.data() + start, end - start);
    std::string_view name = item.substr(0, item.find(':'));
    std::string problem;
    if (name == "xcb") {
      problem = ProbeX11();
    } else if (name.rfind("wayland", 0) == 0) {
      problem = ProbeWayland();
    }  // other platforms (offscreen, minimal, vnc, ...) need no display
    if (problem.empty()) return "";
    problems += (problems.empty() ? "" : "; ") + problem;
    start = end + 1;
  }
  return problems;
}

bool X11HasCompositor() {
  // Opened once and kept: the answer may change while the process runs.
  static Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
  const Atom selection = XInternAtom(display, name.c_str(), False);
  return XGetSelectionOwner(display, selection) != 0;
}

}  // namespace vexa::ui::detail
