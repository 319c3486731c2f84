// The store's error lines under a limit per call site: a caller that repeats
// a refused call (a writer whose files another writer holds, a full disk)
// must not fill standard error. The limit is the one every error line of the
// system has (vexa::trace::SiteLimit); the store writes to standard error
// itself, as it links nothing of the system.
#pragma once

#include "vexa/trace/site_limit.h"

namespace vexa::fldb {

// Writes "[FLDB] " and the formatted text (which ends with its own newline)
// to standard error, or the site's note that its lines are suppressed, or
// nothing, as `limit` says.
void WriteLimitedLine(vexa::trace::SiteLimit& limit, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The system's reason for errno `err` ("unknown error" for 0).
const char* ErrnoText(int err);

}  // namespace vexa::fldb

// One limit per call site.
#define FLDB_LINE_LIMITED(fmt, ...)                                                   \
  do {                                                                                \
    static vexa::trace::SiteLimit fldb_site_limit_;                                   \
    ::vexa::fldb::WriteLimitedLine(fldb_site_limit_, fmt __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)
