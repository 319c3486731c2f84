// Keys a caller pressed and nobody released yet, per caller's unique bus
// name. When the caller's name vanishes (it closed its connection or died),
// its keys are released, so that a dead caller never leaves Shift or Control
// down for the whole desktop; at shutdown every held key is released before
// the device goes.
//
// A held key belongs to the caller that pressed it: the service refuses every
// other caller's call on that key, so one caller cannot release (or type
// through) another's Shift. A key whose press may have reached the device
// counts as held, even when the call failed; releasing a key that is up does
// nothing.
//
// Bounded by the bus: one name watch per caller that holds a key (the bus
// limits connections per user), at most one entry per key code.
//
// Thread safety: none; used from the main loop's thread only.
#pragma once

#include <gio/gio.h>

#include <map>
#include <set>
#include <string>

#include "device.h"

namespace vexa::uinput {

class HeldKeys {
 public:
  explicit HeldKeys(VirtualKeyboard& keyboard) : keyboard_(keyboard) {}
  HeldKeys(const HeldKeys&) = delete;
  HeldKeys& operator=(const HeldKeys&) = delete;
  ~HeldKeys() { ReleaseAll(); }

  // `sender` (a unique name on `connection`) may have pressed `linux_code`.
  void Pressed(GDBusConnection* connection, const char* sender, int linux_code);
  // `linux_code` was released on the device.
  void Released(int linux_code);
  // True when a caller other than `sender` holds `linux_code`.
  bool HeldByAnother(const char* sender, int linux_code) const;
  // Every key held down, by any caller.
  std::set<int> Down() const;
  // Releases every held key and stops watching every caller.
  void ReleaseAll();

 private:
  struct Caller {
    guint watch = 0;
    std::set<int> codes;
  };

  static void OnVanished(GDBusConnection* connection, const gchar* name, gpointer self);
  void ReleaseCaller(const std::string& name);

  VirtualKeyboard& keyboard_;
  std::map<std::string, Caller> callers_;
};

}  // namespace vexa::uinput
