// Panel client loader: obtains a panel by runtime type and panel INI file
// from the client library that the INI file names, loaded at run time.
//
// Thread safety: none. Callers serialise every acquire and destroy call.
#pragma once

#include "vexa/panel/export.h"

namespace vexa::panel {
class IPanel;
}

extern "C" {

// `type` points at the caller's runtime-type variable. When it holds "ini",
// the type is taken from [runtime] type of the INI file and written back into
// the variable (valid while the loader stays loaded); pass that value to
// destroy_panel. [client] <type> of the same file names the client library.
// Returns the client library's panel for (ini, uid), or null on any failure
// (an error line says why).
VEXA_PANEL_CLIENT_EXPORT vexa::panel::IPanel* acquire_panel(const char** type, const char* ini,
                                                            const char* uid);

// Hands `panel` back to the client library that gave it out. `type` is the
// resolved runtime type, never "ini".
VEXA_PANEL_CLIENT_EXPORT void destroy_panel(const char* type, vexa::panel::IPanel* panel);

// The two functions every panel client library exports.
typedef vexa::panel::IPanel* (*acquire_panel_client_t)(const char* ini, const char* uid);
typedef void (*destroy_panel_client_t)(vexa::panel::IPanel* panel);
}
