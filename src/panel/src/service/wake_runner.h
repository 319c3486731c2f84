// Wakes the Fcitx 4 daemons after panel events: Fcitx 4 sleeps in select()
// and would act on the front-end's deferred window work only at its next
// wake-up, so after an event of an Fcitx 4 identity the runner sends SIGCHLD
// once to each process that called with that identity (when it runs as this
// user and is named "fcitx"), 250 ms after the request. Requests that come
// while one waits share its signal: a process gets at most one signal per
// 250 ms, and one after the last event of a run.
//
// Thread safety: wake() may be called from any thread; start() and stop()
// from the owning thread. stop() joins the runner thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace vexa::panel::service {

class WakeRunner {
 public:
  using kick_t = std::function<void(pid_t)>;
  // `kick` is what one wake-up of a process does; the default signals it.
  explicit WakeRunner(kick_t kick = {});
  ~WakeRunner();
  WakeRunner(const WakeRunner&) = delete;
  WakeRunner& operator=(const WakeRunner&) = delete;

  // Starts the thread once; later calls change nothing. wake() starts it too
  // when it is not running yet.
  void start();
  // A request for the processes `pids` (the callers of the identity).
  void wake(const std::vector<pid_t>& pids);
  // Ends the thread and joins it; wake() does nothing afterwards.
  void stop();

 private:
  void run();

  kick_t kick_;
  std::mutex mutex_;
  std::condition_variable wakeup_;
  bool running_ = true;                        // guarded by mutex_
  std::set<pid_t> pending_;                    // guarded by mutex_
  std::chrono::steady_clock::time_point due_;  // guarded by mutex_; of pending_
  std::thread thread_;
};

}  // namespace vexa::panel::service
