/*
 * Parses text into colors, rectangles, sizes and booleans. The rectangle and size parsers share
 * ParseLongs and return whatever it could read even when they report failure through ok; the color
 * parser returns 0 on failure. The ok pointers may be null.
 */
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vexa/ui/ui_types.h"

namespace {

bool IsHexDigits(const char* s) {
  if (*s == '\0') return false;
  for (; *s; ++s) {
    if (!std::isxdigit(static_cast<unsigned char>(*s))) return false;
  }
  return true;
}

// Parses up to n comma-separated longs; false when an item is not a number.
bool ParseLongs(const char* text, long* out, int n) {
  // Missing items stay 0 and are no error: "10,20" with n = 4 gives 10, 20, 0, 0 and true. Items
  // past the n-th are not looked at.
  for (int i = 0; i < n; ++i) out[i] = 0;
  if (!text) return false;
  const char* p = text;
  bool ok = true;
  for (int i = 0; i < n && *p; ++i) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(p, &end, 10);
    // strtol moves end nowhere when it finds no number and sets ERANGE on overflow; items read
    // before this one keep their values.
    if (end == p || errno == ERANGE) {
      ok = false;
      break;
    }
    out[i] = v;
    while (*end == ' ' || *end == '\t') ++end;
    if (*end == ',') {
      p = end + 1;
    } else {
      if (*end != '\0') ok = false;
      break;
    }
  }
  return ok;
}

}  // namespace

uint32_t ParseColorString(const char* text, bool* ok) {
  if (ok) *ok = false;
  if (!text) return 0;
  while (*text == ' ' || *text == '\t') ++text;
  const char* digits = text;
  if (*digits == '#') {
    ++digits;
  } else if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits += 2;
  }
  size_t len = std::strlen(digits);
  if (len == 0 || len > 8 || !IsHexDigits(digits)) return 0;
  uint32_t value = static_cast<uint32_t>(std::strtoul(digits, nullptr, 16));
  // Other forms keep the top byte as written: "#336699" gives 0xff336699, but "0x336699" gives
  // 0x00336699.
  if (len == 6 && *text == '#') value |= 0xff000000u;  // "#RRGGBB" is opaque
  if (ok) *ok = true;
  return value;
}

CUIRect ParseRectString(const char* text, bool* ok) {
  long v[4];
  bool good = ParseLongs(text, v, 4);
  if (ok) *ok = good;
  return CUIRect(v[0], v[1], v[2], v[3]);
}

tagSIZE ParseSizeString(const char* text, bool* ok) {
  long v[2];
  bool good = ParseLongs(text, v, 2);
  if (ok) *ok = good;
  return tagSIZE{v[0], v[1]};
}

bool ParseBoolString(const char* text) {
  if (!text || !*text) return false;
  // The first letter decides, so "Yes" and "10" are true; only "o" needs a second look to tell
  // "on" from "off".
  switch (std::tolower(static_cast<unsigned char>(text[0]))) {
    case 't':
    case 'y':
    case '1':
      return true;
    case 'o':
      return std::tolower(static_cast<unsigned char>(text[1])) == 'n';
    default:
      return false;
  }
}
