// One module declaration file of a module.d folder, parsed from text. The
// format is in docs/formats/module-d.md.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vexa/engine/base_engine.h"

namespace is::engine::module_d {

inline constexpr size_t kMaxDeclarationBytes = 64 * 1024;
inline constexpr size_t kMaxDeclarationFiles = 256;
inline constexpr size_t kMaxModalsPerDeclaration = 256;
inline constexpr std::string_view kCallerPathToken = "#DLOPEN_CALLER_PATH#";
inline constexpr std::string_view kDeclarationSuffix = ".conf";

// Where a declaration is read: the application folder (absolute paths must
// lie under it) and the folder of the engine INI (relative module INI paths
// are taken from there).
struct tagPlace {
  std::string application_dir;
  std::string ini_dir;
};

// Parses the declaration in `section` of `text`. Returns 0 and appends one
// entry per modal to `entries`; -1 with `error` set (entries untouched) when
// the declaration is refused.
int parse_declaration(std::string_view text, const std::string& section, const tagPlace& place,
                      std::vector<tagModeInformation>& entries, std::string& error);

}  // namespace is::engine::module_d
