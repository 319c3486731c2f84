/*
 * Picks the hotkey backend from the environment; the manager is returned uninitialised, so the
 * caller must run init on it.
 */
#include <cstdlib>
#include <cstring>

#include "hotkey_manager.h"

namespace vexa::helper {

IHotkeyManager* createHotkeyManager() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* session = std::getenv("XDG_SESSION_TYPE");
  if (wayland == nullptr || (session != nullptr && std::strcmp(session, "x11") == 0)) {
    return new X11HotkeyManager();
  }
  return new WaylandHotkeyManager();
}

}  // namespace vexa::helper
