// Typing through the WebSocket panel service with the real in-process panel:
// key lines for "nihao" and space give one Commit frame with "你好".
#include <gtest/gtest.h>
#include <json/json.h>

#include <fstream>
#include <thread>

#include "harness.h"
#include "ws_client.h"

namespace vexa::test_panel {
namespace {

// Escapes the four characters that have a meaning in a key line, so an identity can stand as a
// `uid` value: "a#b=c" becomes "a%23b%3Dc". '%' is escaped too, or a literal "%23" would read back
// as '#'.
std::string encode(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '%' || c == '|' || c == '#' || c == '=') {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

// Polls for the port in the file under XDG_RUNTIME_DIR, which must be set. A missing or still
// empty file fails the read and is tried again after 10 ms; -1 means that 60 seconds passed.
int wait_port() {
  std::string path = std::string(getenv("XDG_RUNTIME_DIR")) + "/vexa/panel-ws";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    int port = 0;
    if (in >> port && port > 0) return port;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

TEST(LwsTypingTest, NihaoAndSpaceCommitNihao) {
  std::string ini = stage_typing_application(VEXA_TEST_INNER_PANEL);
  ServiceProcess service("libvexa-panel-service-lws.so", ini);
  int port = wait_port();
  ASSERT_GT(port, 0) << service.output();
  WsClient client("127.0.0.1", port, "/", "http://localhost");
  ASSERT_TRUE(client.connected()) << client.error() << service.output();
  std::string uid = encode(signed_identity("tester#im.module=fcitx5|im.name=vexa"));
  std::string message;
  // The codes are ASCII N, I, H, A, O and space, written in decimal: N goes out as `code=78`. All
  // twelve lines travel in one message.
  for (unsigned vk : {0x4eu, 0x49u, 0x48u, 0x41u, 0x4fu, 0x20u}) {
    message += "key_down#uid=" + uid + "|code=" + std::to_string(vk) + "\n";
    message += "key_up#uid=" + uid + "|code=" + std::to_string(vk) + "\n";
  }
  ASSERT_TRUE(client.send(message));
  auto commits = [&] {
    std::vector<std::string> texts;
    for (const auto& frame : client.frames()) {
      Json::Value value;
      Json::Reader reader;
      EXPECT_TRUE(reader.parse(frame, value)) << frame;
      if (value["event"]["name"].asString() == "Commit") {
        texts.push_back(value["data"]["text"].asString());
      }
    }
    return texts;
  };
  // Other frames may come before the Commit, so each pass waits for one more frame in total and
  // looks again. A closed connection or the time limit ends the loop.
  for (size_t n = 1; commits().empty() && client.wait_frames(n); ++n) {
  }
  EXPECT_EQ(commits(), std::vector<std::string>{"你好"}) << service.output();
}

}  // namespace
}  // namespace vexa::test_panel
