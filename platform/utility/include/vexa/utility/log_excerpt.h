// Caller-supplied text in log lines.
//
// Thread safety: reentrant.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vexa/utility/export.h"

namespace vexa::helper {

// The text as a log line may show it: bytes outside printable ASCII (and the
// backslash) written as \xNN, at most `limit` bytes of the text, "..." when
// cut.
VEXA_UTILITY_EXPORT std::string log_excerpt(std::string_view text, size_t limit = 256);

}  // namespace vexa::helper
