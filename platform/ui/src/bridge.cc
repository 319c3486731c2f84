#include <algorithm>
#include <utility>
#include <vector>

#include "vexa/ui/ui_bridge.h"

namespace vexa::ui {
namespace {

// This thread's PostHold nesting and the bridges it posted to meanwhile.
thread_local int t_hold_depth = 0;
thread_local std::vector<UiBridge*> t_held;
// What the queued call running on this thread deferred to its end.
thread_local std::vector<std::function<void()>>* t_deferred = nullptr;

// Runs a queued call, then what it deferred to its end.
void RunDeferring(const std::function<void()>& fn) {
  std::vector<std::function<void()>> deferred;
  std::vector<std::function<void()>>* outer = std::exchange(t_deferred, &deferred);
  fn();
  t_deferred = outer;
  // Deferred work that defers more runs it at once (or at the outer end).
  for (auto& later : deferred) later();
}

}  // namespace

UiBridge::PostHold::PostHold() { ++t_hold_depth; }

UiBridge::PostHold::~PostHold() {
  if (--t_hold_depth > 0) return;
  // Cleared, not swapped away: the list keeps its room for the next key. No
  // hold is in force now, so a wake adds nothing to it.
  for (UiBridge* bridge : t_held) bridge->Wake();
  t_held.clear();
}

struct UiBridge::Task {
  std::function<void()> fn;
  enum class State { kQueued, kRunning, kDone, kDropped } state = State::kQueued;
  bool posted = false;  // nobody waits for it
};

UiBridge::UiBridge(std::chrono::milliseconds timeout) : timeout_(timeout) {}

UiBridge::~UiBridge() { End(); }

void UiBridge::SetWaker(Waker waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
}

void UiBridge::SetTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  timeout_ = timeout;
}

void UiBridge::BindCurrentThread() {
  std::lock_guard lock(mutex_);
  ui_thread_ = std::this_thread::get_id();
}

bool UiBridge::IsUiThread() const {
  std::lock_guard lock(mutex_);
  return ui_thread_ == std::this_thread::get_id();
}

void UiBridge::Begin() {
  {
    std::lock_guard lock(mutex_);
    state_ = State::kRunning;
  }
  Wake();
}

void UiBridge::End() {
  std::lock_guard lock(mutex_);
  state_ = State::kQuit;
  for (auto& task : queue_) task->state = Task::State::kDropped;
  queue_.clear();
  posted_ = 0;
  done_.notify_all();
}

bool UiBridge::IsRunning() const {
  std::lock_guard lock(mutex_);
  return state_ == State::kRunning;
}

size_t UiBridge::QueuedCount() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void UiBridge::Wake() {
  Waker waker;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::kRunning || queue_.empty()) return;
    waker = waker_;
  }
  if (waker) waker();
}

void UiBridge::Drain() {
  for (;;) {
    std::shared_ptr<Task> task;
    {
      std::lock_guard lock(mutex_);
      if (state_ != State::kRunning || queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
      if (task->posted) --posted_;
      task->state = Task::State::kRunning;
    }
    RunDeferring(task->fn);
    {
      std::lock_guard lock(mutex_);
      task->state = Task::State::kDone;
      done_.notify_all();
    }
  }
}

bool UiBridge::DeferToCallEnd(std::function<void()> fn) {
  if (t_deferred == nullptr) return false;
  t_deferred->push_back(std::move(fn));
  return true;
}

bool UiBridge::Run(std::function<void()> fn) {
  if (IsUiThread()) {
    fn();
    return true;
  }
  return Submit(std::move(fn));
}

bool UiBridge::Post(std::function<void()> fn) {
  if (IsUiThread()) {
    fn();
    return true;
  }
  auto task = std::make_shared<Task>();
  task->fn = std::move(fn);
  task->posted = true;
  Waker waker;
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::kQuit || posted_ >= kMaxPosted) return false;
    queue_.push_back(std::move(task));
    ++posted_;
    if (state_ == State::kRunning) waker = waker_;
  }
  if (!waker) return true;
  if (t_hold_depth > 0) {
    if (std::find(t_held.begin(), t_held.end(), this) == t_held.end()) t_held.push_back(this);
    return true;
  }
  waker();
  return true;
}

bool UiBridge::Submit(std::function<void()> fn) {
  auto task = std::make_shared<Task>();
  task->fn = std::move(fn);
  std::unique_lock lock(mutex_);
  if (state_ == State::kQuit) return false;
  queue_.push_back(task);
  const bool wake = state_ == State::kRunning;
  Waker waker = wake ? waker_ : nullptr;
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  lock.unlock();
  if (waker) waker();
  lock.lock();
  done_.wait_until(lock, deadline, [&] {
    return task->state == Task::State::kDone || task->state == Task::State::kDropped;
  });
  if (task->state == Task::State::kDone) return true;
  if (task->state == Task::State::kQueued) {
    // Timed out before it started: it never runs.
    std::erase(queue_, task);
    task->state = Task::State::kDropped;
  }
  return false;
}

}  // namespace vexa::ui
