// Messages of the service go through GLib's logging with the default domain.
#pragma once

#include <glib.h>

namespace vexa::uinput {

// Writes `format` as an error-level message and ends the program with a
// failure status. Unlike g_error() it does not abort: a refused start (not
// root, a bad secret file, no device) is an ordinary failure, not a crash.
// The kernel removes the virtual keyboard, releasing its keys, when the
// descriptor closes.
[[noreturn]] void Fatal(const char* format, ...) G_GNUC_PRINTF(1, 2);

}  // namespace vexa::uinput
