// The desktop's scale factor, for placing windows in logical pixels.
#include <X11/Xlib.h>
#include <X11/Xresource.h>

#include <cstdlib>
#include <mutex>

#include "vexa/utility/files.h"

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

// Xft.dpi / 96 from the resource database of the display, or 0.
double XftFactor() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 0.0;
  double factor = 0.0;
  if (const char* resources = XResourceManagerString(display)) {
    XrmInitialize();
    XrmDatabase db = XrmGetStringDatabase(resources);
    char* type = nullptr;
    XrmValue value{};
    if (db != nullptr && XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) &&
        value.addr != nullptr) {
      factor = ParseFactor(value.addr, 96.0);
    }
    if (db != nullptr) XrmDestroyDatabase(db);
  }
  XCloseDisplay(display);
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
