/*
 * Looks at a running engine service from outside, through /proc and pidfds, so that a test can see
 * what a fault left behind. Child processes are gathered thread by thread and then split by their
 * state letter into living and ended ones, and reaped_within() polls the ended ones. Nothing is
 * cached: a process may vanish between two reads, which shows as empty text or '\0' rather than as
 * an error.
 */
#include "engine_faults.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace vexa::test_engine_faults {

namespace {

// Counts "." and ".." too: a process with 5 open descriptors gives 7. The surplus cancels out when
// two counts are compared; 0 means the folder could not be opened.
int CountEntries(const std::string& folder) {
  int n = 0;
  if (DIR* d = opendir(folder.c_str())) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// A file of /proc, empty when it cannot be read. A process or thread that
// ends while it is read makes read() fail (ESRCH), which a file stream would
// throw for.
std::string ReadProc(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(fd);
  return text;
}

// The state letter of /proc/<pid>/stat ('\0' when gone).
char State(pid_t pid) {
  const std::string text = ReadProc("/proc/" + std::to_string(pid) + "/stat");
  // The process name stands in parentheses and may itself hold spaces or ')', so the last ')' is
  // the anchor: in "12 (a) b) S 1" the state S is two characters after it.
  const size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() ? text[paren + 2] : '\0';
}

std::vector<pid_t> Children(pid_t parent) {
  std::vector<pid_t> out;
  const std::string tasks = "/proc/" + std::to_string(parent) + "/task";
  if (DIR* d = opendir(tasks.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      // The kernel lists children under the thread that started them, so the main thread alone
      // could miss some.
      std::istringstream in(ReadProc(tasks + "/" + e->d_name + "/children"));
      for (pid_t pid; in >> pid;) out.push_back(pid);
    }
    closedir(d);
  }
  return out;
}

}  // namespace

std::chrono::milliseconds scaled(std::chrono::milliseconds bound) {
  const char* text = std::getenv("VEXA_TEST_TIME_SCALE");
  const long scale = text != nullptr ? std::strtol(text, nullptr, 10) : 1;
  // With a scale of 20, 2500 ms becomes 50000 ms; with 10 it is 25000 ms and the 30000 ms net
  // wins.
  return std::max(bound * (scale > 0 ? scale : 1), kSafetyNet);
}

FaultService::FaultService(const std::string& host, const std::string& type, const std::string& ini,
                           const std::map<std::string, std::string>& env)
    : service_(host, "--type=" + type, "--ini=" + ini, env) {}

std::vector<pid_t> FaultService::processors() const {
  std::vector<pid_t> out;
  for (pid_t pid : Children(pid()))
    if (State(pid) != 'Z' && State(pid) != '\0') out.push_back(pid);
  return out;
}

std::vector<pid_t> FaultService::zombies() const {
  std::vector<pid_t> out;
  for (pid_t pid : Children(pid()))
    if (State(pid) == 'Z') out.push_back(pid);
  return out;
}

bool FaultService::reaped_within(std::chrono::milliseconds bound) const {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!zombies().empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string FaultService::cmdline(pid_t pid) {
  return ReadProc("/proc/" + std::to_string(pid) + "/cmdline");
}

int FaultService::fd_count() const {
  return CountEntries("/proc/" + std::to_string(pid()) + "/fd");
}

int FaultService::thread_count() const {
  return CountEntries("/proc/" + std::to_string(pid()) + "/task");
}

std::vector<pid_t> forked_children(const std::string& fake_log) {
  std::vector<pid_t> pids;
  std::ifstream log(fake_log);
  for (std::string line; std::getline(log, line);)
    if (line.rfind("forked ", 0) == 0) pids.push_back(std::stoi(line.substr(7)));
  return pids;
}

bool process_ends(pid_t pid) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  // A pidfd also works for processes that are not children, where waitpid() does not. ESRCH means
  // the process is already gone; other failures count as not ended.
  if (fd < 0) return errno == ESRCH;
  pollfd pfd{fd, POLLIN, 0};
  const bool ended = poll(&pfd, 1, static_cast<int>(kSafetyNet.count())) == 1;
  close(fd);
  return ended;
}

}  // namespace vexa::test_engine_faults
