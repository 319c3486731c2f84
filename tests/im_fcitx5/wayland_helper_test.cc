// The focus-window helper against the test compositor.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "test_compositor.h"
#include "waylandfocuswindowhelper.h"

namespace {

// Waits until `done` holds (state arrives on the helper's own thread); the
// limit is only a safety net.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

class WaylandHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    socket_ = "vexa-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    compositor_ = std::make_unique<TestCompositor>(socket_);
    ASSERT_TRUE(compositor_->ok());
    setenv("WAYLAND_DISPLAY", socket_.c_str(), 1);
  }
  void TearDown() override {
    helper_.reset();
    compositor_.reset();
  }
  UKUIWaylandFocusWindowPositionHelper& Connect() {
    helper_ = std::make_unique<UKUIWaylandFocusWindowPositionHelper>();
    EXPECT_TRUE(helper_->connected());
    return *helper_;
  }
  std::pair<int, int> Position() { return helper_->focusWindowPosition(); }

  std::string socket_;
  std::unique_ptr<TestCompositor> compositor_;
  std::unique_ptr<UKUIWaylandFocusWindowPositionHelper> helper_;
};

TEST(WaylandHelperNoDisplay, AnswersOriginAndOne) {
  setenv("WAYLAND_DISPLAY", "vexa-no-such-display", 1);
  UKUIWaylandFocusWindowPositionHelper helper;
  EXPECT_FALSE(helper.connected());
  EXPECT_EQ(helper.focusWindowPosition(), std::make_pair(0, 0));
  EXPECT_DOUBLE_EQ(helper.scaleFactor(), 1.0);
  int x = 7, y = 7;
  EXPECT_FALSE(helper.learnedFocusWindowPosition(x, y));
  EXPECT_EQ(std::make_pair(x, y), std::make_pair(7, 7));
}

