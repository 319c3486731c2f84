#include "vexa/utility/switches.h"

#include <strings.h>

#include <cstdlib>
#include <initializer_list>

namespace {

bool EnvIsOn(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return false;
  for (const char* on : {"1", "true", "yes", "on"}) {
    if (strcasecmp(value, on) == 0) return true;
  }
  return false;
}

}  // namespace

bool _debugging_enabled() {
  static const bool enabled = EnvIsOn("VEXA_DEBUG");
  return enabled;
}

bool _logging_enabled() {
  static const bool enabled = EnvIsOn("VEXA_LOGGING") || _debugging_enabled();
  return enabled;
}
