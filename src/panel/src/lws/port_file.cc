/*
 * Publishes the service's port in a file that readers see either whole or not at all.
 * write_port_file opens the folder once and does the rest relative to that descriptor, so the
 * folder that was checked is the one written to.
 */
#include "lws/port_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vexa/trace/trace.h"

namespace vexa::panel::lws_service {
namespace {

constexpr const char kFile[] = "panel-ws";
constexpr const char kTemporary[] = "panel-ws.tmp";

// The folder, opened without following a link, when it is private to us.
int open_private_folder(const std::string& folder) {
  // An existing folder is accepted here because the checks below judge it: mode 0750, for example,
  // leaves 0050 under the mask 0077 and is refused.
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 0077) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, const std::string& text) {
  // A short write counts as failure and is not resumed.
  return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

}  // namespace

int write_port_file(const std::string& runtime, int port) {
  if (runtime.empty()) return -1;
  const std::string folder = runtime + "/vexa";
  int dir = open_private_folder(folder);
  if (dir < 0) {
    VEXA_ERROR("can not write the port file: [%s] is not a private folder of this user ",
               folder.c_str());
    return -1;
  }
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(dir, kTemporary, flags, 0600);
  if (fd < 0 && errno == EEXIST) {
    // Left by a service that was killed; the folder is ours, so is the name.
    unlinkat(dir, kTemporary, 0);
    fd = openat(dir, kTemporary, flags, 0600);
  }
  bool ok = fd >= 0;
  if (ok) {
    ok = write_all(fd, std::to_string(port) + "\n");
    // ok stands last so that fsync and close run even after a failed write; otherwise the
    // descriptor would leak.
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    ok = ok && renameat(dir, kTemporary, dir, kFile) == 0;
    if (!ok) unlinkat(dir, kTemporary, 0);
  }
  // The rename has already taken effect, so a failure here is not reported.
  if (ok) fsync(dir);
  close(dir);
  if (!ok) VEXA_ERROR("can not write the port file: [%s/%s] ", folder.c_str(), kFile);
  return ok ? 0 : -1;
}

}  // namespace vexa::panel::lws_service
