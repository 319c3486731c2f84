// A file system that passes every call to the POSIX one: tests derive from it
// and override only the calls they hook.
#pragma once

#include <memory>
#include <string>

#include "vexa/fldb/file_system.h"

namespace vexa::fldb::testing {

// Each override hands its arguments to fs_ unchanged and returns its status as it is. A derived
// class can do its own work and then call the base method to go on. Calls the wrapped system makes
// to itself don't come back through these overrides.
class ForwardingFileSystem : public FileSystem {
 public:
  Status OpenWritable(const std::string& path, OpenMode m, uint32_t mode,
                      std::unique_ptr<WritableFile>* out) override {
    // The file object comes straight from the wrapped system, so what is done on it later bypasses
    // this class; a test that hooks those calls has to wrap *out. The same holds for the lock from
    // LockFile.
    return fs_->OpenWritable(path, m, mode, out);
  }
  Status Map(const std::string& path, SnapshotMapping* out) override { return fs_->Map(path, out); }
  Status FileSize(const std::string& path, uint64_t* size, bool* exists) override {
    return fs_->FileSize(path, size, exists);
  }
  Status Rename(const std::string& from, const std::string& to) override {
    return fs_->Rename(from, to);
  }
  Status RenameNoReplace(const std::string& from, const std::string& to) override {
    return fs_->RenameNoReplace(from, to);
  }
  Status Inspect(const std::string& path, PathInfo* info) override {
    return fs_->Inspect(path, info);
  }
  Status LockFile(const std::string& path, bool exclusive, bool create,
                  std::unique_ptr<FileLock>* out, int64_t* holder_pid) override {
    return fs_->LockFile(path, exclusive, create, out, holder_pid);
  }
  Status Remove(const std::string& path) override { return fs_->Remove(path); }
  Status CreateDir(const std::string& path, uint32_t mode) override {
    return fs_->CreateDir(path, mode);
  }
  Status SyncDir(const std::string& path) override { return fs_->SyncDir(path); }
  Status Link(const std::string& existing, const std::string& to) override {
    return fs_->Link(existing, to);
  }

 protected:
  // Not deleted here. Derived classes can reach it directly or point it at another file system.
  FileSystem* fs_ = DefaultFileSystem();
};

}  // namespace vexa::fldb::testing
