/*
 * Turns the engine's environment variables into a FakeConfig. The text helpers build on each
 * other: split cuts a string into parts, pairs reads those parts as key and value, and lists
 * splits each value again. Number variables that do not parse fall back to a default instead of
 * reporting an error. Log writing keeps no open handle, so callers share nothing but the path.
 */
#include "fake_config.h"

#include <cstdlib>
#include <fstream>

#include "vexa/utility/env_switch.h"

namespace vexa::fake_engine {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

long env_number(const char* name, long fallback) {
  std::string text = env(name);
  if (text.empty()) return fallback;
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  // The whole text must be a number: "5x" and "-1" give the fallback, while "0" is kept.
  return *end == '\0' && value >= 0 ? value : fallback;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  // Empty text gives no parts at all, but empty parts between separators are kept: "a,,b" gives
  // "a", "" and "b".
  if (text.empty()) return parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    // On the last part end is npos, and substr cuts the oversized count down to what is left.
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

std::map<std::string, std::string> pairs(const std::string& text) {
  std::map<std::string, std::string> out;
  for (const auto& item : split(text, ';')) {
    size_t equal = item.find('=');
    // The first '=' divides the item, so "a=b=c" maps "a" to "b=c". Items without '=' are dropped,
    // and a repeated key keeps its last value.
    if (equal != std::string::npos) out[item.substr(0, equal)] = item.substr(equal + 1);
  }
  return out;
}

std::map<std::string, std::vector<std::string>> lists(const std::string& text) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [key, value] : pairs(text)) out[key] = split(value, ',');
  return out;
}

// "N" or "method:N".
void fault_point(const char* name, long& at, std::string& method) {
  std::string text = env(name);
  const size_t colon = text.find(':');
  if (colon != std::string::npos) {
    method = text.substr(0, colon);
    text = text.substr(colon + 1);
  }
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // Calls are counted from 1, so 0 means the fault never fires. "push_chars:3" gives the method
  // push_chars and the count 3.
  at = !text.empty() && *end == '\0' && value >= 0 ? value : 0;
}

// "[method:]N[,N...]".
void fault_points(const char* name, std::vector<long>& at, std::string& method) {
  std::string text = env(name);
  const size_t colon = text.find(':');
  if (colon != std::string::npos) {
    method = text.substr(0, colon);
    text = text.substr(colon + 1);
  }
  for (const auto& item : split(text, ',')) {
    char* end = nullptr;
    const long value = std::strtol(item.c_str(), &end, 10);
    // Bad items are skipped one by one: "2,x,5" still gives 2 and 5.
    if (!item.empty() && *end == '\0' && value > 0) at.push_back(value);
  }
}

}  // namespace

FakeConfig config_from_environment() {
  FakeConfig config;
  config.candidates = lists(env("VEXA_FAKE_ENGINE_CANDIDATES"));
  config.pinyin = lists(env("VEXA_FAKE_ENGINE_PINYIN"));
  config.page_size = static_cast<size_t>(env_number("VEXA_FAKE_ENGINE_PAGE_SIZE", 5));
  // With a page size of 0 page_down would advance without limit and acquire_result would return
  // empty pages.
  if (config.page_size == 0) config.page_size = 5;
  config.delay_ms = static_cast<int>(env_number("VEXA_FAKE_ENGINE_DELAY_MS", 0));
  fault_point("VEXA_FAKE_ENGINE_CRASH_AT", config.crash_at, config.crash_method);
  fault_point("VEXA_FAKE_ENGINE_HANG_AT", config.hang_at, config.hang_method);
  fault_point("VEXA_FAKE_ENGINE_FORK_AT", config.fork_at, config.fork_method);
  fault_points("VEXA_FAKE_ENGINE_SHUT_AT", config.shut_at, config.shut_method);
  config.fault_once = env("VEXA_FAKE_ENGINE_FAULT_ONCE");
  config.events_per_push = env_number("VEXA_FAKE_ENGINE_EVENTS_PER_PUSH", 1);
  config.event = static_cast<int>(env_number("VEXA_FAKE_ENGINE_EVENT", 0));
  config.grow_kb = env_number("VEXA_FAKE_ENGINE_GROW_KB", 0);
  config.map_file = env("VEXA_FAKE_ENGINE_MAP_FILE");
  config.rss_anon_kb = env_number("VEXA_FAKE_ENGINE_RSS_ANON_KB", 0);
  config.modes = split(env("VEXA_FAKE_ENGINE_MODES"), ';');
  config.values = pairs(env("VEXA_FAKE_ENGINE_VALUES"));
  config.open_fail =
      vexa::helper::env_switch_on("VEXA_FAKE_ENGINE_OPEN_FAIL", vexa::helper::SwitchRule::kOnWord);
  config.log = env("VEXA_FAKE_ENGINE_LOG");
  config.ink = lists(env("VEXA_FAKE_ENGINE_INK"));
  config.voice = split(env("VEXA_FAKE_ENGINE_VOICE"), '\n');
  return config;
}

void log_line(const std::string& path, const std::string& line) {
  if (path.empty()) return;
  // The temporary stream is closed at the end of this statement, so the line has left the
  // process's buffers before a scripted abort or hang can follow.
  std::ofstream(path, std::ios::app) << line << '\n';
}

}  // namespace vexa::fake_engine
