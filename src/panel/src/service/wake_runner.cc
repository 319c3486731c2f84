/*
 * Gathers process ids from wake() calls in one set and passes them in batches to the kick function
 * on a single background thread. The first request into an empty set fixes the deadline, and later
 * ones only add ids, so a steady stream cannot postpone the signal. stop() is final: start() and
 * wake() create no thread after it.
 */
#include "wake_runner.h"

#include <csignal>

#include "vexa/trace/trace.h"
#include "vexa/utility/process.h"

namespace vexa::panel::service {
namespace {

constexpr std::chrono::milliseconds kDelay{250};

void kick_fcitx(pid_t pid) {
  VEXA_TRACE("will call system for kill fcitx ");
  (void)vexa::helper::signal_named(pid, SIGCHLD, "fcitx");
}

}  // namespace

WakeRunner::WakeRunner(kick_t kick) : kick_(kick ? std::move(kick) : kick_t(kick_fcitx)) {}

WakeRunner::~WakeRunner() { stop(); }

void WakeRunner::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (thread_.joinable() || !running_) return;
  VEXA_TRACE("will start wake_fcitx_up_runner thread ");
  thread_ = std::thread(&WakeRunner::run, this);
  VEXA_TRACE("start wake_fcitx_up_runner thread finished ");
}

void WakeRunner::wake(const std::vector<pid_t>& pids) {
  VEXA_TRACE("wake_fcitx_up called ");
  if (pids.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!running_) return;
  // The thread is there only once an Fcitx 4 identity asks for it.
  if (!thread_.joinable()) thread_ = std::thread(&WakeRunner::run, this);
  // With requests at 0 ms and 200 ms both are served at 250 ms; one at 260 ms then opens a new
  // batch due at 510 ms.
  if (pending_.empty()) {
    due_ = std::chrono::steady_clock::now() + kDelay;
    wakeup_.notify_all();
  }
  pending_.insert(pids.begin(), pids.end());
  VEXA_TRACE("wake_fcitx_up finished ");
}

void WakeRunner::stop() {
  std::thread runner;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    wakeup_.notify_all();
    // Moved out so that the join happens without mutex_, which run() must take again before it can
    // see running_ and return.
    if (thread_.get_id() != std::this_thread::get_id()) runner = std::move(thread_);
  }
  if (runner.joinable()) runner.join();
}

void WakeRunner::run() {
  VEXA_TRACE("wake_fcitx_up_runner start ");
  std::unique_lock<std::mutex> lock(mutex_);
  while (running_) {
    wakeup_.wait(lock, [this] { return !pending_.empty() || !running_; });
    if (!running_) break;
    // Requests until then join this signal.
    wakeup_.wait_until(lock, due_, [this] { return !running_; });
    // A stop during the delay leaves the waiting processes unsignalled.
    if (!running_) break;
    const std::set<pid_t> pids = std::move(pending_);
    // A moved-from set has no guaranteed content, and wake() sets a new deadline only when it
    // finds this one empty.
    pending_.clear();
    lock.unlock();  // checking the processes reads /proc: wake() must not wait for it
    for (pid_t pid : pids) kick_(pid);
    lock.lock();
  }
  VEXA_TRACE("wake_fcitx_up_runner finished ");
}

}  // namespace vexa::panel::service