// What the compositor offers decides whether a position is learned: only
// the UKUI window-management protocol tells where the focused window is;
// KDE's output devices tell the scale, and a compositor with neither (weston,
// sway) tells nothing. An unknown position is never answered as (0, 0).
TEST(WaylandHelperOffers, PositionLearnedOrUnknown) {
  struct {
    const char* name;
    bool ukui, kde;
    bool learned;
    double scale;
  } const cases[] = {
      {"ukui", true, false, true, 1.0},
      {"ukui+kde", true, true, true, 2.0},
      {"kde", false, true, false, 2.0},
      {"neither", false, false, false, 1.0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string socket =
        "vexa-offers-" + std::to_string(getpid()) + "-" + std::to_string(++n);
    TestCompositor compositor(socket, c.ukui);
    ASSERT_TRUE(compositor.ok());
    setenv("WAYLAND_DISPLAY", socket.c_str(), 1);
    if (c.kde) compositor.AddOutput(1, 2.0);
    compositor.AddWindow("app");
    compositor.SetGeometry("app", 120, 340);
    compositor.SetActive("app", true);
    UKUIWaylandFocusWindowPositionHelper helper;
    ASSERT_TRUE(helper.connected());
    int x = -5, y = -5;
    if (c.learned) {
      EXPECT_TRUE(Eventually([&] { return helper.learnedFocusWindowPosition(x, y); }));
      EXPECT_EQ(std::make_pair(x, y), std::make_pair(120, 340));
    } else {
      // Without the UKUI global no window event can come; the scale shows
      // that the output's were read.
      EXPECT_TRUE(Eventually([&] { return helper.scaleFactor() == c.scale; }));
      EXPECT_FALSE(helper.learnedFocusWindowPosition(x, y));
      EXPECT_EQ(std::make_pair(x, y), std::make_pair(-5, -5));
    }
    EXPECT_DOUBLE_EQ(helper.scaleFactor(), c.scale);
  }
}

// Inside a real KDE compositor (run_in_kwin.sh starts kwin_wayland with
// one virtual output of the scale it names): the KDE output-device path
// learns the scale; KWin tells no window position.
TEST(WaylandHelperKwin, OutputScaleLearnedPositionUnknown) {
  const char* scale = std::getenv("VEXA_TEST_KWIN_SCALE");
  if (scale == nullptr) GTEST_SKIP() << "not inside kwin_wayland";
  UKUIWaylandFocusWindowPositionHelper helper;
  ASSERT_TRUE(helper.connected());
  EXPECT_TRUE(Eventually([&] { return helper.scaleFactor() == std::atof(scale); }))
      << helper.scaleFactor();
  int x = 0, y = 0;
  EXPECT_FALSE(helper.learnedFocusWindowPosition(x, y));
}

TEST_F(WaylandHelperTest, ScaleIsTheLargestOutputScaleNeverBelowOne) {
  compositor_->AddOutput(1, 1.0);
  compositor_->AddOutput(2, 2.0);
  auto& helper = Connect();
  EXPECT_DOUBLE_EQ(helper.scaleFactor(), 2.0);
  compositor_->RemoveOutput(2);
  EXPECT_TRUE(Eventually([&] { return helper.scaleFactor() == 1.0; }));
  compositor_->AddOutput(3, 0.5);
  compositor_->RemoveOutput(1);
  EXPECT_TRUE(Eventually([&] { return helper.scaleFactor() == 1.0; }));
  compositor_->AddOutput(4, 1.5);
  EXPECT_TRUE(Eventually([&] { return helper.scaleFactor() == 1.5; }));
  // An output of unknown physical size (KWin sends -1) counts with its scale.
  compositor_->AddOutput(5, 1.75, -1, -1);
  EXPECT_TRUE(Eventually([&] { return helper.scaleFactor() == 1.75; }));
}

TEST_F(WaylandHelperTest, FollowsTheActiveWindow) {
  compositor_->AddWindow("w1");
  compositor_->AddWindow("w2");
  Connect();
  int x = 0, y = 0;
  compositor_->SetActive("w2", true);  // active before its geometry: not learned
  compositor_->AddOutput(1, 3.0);      // a marker that the event above was read
  ASSERT_TRUE(Eventually([&] { return helper_->scaleFactor() == 3.0; }));
  EXPECT_FALSE(helper_->learnedFocusWindowPosition(x, y));
  compositor_->SetActive("w2", false);
  compositor_->SetGeometry("w1", 100, 200);
  compositor_->SetActive("w1", true);
  EXPECT_TRUE(Eventually([&] { return Position() == std::make_pair(100, 200); }));
  EXPECT_TRUE(helper_->learnedFocusWindowPosition(x, y));
  compositor_->SetGeometry("w1", 150, 250);
  EXPECT_TRUE(Eventually([&] { return Position() == std::make_pair(150, 250); }));
  compositor_->SetGeometry("w2", 5, 5);  // inactive: no change
  compositor_->Unmap("w1");              // the position stays
  compositor_->AddWindow("w3");
  compositor_->SetGeometry("w3", 7, 8);
  compositor_->SetActive("w3", true);
  EXPECT_TRUE(Eventually([&] { return Position() == std::make_pair(7, 8); }));
}

TEST_F(WaylandHelperTest, ActiveWindowUnmappedKeepsItsPosition) {
  compositor_->AddWindow("w1");
  Connect();
  compositor_->SetGeometry("w1", 30, 40);
  compositor_->SetActive("w1", true);
  ASSERT_TRUE(Eventually([&] { return Position() == std::make_pair(30, 40); }));
  compositor_->Unmap("w1");
  compositor_->SetGeometry("w1", 90, 90);  // the window is no longer followed
  compositor_->AddOutput(9, 2.0);          // a marker that the events above were read
  ASSERT_TRUE(Eventually([&] { return helper_->scaleFactor() == 2.0; }));
  EXPECT_EQ(Position(), std::make_pair(30, 40));
}

TEST_F(WaylandHelperTest, DestroyWhileDispatchingReturns) {
  for (int i = 0; i < 5; ++i) {
    Connect();
    compositor_->AddOutput(100 + i, 1.0);
    helper_.reset();  // the dispatch thread is blocked in its wait: woken and joined
  }
}

}  // namespace
