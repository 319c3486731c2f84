// On/off switches read from the environment: the one parser every library uses.
// Header only, so that a library that links nothing of the system (the lexicon
// store) can use it too.
//
// Each switch keeps the reading its users rely on; the rules are named here so a
// reader sees which one a switch follows.
//
// Thread safety: reentrant; the environment is read on every call (callers that
// read a switch once keep the result).
#pragma once

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace vexa::helper {

enum class SwitchRule {
  // On for "1", "true", "yes" or "on" in any case; off for anything else.
  kOnWord,
  // Off when empty, "0", "false", "FALSE", "off" or "OFF"; on for anything else.
  kNotOffWord,
  // On when the value begins with '1', 'T' or 't', or with 'O'/'o' followed by
  // 'N'/'n' (only those first characters count); off otherwise.
  kLeadingOn,
};

// True when `value` reads as on under `rule`; null (unset) is always off.
inline bool switch_value_on(const char* value, SwitchRule rule) {
  if (value == nullptr) return false;
  switch (rule) {
    case SwitchRule::kOnWord:
      for (const char* on : {"1", "true", "yes", "on"}) {
        if (strcasecmp(value, on) == 0) return true;
      }
      return false;
    case SwitchRule::kNotOffWord:
      if (*value == '\0') return false;
      for (const char* off : {"0", "false", "FALSE", "off", "OFF"}) {
        if (std::strcmp(value, off) == 0) return false;
      }
      return true;
    case SwitchRule::kLeadingOn: {
      const char c = value[0];
      return c == '1' || c == 'T' || c == 't' ||
             ((c == 'O' || c == 'o') && (value[1] == 'N' || value[1] == 'n'));
    }
  }
  return false;
}

// The environment variable `name` read as a switch under `rule`.
inline bool env_switch_on(const char* name, SwitchRule rule) {
  return switch_value_on(std::getenv(name), rule);
}

}  // namespace vexa::helper
