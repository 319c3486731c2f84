// The number of threads of a process, from /proc/<pid>/task.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

namespace vexa::test_files {

inline size_t thread_count_in(const std::string& task_dir) {
  size_t n = 0;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(task_dir.c_str()), &closedir);
  while (dirent* entry = dir ? readdir(dir.get()) : nullptr) n += entry->d_name[0] != '.';
  return n;
}

// This process's threads.
inline size_t thread_count() { return thread_count_in("/proc/self/task"); }

// The threads of another process (0 when it is gone).
inline size_t thread_count(pid_t pid) {
  return thread_count_in("/proc/" + std::to_string(pid) + "/task");
}

}  // namespace vexa::test_files
