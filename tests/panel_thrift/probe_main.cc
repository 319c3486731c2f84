// Connects to the abstract Unix socket named by argv[1], sends one KeyDown
// call as raw binary-protocol bytes and prints "answered" when reply bytes
// come, "closed" when the service closes without a byte (also when it closed
// before the call was sent), "noconnect" or "error <what>" otherwise. It
// always prints: a peer that refuses must not look like a probe that never ran.
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

void PutI32(std::string& out, uint32_t v) {
  v = htonl(v);
  out.append(reinterpret_cast<const char*>(&v), 4);
}

std::string KeyDownCall() {
  std::string m;
  PutI32(m, 0x80010001u);  // version 1, CALL
  PutI32(m, 7);
  m += "KeyDown";
  PutI32(m, 1);                         // seqid
  m += '\x0b', m += '\0', m += '\x01';  // field 1: string
  PutI32(m, 5);
  m += "probe";
  m += '\x08', m += '\0', m += '\x02';  // field 2: i32
  PutI32(m, 65);
  m += '\0';  // stop
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  // A service that refused us may close before the call is written.
  signal(SIGPIPE, SIG_IGN);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = strnlen(argv[1], sizeof(address.sun_path) - 2);
  memcpy(address.sun_path + 1, argv[1], length);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address),
              static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length)) != 0) {
    puts("noconnect");
    return 0;
  }
  const std::string call = KeyDownCall();
  if (send(fd, call.data(), call.size(), MSG_NOSIGNAL) < 0) {
    puts(errno == EPIPE || errno == ECONNRESET ? "closed" : "error send");
    close(fd);
    return 0;
  }
  pollfd p{fd, POLLIN, 0};
  char byte;
  if (poll(&p, 1, 30000) != 1) {
    puts("error poll");
  } else {
    const ssize_t n = read(fd, &byte, 1);
    // Unread request bytes make the close a reset.
    const bool closed = n == 0 || (n < 0 && errno == ECONNRESET);
    puts(n == 1 ? "answered" : (closed ? "closed" : "error read"));
  }
  close(fd);
  return 0;
}
