// Silent-import watcher: start, stop and the two loops.
#include "watcher.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "store_internal.h"
#include "vexa/trace/trace.h"
#include "watch_hub.h"

namespace vexa::keyflow {

using Watcher = CustomPhraseStore::CustomPhraseSilentImportDirectoryWatcher;

namespace {

// Only finished files: a file is announced when its writer closes it or when
// it is moved in whole, never at its creation.
constexpr uint32_t kWatchMask = IN_CLOSE_WRITE | IN_MOVED_TO;
// A read() into a buffer too small for the next event fails with EINVAL, which OnInotifyReadable
// takes as a dead descriptor, so this must stay above one event header plus the longest file name.
constexpr size_t kEventBufferBytes = 8704;

bool EndsWith(const std::string& s, const char* suffix) {
  const std::string t(suffix);
  // The length test comes first: for a name shorter than the suffix the unsigned subtraction would
  // wrap and compare() would throw.
  return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

}  // namespace

Watcher::CustomPhraseSilentImportDirectoryWatcher(CustomPhraseStore* owner) : owner_(owner) {}

Watcher::~CustomPhraseSilentImportDirectoryWatcher() { Stop(); }

// QuarantineFile renames inside the watched folder, so its result comes back as IN_MOVED_TO;
// without the suffix tests an unreadable file would be rejected again and again, as
// "a.txt.reject", "a.txt.reject.reject" and so on.
bool Watcher::IsIgnoredName(const std::string& name, bool retry_due) {
  return name.empty() || name[0] == '.' || EndsWith(name, ".reject") ||
         (!retry_due && EndsWith(name, ".retry"));
}

void Watcher::Start(const std::string& directory, int64_t interval_ms, bool use_inotify) {
  // Must come before the lock, since Stop takes mutex_ itself; it also ends an earlier run before
  // the settings change.
  Stop();
  std::lock_guard<std::mutex> lock(mutex_);
  directory_ = directory;
  interval_ms_ = interval_ms < 1 ? 2000 : interval_ms;
  stop_requested_ = false;
  CloseDescriptorsLocked();
  SetUpInotifyLocked(use_inotify);
  // The hub may call ScanNow at once; that call blocks on mutex_ until Start returns, so it sees
  // the settings complete.
  if (inotify_ready_) on_hub_ = custom_phrase::WatchHubAdd(this, inotify_fd_);
  if (!on_hub_) StartPollingLocked();
}

void Watcher::StartPollingLocked() {
  if (!thread_.joinable())
    thread_ = std::thread([this] {
      std::string directory;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        directory = directory_;
      }
      // The loop below waits before it scans, so files already in the folder would otherwise sit
      // there for a whole interval.
      ScanDirectory(directory);
      RunPollingLoop();
    });
}

void Watcher::SetUpInotifyLocked(bool use_inotify) {
  if (!use_inotify) return;
  // Non-blocking because OnInotifyReadable reads until EAGAIN; a blocking descriptor would hang
  // the hub's thread, and with it the other watchers.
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
  inotify_fd_ = watch_descriptor_ = -1;
  inotify_ready_ = false;
}

void Watcher::Stop() {
  stop_requested_ = true;  // a scan under way ends early
  int hub_fd = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (on_hub_) hub_fd = inotify_fd_;
  }
  // Outside mutex_: the shared thread may be running this watcher's work.
  if (hub_fd >= 0) custom_phrase::WatchHubRemove(this, hub_fd);
  // Taken only after the hub has let go: until then OnInotifyReadable may have started a polling
  // thread.
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    on_hub_ = false;
    // Notified under mutex_: the flag was set without it, and a poller between its test of the
    // flag and its sleep still holds the lock, so the wake-up cannot fall into that gap.
    wakeup_.notify_all();
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
  std::lock_guard<std::mutex> lock(mutex_);
  // Closed last, so the number passed to WatchHubRemove could not have been reused for another
  // file.
  CloseDescriptorsLocked();
  stop_requested_ = false;
}

void Watcher::ScanNow() {
  std::string directory;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    directory = directory_;
  }
  ScanDirectory(directory);
}

bool Watcher::OnInotifyReadable() {
  int fd;
  std::string directory;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fd = inotify_fd_;
    directory = directory_;
  }
  if (fd < 0 || directory.empty()) return false;
  std::vector<char> buffer(kEventBufferBytes);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    // The queue is drained; true makes the hub re-arm its one-shot watch.
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) {
      VEXA_ERROR("custom phrase: inotify read 失败 err=%d ", errno);
      // The folder is scanned at an interval from now on, on a thread of its own.
      std::lock_guard<std::mutex> lock(mutex_);
      if (!stop_requested_) StartPollingLocked();
      return false;
    }
    bool overflowed = false;
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buffer.data() + off);
      // Advanced before the tests, so continue cannot stall the loop. Names are padded: "a.txt"
      // has a 16-byte header and len 16, so off goes from 0 to 32.
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      // An overflow event carries no name and is dropped by the next test, so it is noted here
      // first.
      overflowed = overflowed || (ev->mask & IN_Q_OVERFLOW);
      if ((ev->mask & IN_ISDIR) || ev->len == 0 || !(ev->mask & kWatchMask)) continue;
      const std::string name(ev->name);
      if (IsIgnoredName(name)) continue;
      if (stop_requested_) return false;
      ProcessImportFile(custom_phrase::JoinPath(directory, name));
    }
    // The kernel dropped events: only a scan finds the files they announced.
    if (overflowed) ScanDirectory(directory);
  }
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
  // Names are gathered before any import, because imports delete and rename entries of the folder
  // that readdir would still be walking.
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
