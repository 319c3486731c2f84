// A service's socket folder made unsafe for a test, a socket file left
// behind by a killed server, and a socket path taken by something else: for
// the tests that a service refuses such a folder or path and leaves what is
// there alone.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vexa::test_socket_folder {

// How a folder is made unsafe: its mode, and another owner (uid and gid
// 65534, which needs root) or not.
struct tagUnsafe {
  const char* what;
  mode_t mode;
  bool foreign;
};

// The folder (made when missing) is made unsafe as `unsafe` says for the life
// of the object, then given back its owner and mode.
class UnsafeFolder {
 public:
  UnsafeFolder(const std::string& path, const tagUnsafe& unsafe) : path_(path) {
    std::filesystem::create_directories(path_);
    ok_ = stat(path_.c_str(), &before_) == 0 && chmod(path_.c_str(), unsafe.mode) == 0 &&
          (!unsafe.foreign || chown(path_.c_str(), 65534, 65534) == 0);
  }
  ~UnsafeFolder() {
    (void)!chown(path_.c_str(), before_.st_uid, before_.st_gid);
    (void)chmod(path_.c_str(), before_.st_mode & 07777);
  }
  UnsafeFolder(const UnsafeFolder&) = delete;
  UnsafeFolder& operator=(const UnsafeFolder&) = delete;
  // Whether the folder was made unsafe.
  bool ok() const { return ok_; }
  // Its mode bits and owner now.
  std::string state() const {
    struct stat st;
    if (stat(path_.c_str(), &st) != 0) return "gone";
    return std::to_string(st.st_mode & 07777) + " " + std::to_string(st.st_uid);
  }

 private:
  std::string path_;
  struct stat before_ {};
  bool ok_ = false;
};

// A socket file at `path` (in place of what was there) that nobody listens
// on any more, as a killed server leaves it; whether it was made.
inline bool LeaveStaleSocket(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof(address.sun_path)) return false;
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return bound;
}

// Whether something listens on the socket file `path`.
inline bool Listening(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof(address.sun_path)) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool answers =
      fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  if (fd >= 0) close(fd);
  return answers;
}

// Whether `path` is a socket file.
inline bool IsSocketFile(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Something else at a socket path for the life of the object (then removed):
// a plain file, or a server that listens there and never accepts.
class TakenPath {
 public:
  TakenPath(const std::string& path, bool listening) : path_(path) {
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    if (!listening) {
      std::ofstream(path_) << kContent;
      ok_ = state() == kContent;
      return;
    }
    sockaddr_un address{};
    if (path_.size() >= sizeof(address.sun_path)) return;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
          listen(fd_, 16) == 0;
  }
  ~TakenPath() {
    if (fd_ >= 0) close(fd_);
    (void)unlink(path_.c_str());
  }
  TakenPath(const TakenPath&) = delete;
  TakenPath& operator=(const TakenPath&) = delete;
  bool ok() const { return ok_; }
  // The file's content, or "listening" while the server takes connections
  // at the path; "gone" otherwise.
  std::string state() const {
    if (fd_ < 0) {
      std::ifstream in(path_, std::ios::binary);
      return in ? std::string(std::istreambuf_iterator<char>(in), {}) : "gone";
    }
    return Listening(path_) ? "listening" : "gone";
  }

  static constexpr const char* kContent = "not a socket\n";

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace vexa::test_socket_folder
