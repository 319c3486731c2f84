// The logging function. Each deliverable links its own copy of this file.
//
// Set-up runs once per copy (std::call_once). The copies are hidden in their
// deliverables, so one process may hold several and a second set-up may find
// "file_logger" registered already: it then reuses that logger instead of
// throwing. A log file that cannot be opened leaves lines on
// standard error. Error lines ("[..] ERROR: ") go out at error level so that a
// raised SPDLOG_LEVEL still keeps them.
//
// Text a peer sent may end up in a line: control characters are written
// escaped ("\n", "\x1b"), so that nobody can forge a line of their own. Error
// lines are always written, but at most kErrorLinesPerSecond a second; the
// next one written after a pause says how many were held back. Lines a peer
// can make one site write again and again (VEXA_ERROR_LIMITED) are limited
// per site as well (site_limit.h).
//
// Logging stops when the process exits: an exit handler, registered after
// spdlog's registry exists (so it runs before the registry goes), flushes the
// default logger and turns every later line into a no-op. A thread that was
// already writing a line then (a process ended by exit() from a library
// thread) finishes it before the handler returns: the handler waits a
// moment for the lines in flight, and the logger it keeps outlives the
// registry.
#include "vexa/trace/trace.h"

#include <fcntl.h>
#include <spdlog/cfg/helpers.h>
#include <spdlog/details/os.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "vexa/trace/site_limit.h"

namespace {

constexpr size_t kBufferSize = 0x4000;
constexpr const char* kFileLoggerName = "file_logger";

constexpr int kErrorLinesPerSecond = 2000;

std::once_flag g_setup_once;
std::atomic<bool> g_stopped{false};
// Lines being written now; the exit handler waits for them to end.
std::atomic<int> g_writers{0};
// Made at load, so it goes after the registry (made at the first line): the
// logger outlives the registry, and nothing stays behind when a library that
// carries this copy is unloaded.
std::shared_ptr<spdlog::logger> g_last_logger;

void StopLogging() {
  g_stopped.store(true, std::memory_order_seq_cst);
  // A writer counts itself before it looks at g_stopped, so once the count
  // is zero no line reaches spdlog again. A writer stuck in its sink (a full
  // pipe) is not waited for past a second.
  for (int waited_ms = 0; g_writers.load(std::memory_order_seq_cst) != 0 && waited_ms < 1000;
       ++waited_ms) {
    const timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
  try {
    g_last_logger = spdlog::default_logger();
    if (g_last_logger != nullptr) g_last_logger->flush();
  } catch (...) {
  }
}

// Error lines written in the current second and held back since the last.
struct ErrorBudget {
  std::mutex mutex;
  time_t second = 0;
  int written = 0;
  unsigned long held_back = 0;
};
ErrorBudget g_errors;

// True when an error line may be written now; `held_back` receives the count
// of lines held back before it.
bool AdmitErrorLine(unsigned long& held_back) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  std::lock_guard<std::mutex> lock(g_errors.mutex);
  if (now.tv_sec != g_errors.second) {
    g_errors.second = now.tv_sec;
    g_errors.written = 0;
  }
  if (g_errors.written >= kErrorLinesPerSecond) {
    ++g_errors.held_back;
    return false;
  }
  ++g_errors.written;
  held_back = g_errors.held_back;
  g_errors.held_back = 0;
  return true;
}

// `text` with control characters written as escapes.
std::string Escaped(const char* text) {
  std::string out;
  for (const char* c = text; *c != '\0'; ++c) {
    const unsigned char byte = static_cast<unsigned char>(*c);
    if (byte >= 0x20 && byte != 0x7f) {
      out.push_back(*c);
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      out += escape;
    }
  }
  return out;
}

// The log file may hold typed text when debugging is on: create it 0600
// before spdlog opens it for appending.
bool PrepareLogFile(const std::string& path) {
  if (path.empty()) return false;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

void InstallFallbackLogger() {
  try {
    auto logger = spdlog::get("vexa_stderr");
    if (!logger) logger = spdlog::stderr_logger_mt("vexa_stderr");
    spdlog::set_default_logger(logger);
  } catch (...) {
    // Keep whatever default logger spdlog has.
  }
}

void InstallFileLogger(const std::string& path) {
  try {
    if (auto existing = spdlog::get(kFileLoggerName)) {
      spdlog::set_default_logger(existing);
      return;
    }
    if (!PrepareLogFile(path)) {
      InstallFallbackLogger();
      return;
    }
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false);
    auto logger = std::make_shared<spdlog::logger>(kFileLoggerName, std::move(sink));
    spdlog::details::registry::instance().initialize_logger(logger);
    spdlog::set_default_logger(logger);
  } catch (...) {
    if (auto existing = spdlog::get(kFileLoggerName)) {
      spdlog::set_default_logger(existing);
    } else {
      InstallFallbackLogger();
    }
  }
}

void SetUp() {
  try {
    const char* file = std::getenv("ZELVORN_GLOBAL_LOG_FILENAME");
    if (file != nullptr) InstallFileLogger(file);
    spdlog::set_level(spdlog::level::debug);
    spdlog::flush_on(spdlog::level::debug);
    std::string levels = spdlog::details::os::getenv("SPDLOG_LEVEL");
    if (!levels.empty()) spdlog::cfg::helpers::load_levels(levels);
  } catch (...) {
    // Logging must never fail its caller.
  }
  // Without the handler (no room left for it) lines go on as they always did.
  if (std::atexit(StopLogging) != 0) return;
}

// The error form "[file,line@pid] ERROR: ...", or a text that starts with
// "ERROR:" itself.
bool IsErrorLine(const char* text) {
  if (std::strncmp(text, "ERROR:", 6) == 0) return true;
  if (text[0] != '[') return false;
  const char* close = std::strchr(text, ']');
  return close != nullptr && std::strncmp(close, "] ERROR: ", 9) == 0;
}

// Counts the calling thread among the writers for its scope.
class WriterCount {
 public:
  WriterCount() { g_writers.fetch_add(1, std::memory_order_seq_cst); }
  ~WriterCount() { g_writers.fetch_sub(1, std::memory_order_seq_cst); }
  WriterCount(const WriterCount&) = delete;
  WriterCount& operator=(const WriterCount&) = delete;
};

void WriteLine(const char* buffer) {
  std::call_once(g_setup_once, SetUp);

  const WriterCount writing;
  if (g_stopped.load(std::memory_order_seq_cst)) return;
  spdlog::logger* logger = spdlog::default_logger_raw();
  if (logger == nullptr) return;
  const bool error = IsErrorLine(buffer);
  const auto level = error ? spdlog::level::err : spdlog::level::debug;
  if (!logger->should_log(level)) return;
  unsigned long held_back = 0;
  if (error && !AdmitErrorLine(held_back)) return;
  try {
    if (held_back != 0) logger->log(level, "Zelvorn: ERROR: {} error lines held back ", held_back);
    logger->log(level, "Zelvorn: {}", Escaped(buffer));
  } catch (...) {
  }
}

int64_t MonotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return now.tv_sec;
}

