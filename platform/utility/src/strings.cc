/*
 * Small text helpers: cutting a C buffer in two, turning '|'-separated key=value text into a map
 * and back, replacing or erasing within a string, and making bytes printable for a log. split
 * works inside the caller's buffer, while the others build new strings. Nothing is escaped in the
 * map text, so it survives a round trip only if keys hold neither '|' nor '=' and values no '|'.
 */
#include "vexa/utility/strings.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "vexa/utility/log_excerpt.h"

namespace vexa::helper {

namespace {
// Target of the pointers split hands out for a null buffer; one per thread so
// that a caller writing its NUL back races with nobody.
thread_local char t_empty_text[1] = {'\0'};
}  // namespace

void split(char* buffer, char*& first, char*& second, char separator) {
  if (buffer == nullptr) {
    t_empty_text[0] = '\0';
    first = second = t_empty_text;
    return;
  }
  first = buffer;
  // strchr finds the terminator when asked for '\0', and second would then point past the end of
  // the text.
  char* cut = separator == '\0' ? nullptr : std::strchr(buffer, separator);
  if (cut == nullptr) {
    second = buffer + std::strlen(buffer);
    return;
  }
  *cut = '\0';
  second = cut + 1;
}

void comment2map(const char* comment, std::map<std::string, std::string>& out) {
  if (comment == nullptr) return;
  std::string_view rest(comment);
  while (!rest.empty()) {
    const size_t bar = rest.find('|');
    const std::string_view item = rest.substr(0, bar);
    rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      out[std::string(item)] = std::string();
    } else {
      // Only the first '=' divides: "a=b=c" gives key "a" and value "b=c". A repeated key keeps
      // its last value.
      out[std::string(item.substr(0, eq))] = std::string(item.substr(eq + 1));
    }
  }
}

std::string map2comment(const std::map<std::string, std::string>& pairs) {
  std::string text;
  for (const auto& [key, value] : pairs) {
    if (!text.empty()) text += '|';
    text += key;
    text += '=';
    text += value;
  }
  return text;
}

std::string replace(std::string text, std::string from, std::string to) {
  if (from.empty()) return text;
  size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // Steps over the inserted text, so replacing "a" by "aa" ends instead of matching its own
    // output.
    at += to.size();
  }
  return text;
}

std::string erase(std::string text, char c) {
  std::erase(text, c);
  return text;
}

std::string log_excerpt(std::string_view text, size_t limit) {
  std::string out;
  const size_t shown = text.size() < limit ? text.size() : limit;
  for (size_t i = 0; i < shown; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte >= 0x7f || byte == '\\') {
      // Room for four characters, such as \x0a, and the terminator. limit counts input bytes, so
      // the output can be up to four times as long, plus the dots.
      char escaped[5];
      snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += static_cast<char>(byte);
    }
  }
  if (shown < text.size()) out += "...";
  return out;
}

}  // namespace vexa::helper
