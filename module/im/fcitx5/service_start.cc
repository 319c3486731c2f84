/*
 * Chooses whether the panel service is asked for as the add-on loads, and builds the D-Bus
 * messages involved. ShouldStartAtLoad goes from the profile to the display to each input method's
 * settings, and stops at the first condition that fails. HandDisplayToActivation belongs before
 * the message of ServiceStartCall is sent, since a started service gets its environment from
 * activation.
 */
#include "service_start.h"

#include <fcitx/inputmethodentry.h>
#include <fcitx/inputmethodgroup.h>
#include <fcitx/inputmethodmanager.h>

#include <algorithm>

#include "session_display.h"
#include "vexa/im/im_module.h"
#include "vexa/trace/trace.h"

namespace vexa::fcitx5 {

std::vector<std::string> ProfileInputMethods(const fcitx::InputMethodManager& manager,
                                             const std::string& addon) {
  std::vector<std::string> found;
  for (const std::string& name : manager.groups()) {
    const fcitx::InputMethodGroup* group = manager.group(name);
    if (group == nullptr) continue;
    for (const fcitx::InputMethodGroupItem& item : group->inputMethodList()) {
      const fcitx::InputMethodEntry* entry = manager.entry(item.name());
      // A group can name an input method the manager has no entry for; it is skipped like one of
      // another add-on.
      if (entry == nullptr || entry->addon() != addon) continue;
      // Two groups may hold the same input method: groups {a, b} and {b, c} give a, b, c.
      if (std::find(found.begin(), found.end(), item.name()) == found.end()) {
        found.push_back(item.name());
      }
    }
  }
  return found;
}

bool ShouldStartAtLoad(const fcitx::InputMethodManager& manager, const std::string& addon,
                       int& start_timeout_ms) {
  const std::vector<std::string> ims = ProfileInputMethods(manager, addon);
  if (ims.empty()) {
    VEXA_TRACE("func:%s, no group of the profile holds our input methods ", "ShouldStartAtLoad");
    return false;
  }
  if (!HasSessionDisplay(ProcessDisplayEnv())) {
    VEXA_TRACE("func:%s, no display for the panel service yet: it starts at the first use ",
               "ShouldStartAtLoad");
    return false;
  }
  // The first input method that qualifies ends the search, so a later one cannot overwrite its
  // start_timeout_ms.
  for (const std::string& im : ims) {
    if (CInputMethodModule::PanelIsBusServiceOf("fcitx5", im, start_timeout_ms)) return true;
  }
  return false;
}

// Builds the message without sending it; how to send it and whether to wait for the answer is left
// to the caller.
fcitx::dbus::Message ServiceStartCall(fcitx::dbus::Bus& bus, const char* name) {
  return bus.createMethodCall(name, "/", "org.freedesktop.DBus.Peer", "Ping");
}

void HandDisplayToActivation(fcitx::dbus::Bus& bus, const std::string& context_display) {
  const std::string display = DisplayToHandOver(ProcessDisplayEnv(), context_display);
  if (display.empty()) return;
  fcitx::dbus::Message call =
      bus.createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "UpdateActivationEnvironment");
  // The method takes a map of strings (a{ss}), which fcitx marshals from a vector of DictEntry.
  call << std::vector<fcitx::dbus::DictEntry<std::string, std::string>>{
      {std::string("DISPLAY"), display}};
  VEXA_TRACE("func:%s, DISPLAY [%s] handed to D-Bus activation ", "HandDisplayToActivation",
             display.c_str());
  if (!call.send()) VEXA_ERROR("cannot hand DISPLAY to D-Bus activation ");
}

}  // namespace vexa::fcitx5