void TraceLimited(vexa::trace::SiteLimit& limit, int64_t now, const char* file, int line,
                  const char* format, va_list args) {
  uint64_t held_back = 0;
  switch (limit.admit(now, held_back)) {
    case vexa::trace::SiteLimit::eVerdict::Drop:
      return;
    case vexa::trace::SiteLimit::eVerdict::WriteSuppressedNote:
      _trace("[%s,%d@%d] ERROR: ... further lines from here suppressed for up to %lld s ", file,
             line, static_cast<int>(getpid()), static_cast<long long>(limit.interval_seconds()));
      return;
    case vexa::trace::SiteLimit::eVerdict::Write:
      break;
  }
  if (held_back != 0) {
    _trace("[%s,%d@%d] ERROR: ... %llu lines from here were suppressed ", file, line,
           static_cast<int>(getpid()), static_cast<unsigned long long>(held_back));
  }
  char buffer[kBufferSize];
  std::memset(buffer, 0, sizeof(buffer));
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  WriteLine(buffer);
}

}  // namespace

void _trace(const char* format, ...) {
  char buffer[kBufferSize];
  std::memset(buffer, 0, sizeof(buffer));
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  WriteLine(buffer);
}

void _trace_limited(vexa::trace::SiteLimit& limit, const char* file, int line, const char* format,
                    ...) {
  va_list args;
  va_start(args, format);
  TraceLimited(limit, MonotonicSeconds(), file, line, format, args);
  va_end(args);
}

void _trace_limited_at(vexa::trace::SiteLimit& limit, int64_t now_seconds, const char* file,
                       int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  TraceLimited(limit, now_seconds, file, line, format, args);
  va_end(args);
}
