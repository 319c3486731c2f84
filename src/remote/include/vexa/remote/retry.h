// The retry rule of the D-Bus clients of both sides.
#pragma once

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

}  // namespace vexa::remote
