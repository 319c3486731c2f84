// Bodies that IPanel itself supplies beyond the batches: event fetching
// defaults and the engine-value helpers the in-process panel calls.
#include "vexa/panel/ipanel.h"

#include <strings.h>

namespace vexa::panel {
namespace {

// Context names and values the soft keyboard's page buttons read.
constexpr char kNumberReturn[] = "panel_virtualkeyboard_page_number_button_return";
constexpr char kSymbolReturn[] = "panel_virtualkeyboard_page_symbol_button_return";
constexpr char kSymbolLock[] = "panel_virtualkeyboard_page_symbol_button_lock";

bool parse_bool(const std::string& text, bool& value) {
  if (text == "1" || strcasecmp(text.c_str(), "true") == 0) {
    value = true;
    return true;
  }
  if (text == "0" || strcasecmp(text.c_str(), "false") == 0) {
    value = false;
    return true;
  }
  return false;
}

}  // namespace

// Defined here so that the type information of IPanel lives in this library
// only, which keeps dynamic_cast working across libraries.
IPanel::~IPanel() = default;

int IPanel::stop_acquire_event() { return 0; }

int IPanel::start_acquire_event() { return 0; }

int IPanel::reconnect() { return 0; }

int IPanel::clear() { return rewrite_engine_stat(kClearKey, "", true); }

int IPanel::acquire_engine_stat_bool(const std::string& key, bool& value, bool fallback) {
  std::string text;
  const int ret = acquire_engine_stat(key, text);
  if (ret != 0 || !parse_bool(text, value)) value = fallback;
  return ret;
}

int IPanel::rewrite_engine_stat_bool(const std::string& key, const bool& value, bool replace) {
  return rewrite_engine_stat(key, value ? "true" : "false", replace);
}

int IPanel::enable_virtualkeyboard_number_return() {
  return rewrite_engine_stat(kNumberReturn, "enable", true);
}

int IPanel::disable_virtualkeyboard_number_return() {
  return rewrite_engine_stat(kNumberReturn, "disable", true);
}

int IPanel::enable_virtualkeyboard_symbol_return() {
  return rewrite_engine_stat(kSymbolReturn, "enable", true);
}

int IPanel::disable_virtualkeyboard_symbol_return() {
  return rewrite_engine_stat(kSymbolReturn, "disable", true);
}

int IPanel::lock_virtualkeyboard_symbol_lock() {
  return rewrite_engine_stat(kSymbolLock, "locked", true);
}

int IPanel::unlock_virtualkeyboard_symbol_lock() {
  return rewrite_engine_stat(kSymbolLock, "unlocked", true);
}

}  // namespace vexa::panel
