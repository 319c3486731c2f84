/*
 * Turns an endpoint record into a Unix or loopback TCP address and connects or opens sockets for
 * it. ResolveEndpoint comes first and picks the kind: a non-empty Unix name wins over TCP.
 * UnixAddress relies on the length check made there. OpenLoopbackSocket resolves the host and
 * tries its addresses in turn, using ConnectWithin on the client side.
 */
#include "thrift/endpoint.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace vexa::helper::internal {
namespace {

constexpr char kRuntimeVar[] = "$XDG_RUNTIME_DIR";
constexpr char kRuntimeVarBraced[] = "${XDG_RUNTIME_DIR}";

// Replaces a leading "$XDG_RUNTIME_DIR" (or its braced form) by the folder.
bool ExpandRuntimeDir(std::string& name, std::string& error) {
  size_t length = 0;
  // sizeof counts the terminator, hence the minus 1. With the folder /run/user/1000,
  // "$XDG_RUNTIME_DIR/a.sock" becomes "/run/user/1000/a.sock".
  if (name.rfind(kRuntimeVarBraced, 0) == 0) length = sizeof(kRuntimeVarBraced) - 1;
  if (name.rfind(kRuntimeVar, 0) == 0) length = sizeof(kRuntimeVar) - 1;
  if (length == 0) return true;
  const char* dir = getenv("XDG_RUNTIME_DIR");
  if (dir == nullptr || dir[0] != '/') {
    error = "XDG_RUNTIME_DIR is not set to an absolute folder";
    return false;
  }
  name = std::string(dir) + name.substr(length);
  return true;
}

bool IsLoopback(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return false;
}

struct AddrInfoFree {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

}  // namespace

bool ResolveEndpoint(const tagThriftConfigure& config, Endpoint& out, std::string& error) {
  out = Endpoint{};
  if (!config.socket_u_domain_cc.empty()) {
    out.unix_domain = true;
    out.abstract = config.abstract_namespace;
    out.path = config.socket_u_domain_cc;
    // An abstract name is no file path, so it is taken literally, even with the variable in front.
    if (!out.abstract && !ExpandRuntimeDir(out.path, error)) return false;
    // One byte for the abstract form's leading zero or the path's terminator.
    if (out.path.size() + 1 > sizeof(sockaddr_un::sun_path)) {
      error = "unix socket name too long";
      return false;
    }
    return true;
  }
  if (config.socket_tcp_port_cc <= 0 || config.socket_tcp_port_cc > 65535) {
    error = "tcp port out of range";
    return false;
  }
  out.host = config.socket_tcp_host_cc;
  out.port = config.socket_tcp_port_cc;
  return true;
}

// Expects a path that ResolveEndpoint has accepted, as the copy checks no length. The kernel takes
// every counted byte as part of an abstract name, so the length must stop right after it: "abc"
// counts 1 + 3 bytes as an abstract name, and 3 + 1 as a file path with its terminator.
socklen_t UnixAddress(const Endpoint& endpoint, sockaddr_un& address) {
  memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  const size_t offset = endpoint.abstract ? 1 : 0;
  memcpy(address.sun_path + offset, endpoint.path.data(), endpoint.path.size());
  const size_t used = offset + endpoint.path.size() + (endpoint.abstract ? 0 : 1);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + used);
}

bool PeerIsSameUser(int fd) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  // If the kernel cannot tell who the peer is, it counts as another user.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return length == sizeof(credentials) && credentials.uid == geteuid();
}

bool ConnectWithin(int fd, const sockaddr* address, socklen_t length, int timeout_ms) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  int rc = connect(fd, address, length);
  if (rc != 0 && (errno == EINPROGRESS || errno == EAGAIN)) {
    pollfd p{fd, POLLOUT, 0};
    do {
      rc = poll(&p, 1, timeout_ms > 0 ? timeout_ms : -1);
    } while (rc < 0 && errno == EINTR);
    // Being writable only means that the attempt has ended; SO_ERROR tells how. A poll that timed
    // out returns 0 and so fails the rc == 1 test.
    int failure = 0;
    socklen_t size = sizeof(failure);
    if (rc == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) == 0 && failure == 0)
      rc = 0;
    else
      rc = -1;
  }
  // The caller gets its original blocking mode back on success only; after a failure
  // OpenLoopbackSocket closes the socket.
  return rc == 0 && fcntl(fd, F_SETFL, flags) == 0;
}

int OpenLoopbackSocket(const Endpoint& endpoint, bool listening, int timeout_ms,
                       std::string& error) {
  if (endpoint.host.empty()) {
    error = "tcp host is empty";
    return -1;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  const std::string port = std::to_string(endpoint.port);
  if (getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &raw) != 0 || raw == nullptr) {
    error = "tcp host cannot be resolved";
    return -1;
  }
  std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
  for (addrinfo* a = raw; a != nullptr; a = a->ai_next) {
    // All addresses are checked before a socket is made: a single one outside loopback refuses the
    // host, even if others would do.
    if (!IsLoopback(a->ai_addr)) {
      error = "tcp host is not a loopback address";
      return -1;
    }
  }
  for (addrinfo* a = raw; a != nullptr; a = a->ai_next) {
    const int fd = socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // An address family the machine lacks, such as IPv6, just moves on to the next address.
    if (fd < 0) continue;
    bool ok = false;
    if (listening) {
      const int on = 1;
      // Lets a restarted server bind while connections of the previous one are still in TIME_WAIT.
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
      ok = bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, SOMAXCONN) == 0;
    } else {
      ok = ConnectWithin(fd, a->ai_addr, a->ai_addrlen, timeout_ms);
    }
    if (ok) return fd;
    close(fd);
  }
  error = listening ? "tcp socket cannot listen" : "tcp socket cannot connect";
  return -1;
}

}  // namespace vexa::helper::internal
