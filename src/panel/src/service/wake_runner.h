// Wakes a Fcitx 4 daemon after panel events: Fcitx 4 sleeps in select() and
// would act on the front-end's deferred window work only at its next wake-up,
// so after every event of an Fcitx 4 identity the runner sends SIGCHLD to the
// processes named "fcitx" of this user four times, 250 ms apart. A request
// during a sequence sends at once and starts a fresh sequence of four.
//
// Thread safety: wake() may be called from any thread; start() and stop()
// from the owning thread. stop() joins the runner thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace vexa::panel::service {

class WakeRunner {
 public:
  using kick_t = std::function<void()>;
  // `kick` is what one wake-up does; the default signals fcitx.
  explicit WakeRunner(kick_t kick = {});
  ~WakeRunner();
  WakeRunner(const WakeRunner&) = delete;
  WakeRunner& operator=(const WakeRunner&) = delete;

  // Starts the thread once; later calls change nothing. wake() starts it too
  // when it is not running yet.
  void start();
  void wake();
  // Ends the thread and joins it; wake() does nothing afterwards.
  void stop();

 private:
  void run();
  // The wait before the next kick for counter value c; above 1000 ends it.
  static int wait_ms(int c);

  kick_t kick_;
  std::mutex mutex_;
  std::condition_variable wakeup_;
  bool running_ = true;         // guarded by mutex_
  int counter_ = 0;             // guarded by mutex_
  unsigned long requests_ = 0;  // guarded by mutex_; counts wake() calls
  std::thread thread_;
};

}  // namespace vexa::panel::service
