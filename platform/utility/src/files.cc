/*
 * Creates folders, tests and touches files, and copies files in batches over POSIX calls. A copy
 * runs in two passes: contents first go into temporary files beside their targets, then each one
 * is synced and renamed over its target, and at the end the folders that changed are synced. A
 * pair that fails does not stop the others.
 */
#include "vexa/utility/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "unique_fd.h"

namespace vexa::helper {

using internal::UniqueFd;

namespace {

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure too, since retrying it could loop forever.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool CopyContents(int from, int to) {
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(from, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!WriteAll(to, buffer, static_cast<size_t>(n))) return false;
  }
}

// Gives "a" for "a/b", "/" for "/b" and "." for "b", so the result can be opened as a folder in
// each case.
std::string ParentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

void SyncDirectory(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

}  // namespace

int make_directory_recursive(const std::string& path, mode_t mode) {
  if (path.empty()) return -1;
  // Starts at 1 so that the leading slash of an absolute path does not yield an empty prefix.
  // "/a/b" makes "/a" at 2 and "/a/b" at 4, the end of the string.
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string prefix = path.substr(0, at);
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return -1;
  }
  // EEXIST is also what mkdir reports for a plain file of that name, so the final path is checked
  // to be a folder.
  return IsDirectory(path) ? 0 : -1;
}

int check_file_exist(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 ? 0 : -1;
}

int copy_file(const std::string& from, const std::string& to) {
  return copy_files({{from, to}}) == 0 ? 0 : -1;
}

int copy_files(const std::vector<std::pair<std::string, std::string>>& pairs,
               std::vector<int>* results) {
  struct Copy {
    size_t index;
    std::string temp;
    UniqueFd fd;
  };
  // Every pair starts as failed, so each early continue below needs no bookkeeping.
  std::vector<int> outcome(pairs.size(), -1);
  std::vector<Copy> copies;
  for (size_t i = 0; i < pairs.size(); ++i) {
    const auto& [from, to] = pairs[i];
    UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!source || ::fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // The temporary file sits in the target's own folder because rename cannot cross file systems.
    Copy copy{i, to + ".tmp.XXXXXX", UniqueFd(-1)};
    copy.fd = UniqueFd(::mkostemp(copy.temp.data(), O_CLOEXEC));
    if (!copy.fd) continue;
    if (::fchmod(copy.fd.get(), st.st_mode & 07777) != 0 ||
        !CopyContents(source.get(), copy.fd.get())) {
      ::unlink(copy.temp.c_str());
      continue;
    }
    copies.push_back(std::move(copy));
  }
  // Every copy is written before the first sync, which then writes out the
  // others' data too: the syncs after it find little left to write.
  std::vector<std::string> folders;
  for (Copy& copy : copies) {
    const std::string& to = pairs[copy.index].second;
    // Synced before the rename, so that after a crash the target name does not point at data that
    // was not yet written.
    const bool ok = ::fsync(copy.fd.get()) == 0;
    copy.fd.reset();
    if (!ok || ::rename(copy.temp.c_str(), to.c_str()) != 0) {
      ::unlink(copy.temp.c_str());
      continue;
    }
    outcome[copy.index] = 0;
    std::string folder = ParentOf(to);
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
      folders.push_back(std::move(folder));
    }
  }
  for (const std::string& folder : folders) SyncDirectory(folder);
  const int failed = static_cast<int>(std::count(outcome.begin(), outcome.end(), -1));
  if (results != nullptr) *results = std::move(outcome);
  return failed;
}

int touch_file(const std::string& path) {
  if (path.empty()) return -1;
  // With O_NONBLOCK, opening a FIFO that has no reader fails at once instead of waiting for one.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600));
  return fd ? 0 : -1;
}

}  // namespace vexa::helper
