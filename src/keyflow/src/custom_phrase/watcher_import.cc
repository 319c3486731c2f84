// Silent-import watcher: importing one file.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "trace.h"
#include "watcher.h"

namespace vexa::keyflow {

using Watcher = CustomPhraseStore::CustomPhraseSilentImportDirectoryWatcher;
using vexa::fldb::Status;

// The file is parsed before any store lock is taken; only regular files are
// considered, so links, pipes and folders stay untouched.
void Watcher::ProcessImportFile(const std::string& path) {
  if (!owner_) return;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  std::vector<CustomEntry> entries;
  std::string error;
  if (!CustomPhraseStore::ParseImportFile(path, &entries, &error)) {
    VEXA_ERROR("custom phrase: 静默导入文件解析失败 path=%s err=%s ", path.c_str(), error.c_str());
    QuarantineFile(path, ".reject");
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
    QuarantineFile(path, ".retry");
    return;
  }
  VEXA_TRACE("custom phrase: 静默导入成功 path=%s count=%zu ", path.c_str(), entries.size());
  if (::unlink(path.c_str()) != 0) {
    VEXA_ERROR("custom phrase: 删除静默导入文件失败 path=%s err=%d ", path.c_str(), errno);
  }
}

void Watcher::QuarantineFile(const std::string& path, const char* suffix) {
  const std::string to = path + suffix;
  if (std::rename(path.c_str(), to.c_str()) != 0) {
    VEXA_ERROR("custom phrase: 重命名失败 from=%s to=%s err=%d ", path.c_str(), to.c_str(), errno);
  }
}

}  // namespace vexa::keyflow
