// Comments of identities, Base64 payloads and UTF-8 text arrive from other
// processes and files.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "vexa/utility/identity.h"
#include "vexa/utility/strings.h"

namespace {

// Parses the text, writes the pairs out and parses them again: both maps must match, unless some
// key holds '=' or some value holds '|'.
void Comment(const std::string& text) {
  std::map<std::string, std::string> pairs;
  vexa::helper::comment2map(text.c_str(), pairs);
  std::map<std::string, std::string> again;
  vexa::helper::comment2map(vexa::helper::map2comment(pairs).c_str(), again);
  bool plain = true;
  for (const auto& [key, value] : pairs) {
    plain = plain && key.find('=') == std::string::npos && value.find('|') == std::string::npos;
  }
  if (plain && again != pairs) __builtin_trap();
}

void Base64(const std::string& text) {
  const unsigned length = static_cast<unsigned>(text.size());
  // Three bytes for every four characters, rounded down, plus four spare: 10 characters get 7 + 4
  // = 11 bytes.
  std::vector<unsigned char> bytes(length * 3 / 4 + 4, 0);
  const unsigned n = vexa::helper::base64decode(text.data(), length, bytes.data());
  if (n == 0) return;
  // Four characters for each started group of three bytes, plus one: n = 4 gives 2 * 4 + 1 = 9.
  std::vector<char> encoded((n + 2) / 3 * 4 + 1, 0);
  const unsigned m = vexa::helper::base64encode(bytes.data(), n, encoded.data());
  std::vector<unsigned char> back(m * 3 / 4 + 4, 0);
  if (vexa::helper::base64decode(encoded.data(), m, back.data()) != n) __builtin_trap();
  if (std::memcmp(back.data(), bytes.data(), n) != 0) __builtin_trap();
}

void Utf8(const std::string& text) {
  const char* p = text.c_str();
  const char* end = p + std::strlen(p);
  unsigned code = 0;
  // The comma operator decodes before the test, so a zero code ends the loop; p may reach end but
  // not pass it.
  while ((p = vexa::helper::utf8_get_char(p, &code)), code != 0) {
    if (p > end || code > 0x10FFFF) __builtin_trap();
  }
}

void Identity(const std::string& text) {
  // No signing or verifying here: those read the key file from disk.
  std::string sid;
  if (vexa::helper::uid2sid(text.c_str(), sid) != 0 || sid.size() != 64) __builtin_trap();
  // The sid must be the same with and without the identity's signature.
  std::string stripped_sid;
  vexa::helper::uid2sid(vexa::helper::strip_identity_signature(text.c_str()), stripped_sid);
  if (stripped_sid != sid) __builtin_trap();
  // split gets a writable copy, terminator included, and must set both parts even when there is no
  // '#'.
  std::vector<char> buffer(text.c_str(), text.c_str() + std::strlen(text.c_str()) + 1);
  char* first = nullptr;
  char* second = nullptr;
  vexa::helper::split(buffer.data(), first, second, '#');
  if (first == nullptr || second == nullptr) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Going through c_str() cuts the text at its first zero byte, while Base64 gets all of it.
  Comment(text.c_str());
  Base64(text);
  Utf8(text);
  Identity(text);
  return 0;
}
