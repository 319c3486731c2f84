// When the add-on asks for the panel service as Fcitx 5 loads it, before
// any activation: only for a user whose profile holds one of our input
// methods served by the bus service, and only when that service would find
// the display to show its windows on (session_display.h). Otherwise the
// service starts at the first activation.
#pragma once

#include <fcitx-utils/dbus/bus.h>
#include <fcitx-utils/dbus/message.h>

#include <string>
#include <vector>

namespace fcitx {
class InputMethodManager;
}

namespace vexa::fcitx5 {

// The unique names of the input methods of the add-on `addon` that a group
// of Fcitx 5's current profile holds, in group order, each once.
std::vector<std::string> ProfileInputMethods(const fcitx::InputMethodManager& manager,
                                             const std::string& addon);

// Whether to ask for the panel service at load; `start_timeout_ms` is then
// the start's bound from the input method's settings.
bool ShouldStartAtLoad(const fcitx::InputMethodManager& manager, const std::string& addon,
                       int& start_timeout_ms);

// The call that starts the panel service `name` (the bus activates it):
// a ping, which the service's bus library answers. Unlike asking the bus
// daemon to start it, the ping reaches the service, which so learns that
// this Fcitx 5 uses it and ends once it has gone.
fcitx::dbus::Message ServiceStartCall(fcitx::dbus::Bus& bus, const char* name);

// Hands the X display the panel service needs in a Wayland session
// (DisplayToHandOver of `context_display`) to D-Bus activation, ahead of a
// start on the same connection: a desktop may hand DISPLAY over only after
// Fcitx 5 has loaded, and a service started without it runs without windows.
// Sends nothing outside a Wayland session or without a display; waits for
// nothing.
void HandDisplayToActivation(fcitx::dbus::Bus& bus, const std::string& context_display);

}  // namespace vexa::fcitx5
