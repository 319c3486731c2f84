/*
 * Decodes, encodes and checks UTF-8. utf8_get_char walks NUL-terminated text and is lenient: a
 * malformed sequence yields the replacement character and a step of one byte, so a loop over it
 * moves on until the NUL. is_valid_utf8 is strict and works on a length, so it can also meet a
 * zero byte inside the text, which the caller allows or refuses. The two keep separate range
 * checks; a change to what counts as well-formed belongs in both.
 */
#include <cstdint>

#include "vexa/utility/strings.h"

namespace vexa::helper {

namespace {

constexpr unsigned kReplacement = 0xFFFD;

// Number of continuation bytes and the smallest code point allowed for a lead
// byte; 0 continuation bytes with min 0 marks an invalid lead.
struct Lead {
  int continuation;
  unsigned bits;
  unsigned min;
};

Lead ClassifyLead(unsigned char b) {
  if (b < 0x80) return {0, b, 0};
  if ((b & 0xE0) == 0xC0) return {1, b & 0x1Fu, 0x80};
  if ((b & 0xF0) == 0xE0) return {2, b & 0x0Fu, 0x800};
  if ((b & 0xF8) == 0xF0) return {3, b & 0x07u, 0x10000};
  // Stray continuation bytes (0x80 to 0xBF) and 0xF8 upwards end here. utf8_get_char recognises
  // them by the -1; a count of 0 means plain ASCII.
  return {-1, 0, 0};
}

}  // namespace

const char* utf8_get_char(const char* p, unsigned* code) {
  unsigned ignored = 0;
  if (code == nullptr) code = &ignored;
  if (p == nullptr || *p == '\0') {
    *code = 0;
    return p;
  }
  const Lead lead = ClassifyLead(static_cast<unsigned char>(p[0]));
  if (lead.continuation < 0) {
    *code = kReplacement;
    return p + 1;
  }
  unsigned value = lead.bits;
  for (int k = 1; k <= lead.continuation; ++k) {
    const unsigned char b = static_cast<unsigned char>(p[k]);
    if ((b & 0xC0) != 0x80) {  // also stops at the NUL
      *code = kReplacement;
      // Skips the lead alone, so the byte that broke the sequence is decoded afresh: C3 41 gives
      // the replacement character, then 'A'.
      return p + 1;
    }
    value = (value << 6) | (b & 0x3Fu);
  }
  // `min` catches overlong forms: C0 80 decodes to 0, below the 0x80 a two-byte form must reach.
  if (value < lead.min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    *code = kReplacement;
    return p + 1;
  }
  *code = value;
  return p + 1 + lead.continuation;
}

// Writes the code as given, so the caller keeps it to valid code points. 0x20AC takes the
// three-byte branch and becomes E2 82 AC.
void utf8_append(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

bool is_valid_utf8(std::string_view text, bool allow_nul) {
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      if (lead == 0 && !allow_nul) return false;
      ++i;
      continue;
    }
    size_t extra = 0;
    uint32_t code = 0;
    // C0 and C1 could begin nothing but overlong forms, so starting at C2 spares the two-byte case
    // a check after decoding.
    if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1, code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2, code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3, code = lead & 0x07;
    } else {
      return false;
    }
    // `i` is below the size here, so the subtraction cannot wrap.
    if (text.size() - i - 1 < extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if (extra == 2 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) return false;
    if (extra == 3 && (code < 0x10000 || code > 0x10FFFF)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace vexa::helper
