// A listener on an abstract Unix socket (argv[1]), run as another user by the
// tests: prints "ready", accepts whatever comes until its standard input
// closes, then prints how many bytes it received.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const size_t n = std::strlen(argv[1]);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (n + 1 > sizeof(address.sun_path)) return 2;
  std::memcpy(address.sun_path + 1, argv[1], n);
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 16) != 0) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  long received = 0;
  std::vector<pollfd> fds = {{0, POLLIN, 0}, {fd, POLLIN, 0}};
  for (;;) {
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) {
      char c;
      if (read(0, &c, 1) <= 0) break;
    }
    if (fds[1].revents & POLLIN) {
      const int peer = accept(fd, nullptr, nullptr);
      if (peer >= 0) fds.push_back({peer, POLLIN, 0});
    }
    for (size_t i = 2; i < fds.size();) {
      if (fds[i].revents == 0) {
        ++i;
        continue;
      }
      char buffer[4096];
      const ssize_t got = read(fds[i].fd, buffer, sizeof(buffer));
      if (got > 0) {
        received += got;
        ++i;
        continue;
      }
      close(fds[i].fd);
      fds.erase(fds.begin() + static_cast<long>(i));
    }
  }
  std::printf("received %ld\n", received);
  return 0;
}
