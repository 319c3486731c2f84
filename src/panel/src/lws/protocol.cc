/*
 * Translates between the text clients send and the calls and events of a panel. Incoming messages
 * pass through split_lines, then parse_request_line, which decodes each value with percent_decode.
 * Outgoing events enter at event_frame, which picks a body by event code: commit_frame, size_frame
 * or plain text. Payload text goes through json_string on its way into a frame, so the builders
 * can join strings without breaking the JSON.
 */
#include "lws/protocol.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "vexa/panel/ipanel.h"
#include "vexa/utility/strings.h"

namespace vexa::panel::lws_service {
namespace {

// Event names of the codes Commit (1025) to Preedit (1035), as the D-Bus
// signals have them.
constexpr const char* kEventNames[] = {"Commit",        "Close",           "CreateRealWindow",
                                       "UpdateUi",      "ShowWindow",      "HideWindow",
                                       "SizeChanged",   "BeginDragWindow", "EndDragWindow",
                                       "DragingWindow", "Preedit"};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The payload as text, up to its first NUL (the payload need not hold one).
std::string payload_text(const char* data, unsigned long size) {
  if (data == nullptr) return {};
  const void* nul = memchr(data, '\0', size);
  return std::string(data, nul != nullptr ? static_cast<const char*>(nul) - data : size);
}

std::string commit_frame(const std::string& payload) {
  using vexa::helper::erase;
  using vexa::helper::replace;
  std::string text = payload;
  if (text == "\b") text = "[BACKSPACE]";
  if (text == "\t") text = "    ";
  for (char c : {'\b', '\t', '\n', '\x19', '\x1b', '\x7f'}) text = erase(text, c);
  // raw keeps what text loses, spelled out. For "a" and a line feed, text is "a" and raw is the
  // three characters a, backslash, n; json_string doubles the backslash, so a client that decodes
  // the JSON gets those three back.
  std::string raw = payload;
  raw = replace(raw, "\b", "\\b");
  raw = replace(raw, "\t", "\\t");
  raw = replace(raw, "\n", "\\n");
  raw = replace(raw, "\x19", "\\x19");
  raw = replace(raw, "\x1b", "\\x1b");
  raw = replace(raw, "\x7f", "\\x7f");
  return "{\"text\":" + json_string(text) + ",\"raw\":" + json_string(raw) + "}";
}

std::string size_frame(const char* data, unsigned long size) {
  // Starting from zeros lets a short or null payload read as an empty name and size 0, and the
  // copy is cut at the record's length.
  char record[IPanel::kSizeChangedRecordBytes] = {};
  if (data != nullptr) memcpy(record, data, std::min<unsigned long>(size, sizeof record));
  int32_t width = 0;
  int32_t height = 0;
  // memcpy reads the numbers in the machine's own byte order and needs no alignment.
  memcpy(&width, record + IPanel::kSizeChangedNameBytes, 4);
  memcpy(&height, record + IPanel::kSizeChangedNameBytes + 4, 4);
  // The record's name need not be terminated: never read past it.
  std::string name(record, strnlen(record, IPanel::kSizeChangedNameBytes));
  return "{\"text\":" + json_string(name) + ",\"height\":" + std::to_string(height) +
         ",\"width\":" + std::to_string(width) + "}";
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_digit(text[i + 1]);
      int low = hex_digit(text[i + 2]);
      // Both digits lie between 0 and 15 here, so the OR is 0 for "%00" alone. "%41" gives 4 * 16
      // + 1 = 65, the letter A.
      if (high >= 0 && low >= 0 && (high | low) != 0) {
        out += static_cast<char>(high * 16 + low);
        // Decoded bytes are not looked at again: "%2541" becomes "%41", not "A".
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// "a\n\nb\n" gives "a", "" and "b", and an empty message gives no lines. A carriage return before
// the break stays in the line.
std::vector<std::string> split_lines(std::string_view message) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < message.size()) {
    size_t end = message.find('\n', start);
    if (end == std::string_view::npos) end = message.size();
    lines.emplace_back(message.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

tagRequest parse_request_line(const std::string& line) {
  tagRequest request;
  size_t hash = line.find('#');
  // Without a "#", hash is npos and the whole line becomes the command, with no parameters.
  request.command = line.substr(0, hash);
  if (hash == std::string::npos) return request;
  std::map<std::string, std::string> raw;
  vexa::helper::comment2map(line.c_str() + hash + 1, raw);
  // Keys are used as sent; only values are decoded.
  for (auto& [key, value] : raw) request.parameters[key] = percent_decode(value);
  return request;
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  std::string bytes(text);  // NUL-terminated for the decoder
  const char* p = bytes.c_str();
  const char* end = p + bytes.size();
  while (p < end) {
    if (*p == '\0') {  // an embedded NUL is a control character like any other
      out += "\\u0000";
      ++p;
      continue;
    }
    unsigned code = 0;
    // The end is judged by length, so the loop relies on the decoder moving p forward on every
    // call, bad bytes included.
    p = vexa::helper::utf8_get_char(p, &code);
    if (code == '"' || code == '\\') {
      out += '\\';
      out += static_cast<char>(code);
    } else if (code < 0x20) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", code);
      out += escaped;
    } else {
      vexa::helper::utf8_append(out, code);
    }
  }
  out += '"';
  return out;
}

std::string event_frame(int event, const char* data, unsigned long size) {
  if (event < IPanel::Commit || event > IPanel::Preedit) return {};
  // The range check above keeps the index inside the table, whose order must match the event
  // codes: Preedit is 1035 - 1025 = 10, the last entry.
  const char* name = kEventNames[event - IPanel::Commit];
  std::string body;
  if (event == IPanel::Commit) {
    body = commit_frame(payload_text(data, size));
  } else if (event == IPanel::SizeChanged) {
    body = size_frame(data, size);
  } else {
    body = "{\"text\":" + json_string(payload_text(data, size)) + "}";
  }
  // A Close event without data gives {"event":{"name":"Close","id":1026},"data":{"text":""}}.
  return "{\"event\":{\"name\":" + json_string(name) + ",\"id\":" + std::to_string(event) +
         "},\"data\":" + body + "}";
}

}  // namespace vexa::panel::lws_service
