// The WebSocket panel protocol as pure functions: request lines in ("command#
// key=value|key=value"), JSON event frames out. Kept apart from the server so
// that every rule can be tested and fuzzed without a socket.
//
// Thread safety: every function is reentrant; none keeps state.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::panel::lws_service {

// Bounds of one received message: larger messages close the connection.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;
inline constexpr std::size_t kMaxMessageLines = 256;

// The text with every "%XY" (two hex digits) replaced by that byte. A "%" not
// followed by two hex digits, and "%00" (a value must stay a C string), are
// kept as they stand.
std::string percent_decode(std::string_view text);

// The lines of a message, cut at each "\n": a final line break ends the last
// line without adding an empty one; an empty line between two breaks is kept.
std::vector<std::string> split_lines(std::string_view message);

// One request line: the command name before the first "#" and the key=value
// pairs after it, each value percent-decoded after the split so that "|", "#"
// and "=" can travel inside a value.
struct tagRequest {
  std::string command;
  std::map<std::string, std::string> parameters;
};
tagRequest parse_request_line(const std::string& line);

// `text` as a JSON string (RFC 8259) with its quotes: quote and backslash
// escaped, every control character below 0x20 as \u00XX; bytes that are not
// valid UTF-8 become U+FFFD so the frame stays a valid text frame.
std::string json_string(std::string_view text);

// The compact JSON frame of a panel event with its payload, or an empty string
// for codes that are not relayed.
std::string event_frame(int event, const char* data, unsigned long size);

}  // namespace vexa::panel::lws_service
