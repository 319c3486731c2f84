// Which Qt platform the windows run on. An input method's windows must never
// take the keyboard focus from the application being typed into; a Wayland
// top-level window always can (the compositor places and focuses it as it
// likes), so in a Wayland session the windows never become Wayland windows:
// they run on X11 through Xwayland when a DISPLAY is there, and otherwise on
// Qt's "offscreen" platform, where they are never shown (the front-end then
// hands the composition and the candidates to the input-method framework).
// Any other platform that is set stays as it is.
#pragma once

#include <string>

#include "vexa/ui/export.h"

namespace vexa::ui {

// The environment the choice reads (null or empty: unset).
struct tagPlatformEnv {
  const char* qt_qpa_platform = nullptr;   // QT_QPA_PLATFORM
  const char* xdg_session_type = nullptr;  // XDG_SESSION_TYPE
  const char* wayland_display = nullptr;   // WAYLAND_DISPLAY
  const char* display = nullptr;           // DISPLAY
};

// The platform to set in QT_QPA_PLATFORM, or "" to leave Qt's own choice.
VEXA_UI_EXPORT std::string ChooseWindowPlatform(const tagPlatformEnv& env);

}  // namespace vexa::ui
