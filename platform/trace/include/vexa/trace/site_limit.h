// How many lines one call site may write: a peer that makes the same line
// over and over (a connection that fails, an identity without an engine)
// must not fill the log. VEXA_ERROR_LIMITED is the error form with one limit
// per call site.
//
// A site writes at most `per_interval` lines in each interval, which starts
// at the first line after the last one ended. The next line in the interval
// becomes one note that the site's lines are suppressed; the rest are
// dropped. The first line written in a later interval is preceded by the
// count of the lines held back (the note's own included).
//
// Thread safety: admit() may be called from any thread.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>

namespace vexa::trace {

class SiteLimit {
 public:
  static constexpr int kLinesPerInterval = 20;
  static constexpr int64_t kIntervalSeconds = 60;

  enum class eVerdict { Write, WriteSuppressedNote, Drop };

  constexpr SiteLimit() = default;
  constexpr SiteLimit(int per_interval, int64_t interval_seconds)
      : per_interval_(per_interval), interval_seconds_(interval_seconds) {}
  SiteLimit(const SiteLimit&) = delete;
  SiteLimit& operator=(const SiteLimit&) = delete;

  // What becomes of a line at `now_seconds` (any monotonic clock). For
  // Write, `held_back` receives the lines held back since the last written
  // one.
  eVerdict admit(int64_t now_seconds, uint64_t& held_back) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_back = 0;
    if (lines_ == 0 || now_seconds < start_ || now_seconds - start_ >= interval_seconds_) {
      start_ = now_seconds;
      lines_ = 0;
    }
    ++lines_;
    if (lines_ <= per_interval_) {
      held_back = held_back_;
      held_back_ = 0;
      return eVerdict::Write;
    }
    ++held_back_;
    return lines_ == per_interval_ + 1 ? eVerdict::WriteSuppressedNote : eVerdict::Drop;
  }

  int per_interval() const { return per_interval_; }
  int64_t interval_seconds() const { return interval_seconds_; }

 private:
  const int per_interval_ = kLinesPerInterval;
  const int64_t interval_seconds_ = kIntervalSeconds;
  std::mutex mutex_;
  int64_t start_ = 0;       // guarded by mutex_
  int64_t lines_ = 0;       // in the interval that began at start_; guarded by mutex_
  uint64_t held_back_ = 0;  // since the last written line; guarded by mutex_
};

}  // namespace vexa::trace

// A line of the call site `file`:`line` under its limit: written, replaced by
// the site's note that its lines are suppressed, or dropped (the lines go
// through _trace). The `_at` form takes the clock reading (seconds).
void _trace_limited(vexa::trace::SiteLimit& limit, const char* file, int line, const char* format,
                    ...) __attribute__((format(printf, 4, 5)));
void _trace_limited_at(vexa::trace::SiteLimit& limit, int64_t now_seconds, const char* file,
                       int line, const char* format, ...) __attribute__((format(printf, 5, 6)));

// The error form "[file,line@pid] ERROR: message " for lines a peer can make
// a site write again and again (failed connections, identities the service
// refuses): each call site writes at most SiteLimit::kLinesPerInterval of
// them a minute.
#define VEXA_ERROR_LIMITED(fmt, ...)                                                         \
  do {                                                                                       \
    static vexa::trace::SiteLimit vexa_site_limit_;                                          \
    _trace_limited(vexa_site_limit_, __FILE__, __LINE__, "[%s,%d@%d] ERROR: " fmt, __FILE__, \
                   __LINE__, (int)getpid() __VA_OPT__(, ) __VA_ARGS__);                      \
  } while (0)
