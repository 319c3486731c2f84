// Same-user check of the services: a method call is served only when the
// Unix uid of its sender (the bus daemon's credentials of the sender's unique
// name) equals the service's own. Unique names are never reused on a bus, so
// the answer is cached per name.
//
// Thread safety: allowed() may be called from any thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace vexa::remote {

class CallerCheck {
 public:
  // Asks the bus for the uid of a unique name; false when it cannot.
  using lookup_t = std::function<bool(const std::string& sender, uid_t& uid)>;

  // True when `sender` runs as this process's effective uid. An unknown or
  // empty sender is refused (with an error line).
  bool allowed(const char* sender, const lookup_t& lookup);

 private:
  std::mutex mutex_;
  std::map<std::string, bool> verdicts_;  // guarded by mutex_
};

}  // namespace vexa::remote
