/*
 * Hashes the secret, a colon and the minute number into a 16-digit token, and checks a given token
 * by making the expected ones again.
 */
#include "token.h"

#include <cstdio>

namespace vexa::uinput {

namespace {

// Reads 16 characters of both views, so TokenAccepted must check the length first.
bool SameToken(std::string_view expected, std::string_view given) {
  unsigned char difference = 0;
  for (size_t i = 0; i < kTokenLength; ++i) difference |= expected[i] ^ given[i];
  return difference == 0;
}

}  // namespace

uint64_t Fnv1a64(std::string_view bytes) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// Division truncates towards zero, so a negative remainder needs one less: -1 gives 0 - 1 = -1,
// while -60 gives -1 unchanged.
int64_t MinuteOf(int64_t seconds) { return seconds / 60 - (seconds % 60 < 0 ? 1 : 0); }

std::string TokenForMinute(std::string_view secret, int64_t minute) {
  std::string text(secret);
  text += ':';
  text += std::to_string(minute);
  char hex[kTokenLength + 1];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(Fnv1a64(text)));
  return std::string(hex, kTokenLength);
}

bool TokenAccepted(std::string_view secret, std::string_view token, int64_t now_seconds) {
  if (token.size() != kTokenLength) return false;
  const int64_t minute = MinuteOf(now_seconds);
  if (SameToken(TokenForMinute(secret, minute), token)) return true;
  return SameToken(TokenForMinute(secret, minute - 1), token);
}

}  // namespace vexa::uinput
