/*
 * Answers two questions from a snapshot of the environment: whether windows could be shown now,
 * and which X display to pass on to D-Bus activation. Both functions take the snapshot as an
 * argument, so they read no environment themselves.
 */
#include "session_display.h"

#include <cstdlib>
#include <string_view>

namespace vexa::fcitx5 {
namespace {

bool Set(const char* value) { return value != nullptr && *value != '\0'; }

}  // namespace

// The fields point into the process environment and are not copies: a later setenv or putenv may
// invalidate them.
tagDisplayEnv ProcessDisplayEnv() {
  tagDisplayEnv env;
  env.qt_qpa_platform = std::getenv("QT_QPA_PLATFORM");
  env.xdg_session_type = std::getenv("XDG_SESSION_TYPE");
  env.wayland_display = std::getenv("WAYLAND_DISPLAY");
  env.display = std::getenv("DISPLAY");
  return env;
}

bool HasSessionDisplay(const tagDisplayEnv& env) {
  if (Set(env.qt_qpa_platform)) {
    // The first platform of Qt's list ("name:options;...") decides.
    const std::string_view list = env.qt_qpa_platform;
    const std::string_view first = list.substr(0, list.find_first_of(";:"));
    // "offscreen;xcb" needs no display, while "wayland-egl" matches the prefix and still depends
    // on DISPLAY.
    if (first != "xcb" && first.rfind("wayland", 0) != 0) return true;
  }
  // In a Wayland session as elsewhere the windows need an X display.
  return Set(env.display);
}

std::string DisplayToHandOver(const tagDisplayEnv& env, const std::string& context_display) {
  // XDG_SESSION_TYPE decides when set, so "x11" wins even if WAYLAND_DISPLAY is present.
  const bool wayland_session = Set(env.xdg_session_type)
                                   ? std::string_view(env.xdg_session_type) == "wayland"
                                   : Set(env.wayland_display);
  if (!wayland_session) return "";
  constexpr std::string_view kX11 = "x11:";
  // "x11::1" yields ":1"; a bare "x11:" names nothing and falls through to DISPLAY.
  if (context_display.rfind(kX11, 0) == 0 && context_display.size() > kX11.size()) {
    return context_display.substr(kX11.size());
  }
  return Set(env.display) ? env.display : "";
}

}  // namespace vexa::fcitx5
