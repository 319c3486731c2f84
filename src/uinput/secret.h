// The shared secret the tokens are made from.
//
// It lives in <application folder>/etc/uinput/secret: 64 lower-case hex
// digits, optionally followed by one newline, in a regular file owned by root
// with no group or other permissions. Without the file the built-in default is
// used (with a warning), so that callers set up with it keep working.
#pragma once

#include <string>
#include <string_view>

namespace vexa::uinput {

// The secret used when no secret file exists. Not a secret: it ships in every
// copy of the program. Installations create their own file.
inline constexpr std::string_view kDefaultSecret =
    "6f5dd5d959c91244ff4db9aa26567275630e63b59ac437d2d8affd6e6693c46f";

// True when `text` is 64 lower-case hexadecimal digits.
bool IsSecretText(std::string_view text);

// The secret held by the bytes of a secret file (64 digits, optionally one
// "\n"); false when they hold anything else.
bool ParseSecretFile(std::string_view content, std::string& secret);

// VEXA_APP_DIR from the environment when set and non-empty, else the compiled
// application folder; then "/etc/uinput/secret".
std::string SecretFilePath();

struct SecretLoad {
  enum class Status { kLoaded, kAbsent, kRefused };
  Status status = Status::kRefused;
  std::string secret;   // kLoaded: the file's secret; kAbsent: the default
  std::string problem;  // kRefused: why, for the error message (no content)
};

// Reads the secret file at `path` without following a link at its end.
SecretLoad LoadSecret(const std::string& path);

}  // namespace vexa::uinput
