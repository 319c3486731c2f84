#include "identity_key.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "sha256.h"
#include "unique_fd.h"
#include "vexa/utility/files.h"

namespace vexa::helper::internal {

namespace {

constexpr const char* kKeyFileName = "/identity.key";

enum class ReadResult { kOk, kMissing, kRefused };

// Reads the key without following a link and without blocking on a FIFO, and
// checks the file before trusting it.
ReadResult ReadKeyFile(const std::string& path, IdentityKey& key) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? ReadResult::kMissing : ReadResult::kRefused;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ReadResult::kRefused;
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0600 ||
      st.st_size != static_cast<off_t>(key.size())) {
    return ReadResult::kRefused;
  }
  size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ReadResult::kRefused;
    got += static_cast<size_t>(n);
  }
  return ReadResult::kOk;
}

// Bytes from the kernel's random source (blocks only until it is seeded).
bool FillRandom(unsigned char* out, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::getrandom(out + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Writes a fresh key into a private temporary file and links it into place,
// so the key file appears whole or not at all; a concurrent creator that wins
// the link leaves us reading its key.
int CreateKeyFile(const std::string& dir, const std::string& path) {
  std::string temp = dir + "/.identity.key.XXXXXX";
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));  // O_CREAT|O_EXCL, mode 0600
  if (!fd) return -1;
  IdentityKey fresh{};
  int rc = -1;
  if (FillRandom(fresh.data(), fresh.size()) && ::fchmod(fd.get(), 0600) == 0 &&
      ::write(fd.get(), fresh.data(), fresh.size()) == static_cast<ssize_t>(fresh.size()) &&
      ::fsync(fd.get()) == 0) {
    rc = (::link(temp.c_str(), path.c_str()) == 0 || errno == EEXIST) ? 0 : -1;
  }
  SecureClear(fresh.data(), fresh.size());
  ::unlink(temp.c_str());
  return rc;
}

// The key last read, with what lstat said of its file then: a call finds it
// here while the file is the same one, unchanged (one lstat instead of an
// open and a read per signed or verified identity).
struct CachedKey {
  std::mutex mutex;
  std::string path;
  struct stat st {};
  IdentityKey key{};
  bool valid = false;
};

CachedKey& Cache() {
  static CachedKey* cache = new CachedKey();  // lives as long as the process
  return *cache;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode &&
         a.st_uid == b.st_uid && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

ReadResult ReadKeyFileCached(const std::string& path, IdentityKey& key) {
  CachedKey& cache = Cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) {
    cache.valid = false;
    return errno == ENOENT ? ReadResult::kMissing : ReadResult::kRefused;
  }
  if (cache.valid && cache.path == path && SameFile(cache.st, before)) {
    key = cache.key;
    return ReadResult::kOk;
  }
  cache.valid = false;
  const ReadResult result = ReadKeyFile(path, key);
  struct stat after {};
  if (result == ReadResult::kOk && ::lstat(path.c_str(), &after) == 0 && SameFile(before, after)) {
    cache.path = path;
    cache.st = after;
    cache.key = key;
    cache.valid = true;
  }
  return result;
}

}  // namespace

std::string identity_key_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/vexa";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.config/vexa";
  const passwd* pw = ::getpwuid(::geteuid());
  if (pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/') {
    return std::string(pw->pw_dir) + "/.config/vexa";
  }
  return std::string();
}

int load_identity_key(IdentityKey& key) {
  const std::string dir = identity_key_dir();
  if (dir.empty()) return -1;
  const std::string path = dir + kKeyFileName;
  switch (ReadKeyFileCached(path, key)) {
    case ReadResult::kOk:
      return 0;
    case ReadResult::kRefused:
      return -1;
    case ReadResult::kMissing:
      break;
  }
  if (make_directory_recursive(dir, 0700) != 0) return -1;
  if (CreateKeyFile(dir, path) != 0) return -1;
  return ReadKeyFileCached(path, key) == ReadResult::kOk ? 0 : -1;
}

}  // namespace vexa::helper::internal
