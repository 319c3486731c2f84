#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vexa/fldb/file_system.h"

namespace vexa::fldb {
namespace {

class PosixMapping : public MappedRegion {
 public:
  PosixMapping(const unsigned char* d, size_t n) {
    data_ = d;
    size_ = n;
  }
  ~PosixMapping() override {
    if (size_) munmap(const_cast<unsigned char*>(data_), size_);
  }
};

class PosixWritableFile : public WritableFile {
 public:
  explicit PosixWritableFile(int fd) : fd_(fd) {}
  ~PosixWritableFile() override { (void)Close(); }  // nothing to report to

  Status Append(const void* data, size_t len) override {
    const auto* p = static_cast<const char*>(data);
    while (len > 0) {
      const ssize_t n = ::write(fd_, p, len);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Status::io_error;
      p += n;
      len -= static_cast<size_t>(n);
    }
    return Status::ok;
  }
  Status WriteAt(uint64_t offset, const void* data, size_t len) override {
    const auto* p = static_cast<const char*>(data);
    while (len > 0) {
      const ssize_t n = ::pwrite(fd_, p, len, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Status::io_error;
      p += n;
      len -= static_cast<size_t>(n);
      offset += static_cast<uint64_t>(n);
    }
    return Status::ok;
  }
  Status Sync() override { return ::fsync(fd_) == 0 ? Status::ok : Status::io_error; }
  Status Truncate(uint64_t size) override {
    return ::ftruncate(fd_, static_cast<off_t>(size)) == 0 ? Status::ok : Status::io_error;
  }
  Status Close() override {
    if (fd_ < 0) return Status::ok;
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? Status::ok : Status::io_error;
  }

 private:
  int fd_;
};

class PosixFileSystem : public FileSystem {
 public:
  Status OpenWritable(const std::string& path, OpenMode open_mode, uint32_t mode,
                      std::unique_ptr<WritableFile>* out) override {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    flags |= open_mode == OpenMode::kAppend ? O_APPEND : O_TRUNC;
    const int fd = ::open(path.c_str(), flags, mode);
    if (fd < 0) return Status::io_error;
    *out = std::make_unique<PosixWritableFile>(fd);
    return Status::ok;
  }

  Status Map(const std::string& path, SnapshotMapping* out) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Status::io_error;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return Status::io_error;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    void* p = nullptr;
    if (size > 0) {
      p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        ::close(fd);
        return Status::io_error;
      }
    }
    ::close(fd);
    *out = std::make_shared<PosixMapping>(static_cast<const unsigned char*>(p), size);
    return Status::ok;
  }

  Status FileSize(const std::string& path, uint64_t* size, bool* exists) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      *exists = errno != ENOENT && errno != ENOTDIR;
      *size = 0;
      return Status::io_error;
    }
    *exists = true;
    *size = static_cast<uint64_t>(st.st_size);
    return Status::ok;
  }

  Status Rename(const std::string& from, const std::string& to) override {
    return ::rename(from.c_str(), to.c_str()) == 0 ? Status::ok : Status::io_error;
  }
  Status Remove(const std::string& path) override {
    return ::unlink(path.c_str()) == 0 ? Status::ok : Status::io_error;
  }
  Status CreateDir(const std::string& path, uint32_t mode) override {
    if (::mkdir(path.c_str(), mode) == 0 || errno == EEXIST) return Status::ok;
    return Status::io_error;
  }
  Status SyncDir(const std::string& path) override {
    const int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Status::io_error;
    const int rc = ::fsync(fd);
    ::close(fd);
    return rc == 0 ? Status::ok : Status::io_error;
  }
};

}  // namespace

FileSystem* DefaultFileSystem() {
  static PosixFileSystem fs;
  return &fs;
}

std::string DirName(const std::string& path) {
  const size_t pos = path.find_last_of("/\\");
  if (pos == std::string::npos) return std::string();
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

}  // namespace vexa::fldb
