/*
 * Formats an error line and writes it to standard error only if the call site's limit admits it,
 * so a dropped line costs no formatting.
 */
#include "line_limit.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace vexa::fldb {

// For 0, strerror would give a text that reads like success.
const char* ErrnoText(int err) { return err ? std::strerror(err) : "unknown error"; }

void WriteLimitedLine(vexa::trace::SiteLimit& limit, const char* format, ...) {
  // Monotonic time keeps a reset of the wall clock from stretching or shortening the interval.
  timespec now{};
  (void)::clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t held_back = 0;
  const auto verdict = limit.admit(static_cast<int64_t>(now.tv_sec), held_back);
  if (verdict == vexa::trace::SiteLimit::eVerdict::Drop) return;
  if (verdict == vexa::trace::SiteLimit::eVerdict::WriteSuppressedNote) {
    std::fprintf(stderr, "[FLDB] more lines like the last are suppressed for up to %lld s\n",
                 static_cast<long long>(limit.interval_seconds()));
    return;
  }
  // Text over 2047 bytes is cut to leave room for the terminator.
  char text[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  if (held_back > 0) {
    std::fprintf(stderr, "[FLDB] (%llu lines like the next were suppressed)\n",
                 static_cast<unsigned long long>(held_back));
  }
  std::fprintf(stderr, "[FLDB] %s", text);
}

}  // namespace vexa::fldb
