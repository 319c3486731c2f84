// A small synchronous WebSocket client on libwebsockets for the service
// tests: connects with a chosen Origin and URL, plain or over TLS, sends text
// messages and collects the text frames it receives.
#pragma once

#include <libwebsockets.h>

#include <chrono>
#include <string>
#include <vector>

namespace vexa::test_panel {

class WsClient {
 public:
  // Connects to address:port with `path` and, when not empty, the Origin
  // header; waits for the outcome (safety net `limit`). With `tls_ca` set
  // it speaks TLS and trusts only servers that CA signed.
  WsClient(const std::string& address, int port, const std::string& path, const std::string& origin,
           std::chrono::milliseconds limit = std::chrono::milliseconds(60000),
           const std::string& tls_ca = "");
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  bool connected() const { return state_ == eState::open; }
  bool closed() const { return state_ == eState::closed || state_ == eState::failed; }
  bool send(const std::string& text);
  // Serves until `count` frames arrived or the connection ended (safety net).
  bool wait_frames(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Serves until the connection ends (safety net).
  bool wait_closed(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Serves for a while so that a frame that should not come would arrive.
  void pump(std::chrono::milliseconds span);
  const std::vector<std::string>& frames() const { return frames_; }
  // Why the connection failed, as libwebsockets tells it.
  const std::string& error() const { return error_; }

  enum class eState { connecting, open, closed, failed };
  void on_event(struct lws* wsi, int reason, void* in, size_t len);

 private:
  template <class Done>
  bool serve_until(Done done, std::chrono::milliseconds limit);

  struct lws_context* context_ = nullptr;
  lws_sorted_usec_list_t tick_{};
  struct lws* wsi_ = nullptr;
  eState state_ = eState::connecting;
  std::string partial_;
  std::vector<std::string> frames_;
  std::vector<std::string> outgoing_;
  std::string origin_, host_, error_;
};

}  // namespace vexa::test_panel
