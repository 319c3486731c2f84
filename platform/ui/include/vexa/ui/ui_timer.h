// The clock behind every window timer.
//
// Timers are kept in one queue per process, ordered by due time and then by
// creation. A timer is periodic: after it fires it is due again one period
// later (fixed rate). The default clock is the steady clock with a wake-up on
// the UI loop; tests install a ManualTimerClock and move time by hand, so
// every tick happens at a known moment.
//
// Thread safety: UI thread only.
#pragma once

#include <cstdint>

#include "vexa/ui/export.h"

namespace vexa::ui {

class VEXA_UI_EXPORT TimerClock {
 public:
  virtual ~TimerClock() = default;
  virtual uint64_t NowMs() = 0;
  // The earliest due time changed (UINT64_MAX: no timer). A real clock arms
  // its wake-up, which calls RunDueTimers.
  virtual void Reschedule(uint64_t due_ms) = 0;
};

class VEXA_UI_EXPORT ManualTimerClock : public TimerClock {
 public:
  uint64_t NowMs() override { return now_; }
  void Reschedule(uint64_t) override {}
  // Moves time forward by ms; every timer due on the way fires at its due
  // time, in due order (time stops at each due time while its timers run).
  void Advance(uint64_t ms);

 private:
  uint64_t now_ = 0;
};

// Installs the clock (not owned); null restores the default. REQUIRES: no
// timer is running.
VEXA_UI_EXPORT void SetTimerClock(TimerClock* clock);
VEXA_UI_EXPORT TimerClock& GetTimerClock();
VEXA_UI_EXPORT uint64_t NowMs();
// Fires every timer due at the clock's current time.
VEXA_UI_EXPORT void RunDueTimers();
// Number of running timers (for tests and leak checks).
VEXA_UI_EXPORT int RunningTimerCount();

}  // namespace vexa::ui
