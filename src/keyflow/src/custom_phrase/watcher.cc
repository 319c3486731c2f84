// Silent-import watcher: start, stop and the two loops.
#include "watcher.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "store_internal.h"
#include "trace.h"

namespace vexa::keyflow {

using Watcher = CustomPhraseStore::CustomPhraseSilentImportDirectoryWatcher;

namespace {

// Only finished files: a file is announced when its writer closes it or when
// it is moved in whole, never at its creation.
constexpr uint32_t kWatchMask = IN_CLOSE_WRITE | IN_MOVED_TO;
constexpr size_t kEventBufferBytes = 8704;

bool EndsWith(const std::string& s, const char* suffix) {
  const std::string t(suffix);
  return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

}  // namespace

Watcher::CustomPhraseSilentImportDirectoryWatcher(CustomPhraseStore* owner) : owner_(owner) {}

Watcher::~CustomPhraseSilentImportDirectoryWatcher() { Stop(); }

bool Watcher::IsIgnoredName(const std::string& name, bool retry_due) {
  return name.empty() || name[0] == '.' || EndsWith(name, ".reject") ||
         (!retry_due && EndsWith(name, ".retry"));
}

void Watcher::Start(const std::string& directory, int64_t interval_ms, bool use_inotify) {
  Stop();
  std::lock_guard<std::mutex> lock(mutex_);
  directory_ = directory;
  interval_ms_ = interval_ms < 1 ? 2000 : interval_ms;
  stop_requested_ = false;
  CloseDescriptorsLocked();
  SetUpInotifyLocked(use_inotify);
  thread_ = std::thread(&Watcher::RunLoop, this);
}

void Watcher::SetUpInotifyLocked(bool use_inotify) {
  if (!use_inotify) return;
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    VEXA_ERROR("custom phrase: eventfd 失败 err=%d ", errno);
    return;
  }
  inotify_fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotify_fd_ < 0) {
    VEXA_ERROR("custom phrase: inotify_init1 失败 err=%d ", errno);
    return;
  }
  watch_descriptor_ = ::inotify_add_watch(inotify_fd_, directory_.c_str(), kWatchMask);
  if (watch_descriptor_ < 0) {
    VEXA_ERROR("custom phrase: inotify_add_watch 失败 path=%s err=%d ", directory_.c_str(), errno);
    ::close(inotify_fd_);
    inotify_fd_ = -1;
    return;
  }
  inotify_ready_ = true;
}

void Watcher::CloseDescriptorsLocked() {
  if (inotify_fd_ >= 0) {
    if (watch_descriptor_ >= 0) ::inotify_rm_watch(inotify_fd_, watch_descriptor_);
    ::close(inotify_fd_);
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  inotify_fd_ = watch_descriptor_ = wake_fd_ = -1;
  inotify_ready_ = false;
}

void Watcher::Stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_.joinable()) {
      stop_requested_ = true;
      wakeup_.notify_all();
      if (wake_fd_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
      }
      thread = std::move(thread_);
    }
  }
  if (thread.joinable()) thread.join();
  std::lock_guard<std::mutex> lock(mutex_);
  CloseDescriptorsLocked();
  stop_requested_ = false;
}

void Watcher::RunLoop() {
  std::string directory;
  bool inotify = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    directory = directory_;
    inotify = inotify_ready_;
  }
  ScanDirectory(directory);
  if (inotify) {
    RunInotifyLoop();
  } else {
    RunPollingLoop();
  }
}

void Watcher::RunInotifyLoop() {
  std::vector<char> buffer(kEventBufferBytes);
  while (!stop_requested_) {
    int fd, wake;
    std::string directory;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      fd = inotify_fd_;
      wake = wake_fd_;
      directory = directory_;
    }
    if (fd < 0 || directory.empty()) break;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      VEXA_ERROR("custom phrase: inotify poll 失败 err=%d ", errno);
      break;
    }
    if (stop_requested_ || (fds[1].revents & POLLIN)) break;
    if (!(fds[0].revents & POLLIN)) continue;
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      VEXA_ERROR("custom phrase: inotify read 失败 err=%d ", errno);
      break;
    }
    bool overflowed = false;
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buffer.data() + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      overflowed = overflowed || (ev->mask & IN_Q_OVERFLOW);
      if ((ev->mask & IN_ISDIR) || ev->len == 0 || !(ev->mask & kWatchMask)) continue;
      const std::string name(ev->name);
      if (IsIgnoredName(name)) continue;
      ProcessImportFile(custom_phrase::JoinPath(directory, name));
    }
    // The kernel dropped events: only a scan finds the files they announced.
    if (overflowed) ScanDirectory(directory);
  }
  if (!stop_requested_) RunPollingLoop();
}

void Watcher::RunPollingLoop() {
  while (!stop_requested_) {
    std::string directory;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      const auto deadline =
          std::chrono::system_clock::now() + std::chrono::milliseconds(interval_ms_);
      wakeup_.wait_until(lock, deadline, [this] { return stop_requested_.load(); });
      if (stop_requested_) break;
      directory = directory_;
    }
    ScanDirectory(directory);
  }
}

void Watcher::ScanDirectory(const std::string& directory) {
  if (directory.empty() || !owner_) return;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
  if (!dir) {
    VEXA_ERROR("custom phrase: 打开静默导入目录失败 path=%s err=%d ", directory.c_str(), errno);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (!IsIgnoredName(entry->d_name, true)) names.emplace_back(entry->d_name);
  }
  for (const std::string& name : names) {
    if (stop_requested_) return;
    ProcessImportFile(custom_phrase::JoinPath(directory, name));
  }
}

}  // namespace vexa::keyflow
