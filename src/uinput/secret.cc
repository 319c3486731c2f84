/*
 * Finds the secret file, checks it and reads it, ending as loaded, absent or refused. LoadSecret
 * opens the path once, and CheckAndRead then judges and reads that same descriptor, so the file
 * checked is the file read even if the path changes meanwhile. Only a missing file falls back to
 * the default; other failures are refusals.
 */
#include "secret.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifndef VEXA_APP_DIR_DEFAULT
#error "VEXA_APP_DIR_DEFAULT must be defined by the build"
#endif

namespace vexa::uinput {

namespace {

constexpr size_t kSecretLength = 64;

// The status needs no setting here, because a new SecretLoad starts as kRefused.
SecretLoad Refused(std::string problem) {
  SecretLoad load;
  load.problem = std::move(problem);
  return load;
}

// Reads at most `limit` + 1 bytes, so that an oversized file is noticed.
bool ReadBounded(int fd, size_t limit, std::string& content) {
  // Holds 66 bytes. The caller passes a limit of 65, so the loop reads on only while at least one
  // byte of room is left, and a longer file yields 66 bytes, which ParseSecretFile rejects by
  // length.
  char buffer[kSecretLength + 2];
  size_t total = 0;
  while (total <= limit) {
    const ssize_t n = read(fd, buffer + total, sizeof buffer - total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  content.assign(buffer, total);
  return true;
}

SecretLoad CheckAndRead(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return Refused(std::string("cannot stat it: ") + g_strerror(errno));
  if (!S_ISREG(st.st_mode)) return Refused("it is not a regular file");
  if (st.st_uid != 0) return Refused("it is not owned by root");
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    return Refused("it has group or other permissions (must be 0600 or 0400)");
  std::string content;
  if (!ReadBounded(fd, kSecretLength + 1, content))
    return Refused(std::string("cannot read it: ") + g_strerror(errno));
  SecretLoad load;
  if (!ParseSecretFile(content, load.secret))
    return Refused("it does not hold 64 lower-case hexadecimal digits");
  load.status = SecretLoad::Status::kLoaded;
  return load;
}

}  // namespace

bool IsSecretText(std::string_view text) {
  if (text.size() != kSecretLength) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool ParseSecretFile(std::string_view content, std::string& secret) {
  // The newline goes only at exactly 65 bytes, so 64 digits followed by "\r\n" or by two newlines
  // are rejected.
  if (content.size() == kSecretLength + 1 && content.back() == '\n') content.remove_suffix(1);
  if (!IsSecretText(content)) return false;
  secret.assign(content);
  return true;
}

std::string SecretFilePath() {
  const char* dir = g_getenv("VEXA_APP_DIR");
  if (dir == nullptr || dir[0] == '\0') dir = VEXA_APP_DIR_DEFAULT;
  gchar* path = g_build_filename(dir, "etc", "uinput", "secret", nullptr);
  std::string result(path);
  g_free(path);
  return result;
}

SecretLoad LoadSecret(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; CheckAndRead then refuses it as
  // not regular. O_NOFOLLOW makes a final symbolic link fail with ELOOP, which is reported below.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT) {
    SecretLoad load;
    load.status = SecretLoad::Status::kAbsent;
    load.secret.assign(kDefaultSecret);
    return load;
  }
  if (fd < 0) {
    if (errno == ELOOP) return Refused("it is a symbolic link");
    return Refused(std::string("cannot open it: ") + g_strerror(errno));
  }
  SecretLoad load = CheckAndRead(fd);
  close(fd);
  return load;
}

}  // namespace vexa::uinput
