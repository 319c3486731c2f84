/*
 * Sets a file aside by renaming it, or writes given bytes to a new file beside it; both try at
 * most 16 fresh names and hand back an empty name on failure.
 */
#include "kept_copy.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace vexa::fldb {

namespace {
// A name that is taken (by a copy of an earlier process with the same pid,
// say) is passed over for the next one.
constexpr int kNameTries = 16;
}  // namespace

std::string KeptCopyName(const std::string& path, const char* kind) {
  // Shared by all threads: names made within the same second still differ, the first ending in 1.
  static std::atomic<uint64_t> counter{0};
  return path + "." + kind + "-" + std::to_string(static_cast<long long>(std::time(nullptr))) +
         "-" + std::to_string(static_cast<long long>(::getpid())) + "-" +
         std::to_string(counter.fetch_add(1) + 1);
}

Status MoveToKeptCopy(FileSystem* fs, const std::string& path, const char* kind,
                      std::string* copy) {
  for (int i = 0; i < kNameTries; ++i) {
    *copy = KeptCopyName(path, kind);
    // Cleared so that an EEXIST left by an earlier call cannot make another failure look like a
    // taken name.
    errno = 0;
    if (fs->RenameNoReplace(path, *copy) == Status::ok) return Status::ok;
    if (errno != EEXIST) break;
  }
  copy->clear();
  return Status::io_error;
}

Status WriteKeptCopy(FileSystem* fs, const std::string& path, const char* kind, const void* data,
                     size_t len, uint32_t mode, std::string* copy) {
  std::unique_ptr<WritableFile> f;
  Status s = Status::io_error;
  for (int i = 0; i < kNameTries && s != Status::ok; ++i) {
    *copy = KeptCopyName(path, kind);
    s = fs->OpenWritable(*copy, FileSystem::OpenMode::kCreateNew, mode, &f);
  }
  if (s == Status::ok) s = f->Append(data, len);
  if (s == Status::ok) s = f->Sync();
  // Closed even after a failed append or sync; a failing close also turns success into io_error.
  if (f && f->Close() != Status::ok) s = Status::io_error;
  if (s != Status::ok) copy->clear();
  return s;
}

}  // namespace vexa::fldb
