// An in-memory file system for tests and fuzzers. It remembers what was synced
// so that Crash() can drop every byte and every name change that a power cut
// would lose, and it can fail or tear the Nth write, fail the Nth sync, or
// run out of space.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vexa/fldb/file_system.h"

namespace vexa::fldb::testing {

class MemFileSystem : public FileSystem {
 public:
  struct Faults {
    int64_t fail_write_at = -1;  // 0-based index among all writes from now on
    size_t torn_bytes = 0;       // bytes of that failing write that still land
    int64_t fail_sync_at = -1;   // 0-based index among all syncs (files and folders)
    bool fail_rename = false;
    bool fail_truncate = false;
    bool fail_open = false;
    uint64_t capacity = UINT64_MAX;  // total bytes over all files
    // Called (without the file system's lock) when a file is opened for writing.
    std::function<void(const std::string& path)> on_open = {};
  };

  Status OpenWritable(const std::string& path, OpenMode open_mode, uint32_t mode,
                      std::unique_ptr<WritableFile>* out) override;
  Status Map(const std::string& path, SnapshotMapping* out) override;
  Status FileSize(const std::string& path, uint64_t* size, bool* exists) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Status Remove(const std::string& path) override;
  Status Link(const std::string& existing, const std::string& to) override;
  Status CreateDir(const std::string& path, uint32_t mode) override;
  Status SyncDir(const std::string& path) override;

  // Arms faults; the write and sync counters restart at 0.
  void SetFaults(const Faults& faults);
  // Loses everything not made durable: unsynced bytes and unsynced names.
  void Crash();

  bool Exists(const std::string& path) const;
  // The files whose names start with `prefix`, in name order.
  std::vector<std::string> Files(const std::string& prefix) const;
  std::string Contents(const std::string& path) const;
  // Writes a file whole and durably (name and bytes).
  void SetContents(const std::string& path, const std::string& data);
  uint32_t ModeOf(const std::string& path) const;
  uint64_t writes() const { return writes_; }
  uint64_t syncs() const { return syncs_; }

 private:
  struct Node {
    std::string data;
    std::string synced;
    uint32_t mode = 0644;
  };
  class File;

  Status Write(Node* node, uint64_t offset, const void* data, size_t len, bool append);
  Status CountSync();
  uint64_t UsedBytes() const;

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Node>> live_;
  std::map<std::string, std::shared_ptr<Node>> durable_;
  std::map<std::string, uint32_t> dirs_;
  Faults faults_;
  uint64_t writes_ = 0;
  uint64_t syncs_ = 0;
};

}  // namespace vexa::fldb::testing
