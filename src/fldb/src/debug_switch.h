// Reads the library's diagnostic switches from the environment.
#pragma once

#include <cstdlib>
#include <cstring>

namespace vexa::fldb::internal {

// Off when unset, empty, "0", "false", "FALSE", "off" or "OFF"; on otherwise.
inline bool EnvSwitchOn(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return false;
  for (const char* off : {"0", "false", "FALSE", "off", "OFF"}) {
    if (std::strcmp(v, off) == 0) return false;
  }
  return true;
}

}  // namespace vexa::fldb::internal
