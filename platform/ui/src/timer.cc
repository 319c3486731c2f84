#include <chrono>
#include <climits>
#include <limits>
#include <map>
#include <tuple>

#include "timer_queue.h"
#include "vexa/ui/ui_timer.h"
#include "vexa/ui/ui_window.h"

namespace vexa::ui {
namespace {

constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

class SteadyTimerClock : public TimerClock {
 public:
  uint64_t NowMs() override {
    auto d = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }
  void Reschedule(uint64_t due_ms) override {
    if (waker) waker(due_ms);
  }
  std::function<void(uint64_t)> waker;
};

struct Timer {
  CUIWindow* window;
  CUIControl* control;
  uint64_t period;
  uint64_t due;
  uint64_t seq;  // creation order: ties at one due time fire in this order
};

// Process-wide state, touched on the UI thread only.
struct Queue {
  std::map<int, Timer> timers;
  int next_id = 1;
  uint64_t next_seq = 0;
  SteadyTimerClock steady;
  TimerClock* clock = &steady;
};

// Never destroyed: windows and controls reach it from their destructors,
// which may run during the process's own teardown.
Queue& Q() {
  static Queue* q = new Queue;
  return *q;
}

void Rearm() { Q().clock->Reschedule(detail::NextDue()); }

// The timer to fire next at time now, or 0.
int PickDue(uint64_t now) {
  int best = 0;
  std::tuple<uint64_t, uint64_t> best_key{kNever, kNever};
  for (const auto& [id, t] : Q().timers) {
    std::tuple<uint64_t, uint64_t> key{t.due, t.seq};
    if (t.due <= now && key < best_key) {
      best = id;
      best_key = key;
    }
  }
  return best;
}

}  // namespace

void ManualTimerClock::Advance(uint64_t ms) {
  const uint64_t target = now_ + ms;
  if (&GetTimerClock() != this) {  // not installed: no timer runs on it
    now_ = target;
    return;
  }
  for (uint64_t due = detail::NextDue(); due <= target; due = detail::NextDue()) {
    if (due > now_) now_ = due;
    RunDueTimers();
  }
  now_ = target;
}

void SetTimerClock(TimerClock* clock) {
  Q().clock = clock ? clock : &Q().steady;
  Rearm();
}

TimerClock& GetTimerClock() { return *Q().clock; }

uint64_t NowMs() { return Q().clock->NowMs(); }

void RunDueTimers() {
  const uint64_t now = NowMs();
  // Each timer fires at most once per call; re-armed timers are due later.
  for (int id = PickDue(now); id != 0; id = PickDue(now)) {
    Timer& t = Q().timers.at(id);
    t.due += t.period;
    // After a stall the real clock skips missed ticks instead of bursting.
    if (t.due <= now) t.due = now + t.period;
    CUIWindow* window = t.window;
    CUIControl* control = t.control;
    window->OnTimer(control, id);  // may kill any timer, this one included
  }
  Rearm();
}

int RunningTimerCount() { return static_cast<int>(Q().timers.size()); }

namespace detail {

int AddTimer(CUIWindow* window, CUIControl* control, unsigned int period_ms) {
  Queue& q = Q();
  const uint64_t period = period_ms > 0 ? period_ms : 1;
  // Ids stay positive and are not reused while their timer runs.
  int id = q.next_id;
  while (q.timers.count(id)) id = id == INT_MAX ? 1 : id + 1;
  q.next_id = id == INT_MAX ? 1 : id + 1;
  q.timers[id] = Timer{window, control, period, NowMs() + period, q.next_seq++};
  Rearm();
  return id;
}

bool KillTimer(CUIWindow* window, CUIControl* control, int id) {
  auto it = Q().timers.find(id);
  if (it == Q().timers.end() || it->second.window != window || it->second.control != control) {
    return false;
  }
  Q().timers.erase(it);
  Rearm();
  return true;
}

void KillControlTimers(CUIControl* control) {
  std::erase_if(Q().timers, [control](const auto& e) { return e.second.control == control; });
  Rearm();
}

void KillWindowTimers(CUIWindow* window) {
  std::erase_if(Q().timers, [window](const auto& e) { return e.second.window == window; });
  Rearm();
}

uint64_t NextDue() {
  uint64_t due = kNever;
  for (const auto& [id, t] : Q().timers) due = std::min(due, t.due);
  return due;
}

void SetDefaultClockWaker(std::function<void(uint64_t)> waker) {
  Q().steady.waker = std::move(waker);
}

}  // namespace detail
}  // namespace vexa::ui
