// Text helpers shared by every subsystem: in-place cutting, the "key=value|..."
// comment form, Base64 and UTF-8 decoding.
//
// Thread safety: every function is reentrant; none keeps state.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "vexa/utility/export.h"

namespace vexa::helper {

// Cuts `buffer` in place at the first `separator`: `first` is the text before
// it, `second` the text after it. A missing part is an empty string, never a
// null pointer: without the separator `second` points at the buffer's
// terminating NUL; a null buffer gives two empty strings (pointing at a shared
// one-byte buffer that callers must not write past).
// REQUIRES: buffer is null or a writable NUL-terminated text.
VEXA_UTILITY_EXPORT void split(char* buffer, char*& first, char*& second, char separator);

// Adds the pairs of a comment ("key=value|key=value") to `out`. An item is cut
// at its first "="; an item without "=" is a key with an empty value; empty
// items are skipped; a later pair with the same key replaces an earlier one.
// The map is not cleared first. A null comment adds nothing.
VEXA_UTILITY_EXPORT void comment2map(const char* comment, std::map<std::string, std::string>& out);
// Joins the pairs as "key=value|key=value" in map order (by key).
VEXA_UTILITY_EXPORT std::string map2comment(const std::map<std::string, std::string>& pairs);

// The text with every occurrence of `from` replaced by `to`, scanning left to
// right without rescanning replaced text. An empty `from` changes nothing.
VEXA_UTILITY_EXPORT std::string replace(std::string text, std::string from, std::string to);
// The text without any `c`.
VEXA_UTILITY_EXPORT std::string erase(std::string text, char c);

// Standard padded Base64 of `length` bytes into `out`, NUL-terminated.
// REQUIRES: out has room for ((length + 2) / 3) * 4 + 1 characters.
// Returns the number of characters written (without the NUL); 0 when nothing
// was written (no input).
VEXA_UTILITY_EXPORT unsigned base64encode(const unsigned char* in, unsigned length, char* out);
// Decodes standard padded Base64 (length a multiple of 4, "=" only as the last
// one or two characters, no white space). REQUIRES: out has room for
// length * 3 / 4 + 4 bytes. Returns the number of bytes written; 0 when the
// text is not valid Base64 (then `out` may hold partial output).
VEXA_UTILITY_EXPORT unsigned base64decode(const char* in, unsigned length, unsigned char* out);

// Decodes one UTF-8 character at `p` into `*code` and returns the position
// after it. At the terminating NUL `*code` is 0 and `p` is returned unchanged.
// A malformed, overlong, surrogate or out-of-range sequence yields U+FFFD and
// advances one byte, so a loop over any text ends; no byte past a NUL is read.
// `code` may be null.
VEXA_UTILITY_EXPORT const char* utf8_get_char(const char* p, unsigned* code);

// Appends the UTF-8 form of a code point (up to U+10FFFF; surrogates are
// written as they come, callers that take outside input leave them out).
VEXA_UTILITY_EXPORT void utf8_append(std::string& out, unsigned code);

// True when `text` is strict UTF-8: no overlong forms, no surrogates, nothing
// above U+10FFFF, no truncated sequence. With `allow_nul` false a zero byte
// fails too (texts that cross D-Bus or end up in C strings).
VEXA_UTILITY_EXPORT bool is_valid_utf8(std::string_view text, bool allow_nul = true);

}  // namespace vexa::helper
