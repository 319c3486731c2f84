/*
 * Runs a Unix socket peer on a thread of its own, which accepts connections, waits for the first
 * bytes on each, sends back a fixed reply and closes. The constructor has the socket listening
 * before the thread starts, so a client can connect once it returns. The destructor wakes the
 * thread through a pipe and joins it before closing the descriptors both use.
 */
#include "engine_test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace vexa::test_engine {

GarbagePeer::GarbagePeer(const std::string& name, bool abstract) {
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t offset = abstract ? 1 : 0;
  std::memcpy(address.sun_path + offset, name.data(), name.size());
  // An abstract name counts its leading NUL but no terminator, a path its terminator: "abc" adds 4
  // bytes either way.
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset +
                                                  name.size() + (abstract ? 0 : 1));
  if (!abstract) {
    fs::create_directories(fs::path(name).parent_path());
    path_ = name;
  }
  EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
  EXPECT_EQ(listen(listen_fd_, 16), 0);
  EXPECT_EQ(pipe2(stop_, O_CLOEXEC), 0);
  thread_ = std::thread(&GarbagePeer::Run, this);
}

GarbagePeer::~GarbagePeer() {
  (void)!write(stop_[1], "x", 1);
  thread_.join();
  close(listen_fd_);
  if (!path_.empty()) unlink(path_.c_str());
  close(stop_[0]);
  close(stop_[1]);
}

void GarbagePeer::Run() {
  std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
  for (;;) {
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        ++connections_;
        fds.push_back({fd, POLLIN, 0});
      }
    }
    // Erasing moves the next entry to index i, so i advances only past idle entries. A connection
    // accepted just above has revents 0 and waits for the next poll.
    for (size_t i = 2; i < fds.size();) {
      if (fds[i].revents == 0) {
        ++i;
        continue;
      }
      char buffer[4096];
      if (read(fds[i].fd, buffer, sizeof(buffer)) > 0) {
        // A positive length where a strict reader wants a version.
        const char garbage[] = "\x7f\x00\x00\x10garbage-garbage";
        (void)send(fds[i].fd, garbage, sizeof(garbage) - 1, MSG_NOSIGNAL);
      }
      close(fds[i].fd);
      fds.erase(fds.begin() + static_cast<long>(i));
    }
  }
  for (size_t i = 2; i < fds.size(); ++i) close(fds[i].fd);
}

}  // namespace vexa::test_engine
