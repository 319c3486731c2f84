// Process helpers.
#pragma once

#include <sys/types.h>

#include "vexa/utility/export.h"

namespace vexa::helper {

// Sends `signal` to every other process of the caller's real uid whose name
// is exactly `name`: the base name of its argv[0], or its kernel command name.
// Never matches a prefix or a pattern, never signals the caller itself, and
// signals through a pidfd where the kernel has one so that a recycled process
// id is never hit. `option` is accepted for the callers' sake and has no
// effect. Returns the number of processes signalled, or -1 when name is null
// or empty or /proc cannot be read.
VEXA_UTILITY_EXPORT int killall(int signal, const char* name, int option);

// Sends `signal` to the process `pid` under killall's rules for one process:
// only another process of the caller's real uid named exactly `name`, pinned
// by a pidfd while it is checked. True when it was signalled.
VEXA_UTILITY_EXPORT bool signal_named(pid_t pid, int signal, const char* name);

}  // namespace vexa::helper
