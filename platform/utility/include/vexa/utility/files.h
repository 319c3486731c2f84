// File helpers. Every function returns 0 on success and a non-zero value
// otherwise; none throws.
//
// Thread safety: reentrant.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "vexa/utility/export.h"

namespace vexa::helper {

// Creates the folder and its missing parents (new folders get `mode`,
// per-user folders being 0700 by default). 0 when the path is a folder
// afterwards, -1 otherwise (also when it exists as something else).
VEXA_UTILITY_EXPORT int make_directory_recursive(const std::string& path, mode_t mode = 0700);

// 0 when the path exists (following links), -1 when not.
VEXA_UTILITY_EXPORT int check_file_exist(const std::string& path);

// Copies a regular file: writes a temporary file beside `to`, syncs it and
// renames it over `to`, so readers see the old or the new file, never a part.
// The copy gets the source's permission bits. 0 on success, -1 otherwise
// (`to` is then unchanged and no temporary file is left).
VEXA_UTILITY_EXPORT int copy_file(const std::string& from, const std::string& to);

// copy_file for each (from, to) pair, with the syncs of the whole set taken
// together (all copies written, then synced, then renamed, then each folder
// synced once): one disk flush for the set instead of two per file. A pair
// that fails leaves its `to` unchanged and no temporary file; the others are
// copied all the same. The number of pairs that failed (0: all copied);
// with `results`, also each pair's own 0 or -1, in the order of `pairs`.
VEXA_UTILITY_EXPORT int copy_files(const std::vector<std::pair<std::string, std::string>>& pairs,
                                   std::vector<int>* results = nullptr);

// Makes sure the file exists, creating it empty with mode 0600 when missing;
// an existing file is left untouched. 0 on success, -1 otherwise.
VEXA_UTILITY_EXPORT int touch_file(const std::string& path);

// The desktop's scale factor, the one our Qt windows get on the primary
// screen. With QT_SCREEN_SCALE_FACTORS set, Qt's: QT_SCALE_FACTOR (when a
// positive number, else 1) times the primary screen's factor in
// QT_SCREEN_SCALE_FACTORS (else 1), the variable read as Qt reads it ("2;1"
// by screen, the primary first; "NAME=2;NAME2=1" by the display's RandR
// monitor names). Otherwise QT_SCALE_FACTOR, else GDK_SCALE, when set to a
// positive number; else the X resource Xft.dpi divided by 96 when the display
// (DISPLAY) sets a positive one; 1.0 otherwise. The environment is read on
// every call, and the primary monitor's name (only for the "NAME=" form);
// Xft.dpi once per process (asking the X server costs a round trip).
VEXA_UTILITY_EXPORT double acquire_system_scale_factor();

}  // namespace vexa::helper
