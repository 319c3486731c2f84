// The number of threads of this process, from /proc/self/task.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <memory>

namespace vexa::test_files {

inline size_t thread_count() {
  size_t n = 0;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc/self/task"), &closedir);
  while (dirent* entry = dir ? readdir(dir.get()) : nullptr) n += entry->d_name[0] != '.';
  return n;
}

}  // namespace vexa::test_files
