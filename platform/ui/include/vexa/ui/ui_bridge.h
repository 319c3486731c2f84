// The UI-thread bridge: runs an operation on the UI thread for a caller on
// any thread and hands its result back.
//
// Rules:
// - a call made on the UI thread runs inline;
// - calls made before the loop runs are queued and run, in arrival order,
//   once it runs; calls from many threads run in arrival order (FIFO);
// - after the loop has quit, calls return their default at once, and callers
//   still waiting are released with their default;
// - every wait is bounded by the timeout; a call that timed out is dropped
//   if it has not started, and its result discarded if it has;
// - operations capture their arguments by value, so a released caller's
//   stack is never touched; results that point into UI-thread objects are
//   copied by the operation itself on the UI thread;
// - a posted call (Post) is queued with the others and its caller goes on at
//   once; at most kMaxPosted posted calls wait at a time, so a stalled UI
//   thread cannot make a fast caller hold unbounded work;
// - while a PostHold lives on the posting thread, posted calls are queued but
//   the UI loop is woken only when the outermost hold ends (see PostHold);
// - what a queued call hands to DeferToCallEnd runs once the call's own work
//   (its layout and paint among it) is done, before its caller is released.
//
// Thread safety: every member is thread-safe, except Drain (UI thread only).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "vexa/ui/export.h"

namespace vexa::ui {

class VEXA_UI_EXPORT UiBridge {
 public:
  // Asks the UI loop to call Drain soon. Must be thread-safe.
  using Waker = std::function<void()>;

  explicit UiBridge(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~UiBridge();
  UiBridge(const UiBridge&) = delete;
  UiBridge& operator=(const UiBridge&) = delete;

  void SetWaker(Waker waker);
  void SetTimeout(std::chrono::milliseconds timeout);
  // The calling thread becomes the UI thread.
  void BindCurrentThread();
  bool IsUiThread() const;
  // The loop runs (again): queued calls run at the next Drain.
  void Begin();
  // The loop quit: queued calls are dropped and their callers released.
  void End();
  bool IsRunning() const;
  // Calls waiting in the queue.
  size_t QueuedCount() const;
  // UI thread: runs every queued call in order.
  void Drain();

  // Runs fn on the UI thread; def when it could not run in time.
  template <class R>
  R Call(std::function<R()> fn, R def) {
    if (IsUiThread()) return fn();
    auto result = std::make_shared<std::optional<R>>();
    bool ran = Submit([fn = std::move(fn), result] { *result = fn(); });
    if (!ran || !result->has_value()) return def;
    return std::move(**result);
  }
  // Void form: true when fn ran.
  bool Run(std::function<void()> fn);
  // Queues fn without waiting (inline on the UI thread): true when it was
  // queued; false after the loop quit or with kMaxPosted posted calls waiting.
  bool Post(std::function<void()> fn);
  static constexpr size_t kMaxPosted = 4096;

  // On the UI thread while a queued call runs: fn runs, in the order handed
  // over, once the call's own work is done and before its caller is
  // released; true then. Elsewhere false, and the caller runs fn itself.
  // Events a call raises for other processes go out this way after the
  // call's paint, so that a peer that answers them with a read does not
  // wait for the paint.
  static bool DeferToCallEnd(std::function<void()> fn);

  // Holds back the UI loop's wake-up for calls this thread posts until the
  // outermost hold on the thread ends; then each bridge posted to is woken
  // once. A thread that answers a caller (a key over D-Bus) holds around the
  // handling and the answer: woken at once, the UI thread (which may paint
  // for a millisecond) can take the answering thread's CPU before the answer
  // is out. Waiting calls (Call, Run) wake at once. A hold ends on the thread
  // that made it, before the bridges posted to are destroyed.
  class VEXA_UI_EXPORT PostHold {
   public:
    PostHold();
    ~PostHold();
    PostHold(const PostHold&) = delete;
    PostHold& operator=(const PostHold&) = delete;
  };

 private:
  struct Task;
  // Queues the task and waits; true when it ran to the end in time.
  bool Submit(std::function<void()> fn);
  void Wake();

  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::deque<std::shared_ptr<Task>> queue_;  // guarded by mutex_
  size_t posted_ = 0;                        // posted calls in queue_; guarded by mutex_
  enum class State { kIdle, kRunning, kQuit } state_ = State::kIdle;  // guarded by mutex_
  std::thread::id ui_thread_;                                         // guarded by mutex_
  Waker waker_;                                                       // guarded by mutex_
  std::chrono::milliseconds timeout_;                                 // guarded by mutex_
};

}  // namespace vexa::ui
