// Window timers on a hand-driven clock.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

#include "vexa/ui/ui_controls.h"
#include "vexa/ui/ui_timer.h"
#include "vexa/ui/ui_window.h"

namespace {

// Runs window timers on a clock that moves only when a test advances it, so tick times are exact
// and nothing waits. The fixture installs the clock, then builds a root with six plain controls
// that own the timers. Advancing fires what is due, and the message map routes each notification
// to a handler that records time and id before running the test's hook. Tear-down drops the
// controls first and expects no timer left, then removes the clock.
class TimerWnd : public CUIWindow {
 public:
  std::vector<std::pair<uint64_t, int>> ticks;  // (time, timer id) of each timer notification
  std::function<void(tagTNotifyUI&)> on_tick;
  void OnTimerNotify(tagTNotifyUI& m) {
    ticks.emplace_back(m.dwTimestamp, static_cast<int>(m.wParam));
    if (on_tick) on_tick(m);
  }
  DUI_DECLARE_MESSAGE_MAP()
};

DUI_BEGIN_MESSAGE_MAP(TimerWnd, CNotifyPump)
DUI_ON_MSGTYPE(DUI_MSGTYPE_TIMER, OnTimerNotify)
DUI_END_MESSAGE_MAP()

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vexa::ui::SetTimerClock(&clock_);
    auto root = std::make_unique<CUIVerticalLayout>();
    for (int i = 0; i < 6; ++i) root->Add(new CUIControl());
    wnd_.AttachRoot(std::move(root));
  }
  void TearDown() override {
    wnd_.AttachRoot(nullptr);
    EXPECT_EQ(vexa::ui::RunningTimerCount(), 0) << "timers outlived their controls";
    vexa::ui::SetTimerClock(nullptr);
  }
  CUIControl* Child(int i) { return wnd_.GetRoot()->GetItemAt(i); }

  vexa::ui::ManualTimerClock clock_;
  // Declared after the clock and so destroyed before it.
  TimerWnd wnd_;
};

TEST_F(TimerTest, EveryPeriodTicksAtItsExactTimes) {
  const unsigned periods[] = {32, 60, 300, 500, 1000, 2000};
  std::map<int, unsigned> period_of;
  for (int i = 0; i < 6; ++i) period_of[wnd_.SetTimer(Child(i), periods[i])] = periods[i];
  // One large step, yet the ticks of all six timers must arrive merged in time order, not timer by
  // timer.
  clock_.Advance(2000);
  std::map<int, int> count;
  uint64_t last_time = 0;
  for (auto [time, id] : wnd_.ticks) {
    EXPECT_EQ(time % period_of[id], 0u) << "timer " << id << " ticked off its period";
    EXPECT_GE(time, last_time) << "ticks out of time order";
    last_time = time;
    ++count[id];
  }
  // Integer division counts whole periods: 2000 / 32 is 62, 2000 / 300 is 6, and 2000 / 2000 is 1,
  // so a tick due exactly at the end of the step counts.
  for (auto [id, period] : period_of)
    EXPECT_EQ(count[id], static_cast<int>(2000 / period)) << period;
}

TEST_F(TimerTest, TimerEventReachesControlAsType25ThenWindowAsNotification) {
  struct Seen {
    std::vector<int> types;
    WPARAM id = 0;
    bool On(tagTEventUI* e) {
      types.push_back(e->Type);
      id = e->wParam;
      return true;
    }
  } seen;
  Child(0)->OnEvent += MakeDelegate(&seen, &Seen::On);
  int id = wnd_.SetTimer(Child(0), 500);
  clock_.Advance(499);
  EXPECT_TRUE(wnd_.ticks.empty());
  clock_.Advance(1);
  EXPECT_EQ(seen.types, std::vector<int>{UIEVENT_TIMER});
  EXPECT_EQ(seen.id, static_cast<WPARAM>(id));
  ASSERT_EQ(wnd_.ticks.size(), 1u);
  EXPECT_EQ(wnd_.ticks[0].second, id);
}

TEST_F(TimerTest, TimerKilledInsideItsOwnTickNeverFiresAgain) {
  int self = wnd_.SetTimer(Child(0), 100);
  int other = wnd_.SetTimer(Child(1), 100);  // due at the same moment, after self
  // The kill runs inside the tick being delivered. Its own timer must stop at 1 tick, while the
  // other still gets 1000 / 100 = 10.
  wnd_.on_tick = [&](tagTNotifyUI& m) {
    if (static_cast<int>(m.wParam) == self) wnd_.KillTimer(m.pSender, self);
  };
  clock_.Advance(1000);
  int self_ticks = 0, other_ticks = 0;
  for (auto [time, id] : wnd_.ticks) (id == self ? self_ticks : other_ticks)++;
  EXPECT_EQ(self_ticks, 1);
  EXPECT_EQ(other_ticks, 10);
  EXPECT_FALSE(wnd_.KillTimer(Child(0), self)) << "already gone";
  wnd_.KillTimer(Child(1), other);
}

TEST_F(TimerTest, KillingAnotherTimerDueAtTheSameMomentStopsIt) {
  int first = wnd_.SetTimer(Child(0), 50);
  int second = wnd_.SetTimer(Child(1), 50);
  wnd_.on_tick = [&](tagTNotifyUI& m) {
    // The second timer is already due when this runs, so a list of due timers gathered beforehand
    // must not fire it.
    if (static_cast<int>(m.wParam) == first) wnd_.KillTimer(Child(1), second);
  };
  clock_.Advance(50);
  ASSERT_EQ(wnd_.ticks.size(), 1u);
  EXPECT_EQ(wnd_.ticks[0].second, first);
  wnd_.KillTimer(Child(0));
}

TEST_F(TimerTest, DeletingTheControlStopsItsTimers) {
  wnd_.SetTimer(Child(2), 10);
  wnd_.SetTimer(Child(2), 20);
  EXPECT_EQ(vexa::ui::RunningTimerCount(), 2);
  // Removing the control is enough to end both of its timers; no KillTimer call is needed.
  wnd_.GetRoot()->RemoveAt(2);
  EXPECT_EQ(vexa::ui::RunningTimerCount(), 0);
  clock_.Advance(100);
  EXPECT_TRUE(wnd_.ticks.empty());
}

TEST_F(TimerTest, WrongOwnerCannotKillATimer) {
  int id = wnd_.SetTimer(Child(0), 10);
  EXPECT_FALSE(wnd_.KillTimer(Child(1), id));
  EXPECT_TRUE(wnd_.KillTimer(Child(0), id));
}

}  // namespace
