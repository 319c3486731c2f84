/*
 * Finds the user who owns the other end of a connected socket. For Unix sockets the kernel gives
 * the peer's credentials; for TCP both ends are read from the socket and looked up, swapped, in
 * the kernel's connection tables. Those tables list local sockets, so a peer on another machine is
 * not found. A failed step gives false, which peer_is_same_user also returns.
 */
#include "vexa/utility/peer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace vexa::helper {
namespace {

// An address as IPv6 (IPv4 mapped) and a port in host order.
struct End {
  std::array<uint8_t, 16> address{};
  unsigned port = 0;
  bool operator==(const End& other) const { return address == other.address && port == other.port; }
};

void map_ipv4(uint32_t network_order, End& end) {
  end.address.fill(0);
  end.address[10] = end.address[11] = 0xff;
  std::memcpy(end.address.data() + 12, &network_order, 4);
}

bool from_sockaddr(const sockaddr_storage& storage, End& end) {
  if (storage.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    map_ipv4(in->sin_addr.s_addr, end);
    end.port = ntohs(in->sin_port);
    return true;
  }
  if (storage.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    std::memcpy(end.address.data(), &in6->sin6_addr, 16);
    end.port = ntohs(in6->sin6_port);
    return true;
  }
  return false;
}

// "0100007F:1F90" (tcp) or 32 hex digits and a port (tcp6): the kernel
// prints each 32-bit word of the address as it lies in memory.
bool parse_end(const std::string& text, End& end) {
  // The colon's position tells the format: 8 hex digits are one address word, 32 are four. Other
  // text, such as the wrong column, is refused.
  const size_t colon = text.find(':');
  if (colon != 8 && colon != 32) return false;
  uint32_t words[4] = {};
  for (size_t i = 0; i < colon / 8; ++i) {
    // On a little-endian machine "0100007F" becomes 0x0100007F, which lies in memory as 7F 00 00
    // 01, that is 127.0.0.1. The port is a plain hex number: "1F90" is 8080.
    words[i] = static_cast<uint32_t>(std::strtoul(text.substr(i * 8, 8).c_str(), nullptr, 16));
  }
  if (colon == 8) {
    map_ipv4(words[0], end);
  } else {
    std::memcpy(end.address.data(), words, 16);
  }
  end.port = static_cast<unsigned>(std::strtoul(text.c_str() + colon + 1, nullptr, 16));
  return true;
}

// The owner of the socket whose local end is `local` and remote end `remote`.
bool find_owner(const char* table, const End& local, const End& remote, uid_t& uid) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local_text, remote_text, state, queues, timer, retransmits;
    unsigned long owner = 0;
    // The uid is the eighth column; a line with fewer fields is skipped.
    if (!(fields >> slot >> local_text >> remote_text >> state >> queues >> timer >> retransmits >>
          owner)) {
      continue;
    }
    End l, r;
    // Both ends must match, since many connections can share one local address and port.
    if (parse_end(local_text, l) && parse_end(remote_text, r) && l == local && r == remote) {
      uid = static_cast<uid_t>(owner);
      return true;
    }
  }
  return false;
}

}  // namespace

bool peer_uid(int fd, uid_t& uid) {
  sockaddr_storage mine{}, theirs{};
  socklen_t mine_length = sizeof mine, theirs_length = sizeof theirs;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_length) != 0) return false;
  if (mine.ss_family == AF_UNIX) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials) {
      return false;
    }
    uid = credentials.uid;
    return true;
  }
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_length) != 0) return false;
  // An IPv4 connection on an IPv6 socket is listed in tcp6 with a mapped address, so both tables
  // are searched.
  End local, remote;
  if (!from_sockaddr(mine, local) || !from_sockaddr(theirs, remote)) return false;
  // The peer's socket has our remote end as its local one.
  return find_owner("/proc/net/tcp", remote, local, uid) ||
         find_owner("/proc/net/tcp6", remote, local, uid);
}

bool peer_is_same_user(int fd) {
  uid_t uid = 0;
  // A lookup that fails counts as a different user.
  return peer_uid(fd, uid) && uid == geteuid();
}

}  // namespace vexa::helper
