/*
 * Swaps spdlog's default logger for one that writes into an in-memory sink, and puts the earlier
 * default back on destruction. Messages pass through the sink, which strips a fixed prefix and
 * stores the text for the readers. Nested instances must end in reverse order, or a capture logger
 * stays the default.
 */
#include "log_capture.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <mutex>

namespace vexa::keyflow::testing {

struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
  std::vector<std::string> lines;
  // Separate from the base class's own mutex, which is protected and so out of reach for
  // LogCapture's methods.
  std::mutex lines_mutex;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard<std::mutex> lock(lines_mutex);
    std::string line(msg.payload.data(), msg.payload.size());
    const std::string prefix = "Zelvorn: ";  // the logging function's own prefix
    if (line.compare(0, prefix.size(), prefix) == 0) line.erase(0, prefix.size());
    lines.push_back(std::move(line));
  }
  void flush_() override {}
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
  auto logger = std::make_shared<spdlog::logger>("keyflow_test_capture", sink_);
  // spdlog loggers start at info, so debug and trace lines would be lost without this.
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture() { spdlog::set_default_logger(previous_); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(sink_->lines_mutex);
  return sink_->lines;
}

int LogCapture::Count(const std::string& needle) const {
  int n = 0;
  for (const auto& line : Lines())
    if (line.find(needle) != std::string::npos) ++n;
  return n;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(sink_->lines_mutex);
  sink_->lines.clear();
}

}  // namespace vexa::keyflow::testing
