// Kept copies: a damaged or torn file set aside beside the original, under a
// name that no other copy has ("<path>.<kind>-<seconds>-<pid>-<counter>"),
// created exclusively so that no copy ever replaces another.
#pragma once

#include <string>

#include "vexa/fldb/file_system.h"
#include "vexa/fldb/status.h"

namespace vexa::fldb {

// A fresh name for a copy of `path` ("torn", "damaged").
std::string KeptCopyName(const std::string& path, const char* kind);

// Renames `path` to a fresh copy name; *copy receives it.
Status MoveToKeptCopy(FileSystem* fs, const std::string& path, const char* kind, std::string* copy);

// Writes `len` bytes into a new copy file of `path` (synced); *copy receives
// its name.
Status WriteKeptCopy(FileSystem* fs, const std::string& path, const char* kind, const void* data,
                     size_t len, uint32_t mode, std::string* copy);

}  // namespace vexa::fldb
