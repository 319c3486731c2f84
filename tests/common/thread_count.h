// The number of threads of a process, from /proc/<pid>/task.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace vexa::test_files {

// True when the task's stat says it is on its way out (PF_EXITING): a
// joined thread stays in the task folder a moment after the join returns.
inline bool task_exiting(const std::string& stat_path) {
  // Read with read(2): a task that goes while it is read fails the read (ESRCH).
  const int fd = ::open(stat_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // gone already
  char buffer[1024];
  const ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (got <= 0) return true;
  const std::string text(buffer, static_cast<size_t>(got));
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return true;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  unsigned long flags = 0;
  // state, ppid, pgrp, session, tty_nr, tpgid, then flags
  for (int i = 0; i < 6; ++i) fields >> field;
  if (!(fields >> flags)) return false;
  constexpr unsigned long kExiting = 0x4;
  return (flags & kExiting) != 0;
}

inline size_t thread_count_in(const std::string& task_dir) {
  size_t n = 0;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(task_dir.c_str()), &closedir);
  while (dirent* entry = dir ? readdir(dir.get()) : nullptr) {
    if (entry->d_name[0] == '.') continue;
    n += !task_exiting(task_dir + "/" + entry->d_name + "/stat");
  }
  return n;
}

// This process's threads.
inline size_t thread_count() { return thread_count_in("/proc/self/task"); }

// This process's threads once they are down to `expected`, or the count
// after a generous safety net.
inline size_t thread_count_settled(size_t expected) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  size_t n = thread_count();
  while (n > expected && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = thread_count();
  }
  return n;
}

// The threads of another process (0 when it is gone).
inline size_t thread_count(pid_t pid) {
  return thread_count_in("/proc/" + std::to_string(pid) + "/task");
}

}  // namespace vexa::test_files
