// The retry rule of the D-Bus clients of both sides.
#pragma once

#include <chrono>
#include <string>

namespace vexa::remote {

// How a call failed.
struct tagFailure {
  std::string name;     // D-Bus error name; empty when not connected
  std::string message;  // for the error line (never typed text)
  bool unreadable_reply = false;
};

// True when the request provably never reached the service, so that sending
// it again cannot make the service see it twice: not connected, Disconnected,
// ServiceUnknown, NameHasNoOwner, NoServer. Never after a timeout or an answer.
bool may_retry(const tagFailure& failure);

// True when the bus could not start the service that a call named: its
// activation failed (the program exited, was killed or could not run, or
// systemd refused the unit).
bool activation_failed(const tagFailure& failure);

// How long calls answer at once, without reaching the bus, after the bus
// failed to start the service and while no owner of its name is known: at
// most one activation attempt per this period.
constexpr std::chrono::milliseconds kActivationBackoff{3000};

}  // namespace vexa::remote
