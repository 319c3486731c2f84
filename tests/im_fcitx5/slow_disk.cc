// A disk that syncs slowly, for the processes of a test (LD_PRELOAD): fsync
// of a file whose name has ".identity.key." in it (the identity key being
// made) waits until a line is written to the FIFO that VEXA_TEST_FSYNC_GATE
// names, when it exists. Every other fsync is the C library's.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" __attribute__((visibility("default"))) int fsync(int fd) {
  using fsync_t = int (*)(int);
  static const auto real = reinterpret_cast<fsync_t>(dlsym(RTLD_NEXT, "fsync"));
  const char* gate = std::getenv("VEXA_TEST_FSYNC_GATE");
  if (gate != nullptr) {
    char link[64];
    char path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n > 0) {
      path[n] = '\0';
      if (std::strstr(path, "/.identity.key.") != nullptr) {
        const int g = open(gate, O_RDONLY | O_CLOEXEC);
        if (g >= 0) {
          char c = 0;
          (void)read(g, &c, 1);
          close(g);
        }
      }
    }
  }
  return real(fd);
}
