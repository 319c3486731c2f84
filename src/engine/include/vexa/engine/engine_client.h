// Engine client loader: obtains an engine by runtime type and engine INI file
// from the client library that the INI file names, loaded at run time.
//
// Thread safety: none. Callers serialise every acquire and destroy call.
#pragma once

#include "vexa/engine/export.h"

namespace is::engine {
class IEngine;
}

extern "C" {

// `type` points at the caller's runtime-type variable. When it holds "ini",
// the type is taken from [runtime] type of the INI file and written back into
// the variable (valid while the loader stays loaded); pass that value to
// destroy_engine. [client] <type> of the same file names the client library.
// Returns the client library's engine for (ini, uid), or null on any failure
// (an error line says why).
VEXA_ENGINE_CLIENT_EXPORT is::engine::IEngine* acquire_engine(const char** type, const char* ini,
                                                              const char* uid);

// Hands `engine` back to the client library that gave it out. `type` is the
// resolved runtime type, never "ini".
VEXA_ENGINE_CLIENT_EXPORT void destroy_engine(const char* type, is::engine::IEngine* engine);

// The two functions every engine client library exports.
typedef is::engine::IEngine* (*acquire_engine_client_t)(const char* ini, const char* uid);
typedef void (*destroy_engine_client_t)(is::engine::IEngine* engine);
}
