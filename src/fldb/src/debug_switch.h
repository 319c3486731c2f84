// Reads the library's diagnostic switches from the environment.
#pragma once

#include <vexa/utility/env_switch.h>

namespace vexa::fldb::internal {

// Off when unset, empty, "0", "false", "FALSE", "off" or "OFF"; on otherwise.
inline bool EnvSwitchOn(const char* name) {
  return vexa::helper::env_switch_on(name, vexa::helper::SwitchRule::kNotOffWord);
}

}  // namespace vexa::fldb::internal
