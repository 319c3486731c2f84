// The one door through which the lexicon store reaches the file system. Tests
// and fuzzers substitute an in-memory implementation that can fail the Nth
// write or sync, drop unsynced bytes and tear writes.
#pragma once

#include <cerrno>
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
  // A hint that the bytes in [offset, offset + len) are not needed soon: a
  // mapping of a file may drop its pages from memory (they are read again
  // when touched). The bytes stay readable.
  virtual void Release(uint64_t /*offset*/, uint64_t /*len*/) const {}
  // The bytes [offset, offset + len) (inside the region) for a check that
  // reads each byte once: a mapping of a file reads them from the file into
  // `scratch` (len bytes), which costs far less than touching every page of
  // the mapping and leaves its pages alone; a region that holds a copy
  // answers its own bytes. Null when fewer could be read (a file cut under
  // us, or no `scratch` given to a region that needs one). The mapping
  // reads the same bytes as long as Changed() is false.
  virtual const unsigned char* Fetch(uint64_t offset, size_t /*len*/,
                                     unsigned char* /*scratch*/) const {
    return data_ + offset;
  }
  // Whether the file behind a mapping was changed in place since it was
  // mapped (its size or modification time differ, or a read met a page that
  // a cut took away): its bytes can no longer be trusted. A page cut away
  // reads as zeros (the POSIX mapping guards its pages), never kills the
  // process. A region that holds a copy of the bytes never changes.
  virtual bool Changed() const { return false; }
  // After Changed() answered true: whether the bytes may still be those
  // mapped (the file was only opened for writing, touched, or given the same
  // size), with the watch set up again so that Changed() answers for changes
  // from now on; the caller then compares the bytes it relies on. False when
  // they surely differ: a page cut away (read as zeros now), or another size.
  virtual bool Rearm() const { return false; }
  // After a cut took pages away (they read as zeros) and the file was
  // written back to its mapped size: maps the file again over the same
  // addresses, so that every pointer into the region reads the file again.
  // The caller compares the bytes it relies on first. False when it cannot.
  virtual bool Restore() const { return false; }

 protected:
  const unsigned char* data_ = nullptr;
  size_t size_ = 0;
};
using SnapshotMapping = std::shared_ptr<const MappedRegion>;

// A held lock on a file; released when destroyed.
class VEXA_FLDB_EXPORT FileLock {
 public:
  virtual ~FileLock() = default;
  // Whether the locked file is still the one at its path: a lock file that
  // was removed (or replaced) no longer keeps anyone out.
  virtual bool Intact() const { return true; }
};

// What is at a path, without following a link there.
struct PathInfo {
  bool exists = false;         // something is at the path (a dangling link too)
  bool is_link = false;        // it is a symbolic link
  bool target_exists = false;  // a file or folder is reached through it
  uint64_t size = 0;           // of what it reaches
  uint32_t mode = 0;           // permission bits of what it reaches (0: unknown)
  // Which file it reaches and when that changed last (all 0: unknown): two
  // looks that differ here saw different files or a file rewritten between.
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t mtime_ns = 0;
};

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
  // Files up to this size are read whole rather than mapped (the user stores).
  static constexpr uint64_t kCopiedMapBytes = uint64_t(8) << 20;
  // Every mode refuses to follow a symbolic link at the path.
  //   kAppend: opens the file for appending; creates it (exclusively) when
  //            there is nothing at the path.
  //   kTruncate: replaces whatever is at the path (a link there is removed,
  //            never followed) by a new, empty file (a temporary file).
  //   kCreateNew: creates a new file; fails when anything is at the path.
  enum class OpenMode : uint8_t { kAppend, kTruncate, kCreateNew };
  virtual ~FileSystem() = default;

  // Creates the file with `mode` bits when it does not exist.
  virtual Status OpenWritable(const std::string& path, OpenMode open_mode, uint32_t mode,
                              std::unique_ptr<WritableFile>* out) = 0;
  // Maps a whole file read-only; an empty file gives an empty region. Small
  // files (up to kCopiedMapBytes) may be read into memory instead, so that
  // nothing done to the file afterwards reaches the region.
  virtual Status Map(const std::string& path, SnapshotMapping* out) = 0;
  // ok and the size, io_error when the file is missing or cannot be queried;
  // *exists tells the two apart.
  virtual Status FileSize(const std::string& path, uint64_t* size, bool* exists) = 0;
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  // Rename that fails (io_error, errno EEXIST) when `to` exists. The default
  // checks first (not atomic; the POSIX file system is).
  virtual Status RenameNoReplace(const std::string& from, const std::string& to) {
    uint64_t size = 0;
    bool exists = false;
    if (FileSize(to, &size, &exists) == Status::ok || exists) {
      errno = EEXIST;
      return Status::io_error;
    }
    return Rename(from, to);
  }
  // ok with *info filled (exists false when nothing is at the path); io_error
  // when the path cannot be examined. The default knows no links or modes.
  virtual Status Inspect(const std::string& path, PathInfo* info) {
    *info = PathInfo();
    uint64_t size = 0;
    bool exists = false;
    if (FileSize(path, &size, &exists) != Status::ok) return exists ? Status::io_error : Status::ok;
    info->exists = info->target_exists = true;
    info->size = size;
    return Status::ok;
  }
  // Takes a lock on `path` without waiting: exclusive or shared. `create`:
  // the file is made (mode 0600) when absent; otherwise a missing file gives
  // ok with no lock. A lock held elsewhere: permission_denied, and
  // *holder_pid the holder's pid as the kernel's lock table names it (0 when
  // unknown); the file itself is never written. A lock is only given on the
  // file that the path names once it is held. The default (file systems of
  // one process, such as tests' in-memory ones) locks nothing.
  virtual Status LockFile(const std::string& /*path*/, bool /*exclusive*/, bool /*create*/,
                          std::unique_ptr<FileLock>* out, int64_t* holder_pid) {
    out->reset();
    *holder_pid = 0;
    return Status::ok;
  }
  virtual Status Remove(const std::string& path) = 0;
  // ok when the folder exists afterwards (also when it existed before).
  virtual Status CreateDir(const std::string& path, uint32_t mode) = 0;
  virtual Status SyncDir(const std::string& path) = 0;
  // Gives the file at `existing` a second name `to` (a hard link; a symbolic
  // link at `existing` is linked itself, never followed). Fails (io_error)
  // when anything is at `to`. The default links nothing (io_error, ENOTSUP).
  virtual Status Link(const std::string& /*existing*/, const std::string& /*to*/) {
    errno = ENOTSUP;
    return Status::io_error;
  }
};

// The process-wide POSIX implementation (stateless, safe from any thread).
VEXA_FLDB_EXPORT FileSystem* DefaultFileSystem();

// The folder part of a path: everything before the last '/' or '\'; empty
// when there is none ("." is then the folder to sync).
VEXA_FLDB_EXPORT std::string DirName(const std::string& path);

}  // namespace vexa::fldb
