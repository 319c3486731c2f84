// Reading skin archives (zip) into memory, with the limits and name rules of
// docs/formats/skin-package.md.
#pragma once

#include <string>
#include <string_view>

#include "vexa/ui/ui_resource.h"

namespace vexa::ui::detail {

// Reads every file of the zip bytes into files. Refuses the whole archive
// when an entry escapes (absolute, "..", symbolic link), is encrypted
// without a password, repeats a name, or breaks a limit. When the skin sits
// in one top folder (X/global.xml), that folder is taken as the root.
bool ReadZipArchive(std::string_view bytes, const char* password, const ArchiveLimits& limits,
                    SkinData& out, std::string& error);

// Reads a whole regular file of at most max_bytes.
bool ReadFileBounded(const std::string& path, uint64_t max_bytes, std::string& out);

}  // namespace vexa::ui::detail
