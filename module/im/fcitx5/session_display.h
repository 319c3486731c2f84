// Whether a panel service would find the display its windows are shown on.
#pragma once

#include <string>

namespace vexa::fcitx5 {

// The environment the answer reads (null or empty: unset).
struct tagDisplayEnv {
  const char* qt_qpa_platform = nullptr;   // QT_QPA_PLATFORM
  const char* xdg_session_type = nullptr;  // XDG_SESSION_TYPE
  const char* wayland_display = nullptr;   // WAYLAND_DISPLAY
  const char* display = nullptr;           // DISPLAY
};

// This process's environment.
tagDisplayEnv ProcessDisplayEnv();

// Whether a panel service started from `env` has the display its windows
// are shown on. Our windows never become Wayland windows: in a Wayland
// session they need the X display of Xwayland (DISPLAY), which a desktop may
// hand to D-Bus activation only after Fcitx 5 has loaded; a service started
// before would run without windows. A platform that opens no display
// (offscreen, minimal) needs none.
bool HasSessionDisplay(const tagDisplayEnv& env);

// In a Wayland session, the X display (Xwayland's) that the panel service
// needs and that D-Bus activation may not have yet: `context_display`, the
// display an input context names ("x11:<display>", as Fcitx 5 gives it), or
// else the process's DISPLAY. "" outside a Wayland session or when none is
// known.
std::string DisplayToHandOver(const tagDisplayEnv& env, const std::string& context_display);

}  // namespace vexa::fcitx5
