// Private: SSL on our endpoints, through libthrift's SSL socket factory. The
// endpoint's own sockets (close-on-exec, peer uid checks, per-peer caps) stay
// as they are; SSL runs over their descriptors.
//
// The serving side presents its certificate and does not ask the client for
// one: clients are told apart by the peer uid checks, as without SSL. The
// connecting side trusts only servers whose certificate the configured CA
// signed, and presents its own certificate when a server asks.
//
// Thread safety: a factory is read-only once made and may be shared by every
// socket of an endpoint; a socket is used as any Thrift transport.
#pragma once

#include <signal.h>
#include <thrift/transport/TSSLSocket.h>

#include <memory>
#include <string>

#include "thrift/endpoint.h"
#include "vexa/utility/thrift_setup.h"

namespace vexa::helper::internal {

class SslFactory : public apache::thrift::transport::TSSLSocketFactory {
 public:
  // Loads the certificate, key, CA and cipher list of one side. Null, with
  // `error` naming the cause, when a file is missing or unreadable, the key
  // does not match the certificate or the cipher list is refused.
  static std::shared_ptr<SslFactory> Make(const tagThriftConfigure& config, bool serving,
                                          std::string& error);

  std::shared_ptr<apache::thrift::transport::SSLContext> context() const { return ctx_; }

 private:
  SslFactory() = default;
};

// Blocks SIGPIPE in this thread while OpenSSL writes to a socket whose peer
// may be gone (OpenSSL writes without MSG_NOSIGNAL), and swallows a SIGPIPE
// raised meanwhile.
class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

// libthrift's SSL socket with every operation that may write under a
// SigpipeGuard; keeps its factory (and so OpenSSL) alive.
class GuardedSslSocket : public apache::thrift::transport::TSSLSocket {
 public:
  ~GuardedSslSocket() override;
  bool peek() override;
  void close() override;
  uint32_t read(uint8_t* buf, uint32_t len) override;
  void write(const uint8_t* buf, uint32_t len) override;
  uint32_t write_partial(const uint8_t* buf, uint32_t len) override;
  void flush() override;

 protected:
  // Connecting side, not yet connected.
  GuardedSslSocket(std::shared_ptr<SslFactory> factory,
                   std::shared_ptr<apache::thrift::TConfiguration> config);
  // Serving side, over an accepted descriptor.
  GuardedSslSocket(std::shared_ptr<SslFactory> factory, int fd,
                   std::shared_ptr<THRIFT_SOCKET> interrupt,
                   std::shared_ptr<apache::thrift::TConfiguration> config);
  // Runs the handshake now; throws as read() would.
  void Handshake();

 private:
  std::shared_ptr<SslFactory> factory_;
};

}  // namespace vexa::helper::internal
