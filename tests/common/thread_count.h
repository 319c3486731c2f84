// The number of threads of a process, from /proc/<pid>/task.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

namespace vexa::test_files {

inline size_t thread_count_in(const std::string& task_dir) {
  size_t n = 0;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(task_dir.c_str()), &closedir);
  while (dirent* entry = dir ? readdir(dir.get()) : nullptr) n += entry->d_name[0] != '.';
  return n;
}

// This process's threads.
inline size_t thread_count() { return thread_count_in("/proc/self/task"); }

// This process's threads once they are down to `expected`, or the count
// after a generous safety net: a joined thread leaves /proc/self/task a
// moment after the join returns.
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
