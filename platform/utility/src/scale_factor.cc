// The desktop's scale factor, for placing windows in logical pixels.
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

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
      !library.bind("XCloseDisplay", x.close_display)) {
    return false;
  }
  // Xlib keeps per-process state: once used it stays loaded.
  (void)library.release();
  return true;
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
  for (const char* name : {"QT_SCALE_FACTOR", "GDK_SCALE"}) {
    const double factor = ParseFactor(std::getenv(name), 1.0);
    if (factor > 0.0) return factor;
  }
  static std::once_flag once;
  static double xft = 0.0;
  std::call_once(once, [] { xft = XftFactor(); });
  return xft > 0.0 ? xft : 1.0;
}

}  // namespace vexa::helper
