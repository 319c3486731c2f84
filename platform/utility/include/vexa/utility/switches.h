// Process-wide diagnostic switches.
//
// _debugging_enabled(): true when the environment variable VEXA_DEBUG is set to
//   "1", "true", "yes" or "on" (any case) when first asked. Gates every trace line.
// _logging_enabled(): true when VEXA_LOGGING is set the same way, or when
//   debugging is on. Gates bulky dumps (the key-flow context dump).
// Both read the environment once and are then a single atomic load.
#pragma once

#include "vexa/utility/export.h"

VEXA_UTILITY_EXPORT bool _debugging_enabled();
VEXA_UTILITY_EXPORT bool _logging_enabled();
