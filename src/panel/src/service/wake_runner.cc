#include "wake_runner.h"

#include <chrono>
#include <csignal>

#include "trace.h"
#include "vexa/utility/process.h"

namespace vexa::panel::service {
namespace {

// Indexed by counter - 1: values 10..7 wait 250 ms each, 6 ends the sequence.
constexpr int kSchedule[10] = {99999, 99999, 99999, 99999, 99999, 99999, 250, 250, 250, 250};
constexpr int kFreshSequence = 10;

void kick_fcitx() {
  VEXA_TRACE("will call system for kill fcitx ");
  (void)vexa::helper::killall(SIGCHLD, "fcitx", 1);
}

}  // namespace

WakeRunner::WakeRunner(kick_t kick) : kick_(kick ? std::move(kick) : kick_t(kick_fcitx)) {}

WakeRunner::~WakeRunner() { stop(); }

int WakeRunner::wait_ms(int c) { return c <= 10 ? kSchedule[c - 1] : 250; }

void WakeRunner::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (thread_.joinable() || !running_) return;
  VEXA_TRACE("will start wake_fcitx_up_runner thread ");
  thread_ = std::thread(&WakeRunner::run, this);
  VEXA_TRACE("start wake_fcitx_up_runner thread finished ");
}

void WakeRunner::wake() {
  VEXA_TRACE("wake_fcitx_up called ");
  std::lock_guard<std::mutex> lock(mutex_);
  // The thread is there only once an Fcitx 4 identity asks for it.
  if (running_ && !thread_.joinable()) thread_ = std::thread(&WakeRunner::run, this);
  counter_ = kFreshSequence;
  ++requests_;
  wakeup_.notify_all();
  VEXA_TRACE("wake_fcitx_up finished ");
}

void WakeRunner::stop() {
  std::thread runner;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    wakeup_.notify_all();
    if (thread_.get_id() != std::this_thread::get_id()) runner = std::move(thread_);
  }
  if (runner.joinable()) runner.join();
}

void WakeRunner::run() {
  VEXA_TRACE("wake_fcitx_up_runner start ");
  std::unique_lock<std::mutex> lock(mutex_);
  while (running_) {
    wakeup_.wait(lock, [this] { return counter_ > 0 || !running_; });
    int c = counter_;
    while (c > 0 && running_) {
      int wait = wait_ms(c);
      if (wait > 1000) {
        counter_ = 0;
        break;
      }
      VEXA_TRACE("will wait %d msec and kill fcitx ", wait);
      // A new request ends this wait early.
      auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
      unsigned long seen = requests_;
      wakeup_.wait_until(lock, due, [this, seen] { return requests_ != seen || !running_; });
      if (!running_) break;
      lock.unlock();  // scanning /proc takes a while; wake() must not wait for it
      kick_();
      lock.lock();
      c = counter_;
      if (c < 1) break;
      counter_ = --c;
    }
  }
  VEXA_TRACE("wake_fcitx_up_runner finished ");
}

}  // namespace vexa::panel::service
