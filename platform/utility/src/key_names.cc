// Settings names of keys ("VKEY_" + the Windows virtual-key name).
#include <strings.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "vexa/utility/key.h"

namespace vexa::helper {

namespace {

constexpr std::string_view kPrefix = "VKEY_";

// Names are stored without the prefix. Several may share one key, such as BACK and BACKSPACE for
// 8, so a key does not lead back to a single name.
struct KeyName {
  const char* name;
  int vkey;
};
constexpr KeyName kNames[] = {
    {"CANCEL", 3},       {"BACK", 8},       {"BACKSPACE", 8},   {"TAB", 9},
    {"CLEAR", 12},       {"RETURN", 13},    {"ENTER", 13},      {"SHIFT", 16},
    {"CONTROL", 17},     {"CTRL", 17},      {"MENU", 18},       {"ALT", 18},
    {"PAUSE", 19},       {"CAPITAL", 20},   {"CAPSLOCK", 20},   {"ESCAPE", 27},
    {"ESC", 27},         {"SPACE", 32},     {"PRIOR", 33},      {"PAGEUP", 33},
    {"NEXT", 34},        {"PAGEDOWN", 34},  {"END", 35},        {"HOME", 36},
    {"LEFT", 37},        {"UP", 38},        {"RIGHT", 39},      {"DOWN", 40},
    {"SELECT", 41},      {"PRINT", 42},     {"EXECUTE", 43},    {"SNAPSHOT", 44},
    {"INSERT", 45},      {"DELETE", 46},    {"HELP", 47},       {"LWIN", 91},
    {"RWIN", 92},        {"APPS", 93},      {"MULTIPLY", 106},  {"ADD", 107},
    {"SEPARATOR", 108},  {"SUBTRACT", 109}, {"DECIMAL", 110},   {"DIVIDE", 111},
    {"NUMLOCK", 144},    {"SCROLL", 145},   {"LSHIFT", 160},    {"RSHIFT", 161},
    {"LCONTROL", 162},   {"RCONTROL", 163}, {"LMENU", 164},     {"RMENU", 165},
    {"OEM_1", 186},      {"OEM_PLUS", 187}, {"OEM_COMMA", 188}, {"OEM_MINUS", 189},
    {"OEM_PERIOD", 190}, {"OEM_2", 191},    {"OEM_3", 192},     {"OEM_4", 219},
    {"OEM_5", 220},      {"OEM_6", 221},    {"OEM_7", 222},
};

// Decimal number of `text` within [low, high], or -1.
int NumberIn(std::string_view text, int low, int high) {
  // Three digits at most keep value at 999 or below, so the multiplication cannot overflow.
  if (text.empty() || text.size() > 3) return -1;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value >= low && value <= high ? value : -1;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  // The size is compared first because a string_view need not end in a null character, and
  // strncasecmp could read past a shorter text.
  return text.size() >= prefix.size() &&
         strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// Letters, digits, NUMPAD0-9 and F1-F24.
int PatternKey(std::string_view key) {
  if (key.size() == 1) {
    const char c = key[0];
    if (c >= 'a' && c <= 'z') return c - 'a' + 'A';
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return c;
  }
  if (StartsWithNoCase(key, "NUMPAD")) {
    const int n = NumberIn(key.substr(6), 0, 9);
    // The size check refuses "NUMPAD05", which NumberIn alone would read as 5. "NUMPAD5" gives 96
    // + 5 = 101.
    return n < 0 || key.size() != 7 ? 0 : 96 + n;
  }
  // A lone "F" is the letter key and was returned above, so a number must follow here.
  if (key.size() >= 2 && (key[0] == 'F' || key[0] == 'f')) {
    const int n = NumberIn(key.substr(1), 1, 24);
    // "F12" gives 111 + 12 = 123. A leading zero is refused, so "F01" is no second spelling of
    // "F1".
    return n < 0 || key[1] == '0' ? 0 : 111 + n;
  }
  return 0;
}

}  // namespace

// Returns the bare key code without state flags, or 0 when the prefix is absent or the name is
// unknown. Case is ignored throughout.
int string2vk(const std::string& name) {
  std::string_view text(name);
  if (!StartsWithNoCase(text, kPrefix)) return 0;
  text.remove_prefix(kPrefix.size());
  for (const KeyName& entry : kNames) {
    // Equal length is required because strncasecmp compares just text.size() characters: without
    // it, "VKEY_S" would match SHIFT and give 16 instead of the letter's 83.
    if (text.size() == std::char_traits<char>::length(entry.name) &&
        strncasecmp(text.data(), entry.name, text.size()) == 0) {
      return entry.vkey;
    }
  }
  return PatternKey(text);
}

}  // namespace vexa::helper
