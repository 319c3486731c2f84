// Messages of WebSocket clients arrive from any page the browser runs: every
// line must parse, and every text must come out as one valid JSON string.
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "lws/protocol.h"

namespace {

using namespace vexa::panel::lws_service;

bool parses(const std::string& json) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  return reader->parse(json.data(), json.data() + json.size(), &value, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string message(reinterpret_cast<const char*>(data), size);
  for (const std::string& line : split_lines(message)) {
    tagRequest request = parse_request_line(line);
    for (const auto& [key, value] : request.parameters) {
      if (value.find('\0') != std::string::npos) __builtin_trap();
    }
  }
  const char* text = message.c_str();
  for (int event : {1025, 1031, 1035}) {
    std::string frame = event_frame(event, text, message.size() + 1);
    if (frame.empty() || !parses(frame)) __builtin_trap();
  }
  return 0;
}
