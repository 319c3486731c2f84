// A WebSocket server on libwebsockets for services that talk to browser pages
// and other local clients: one serving thread calls run() in a loop and gets
// every complete message through on_message(); any thread may queue frames
// with write() or write_to().
//
// Guards: without an interface the server binds to the loopback address and
// refuses peers that are not local; a page's Origin header must be on the
// allow-list (clients that send none, such as native programs, pass); with a
// token every connection must carry it as the URL argument "token"; a message
// larger than the cap closes its connection.
//
// Thread safety: construct, run(), stop-by-destruction and the on_* callbacks
// belong to the serving thread; write(), write_to() and wake() may be called
// from any thread while the object exists.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vexa/utility/export.h"

namespace vexa::helper {

struct lws_policy {
  // Allowed values of the Origin header; "http://localhost" also admits
  // "http://localhost:<port>".
  std::vector<std::string> origins = {"file://", "http://localhost"};
  std::string token;                      // empty: no token asked for
  unsigned long max_message = 64 * 1024;  // bytes of one reassembled message
};

class VEXA_UTILITY_EXPORT lws_base {
 public:
  lws_base(const lws_base&) = delete;
  lws_base& operator=(const lws_base&) = delete;

  virtual int on_init() { return 0; }
  virtual void on_destroy() {}
  // One complete message of the current connection; the result is not sent.
  virtual int on_message(void* data, unsigned long length, bool binary) = 0;
  virtual ~lws_base();

  // Queues one message for every open connection. Returns 0, or -1 when
  // nothing is open.
  int write(unsigned char* data, unsigned long length, bool binary);
  // Queues one message for one connection; -1 (dropped) when it is closed.
  int write_to(uint64_t connection, const unsigned char* data, unsigned long length, bool binary);
  // The connection whose message on_message handles, or that on_closed
  // reports; 0 elsewhere.
  uint64_t current_connection() const;
  // Closes the current connection once on_message returns, with `reason` as
  // the close frame's text (which must not carry what the client sent).
  void close_current(const std::string& reason);

 protected:
  lws_base();
  struct impl;
  std::unique_ptr<impl> impl_;
};

class VEXA_UTILITY_EXPORT lws_server : public lws_base {
 public:
  // port 0: an ephemeral port (see port()). iface null: loopback only. With
  // `ssl` the three files set up TLS; the certificate and key are required
  // (without them, or when they do not load, creation fails rather than
  // serving plain text). Creation failure: ok() is false and run() returns -1.
  lws_server(int port, const char* iface, bool ssl, const char* ca_file, const char* cert_file,
             const char* key_file, lws_policy policy = {});
  ~lws_server() override;

  virtual void on_established(const char* peer, const char* origin, const char* path) {
    (void)peer, (void)origin, (void)path;
  }
  virtual void on_closed(const char* peer, const char* origin, const char* path) {
    (void)peer, (void)origin, (void)path;
  }

  bool ok() const;
  // Serves for at most about `timeout_ms`; negative when the server cannot go on.
  int run(int timeout_ms);
  // Makes a running run() return soon. Any thread.
  void wake();
  // The port listened on (the chosen one for port 0); -1 without a server.
  int port() const;
};

}  // namespace vexa::helper
