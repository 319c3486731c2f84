// Silent-import watcher: importing one file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "vexa/trace/trace.h"
#include "watcher.h"

namespace vexa::keyflow {

using Watcher = CustomPhraseStore::CustomPhraseSilentImportDirectoryWatcher;
using vexa::fldb::Status;

constexpr int kMaxQuarantineNumber = 999;

namespace {

constexpr char kRetrySuffix[] = ".retry";

bool IsRetryName(const std::string& path) {
  const size_t n = sizeof(kRetrySuffix) - 1;
  return path.size() > n && path.compare(path.size() - n, n, kRetrySuffix) == 0;
}

// Failures of the store's files or memory may pass; anything else would fail
// again on the same entries.
bool IsTransient(Status s) {
  return s == Status::io_error || s == Status::out_of_memory || s == Status::busy_mutating ||
         s == Status::corrupted;
}

}  // namespace

// The file is parsed before any store lock is taken; only regular files are
// considered, so links, pipes and folders stay untouched. A file that could
// not be written for a passing reason waits under ".retry" for the next scan
// (or start) and keeps that name while it keeps failing.
void Watcher::ProcessImportFile(const std::string& path) {
  if (!owner_) return;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const bool retrying = IsRetryName(path);
  const std::string original =
      retrying ? path.substr(0, path.size() - (sizeof(kRetrySuffix) - 1)) : path;
  std::vector<CustomEntry> entries;
  std::string error;
  if (!CustomPhraseStore::ParseImportFile(path, &entries, &error)) {
    VEXA_ERROR("custom phrase: 静默导入文件解析失败 path=%s err=%s ", path.c_str(), error.c_str());
    QuarantineFile(path, original, ".reject");
    return;
  }
  const Status s = owner_->ImportParsedFile(entries);
  if (s == Status::not_initialized) {
    VEXA_ERROR("custom phrase: 静默导入时 store 未初始化 path=%s ", path.c_str());
    return;
  }
  if (s != Status::ok) {
    VEXA_ERROR("custom phrase: 静默导入写入失败 path=%s status=%s ", path.c_str(),
               vexa::fldb::StatusToString(s));
    if (!IsTransient(s)) {
      QuarantineFile(path, original, ".reject");
    } else if (!retrying) {
      QuarantineFile(path, original, kRetrySuffix);
    }
    return;
  }
  VEXA_TRACE("custom phrase: 静默导入成功 path=%s count=%zu ", path.c_str(), entries.size());
  if (::unlink(path.c_str()) != 0) {
    VEXA_ERROR("custom phrase: 删除静默导入文件失败 path=%s err=%d ", path.c_str(), errno);
  }
}

namespace {

// Renames without replacing: false with errno EEXIST when `to` exists.
bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: check first (a narrow window remains).
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return std::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace

// A quarantined file may be the only copy of what a producer sent, so an
// earlier one under the same name is never replaced: the later file gets a
// number before the suffix ("a.txt.1.reject"), and the suffix stays last so
// that neither is picked up again.
void Watcher::QuarantineFile(const std::string& path, const std::string& base, const char* suffix) {
  std::string to = base + suffix;
  for (int n = 1; !RenameNoReplace(path, to); ++n) {
    if (errno != EEXIST || n > kMaxQuarantineNumber) {
      VEXA_ERROR("custom phrase: 重命名失败 from=%s to=%s err=%d ", path.c_str(), to.c_str(),
                 errno);
      return;
    }
    to = base + "." + std::to_string(n) + suffix;
  }
}

}  // namespace vexa::keyflow
