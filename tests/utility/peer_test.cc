// The peer's uid of Unix and loopback TCP connections, from our own user and
// (when the test runs as root) from another one.
#include "vexa/utility/peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr uid_t kNobody = 65534;

// The loopback address of `family` with `port` (network order); its length.
socklen_t loopback_address(int family, in_port_t port, sockaddr_storage& address) {
  address = {};
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in->sin_port = port;
    return sizeof *in;
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
  in6->sin6_family = AF_INET6;
  in6->sin6_addr = in6addr_loopback;
  in6->sin6_port = port;
  return sizeof *in6;
}

// A listening loopback socket of `family`; its port in `port`. -1 when the
// family is not available.
int listen_loopback(int family, in_port_t& port) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage address;
  socklen_t length = loopback_address(family, 0, address);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return -1;
  }
  port = family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                           : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port;
  return fd;
}

// Connects to the loopback port from a child process running as `uid`; the
// child keeps its socket open until the parent closes its end of `hold`.
pid_t connect_as(int family, in_port_t port, uid_t uid, const int hold[2]) {
  pid_t child = fork();
  if (child != 0) return child;
  close(hold[1]);
  if (uid != geteuid() && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(2);
  int fd = socket(family, SOCK_STREAM, 0);
  sockaddr_storage address;
  socklen_t length = loopback_address(family, port, address);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) _exit(3);
  char byte;
  (void)!read(hold[0], &byte, 1);  // returns when the parent closes its end
  _exit(0);
}

TEST(PeerUid, UnixAndLoopbackPeers) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  uid_t uid = 1;
  EXPECT_TRUE(vexa::helper::peer_uid(pair[0], uid));
  EXPECT_EQ(uid, geteuid());
  close(pair[0]);
  close(pair[1]);

  struct {
    int family;
    uid_t uid;
  } cases[] = {
      {AF_INET, geteuid()}, {AF_INET6, geteuid()}, {AF_INET, kNobody}, {AF_INET6, kNobody}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "family " << c.family << " uid " << c.uid);
    if (c.uid != geteuid() && geteuid() != 0) continue;  // needs root to act as another user
    in_port_t port = 0;
    int listener = listen_loopback(c.family, port);
    if (listener < 0) continue;  // no IPv6 here
    int hold[2];
    ASSERT_EQ(pipe(hold), 0);
    pid_t child = connect_as(c.family, port, c.uid, hold);
    ASSERT_GT(child, 0);
    close(hold[0]);
    int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    uid_t got = 1;
    EXPECT_TRUE(vexa::helper::peer_uid(accepted, got));
    EXPECT_EQ(got, c.uid);
    EXPECT_EQ(vexa::helper::peer_is_same_user(accepted), c.uid == geteuid());
    close(hold[1]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
    close(accepted);
    close(listener);
  }
}

}  // namespace
