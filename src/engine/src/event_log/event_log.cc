/*
 * Appends connection events, one line each, to a log file that several processes may share.
 * WriteLine works out the path anew for each line, has EnsureOpen open, reopen or rotate the file
 * under g_mutex, and then writes the line in one call. Values go in as given, so a caller with
 * free text passes it through Quote first to keep an event on one line.
 */
#include "event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "vexa/trace/trace.h"

namespace vexa::engine_log {

namespace {

constexpr char kFolderName[] = "/vexa";
constexpr char kFileName[] = "/thrift_conn_events.log";

std::mutex g_mutex;
int g_fd = -1;            // guarded by g_mutex
std::string g_open_path;  // guarded by g_mutex
std::atomic<uint64_t> g_seq{0};

// The private folder under XDG_RUNTIME_DIR: made 0700 when missing; refused
// when it is a link, not a folder or not ours.
bool PrivateFolder(const std::string& folder) {
  // An existing entry is accepted here only to be examined by lstat, which does not follow a link.
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    // The caller reports errno, and a successful lstat leaves no error there.
    errno = EPERM;
    return false;
  }
  if ((st.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0) return false;
  return true;
}

int OpenLog(const std::string& path) {
  // O_APPEND puts each write at the current end of the file, so processes sharing it do not
  // overwrite each other's lines.
  return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// REQUIRES: g_mutex held. Opens the file when it is not open (or the path
// changed); renames a file past kRotateBytes to ".1" and starts a new one.
bool EnsureOpen(const std::string& path, int& err) {
  if (g_fd >= 0 && g_open_path != path) {
    close(g_fd);
    g_fd = -1;
  }
  if (g_fd >= 0) {
    struct stat st {};
    if (fstat(g_fd, &st) == 0 && st.st_size > kRotateBytes) {
      // Another process may have rotated already: only rename the file we
      // still have open.
      struct stat now {};
      // If another process has rotated, the path names a new inode while g_fd still refers to the
      // renamed file. Renaming again would replace ".1" with the fresh log, so only the descriptor
      // is reopened.
      if (lstat(path.c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev)
        (void)rename(path.c_str(), (path + ".1").c_str());
      close(g_fd);
      g_fd = -1;
    }
  }
  if (g_fd >= 0) return true;
  const char* env = std::getenv("VEXA_THRIFT_CONN_EVENT_LOG");
  if (env == nullptr || *env == '\0') {
    // sizeof counts the terminating null, hence the -1:
    // "/run/user/1000/vexa/thrift_conn_events.log" becomes "/run/user/1000/vexa".
    const std::string folder = path.substr(0, path.size() - (sizeof(kFileName) - 1));
    if (!PrivateFolder(folder)) {
      err = errno;
      return false;
    }
  }
  g_fd = OpenLog(path);
  if (g_fd < 0) {
    err = errno;
    return false;
  }
  g_open_path = path;
  return true;
}

}  // namespace

int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // 12 s and 345678901 ns give 12345.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string Quote(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out += '"';
  // As unsigned char, bytes from 0x80 up are not negative, so UTF-8 text passes unescaped.
  for (unsigned char c : value) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char hex[5];
          std::snprintf(hex, sizeof(hex), "\\x%02x", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string LogPath() {
  const char* env = std::getenv("VEXA_THRIFT_CONN_EVENT_LOG");
  if (env != nullptr && *env != '\0') return env;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return "";
  return std::string(runtime) + kFolderName + kFileName;
}

bool WriteLine(const char* what, std::string_view role, std::string_view event,
               std::string_view reason, std::string_view rest) {
  const std::string path = LogPath();
  std::lock_guard<std::mutex> lock(g_mutex);
  // Reported when LogPath is empty and EnsureOpen never runs.
  int err = ENOENT;
  if (path.empty() || !EnsureOpen(path, err)) {
    VEXA_ERROR("%s open log failed, path: [%s], errno: [%d], err: [%s] ", what, path.c_str(), err,
               std::strerror(err));
    return false;
  }
  char head[256];
  // Taken after the open succeeded, so a failed open leaves no gap; the first line is seq=1.
  const uint64_t seq = g_seq.fetch_add(1) + 1;
  std::snprintf(head, sizeof(head), "seq=%" PRIu64 " ts_ms=%" PRId64 " pid=%d tid=%d ", seq,
                MonotonicMs(), static_cast<int>(getpid()), static_cast<int>(syscall(SYS_gettid)));
  std::string line(head);
  line.append("role=").append(role);
  line.append(" event=").append(event);
  line.append(" reason=").append(reason);
  if (!rest.empty()) line.append(" ").append(rest);
  line += '\n';
  // A short write answers false and is not continued.
  return write(g_fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

void ResetForTesting() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_fd >= 0) close(g_fd);
  g_fd = -1;
  g_open_path.clear();
  g_seq = 0;
}

}  // namespace vexa::engine_log
