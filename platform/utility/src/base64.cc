/*
 * Converts between bytes and padded Base64 text in buffers the caller provides, three bytes to
 * four characters at a time. Both directions return the count written, and 0 stands for empty as
 * well as refused input.
 */
#include "vexa/utility/strings.h"

namespace vexa::helper {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0-63 for alphabet characters, -1 for anything else ("=" included).
int SextetOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// The buffer needs four characters per started group of three bytes plus the terminator, which the
// count leaves out: 4 bytes return 8 and fill 9. Empty input writes no terminator.
unsigned base64encode(const unsigned char* in, unsigned length, char* out) {
  if (in == nullptr || out == nullptr || length == 0) return 0;
  unsigned written = 0;
  for (unsigned i = 0; i < length; i += 3) {
    const unsigned remaining = length - i;
    unsigned triple = static_cast<unsigned>(in[i]) << 16;
    if (remaining > 1) triple |= static_cast<unsigned>(in[i + 1]) << 8;
    if (remaining > 2) triple |= in[i + 2];
    out[written++] = kAlphabet[(triple >> 18) & 63];
    out[written++] = kAlphabet[(triple >> 12) & 63];
    // A missing byte shows as "=": the single byte 77 gives sextets 19 and 16, so "TQ==".
    out[written++] = remaining > 1 ? kAlphabet[(triple >> 6) & 63] : '=';
    out[written++] = remaining > 2 ? kAlphabet[triple & 63] : '=';
  }
  out[written] = '\0';
  return written;
}

// Adds no terminator. Groups decoded before a bad character are already in the buffer when 0 is
// returned.
unsigned base64decode(const char* in, unsigned length, unsigned char* out) {
  if (in == nullptr || out == nullptr || length == 0 || length % 4 != 0) return 0;
  unsigned written = 0;
  for (unsigned i = 0; i < length; i += 4) {
    const bool last = i + 4 == length;
    int sextets[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = in[i + k];
      // Elsewhere "=" falls through to SextetOf and is refused.
      if (c == '=' && last && k >= 2) {
        ++padding;
        sextets[k] = 0;
        continue;
      }
      if (padding > 0) return 0;  // data after padding
      sextets[k] = SextetOf(c);
      if (sextets[k] < 0) return 0;
    }
    const unsigned triple =
        (static_cast<unsigned>(sextets[0]) << 18) | (static_cast<unsigned>(sextets[1]) << 12) |
        (static_cast<unsigned>(sextets[2]) << 6) | static_cast<unsigned>(sextets[3]);
    out[written++] = static_cast<unsigned char>(triple >> 16);
    // "TWE=" has one padding character, so only 77 and 97 are written.
    if (padding < 2) out[written++] = static_cast<unsigned char>(triple >> 8);
    if (padding < 1) out[written++] = static_cast<unsigned char>(triple);
  }
  return written;
}

}  // namespace vexa::helper
