// Handwriting input: the pump's worker forwards the pad's points in order,
// the pad's timer redraws the candidates on the tick after the one that saw
// forwarded points, and the settings pop-up applies and stores the options.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "handinput_process.h"
#include "handvoice_fixture.h"
#include "thread_count.h"
#include "window_pop.h"

namespace {

using vexa::ime_ui::test::HandVoiceFixture;
using vexa::ime_ui::test::ThreadCallback;
using Points = std::vector<std::pair<int, int>>;

// Helpers turn integer pairs into tagPOINT arrays for the pump. The worker tests build a
// HandinputProcess directly on a ThreadCallback and compare the pairs that reached
// put_coordinates, once WaitIdle has returned or the pump has been destroyed. The window tests use
// a whole window set instead: ink notifications on the pad feed the pump, a manual clock drives
// its timer, and the callback's config map holds the stored settings. Because the worker runs on
// its own thread, a test waits for it before it moves the clock or compares points.
std::vector<tagPOINT> Batch(const Points& points) {
  std::vector<tagPOINT> out;
  for (const auto& [x, y] : points) out.push_back(tagPOINT{x, y});
  return out;
}

// The array dies when this returns, so the tests count on the pump not needing it afterwards, even
// when Init comes later.
void Insert(HandinputProcess& pump, const Points& points) {
  const std::vector<tagPOINT> batch = Batch(points);
  pump.InsertPoint(batch.data(), static_cast<int>(batch.size()));
}

TEST(HandinputWorker, ForwardsQueuedBatchesInOrderAlsoWhenDeletedAtOnce) {
  const Points first = {{10, 20}, {11, 0}, {-1, 0}};
  const Points second = {{30, 40}, {-1, 0}, {-1, -1}};
  Points all = first;
  all.insert(all.end(), second.begin(), second.end());
  {
    // Declared before the pump and so destroyed after it, because the worker may call it until the
    // pump is gone.
    ThreadCallback callback;
    HandinputProcess pump(&callback, nullptr);
    Insert(pump, first);
    Insert(pump, second);
    pump.Init(nullptr);
    pump.WaitIdle();
    EXPECT_EQ(callback.Points(), all) << "markers are ordinary pairs, in their place";
  }
  // Lives outside the block so that its points can be read after the pump's destructor, this time
  // with no WaitIdle to help.
  ThreadCallback callback;
  {
    HandinputProcess pump(&callback, nullptr);
    Insert(pump, first);
    Insert(pump, second);
    pump.Init(nullptr);
  }  // the worker forwards what is queued before it ends
  EXPECT_EQ(callback.Points(), all);
}

// A pad that is never written on (a window set that never shows its
// handwriting page) runs no worker; the first stroke starts it, and it is
// joined with the pump.
TEST(HandinputWorker, StartsWithTheFirstStrokeAndEndsWithThePump) {
  // The process may already have other threads, so the checks compare with this count and not with
  // a fixed number.
  const size_t before = vexa::test_files::thread_count();
  ThreadCallback callback;
  {
    HandinputProcess pump(&callback, nullptr);
    pump.Init(nullptr);
    pump.PrepareCandidateSelect();
    EXPECT_EQ(vexa::test_files::thread_count(), before);
    Insert(pump, {{1, 1}, {-1, 0}});
    pump.WaitIdle();
    // WaitIdle ends with the thread still alive, so the second stroke must reuse it and leave the
    // count at before + 1.
    EXPECT_EQ(vexa::test_files::thread_count(), before + 1);
    Insert(pump, {{2, 2}, {-1, 0}});
    pump.WaitIdle();
    EXPECT_EQ(vexa::test_files::thread_count(), before + 1);
  }
  EXPECT_EQ(vexa::test_files::thread_count_settled(before), before);
  EXPECT_EQ(callback.Points(), (Points{{1, 1}, {-1, 0}, {2, 2}, {-1, 0}}));
}

TEST(HandinputWorker, CoordinatesKeepTheirLow32Bits) {
  ThreadCallback callback;
  HandinputProcess pump(&callback, nullptr);
  // 2^32 + 7 has 7 in its low 32 bits, while -5 fits in 32 bits and stays as it is.
  const tagPOINT wide[] = {{(int64_t{1} << 32) + 7, -5}};
  pump.InsertPoint(wide, 1);
  pump.Init(nullptr);
  pump.WaitIdle();
  EXPECT_EQ(callback.Points(), (Points{{7, -5}}));
}

TEST(HandinputWorker, PreparingACandidateSelectDropsOnlyPointsNotTaken) {
  ThreadCallback callback;
  HandinputProcess pump(&callback, nullptr);
  pump.Init(nullptr);
  // Set before any point is queued: put_coordinates records a point first and then blocks, so the
  // worker stops with {1, 1} recorded and the rest of its batch in hand.
  callback.Hold();
  Insert(pump, {{1, 1}, {2, 2}, {-1, 0}});
  callback.WaitPoints(1);  // the worker took the batch and waits in the callback
  Insert(pump, {{3, 3}, {-1, 0}});
  // Only {3, 3} and its marker are still queued here and get dropped; {2, 2} and {-1, 0} belong to
  // the batch already taken and still arrive.
  pump.PrepareCandidateSelect();
  // Has to come before WaitIdle, since the worker stays inside put_coordinates until then.
  callback.Release();
  Insert(pump, {{4, 4}, {-1, 0}});
  pump.WaitIdle();
  EXPECT_EQ(callback.Points(), (Points{{1, 1}, {2, 2}, {-1, 0}, {4, 4}, {-1, 0}}));
}

class HandinputWindow : public HandVoiceFixture {
 protected:
  // The address travels in WPARAM and the number of points in LPARAM; the array is valid only
  // until SendNotify returns.
  void SendPoints(const Points& points) {
    const std::vector<tagPOINT> batch = Batch(points);
    ime_->SendNotify(Pad(), NOTIFY_IME_INK_POINTS, reinterpret_cast<WPARAM>(batch.data()),
                     static_cast<LPARAM>(batch.size()));
  }
};

TEST_F(HandinputWindow, CandidatesAreRedrawnOnTheSecondTick) {
  HandinputProcess* pump = ime_->GetHandProcess();
  ASSERT_NE(pump, nullptr);
  ASSERT_EQ(pump->GetHandControl(), Pad());
  SendPoints({});
  EXPECT_NE(pump->GetTimerId(), -1) << "no points still start the timer";
  SendPoints({{5, 6}, {-1, 0}});
  callback_.WaitPoints(2);
  // Both points must be through before the clock moves, or it would be chance which tick sees
  // them.
  pump->WaitIdle();
  const struct {
    const char* what;
    int redraws;  // get_results calls by this tick
  } ticks[] = {
      {"the tick that sees the points", 0},
      {"the next tick redraws", 1},
      {"nothing new: no redraw", 0},
  };
  for (const auto& t : ticks) {
    // Reset for each row, so a row counts the redraws of its own tick only.
    callback_.results_calls = 0;
    clock_.Advance(HandinputProcess::kTimerMs);
    EXPECT_EQ(callback_.results_calls, t.redraws) << t.what;
  }
  // A key stops the timer; points sent later start it again.
  ASSERT_TRUE(ime_->DoSetPage("handinputHalf"));
  ime_->KeyDown('A', 0);
  EXPECT_EQ(pump->GetTimerId(), -1);
  SendPoints({{7, 8}, {-1, 0}});
  EXPECT_NE(pump->GetTimerId(), -1);
}

TEST_F(HandinputWindow, AReloadedLayoutGetsItsPadWithTheTimerStopped) {
  HandinputProcess* pump = ime_->GetHandProcess();
  // Other timers may be running in the window set, so the pad's timer is checked as one more than
  // this.
  const int timers = vexa::ui::RunningTimerCount();
  SendPoints({{5, 6}, {-1, 0}});
  ASSERT_EQ(vexa::ui::RunningTimerCount(), timers + 1);
  // Opened only so that the reload has a settings pop-up to remove.
  ime_->OpenHandinputSet();
  ASSERT_TRUE(ime_->ReloadSkin(nullptr));
  EXPECT_EQ(ime_->GetHandSetPop(), nullptr) << "its settings worked on the old pad";
  EXPECT_EQ(ime_->GetHandProcess(), pump) << "the pump stays, the pad changes";
  EXPECT_EQ(pump->GetHandControl(), Pad());
  EXPECT_EQ(pump->GetTimerId(), -1);
  EXPECT_LE(vexa::ui::RunningTimerCount(), timers + 1);
  SendPoints({{9, 9}, {-1, 0}});
  // The callback keeps its points across the reload: two from before it and two from the new pad
  // make four.
  callback_.WaitPoints(4);
  pump->WaitIdle();
  callback_.results_calls = 0;
  // Two periods cover the tick that sees the points and the one that redraws, hence a single
  // get_results call.
  clock_.Advance(2 * HandinputProcess::kTimerMs);
  EXPECT_EQ(callback_.results_calls, 1) << "the new pad's timer drives the redraw";
}

TEST_F(HandinputWindow, TheSettingsPopUpShowsAppliesAndStores) {
  // The settings are put in place before the click, because the pop-up shows what is stored when
  // it opens.
  callback_.config[eInputConfigType::handinput_line_color] = "#FF123456";  // matches no option
  callback_.config[eInputConfigType::handinput_line_width] = "8";
  callback_.config[eInputConfigType::handinput_speed] = "1500";
  ime_->MoveWindow(100, 200);
  ime_->SendNotify(ime_->FindControl("btn_hand_set"), DUI_MSGTYPE_CLICK);
  WindowPop* pop = ime_->GetHandSetPop();
  ASSERT_NE(pop, nullptr);
  ASSERT_NE(pop->GetProcess(), nullptr);
  EXPECT_TRUE(pop->IsShow());
  // The name must exist in the pop-up's layout, as the control found is used without a check.
  auto option = [&](const char* name) {
    return static_cast<CUIOption*>(pop->FindControl(name)->GetInterface("Option"));
  };
  for (const char* name : {"color1", "color2", "color3", "color4", "color5"}) {
    EXPECT_FALSE(option(name)->IsSelected()) << name;
  }
  EXPECT_TRUE(option("hand_width_8")->IsSelected());
  EXPECT_TRUE(option("hand_speed_1500")->IsSelected());
  // Centred over the soft keyboard.
  const tagSIZE keyboard = ime_->CUIWindow::GetSize(), own = pop->GetInitSize();
  // For example, a keyboard 800 wide and a pop-up 300 wide give a left edge of 100 + (800 - 300) /
  // 2 = 350.
  EXPECT_EQ(pop->GetWindowPos(),
            (tagPOINT{100 + (keyboard.cx - own.cx) / 2, 200 + (keyboard.cy - own.cy) / 2}));
  // Choosing an option stores its value at once; only the chosen one counts.
  option("color3")->Selected(true, true);
  option("hand_width_10")->Selected(true, true);
  EXPECT_EQ(callback_.config[eInputConfigType::handinput_line_color], "#FF2F80ED");
  EXPECT_EQ(callback_.config[eInputConfigType::handinput_line_width], "10");
  // Another click changes nothing; "confirm" closes and drops the logic.
  pop->SendNotify(option("color1"), DUI_MSGTYPE_CLICK);
  EXPECT_EQ(callback_.config[eInputConfigType::handinput_line_color], "#FF2F80ED");
  pop->SendNotify(pop->FindControl("confirm"), DUI_MSGTYPE_CLICK);
  // The window object outlives the confirm click and can still be asked; only its process is gone.
  EXPECT_FALSE(pop->IsShow());
  EXPECT_EQ(pop->GetProcess(), nullptr);
  // Reopening replaces the pop-up.
  ime_->OpenHandinputSet();
  EXPECT_NE(ime_->GetHandSetPop()->GetProcess(), nullptr);
  EXPECT_TRUE(ime_->GetHandSetPop()->IsShow());
}

// A pad that keeps the attributes it is given.
class RecordingPad : public CUIControl {
 public:
  // A repeated name overwrites the earlier value, so the map shows the latest setting of each
  // attribute.
  void SetAttribute(const char* name, const char* value) override { attributes[name] = value; }
  std::map<std::string, std::string> attributes;
};

TEST_F(HandinputWindow, ThePadGetsTheStoredSettingsAndEveryChosenOption) {
  callback_.config[eInputConfigType::handinput_line_color] = "#FF123456";  // matches no option
  callback_.config[eInputConfigType::handinput_line_width] = "6";
  callback_.config[eInputConfigType::handinput_speed] = "800";
  // Declared before the pop-up so that it outlives the HandinputSet that is given its address.
  RecordingPad pad;
  WindowPop pop(ime_.get(), nullptr, "window_handinput_set.xml");
  // The logic is attached before Create, and the pad is expected to have all three attributes once
  // Create returns.
  pop.SetProcess(new HandinputSet(&callback_, &pad));
  ASSERT_TRUE(pop.Create(ime_.get(), "handinput_set", 0, 0, 0, 0));
  // The stored colour reaches the pad even though no option stands for it.
  EXPECT_EQ(pad.attributes, (std::map<std::string, std::string>{
                                {"inkcolor", "#FF123456"}, {"inkwidth", "6"}, {"speed", "800"}}));
  auto* slow = static_cast<CUIOption*>(pop.FindControl("hand_speed_2500")->GetInterface("Option"));
  slow->Selected(true, true);
  EXPECT_EQ(pad.attributes["speed"], "2500");
  EXPECT_EQ(callback_.config[eInputConfigType::handinput_speed], "2500");
}

}  // namespace
