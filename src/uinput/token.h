// The per-minute token that every typing call carries.
//
// token(minute) = 16 lower-case hex digits of FNV-1a-64(secret + ":" + minute),
// minute = seconds since the epoch / 60, rounded down, in decimal. A token is
// valid in the minute it was made in and in the next one.
//
// The token is a second factor only: FNV-1a is invertible step by step, so one
// observed token gives away the state after the secret and with it every later
// token. Who may call is decided by the bus policy (com.vexa.uinput.conf).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vexa::uinput {

inline constexpr size_t kTokenLength = 16;

// The published 64-bit FNV-1a hash of `bytes`.
uint64_t Fnv1a64(std::string_view bytes);

// The minute number of `seconds` since the epoch, rounded down.
int64_t MinuteOf(int64_t seconds);

std::string TokenForMinute(std::string_view secret, int64_t minute);

// True when `token` is the token of the minute of `now_seconds` or of the one
// before. The caller reads the clock once, so that a call at a minute boundary
// checks two adjacent minutes. Comparisons do not stop at the first difference.
bool TokenAccepted(std::string_view secret, std::string_view token, int64_t now_seconds);

}  // namespace vexa::uinput
