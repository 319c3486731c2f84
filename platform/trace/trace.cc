// The logging function. Each deliverable links its own copy of this file.
//
// Set-up runs once per copy (std::call_once). The copies are hidden in their
// deliverables, so one process may hold several and a second set-up may find
// "file_logger" registered already: it then reuses that logger instead of
// throwing. A log file that cannot be opened leaves lines on
// standard error. Error lines ("[..] ERROR: ") go out at error level so that a
// raised SPDLOG_LEVEL still keeps them.
#include "vexa/trace/trace.h"

#include <fcntl.h>
#include <spdlog/cfg/helpers.h>
#include <spdlog/details/os.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

constexpr size_t kBufferSize = 0x4000;
constexpr const char* kFileLoggerName = "file_logger";

std::once_flag g_setup_once;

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
}

// The error form "[file,line@pid] ERROR: ...", or a text that starts with
// "ERROR:" itself.
bool IsErrorLine(const char* text) {
  if (std::strncmp(text, "ERROR:", 6) == 0) return true;
  if (text[0] != '[') return false;
  const char* close = std::strchr(text, ']');
  return close != nullptr && std::strncmp(close, "] ERROR: ", 9) == 0;
}

}  // namespace

void _trace(const char* format, ...) {
  char buffer[kBufferSize];
  std::memset(buffer, 0, sizeof(buffer));
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);

  std::call_once(g_setup_once, SetUp);

  spdlog::logger* logger = spdlog::default_logger_raw();
  if (logger == nullptr) return;
  const auto level = IsErrorLine(buffer) ? spdlog::level::err : spdlog::level::debug;
  if (!logger->should_log(level)) return;
  try {
    logger->log(level, "Zelvorn: {}", static_cast<const char*>(buffer));
  } catch (...) {
  }
}
