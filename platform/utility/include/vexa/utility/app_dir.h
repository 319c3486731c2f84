// Where the system's files live.
//
// The application folder is compiled in from the CMake option VEXA_APP_DIR
// (default "/opt/apps/com.vexa") and overridden at run time by a non-empty
// environment variable VEXA_APP_DIR, so that tests and staged installs run
// without root. Every path under it is built here, never by pasting the
// literal.
//
// Thread safety: reentrant; the environment is read on every call.
#pragma once

#include <string>
#include <string_view>

#include "vexa/utility/export.h"

namespace vexa::helper {

// The application folder, without a trailing "/".
VEXA_UTILITY_EXPORT std::string application_dir();
// application_dir() + "/" + relative. REQUIRES: relative names a fixed place
// under the folder (e.g. "etc/modules/im"), never caller input.
VEXA_UTILITY_EXPORT std::string application_path(std::string_view relative);

// True when `component` may be used as one path component taken from an
// identity or a caller: it matches [A-Za-z0-9._-]+ and is not "." or "..".
VEXA_UTILITY_EXPORT bool is_safe_path_component(std::string_view component);

// True when the lexically normalised `path` lies inside `base` (or is it).
VEXA_UTILITY_EXPORT bool path_is_under(std::string_view base, std::string_view path);

// The per-user folder of an input method:
// HOME + "/.config/vexa/module/im/" + module + "/" + name.
// Returns 0 and sets `out`; -1 (out untouched) when module or name is not a
// safe component, or HOME is unset or relative.
VEXA_UTILITY_EXPORT int user_module_dir(const std::string& module, const std::string& name,
                                        std::string& out);

}  // namespace vexa::helper
