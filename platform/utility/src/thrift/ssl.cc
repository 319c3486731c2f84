/*
 * Sets up SSL for both ends of a connection and keeps a write to a closed peer from raising a
 * fatal SIGPIPE. SslFactory::Make loads the configured files into a context, from which connecting
 * and accepted GuardedSslSockets are built. Their overrides hold a SigpipeGuard on the stack
 * around the TSSLSocket call, so the calling thread's signal mask is put back whether the call
 * returns or throws.
 */
#include "thrift/ssl.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <utility>

namespace vexa::helper::internal {

using apache::thrift::transport::TSSLSocket;

namespace {

// True when `path` opens for reading; else `error` names the file and why.
bool Readable(const char* what, const std::string& path, std::string& error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  error = std::string(what) + " [" + path + "] cannot be read: " + strerror(errno);
  return false;
}

}  // namespace

// Failure is a null result with `error` filled in, also when a Thrift loader throws. The files are
// opened first so that the message names the one at fault.
std::shared_ptr<SslFactory> SslFactory::Make(const tagThriftConfigure& config, bool serving,
                                             std::string& error) {
  const std::string& certificate =
      serving ? config.server_crt_filename : config.client_crt_filename;
  const std::string& key = serving ? config.server_key_filename : config.client_key_filename;
  if (!Readable("ssl certificate", certificate, error) || !Readable("ssl key", key, error) ||
      (!serving && !Readable("ssl ca file", config.ca_crt_filename, error))) {
    return nullptr;
  }
  std::shared_ptr<SslFactory> factory(new SslFactory());
  try {
    factory->server(serving);
    factory->ciphers(config.key_ciphers);
    factory->loadCertificate(certificate.c_str());
    factory->loadPrivateKey(key.c_str());
    if (SSL_CTX_check_private_key(factory->ctx_->get()) != 1) {
      error = "ssl key [" + key + "] does not match the certificate [" + certificate + "]";
      return nullptr;
    }
    // The connecting side requires a certificate that the CA vouches for; the server asks its
    // clients for none.
    if (serving) {
      factory->authenticate(false);
    } else {
      factory->loadTrustedCertificates(config.ca_crt_filename.c_str());
      factory->authenticate(true);
    }
  } catch (const std::exception& e) {
    error = std::string("ssl set-up failed: ") + e.what();
    return nullptr;
  }
  return factory;
}

SigpipeGuard::SigpipeGuard() {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  // A SIGPIPE pending before the guard is not ours to swallow, so the destructor then leaves it
  // queued.
  was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
}

SigpipeGuard::~SigpipeGuard() {
  if (!was_pending_) {
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      const timespec now{0, 0};
      // Takes the SIGPIPE raised under the guard before the old mask comes back, which could
      // deliver it. The zero timeout keeps this from blocking; only EINTR repeats the call.
      while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

// The base is initialised before factory_, so factory->context() runs before the pointer is moved
// from.
GuardedSslSocket::GuardedSslSocket(std::shared_ptr<SslFactory> factory,
                                   std::shared_ptr<apache::thrift::TConfiguration> config)
    : TSSLSocket(factory->context(), std::move(config)), factory_(std::move(factory)) {
  server(false);
}

GuardedSslSocket::GuardedSslSocket(std::shared_ptr<SslFactory> factory, int fd,
                                   std::shared_ptr<THRIFT_SOCKET> interrupt,
                                   std::shared_ptr<apache::thrift::TConfiguration> config)
    : TSSLSocket(factory->context(), fd, std::move(interrupt), std::move(config)),
      factory_(std::move(factory)) {
  server(true);
}

// By the time the base destructor runs, a virtual close() no longer reaches the guarded override,
// so the socket is closed here.
GuardedSslSocket::~GuardedSslSocket() { close(); }

// Lets open() fail on a bad handshake instead of leaving it to the first read or write.
void GuardedSslSocket::Handshake() {
  SigpipeGuard guard;
  initializeHandshake();
}

bool GuardedSslSocket::peek() {
  SigpipeGuard guard;
  return TSSLSocket::peek();
}

void GuardedSslSocket::close() {
  SigpipeGuard guard;
  TSSLSocket::close();
}

uint32_t GuardedSslSocket::read(uint8_t* buf, uint32_t len) {
  SigpipeGuard guard;
  return TSSLSocket::read(buf, len);
}

void GuardedSslSocket::write(const uint8_t* buf, uint32_t len) {
  SigpipeGuard guard;
  TSSLSocket::write(buf, len);
}

uint32_t GuardedSslSocket::write_partial(const uint8_t* buf, uint32_t len) {
  SigpipeGuard guard;
  return TSSLSocket::write_partial(buf, len);
}

void GuardedSslSocket::flush() {
  SigpipeGuard guard;
  TSSLSocket::flush();
}

}  // namespace vexa::helper::internal
