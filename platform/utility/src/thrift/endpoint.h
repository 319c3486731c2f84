// Private: where an endpoint record points, resolved once for both sides.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string>

#include "vexa/utility/thrift_setup.h"

namespace vexa::helper::internal {

struct Endpoint {
  bool unix_domain = false;
  bool abstract = false;
  std::string path;  // Unix: the name without the leading zero of the abstract form
  std::string host;  // TCP
  int port = 0;
};

// Fills `out` from the record. False (with `error` set) for a Unix name that
// needs an unset XDG_RUNTIME_DIR, is too long, or a TCP port out of range.
bool ResolveEndpoint(const tagThriftConfigure& config, Endpoint& out, std::string& error);

// The socket address of a Unix endpoint and its length.
socklen_t UnixAddress(const Endpoint& endpoint, sockaddr_un& address);

// True when the peer of a connected Unix socket runs as our effective uid.
bool PeerIsSameUser(int fd);

// Opens a TCP socket on a loopback address of host:port, close-on-exec.
// Listening: bound and listening; connecting: connected within timeout_ms
// (0: no bound). -1 with `error` set when the host is not loopback-only or
// the socket cannot be made.
int OpenLoopbackSocket(const Endpoint& endpoint, bool listening, int timeout_ms,
                       std::string& error);

// Connects `fd` to `address`, waiting at most timeout_ms (0: no bound).
bool ConnectWithin(int fd, const sockaddr* address, socklen_t length, int timeout_ms);

}  // namespace vexa::helper::internal
