// The desktop's scale factor, for placing windows in logical pixels.
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/extensions/Xrandr.h>
#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vexa/utility/files.h"
#include "vexa/utility/shared_library.h"

namespace vexa::helper {
namespace {

// A positive, plausible factor from text, or 0.
double ParseFactor(const char* text, double divisor) {
  if (text == nullptr) return 0.0;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0') return 0.0;
  const double factor = value / divisor;
  return factor > 0.0 && factor < 64.0 ? factor : 0.0;
}

// The few Xlib functions the factor needs. Xlib is loaded when the factor is
// first asked for on an X display, not by every process that links this
// library (front-ends in Fcitx, services without a display).
struct Xlib {
  decltype(&XOpenDisplay) open_display;
  decltype(&XResourceManagerString) resource_string;
  decltype(&XrmInitialize) rm_initialize;
  decltype(&XrmGetStringDatabase) get_database;
  decltype(&XrmGetResource) get_resource;
  decltype(&XrmDestroyDatabase) destroy_database;
  decltype(&XCloseDisplay) close_display;
  decltype(&XDefaultRootWindow) default_root;
  decltype(&XGetAtomName) atom_name;
  decltype(&XFree) free;
};

bool LoadXlib(Xlib& x) {
  vexa::helper::SharedLibrary library("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  if (!library.loaded()) return false;
  if (!library.bind("XOpenDisplay", x.open_display) ||
      !library.bind("XResourceManagerString", x.resource_string) ||
      !library.bind("XrmInitialize", x.rm_initialize) ||
      !library.bind("XrmGetStringDatabase", x.get_database) ||
      !library.bind("XrmGetResource", x.get_resource) ||
      !library.bind("XrmDestroyDatabase", x.destroy_database) ||
      !library.bind("XCloseDisplay", x.close_display) ||
      !library.bind("XDefaultRootWindow", x.default_root) ||
      !library.bind("XGetAtomName", x.atom_name) || !library.bind("XFree", x.free)) {
    return false;
  }
  // Xlib keeps per-process state: once used it stays loaded.
  (void)library.release();
  return true;
}

// The RandR functions that name the primary monitor.
struct Xrandr {
  decltype(&XRRQueryExtension) query_extension;
  decltype(&XRRQueryVersion) query_version;
  decltype(&XRRGetMonitors) get_monitors;
  decltype(&XRRFreeMonitors) free_monitors;
};

bool LoadXrandr(Xrandr& r) {
  vexa::helper::SharedLibrary library("libXrandr.so.2", RTLD_NOW | RTLD_LOCAL);
  if (!library.loaded()) return false;
  if (!library.bind("XRRQueryExtension", r.query_extension) ||
      !library.bind("XRRQueryVersion", r.query_version) ||
      !library.bind("XRRGetMonitors", r.get_monitors) ||
      !library.bind("XRRFreeMonitors", r.free_monitors)) {
    return false;
  }
  // The extension hooks itself into Xlib's per-display state: it stays loaded.
  (void)library.release();
  return true;
}

// The name of the display's primary monitor (RandR 1.5 monitors: the one
// marked primary, else the first), the name Qt gives that screen; "" when
// the display cannot tell. The monitors are asked afresh on every call: the
// primary monitor changes when monitors come and go.
std::string PrimaryMonitorName() {
  const char* name = std::getenv("DISPLAY");
  Xlib x{};
  Xrandr r{};
  if (name == nullptr || *name == '\0' || !LoadXlib(x) || !LoadXrandr(r)) return {};
  Display* display = x.open_display(nullptr);
  if (display == nullptr) return {};
  std::string primary;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  // GetMonitors needs RandR 1.5: asked of an older server it would end the
  // process (Xlib's default error handler).
  if (r.query_extension(display, &event_base, &error_base) &&
      r.query_version(display, &major, &minor) && (major > 1 || (major == 1 && minor >= 5))) {
    int count = 0;
    XRRMonitorInfo* monitors = r.get_monitors(display, x.default_root(display), True, &count);
    const XRRMonitorInfo* chosen = nullptr;
    for (int i = 0; monitors != nullptr && i < count; ++i) {
      const XRRMonitorInfo& m = monitors[i];
      if (m.width <= 0 || m.height <= 0) continue;
      if (chosen == nullptr || (m.primary && !chosen->primary)) chosen = &m;
    }
    if (chosen != nullptr && chosen->name != None) {
      if (char* text = x.atom_name(display, chosen->name)) {
        primary = text;
        x.free(text);
      }
    }
    if (monitors != nullptr) r.free_monitors(monitors);
  }
  x.close_display(display);
  return primary;
}

std::string_view Trimmed(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// The primary screen's factor from QT_SCREEN_SCALE_FACTORS, or 0 when the
// variable gives it none. Qt reads the variable as ';'-separated entries:
// "NAME=factor" sets the screen of that name, a bare factor the screen at
// the entry's place in the list (every entry counts, an invalid one too);
// entries that are no positive number are ignored, and a later entry for
// the same screen wins. The front-ends place with one scale, and the screen
// they place on first is the primary one (the status bar's): Qt's first
// screen. Names are those of the X display's RandR monitors, looked up only
// when the variable names screens.
double PrimaryScreenFactor(std::string_view text) {
  struct Entry {
    std::string_view name;  // empty: by place
    size_t place;
    double factor;
  };
  std::vector<Entry> entries;
  bool named = false;
  for (size_t place = 0;; ++place) {
    const size_t end = text.find(';');
    const std::string_view entry = text.substr(0, end);
    const size_t equals = entry.rfind('=');
    const bool by_name = equals != std::string_view::npos && equals > 0;
    const std::string number(Trimmed(by_name ? entry.substr(equals + 1) : entry));
    const double factor = ParseFactor(number.c_str(), 1.0);
    if (factor > 0.0) {
      entries.push_back({by_name ? entry.substr(0, equals) : std::string_view(), place, factor});
      named = named || by_name;
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  const std::string primary = named ? PrimaryMonitorName() : std::string();
  double factor = 0.0;
  for (const Entry& e : entries) {
    if (e.name.empty() ? e.place == 0 : (!primary.empty() && e.name == primary)) factor = e.factor;
  }
  return factor;
}

// Xft.dpi / 96 from the resource database of the display, or 0.
double XftFactor() {
  const char* name = std::getenv("DISPLAY");
  Xlib x{};
  if (name == nullptr || *name == '\0' || !LoadXlib(x)) return 0.0;
  Display* display = x.open_display(nullptr);
  if (display == nullptr) return 0.0;
  double factor = 0.0;
  if (const char* resources = x.resource_string(display)) {
    x.rm_initialize();
    XrmDatabase db = x.get_database(resources);
    char* type = nullptr;
    XrmValue value{};
    if (db != nullptr && x.get_resource(db, "Xft.dpi", "Xft.Dpi", &type, &value) &&
        value.addr != nullptr) {
      factor = ParseFactor(value.addr, 96.0);
    }
    if (db != nullptr) x.destroy_database(db);
  }
  x.close_display(display);
  return factor;
}

}  // namespace

double acquire_system_scale_factor() {
  const double qt = ParseFactor(std::getenv("QT_SCALE_FACTOR"), 1.0);
  // With QT_SCREEN_SCALE_FACTORS set, Qt scales our windows by itself (the
  // window process then adds no factor of its own): a screen's scale is
  // QT_SCALE_FACTOR times the screen's factor, either 1 when not given.
  const char* screens = std::getenv("QT_SCREEN_SCALE_FACTORS");
  if (screens != nullptr && *screens != '\0') {
    const double screen = PrimaryScreenFactor(screens);
    return (qt > 0.0 ? qt : 1.0) * (screen > 0.0 ? screen : 1.0);
  }
  if (qt > 0.0) return qt;
  const double gdk = ParseFactor(std::getenv("GDK_SCALE"), 1.0);
  if (gdk > 0.0) return gdk;
  static std::once_flag once;
  static double xft = 0.0;
  std::call_once(once, [] { xft = XftFactor(); });
  return xft > 0.0 ? xft : 1.0;
}

}  // namespace vexa::helper
