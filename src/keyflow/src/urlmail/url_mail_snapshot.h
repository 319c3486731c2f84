// Writes a URL/e-mail snapshot file (one entry per code, numeric weights)
// outside any live store: the empty snapshot of a new store and the shipped
// seed list.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vexa/fldb/status.h"

namespace vexa::keyflow::urlmail {

struct SeedEntry {
  std::string code;
  uint64_t weight = 1;
  std::string phrase;
};

// Through a temporary file and a rename; the file gets mode 0600.
vexa::fldb::Status WriteUrlMailSnapshot(const std::vector<SeedEntry>& entries,
                                        const std::string& path);

}  // namespace vexa::keyflow::urlmail
