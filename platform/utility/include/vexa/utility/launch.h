// Starting outside programs without a shell: the settings program of the
// status window and the desktop's screenshot tool.
//
// Only an absolute program that resolves (symbolic links followed) to a
// regular file under the application folder or /usr is started. It runs
// through posix_spawn with an argument vector, in a session of its own, with
// no signal blocked and default dispositions, whatever the caller's threads
// block or catch.
//
// Thread safety: every function is reentrant; screenshot() guards its list of
// children with a lock of its own.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "vexa/utility/export.h"

namespace vexa::helper {

// The argument vector of a parameter text: white space separates, double
// quotes group and are removed ("" is an empty argument); nothing else is
// interpreted.
VEXA_UTILITY_EXPORT std::vector<std::string> split_program_arguments(const std::string& parameters);

// True, with the resolved path, when `program` may be started (see above).
VEXA_UTILITY_EXPORT bool resolve_trusted_program(const std::string& program, std::string& resolved);

// Starts `program` with `arguments` (argv[0] is the program as given).
// Returns the child's pid, or -1 (an error line) when the program is refused
// or cannot be started. The caller reaps the child.
VEXA_UTILITY_EXPORT pid_t launch_trusted_program(const std::string& program,
                                                 const std::vector<std::string>& arguments);

// Called with the tool's wait status once it has ended.
using screenshot_callback_t = void (*)(int status);

// Starts the screenshot tool that [screenshot] program and arguments of the
// application's etc/hotkey.ini name. Without a callback it returns at once and
// the child is reaped by a later call; with one it waits for the tool and
// calls it. False (an error line) when no tool is configured or it cannot be
// started.
VEXA_UTILITY_EXPORT bool screenshot(screenshot_callback_t callback);

}  // namespace vexa::helper
