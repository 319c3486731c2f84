#include "vexa/utility/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "unique_fd.h"
#include "vexa/utility/engine_processor.h"

namespace vexa::helper {

namespace {

using internal::UniqueFd;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Real uid from /proc/<pid>/status, or -1.
long RealUidOf(const std::string& proc) {
  std::istringstream status(ReadSmallFile(proc + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) == 0) return std::strtol(line.c_str() + 4, nullptr, 10);
  }
  return -1;
}

bool NameMatches(const std::string& proc, const char* name) {
  std::string comm = ReadSmallFile(proc + "/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  if (comm == name) return true;
  const std::string cmdline = ReadSmallFile(proc + "/cmdline");
  const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
  const size_t slash = argv0.find_last_of('/');
  return argv0.substr(slash == std::string::npos ? 0 : slash + 1) == name;
}

// Pins the process before it is checked, so the signal reaches the process
// that was checked even when its id is recycled meanwhile.
bool SendSignal(const UniqueFd& pidfd, pid_t pid, int signal) {
  if (pidfd) return pidfd_signal(pidfd.get(), signal);
  return ::kill(pid, signal) == 0;
}

pid_t PidOf(const char* entry) {
  char* end = nullptr;
  const long pid = std::strtol(entry, &end, 10);
  return (end != entry && *end == '\0' && pid > 0) ? static_cast<pid_t>(pid) : 0;
}

// Signals `pid` when it is another process of the caller's real uid named
// `name` (name checked by the callers).
bool SignalIfNamed(pid_t pid, int signal, const char* name) {
  if (pid <= 0 || pid == ::getpid()) return false;
  UniqueFd pidfd(pidfd_open_process(pid));
  if (!pidfd && errno == ESRCH) return false;  // gone already
  const std::string dir = "/proc/" + std::to_string(pid);
  if (RealUidOf(dir) != static_cast<long>(::getuid()) || !NameMatches(dir, name)) return false;
  return SendSignal(pidfd, pid, signal);
}

}  // namespace

int killall(int signal, const char* name, int /*option*/) {
  if (name == nullptr || name[0] == '\0') return -1;
  std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
  if (!proc) return -1;
  int signalled = 0;
  while (const dirent* entry = ::readdir(proc.get())) {
    if (SignalIfNamed(PidOf(entry->d_name), signal, name)) ++signalled;
  }
  return signalled;
}

bool signal_named(pid_t pid, int signal, const char* name) {
  return name != nullptr && name[0] != '\0' && SignalIfNamed(pid, signal, name);
}

}  // namespace vexa::helper
