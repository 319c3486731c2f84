/*
 * Runs a libwebsockets client without a thread of its own: network events are handled only while a
 * method is inside `serve_until`. The static callback finds the client through the context's user
 * pointer and hands the event to `on_event`, which changes the state, collects frames and writes
 * queued texts. The public methods queue work or choose a condition, then serve until it holds or
 * time runs out. Frames that arrive between calls therefore show up only after the next call that
 * serves.
 */
#include "ws_client.h"

#include <libwebsockets.h>

#include <cstring>
#include <memory>
#include <thread>

namespace vexa::test_panel {
namespace {

int client_callback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in,
                    size_t len) {
  struct lws_context* context = wsi != nullptr ? lws_get_context(wsi) : nullptr;
  auto* self = context != nullptr ? static_cast<WsClient*>(lws_context_user(context)) : nullptr;
  if (self != nullptr) self->on_event(wsi, reason, in, len);
  (void)user;
  return 0;
}

// The entry with the null name ends the list. The per-session size is 0, as the state lives in the
// `WsClient`.
const struct lws_protocols kProtocols[] = {
    {"vexa-test-client", client_callback, 0, 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

}  // namespace

WsClient::WsClient(const std::string& address, int port, const std::string& path,
                   const std::string& origin, std::chrono::milliseconds limit,
                   const std::string& tls_ca)
    : origin_(origin), host_(address) {
  lws_set_log_level(LLL_ERR, nullptr);
  struct lws_context_creation_info info;
  memset(&info, 0, sizeof info);
  info.port = CONTEXT_PORT_NO_LISTEN;
  info.options = LWS_SERVER_OPTION_JUST_USE_RAW_ORIGIN;  // the Origin as given
  info.protocols = kProtocols;
  info.user = this;
  if (!tls_ca.empty()) {
    // Only the given CA: not the system's certificates too.
    info.options |= LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT | LWS_SERVER_OPTION_DISABLE_OS_CA_CERTS;
    info.client_ssl_ca_filepath = tls_ca.c_str();
  }
  context_ = lws_create_context(&info);
  if (context_ == nullptr) {
    state_ = eState::failed;
    return;
  }
  struct lws_client_connect_info connect;
  memset(&connect, 0, sizeof connect);
  connect.context = context_;
  connect.address = host_.c_str();
  connect.port = port;
  connect.path = path.c_str();
  connect.host = host_.c_str();
  connect.origin = origin_.empty() ? nullptr : origin_.c_str();
  connect.pwsi = &wsi_;
  if (!tls_ca.empty()) connect.ssl_connection = LCCSCF_USE_SSL;
  if (lws_client_connect_via_info(&connect) == nullptr) {
    state_ = eState::failed;
    return;
  }
  // When `limit` passes first, the state stays `connecting`, so `connected()` and `closed()` are
  // both false.
  serve_until([this] { return state_ != eState::connecting; }, limit);
}

WsClient::~WsClient() {
  if (context_ == nullptr) return;
  // `tick_` is a member linked into the context's timer list, so it is taken out before the
  // context goes. Destroying the context may still call `on_event`, whose members exist until this
  // body ends.
  lws_sul_cancel(&tick_);
  lws_context_destroy(context_);
}

void WsClient::on_event(struct lws* wsi, int reason, void* in, size_t len) {
  switch (reason) {
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
      state_ = eState::open;
      break;
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
      error_ = in != nullptr ? std::string(static_cast<const char*>(in), len) : "";
      state_ = eState::failed;
      wsi_ = nullptr;
      break;
    case LWS_CALLBACK_CLIENT_CLOSED:
      state_ = eState::closed;
      wsi_ = nullptr;
      break;
    case LWS_CALLBACK_CLIENT_RECEIVE:
      partial_.append(static_cast<const char*>(in), len);
      // A message can arrive in several pieces. Only the last piece of the last fragment completes
      // it: fragments of 3 and 4 bytes give one entry of 7 bytes.
      if (lws_is_final_fragment(wsi) && lws_remaining_packet_payload(wsi) == 0) {
        frames_.push_back(partial_);
        partial_.clear();
      }
      break;
    case LWS_CALLBACK_CLIENT_WRITEABLE:
      if (!outgoing_.empty()) {
        std::string text = outgoing_.front();
        outgoing_.erase(outgoing_.begin());
        // `lws_write` puts the frame header into the LWS_PRE bytes before the payload, so the
        // buffer must own that room.
        std::string buffer(LWS_PRE, '\0');
        buffer += text;
        lws_write(wsi, reinterpret_cast<unsigned char*>(buffer.data()) + LWS_PRE, text.size(),
                  LWS_WRITE_TEXT);
        // One text is written per writable event; the next needs a new request.
        if (!outgoing_.empty()) lws_callback_on_writable(wsi);
      }
      break;
    default:
      break;
  }
}

template <class Done>
bool WsClient::serve_until(Done done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (context_ == nullptr || std::chrono::steady_clock::now() > deadline) return false;
    // Waits for network activity; the timer bounds the wait so the deadline
    // is looked at again.
    lws_sul_schedule(
        context_, 0, &tick_, [](lws_sorted_usec_list_t*) {}, 50 * LWS_US_PER_MS);
    lws_service(context_, 0);
  }
  return true;
}

bool WsClient::send(const std::string& text) {
  if (!connected()) return false;
  outgoing_.push_back(text);
  lws_callback_on_writable(wsi_);
  // An empty queue means that the text was handed to libwebsockets, not that the server has read
  // it.
  return serve_until([this] { return outgoing_.empty() || closed(); }, std::chrono::seconds(60)) &&
         !closed();
}

// `count` is the total since connecting, as `frames_` is never emptied: with three frames held,
// waiting for 3 returns at once. Enough frames count as success even if the connection has closed.
bool WsClient::wait_frames(size_t count, std::chrono::milliseconds limit) {
  serve_until([&] { return frames_.size() >= count || closed(); }, limit);
  return frames_.size() >= count;
}

bool WsClient::wait_closed(std::chrono::milliseconds limit) {
  return serve_until([this] { return closed(); }, limit);
}

void WsClient::pump(std::chrono::milliseconds span) {
  auto until = std::chrono::steady_clock::now() + span;
  // The condition ends the wait after `span`; the doubled limit only stands behind it. A closed
  // connection does not shorten it.
  serve_until([&] { return std::chrono::steady_clock::now() > until; }, span * 2);
}

}  // namespace vexa::test_panel
