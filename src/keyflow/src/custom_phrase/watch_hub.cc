// The silent-import watchers' shared thread.
#include "watch_hub.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "vexa/trace/trace.h"
#include "vexa/utility/loop_host.h"

namespace vexa::keyflow::custom_phrase {
namespace {

class WatchHub {
 public:
  bool Add(Watcher* watcher, int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!StartLocked()) return false;
    if (!ArmLocked(watcher, fd, EPOLL_CTL_ADD)) {
      VEXA_ERROR("custom phrase: epoll_ctl 失败 err=%d ", errno);
      return false;
    }
    live_[watcher] = fd;
    scans_.insert(watcher);
    Wake();
    return true;
  }

  void Remove(Watcher* watcher, int fd) {
    bool last = false;
    {
      // Taken while the hub runs no work: after this nothing of `watcher` runs.
      std::lock_guard<std::mutex> work(work_mutex_);
      std::lock_guard<std::mutex> lock(mutex_);
      if (live_.erase(watcher) == 0) return;
      scans_.erase(watcher);
      (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
      last = live_.empty();
      if (last && host_handle_ != nullptr) {
        // No work runs (work_mutex_): the loop lets go of the descriptors.
        host_.unwatch(host_.host, host_handle_);
        host_handle_ = nullptr;
        CloseLocked();
        return;
      }
    }
    if (last) StopThread();
  }

 private:
  // One report per arming: a watcher that gave up on inotify is not reported again.
  bool ArmLocked(Watcher* watcher, int fd, int op) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = watcher;
    return ::epoll_ctl(epoll_fd_, op, fd, &ev) == 0;
  }

  bool StartLocked() {
    if (thread_.joinable() || host_handle_ != nullptr) return true;
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // the wake-up
    if (epoll_fd_ < 0 || wake_fd_ < 0 ||
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
      VEXA_ERROR("custom phrase: epoll 失败 err=%d ", errno);
      CloseLocked();
      return false;
    }
    stopping_ = false;
    // The process's own loop waits when it offers itself; the descriptors then
    // stay for the life of the process.
    host_ = vexa::helper::current_loop_host();
    if (host_.watch != nullptr && host_.unwatch != nullptr) {
      host_handle_ = host_.watch(host_.host, epoll_fd_, &WatchHub::OnReady, this);
      if (host_handle_ != nullptr) return true;
    }
    try {
      thread_ = std::thread(&WatchHub::Run, this);
    } catch (...) {
      VEXA_ERROR("custom phrase: no thread for the import watcher ");
      CloseLocked();
      return false;
    }
    return true;
  }

  void StopThread() {
    std::thread thread;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A watcher added since the last one went keeps the thread.
      if (!live_.empty() || !thread_.joinable()) return;
      stopping_ = true;
      Wake();
      thread = std::move(thread_);
    }
    thread.join();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!thread_.joinable()) CloseLocked();
  }

  void CloseLocked() {
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    epoll_fd_ = wake_fd_ = -1;
  }

  void Wake() {
    const uint64_t one = 1;
    if (wake_fd_ >= 0) [[maybe_unused]]
      ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }

  static void OnReady(void* user) { (void)static_cast<WatchHub*>(user)->DispatchOnce(0); }

  void Run() {
    while (DispatchOnce(-1)) {
    }
  }

  // Waits up to `timeout_ms` for reports and runs the work due; false once
  // the thread is to end.
  bool DispatchOnce(int timeout_ms) {
    int epoll_fd, wake_fd;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      epoll_fd = epoll_fd_;
      wake_fd = wake_fd_;
    }
    if (epoll_fd < 0) return false;  // a report the loop took before the unwatch
    epoll_event events[16];
    {
      const int n = ::epoll_wait(epoll_fd, events, 16, timeout_ms);
      if (n < 0 && errno != EINTR) {
        VEXA_ERROR("custom phrase: epoll_wait 失败 err=%d ", errno);
        return false;
      }
      std::lock_guard<std::mutex> work(work_mutex_);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.ptr == nullptr) {
          uint64_t count;
          [[maybe_unused]] ssize_t r = ::read(wake_fd, &count, sizeof count);
          continue;
        }
        auto* watcher = static_cast<Watcher*>(events[i].data.ptr);
        if (!IsLive(watcher) || !watcher->OnInotifyReadable()) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = live_.find(watcher);
        if (it != live_.end()) (void)ArmLocked(watcher, it->second, EPOLL_CTL_MOD);
      }
      std::set<Watcher*> scans;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return false;
        scans.swap(scans_);
      }
      for (Watcher* watcher : scans) watcher->ScanNow();
    }
    return true;
  }

  bool IsLive(Watcher* watcher) {
    std::lock_guard<std::mutex> lock(mutex_);
    return live_.count(watcher) != 0;
  }

  std::mutex work_mutex_;  // held by the hub's thread while it runs watcher work
  std::mutex mutex_;
  std::map<Watcher*, int> live_;  // guarded by mutex_; watcher to its descriptor
  std::set<Watcher*> scans_;      // guarded by mutex_; start scans due
  bool stopping_ = false;         // guarded by mutex_
  vexa::helper::loop_host host_;  // guarded by mutex_; the loop that waits, when one does
  void* host_handle_ = nullptr;   // guarded by mutex_; its watch, instead of the thread
  int epoll_fd_ = -1;             // guarded by mutex_
  int wake_fd_ = -1;              // guarded by mutex_
  std::thread thread_;            // guarded by mutex_
};

// Never destroyed: stores that outlive static destruction may still leave it.
WatchHub& Hub() {
  static WatchHub* hub = new WatchHub;
  return *hub;
}

}  // namespace

bool WatchHubAdd(Watcher* watcher, int fd) { return Hub().Add(watcher, fd); }
void WatchHubRemove(Watcher* watcher, int fd) { Hub().Remove(watcher, fd); }

}  // namespace vexa::keyflow::custom_phrase
