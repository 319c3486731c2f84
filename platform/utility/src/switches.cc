/*
 * Answers two process-wide switches from the environment, each read on first use and then kept;
 * debugging also turns logging on.
 */
#include "vexa/utility/switches.h"

#include "vexa/utility/env_switch.h"

namespace {

bool EnvIsOn(const char* name) {
  return vexa::helper::env_switch_on(name, vexa::helper::SwitchRule::kOnWord);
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
