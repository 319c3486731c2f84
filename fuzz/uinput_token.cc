// Tokens arrive from any caller the bus lets through; the secret file is read
// by root at start. Neither may crash the service, and a token is accepted
// only when it is the token of the clock's minute or of the one before.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "secret.h"
#include "token.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vexa::uinput;
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The first eight bytes (when there are) set the clock.
  int64_t now = 1700000000;
  if (size >= sizeof now) std::memcpy(&now, data, sizeof now);
  const std::string token = size >= sizeof now ? text.substr(sizeof now) : text;
  const std::string secret(kDefaultSecret);
  if (TokenAccepted(secret, token, now)) {
    const int64_t minute = MinuteOf(now);
    if (token != TokenForMinute(secret, minute) && token != TokenForMinute(secret, minute - 1))
      __builtin_trap();
  }
  if (!TokenAccepted(secret, TokenForMinute(secret, MinuteOf(now)), now)) __builtin_trap();
  std::string parsed;
  if (ParseSecretFile(text, parsed) && !IsSecretText(parsed)) __builtin_trap();
  return 0;
}
