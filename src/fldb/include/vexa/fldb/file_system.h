// The one door through which the lexicon store reaches the file system. Tests
// and fuzzers substitute an in-memory implementation that can fail the Nth
// write or sync, drop unsynced bytes and tear writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "vexa/fldb/export.h"
#include "vexa/fldb/status.h"

namespace vexa::fldb {

// A read-only view of a whole file; the bytes stay valid while the region
// lives. Shared by every structure that points into a loaded snapshot.
class VEXA_FLDB_EXPORT MappedRegion {
 public:
  virtual ~MappedRegion() = default;
  const unsigned char* data() const { return data_; }
  size_t size() const { return size_; }

 protected:
  const unsigned char* data_ = nullptr;
  size_t size_ = 0;
};
using SnapshotMapping = std::shared_ptr<const MappedRegion>;

// A file opened for writing. Append writes at the end of the file.
class VEXA_FLDB_EXPORT WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all bytes or fails with io_error; after a failure some prefix of
  // the bytes may be in the file.
  virtual Status Append(const void* data, size_t len) = 0;
  // Overwrites bytes that were appended earlier (the snapshot header).
  virtual Status WriteAt(uint64_t offset, const void* data, size_t len) = 0;
  virtual Status Sync() = 0;
  virtual Status Truncate(uint64_t size) = 0;
  virtual Status Close() = 0;
};

class VEXA_FLDB_EXPORT FileSystem {
 public:
  enum class OpenMode : uint8_t { kAppend, kTruncate };
  virtual ~FileSystem() = default;

  // Creates the file with `mode` bits when it does not exist.
  virtual Status OpenWritable(const std::string& path, OpenMode open_mode, uint32_t mode,
                              std::unique_ptr<WritableFile>* out) = 0;
  // Maps a whole file read-only; an empty file gives an empty region.
  virtual Status Map(const std::string& path, SnapshotMapping* out) = 0;
  // ok and the size, io_error when the file is missing or cannot be queried;
  // *exists tells the two apart.
  virtual Status FileSize(const std::string& path, uint64_t* size, bool* exists) = 0;
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  virtual Status Remove(const std::string& path) = 0;
  // ok when the folder exists afterwards (also when it existed before).
  virtual Status CreateDir(const std::string& path, uint32_t mode) = 0;
  virtual Status SyncDir(const std::string& path) = 0;
};

// The process-wide POSIX implementation (stateless, safe from any thread).
VEXA_FLDB_EXPORT FileSystem* DefaultFileSystem();

// The folder part of a path: everything before the last '/' or '\'; empty
// when there is none ("." is then the folder to sync).
VEXA_FLDB_EXPORT std::string DirName(const std::string& path);

}  // namespace vexa::fldb
