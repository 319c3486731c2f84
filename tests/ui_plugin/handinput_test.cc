// The handwriting pad: strokes leave it as batches ending in markers, the
// ink ends after the finish delay on a hand-driven clock, and the window can
// finish or drop an ink.
#include "handinput.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "controls.h"
#include "vexa/ui/ui_app.h"
#include "vexa/ui/ui_builder.h"
#include "vexa/ui/ui_timer.h"
#include "vexa/ui/ui_window.h"

namespace {

using Batch = std::vector<std::pair<long, long>>;

// A window with one pad at (0, 0, 200, 100) inside a 300 x 200 window; it
// records the pad's batches, ink starts and redraw requests.
class PadWindow : public CUIWindow, public IDialogBuilderCallback {
 public:
  // The attributes are pasted into the pad's tag as they are, so they must be written as
  // name="value" pairs separated by spaces.
  explicit PadWindow(const std::string& attributes = "") {
    CDialogBuilder builder;
    AttachRoot(builder.CreateFromText(
        R"(<Container><Handinput name="pad" float="true" pos="0,0,200,100" )" + attributes +
            "/></Container>",
        this, this));
    ReSize(tagSIZE{300, 200});
    UpdateLayout();
  }
  CUIControl* CreateControl(const char* tag) override { return CreatePluginControl(tag); }
  void Notify(tagTNotifyUI& msg) override {
    if (msg.nType == NOTIFY_IME_INK_POINTS) {
      // wParam points to an array of lParam points. They are copied into a batch here, so the
      // record does not depend on the pad's own storage.
      const auto* points = reinterpret_cast<const tagPOINT*>(msg.wParam);
      Batch batch;
      for (LPARAM i = 0; i < msg.lParam; ++i) batch.emplace_back(points[i].x, points[i].y);
      batches.push_back(batch);
    } else if (msg.nType == NOTIFY_IME_INK_BEGIN) {
      ++begins;
    } else if (msg.nType == NOTIFY_IME_UPDATE_WINDOW) {
      ++redraws;
    }
  }
  // Feeds one event straight to the window's handler. A non-zero lparam on a move stands for one
  // that the framework has marked.
  void Pointer(int type, long x, long y, LPARAM lparam = 0) {
    tagTEventUI e;
    e.Type = type;
    e.ptMouse = tagPOINT{x, y};
    e.lParam = lparam;
    if (type == UIEVENT_BUTTONDOWN) OnButtonPress(e);
    if (type == UIEVENT_BUTTONUP) OnButtonRelease(e);
    if (type == UIEVENT_MOUSEMOVE) OnMouseMove(e);
  }
  // Presses at the first point, moves through the middle ones and releases at the last. The list
  // must not be empty; with a single point, press and release fall on the same spot. Writing the
  // loop test as i + 1 < size avoids subtracting from an unsigned size.
  void Stroke(const Batch& points) {
    Pointer(UIEVENT_BUTTONDOWN, points.front().first, points.front().second);
    for (size_t i = 1; i + 1 < points.size(); ++i) {
      Pointer(UIEVENT_MOUSEMOVE, points[i].first, points[i].second);
    }
    Pointer(UIEVENT_BUTTONUP, points.back().first, points.back().second);
  }
  CUIHandinput* Pad() { return static_cast<CUIHandinput*>(FindControl("pad")); }

  std::vector<Batch> batches;
  int begins = 0;
  int redraws = 0;
};

// The finish delay runs on a clock that only the tests advance. It is uninstalled in TearDown,
// before the clock object goes away.
class Handinput : public ::testing::Test {
 protected:
  void SetUp() override { vexa::ui::SetTimerClock(&clock_); }
  void TearDown() override { vexa::ui::SetTimerClock(nullptr); }
  vexa::ui::ManualTimerClock clock_;
};

// Both markers have x = -1, which no point drawn in these tests has; y tells the end of a stroke
// (0) from the end of an ink (-1).
const std::pair<long, long> kStrokeEnd{-1, 0};
const std::pair<long, long> kInkEnd{-1, -1};

TEST_F(Handinput, ATapSendsOneStrokeAndTheInkEndsAfterTheDelay) {
  PadWindow w;
  w.Stroke({{10, 10}, {12, 11}});
  // The batch is there before the clock moves: the release sends the stroke, and only the end of
  // the ink waits for the timer.
  ASSERT_EQ(w.batches, (std::vector<Batch>{{{10, 10}, {12, 11}, kStrokeEnd}}));
  // Without a speed attribute the delay is 500 ms, so 499 ms must send nothing and one more must
  // send the end marker.
  clock_.Advance(499);
  EXPECT_EQ(w.batches.size(), 1u);
  clock_.Advance(1);
  ASSERT_EQ(w.batches.size(), 2u);
  EXPECT_EQ(w.batches[1], Batch{kInkEnd});
  EXPECT_TRUE(w.Pad()->GetPoints().empty()) << "the pad is cleared";
  clock_.Advance(2000);
  EXPECT_EQ(w.batches.size(), 2u) << "the finish timer fired once";
  EXPECT_EQ(w.begins, 0) << "the first ink after creation is not announced";
}

// The speed attribute sets the finish delay in milliseconds. The second stroke starts 700 ms after
// the first release, inside the 800, so it joins the same ink and the delay starts over. The end
// then comes at 800 ms from the second release, not from the first.
TEST_F(Handinput, StrokesWithinTheDelayMakeOneInk) {
  PadWindow w("speed=\"800\"");
  w.Stroke({{10, 10}, {20, 20}, {30, 30}});
  clock_.Advance(700);
  w.Stroke({{50, 10}, {50, 40}});
  clock_.Advance(799);
  EXPECT_EQ(w.batches, (std::vector<Batch>{{{10, 10}, {20, 20}, {30, 30}, kStrokeEnd},
                                           {{50, 10}, {50, 40}, kStrokeEnd}}));
  clock_.Advance(1);
  ASSERT_EQ(w.batches.size(), 3u);
  EXPECT_EQ(w.batches[2], Batch{kInkEnd}) << "800 ms after the second release";
  // The next ink announces itself.
  w.Stroke({{5, 5}, {6, 6}});
  EXPECT_EQ(w.begins, 1);
}

// The stroke marker also has y = 0, so a point must not be taken for a marker, or for a missing
// point, on account of its y alone.
TEST_F(Handinput, PointsOnTheTopRowAreOrdinaryPoints) {
  PadWindow w;
  w.Stroke({{10, 0}, {20, 5}, {30, 0}});
  EXPECT_EQ(w.batches, (std::vector<Batch>{{{10, 0}, {20, 5}, {30, 0}, kStrokeEnd}}));
}

TEST_F(Handinput, LeavingThePadEndsTheStrokeAndComingBackStartsAnother) {
  PadWindow w;
  w.Pointer(UIEVENT_BUTTONDOWN, 10, 10);
  w.Pointer(UIEVENT_MOUSEMOVE, 20, 20);
  w.Pointer(UIEVENT_MOUSEMOVE, 250, 20);  // outside: the window keeps routing to the pad
  EXPECT_EQ(w.batches, (std::vector<Batch>{{{10, 10}, {20, 20}, kStrokeEnd}}));
  w.Pointer(UIEVENT_MOUSEMOVE, 260, 30);
  EXPECT_EQ(w.batches.size(), 1u) << "one marker per exit";
  // Coming back with the button still down starts a new stroke without another press; its first
  // point is where the pointer re-entered.
  w.Pointer(UIEVENT_MOUSEMOVE, 40, 40);
  w.Pointer(UIEVENT_BUTTONUP, 45, 45);
  ASSERT_EQ(w.batches.size(), 2u);
  EXPECT_EQ(w.batches[1], (Batch{{40, 40}, {45, 45}, kStrokeEnd}));
}

TEST_F(Handinput, MovesMarkedByTheFrameworkAreDrawnButNotSent) {
  PadWindow w;
  w.Pointer(UIEVENT_BUTTONDOWN, 10, 10);
  // The last argument is the mark: this point is added to the drawing but left out of the batch.
  w.Pointer(UIEVENT_MOUSEMOVE, 11, 11, 1);
  w.Pointer(UIEVENT_MOUSEMOVE, 12, 12);
  w.Pointer(UIEVENT_BUTTONUP, 13, 13);
  EXPECT_EQ(w.batches, (std::vector<Batch>{{{10, 10}, {12, 12}, {13, 13}, kStrokeEnd}}));
  // Four pointer positions and the stroke's end marker make five.
  EXPECT_EQ(w.Pad()->GetPoints().size(), 5u) << "drawn points keep the unsent one";
}

TEST_F(Handinput, TheWindowFinishesOrDropsTheInk) {
  PadWindow w;
  // Dropping during a stroke: nothing of it is sent, the timer is gone.
  w.Pointer(UIEVENT_BUTTONDOWN, 10, 10);
  w.Pointer(UIEVENT_MOUSEMOVE, 20, 20);
  // A wParam of 1 drops the ink and 0 finishes it. After a drop the rest of the gesture is ignored
  // as well: the move and release below add no point and start no timer.
  w.SendNotify(w.Pad(), NOTIFY_IME_INK_FINISH, 1, 0);
  w.Pointer(UIEVENT_MOUSEMOVE, 30, 30);
  w.Pointer(UIEVENT_BUTTONUP, 30, 30);
  clock_.Advance(1000);
  EXPECT_TRUE(w.batches.empty());
  EXPECT_TRUE(w.Pad()->GetPoints().empty());
  EXPECT_EQ(vexa::ui::RunningTimerCount(), 0);
  // Finishing without dropping: the stroke already sent stays, the next one
  // starts a new ink.
  w.Stroke({{10, 10}, {11, 11}});
  // The first ink of a pad is not announced, so a count of 1 here means that the dropped one was
  // counted as the first.
  EXPECT_EQ(w.begins, 1) << "the drop finished the ink";
  w.SendNotify(w.Pad(), NOTIFY_IME_INK_FINISH, 0, 0);
  // No time passes between the two strokes, so without the finish request they would belong to one
  // ink and begins would stay at 1.
  w.Stroke({{15, 15}, {16, 16}});
  EXPECT_EQ(w.begins, 2);
}

TEST_F(Handinput, AttributesAndRedrawThrottling) {
  PadWindow w("threshold=\"5\" inkwidth=\"6\" cliprect=\"1,2,3,4\"");
  CUIHandinput* pad = w.Pad();
  // The leading # is optional, and a colour with six digits gets full opacity.
  const struct {
    const char* text;
    unsigned long argb;
  } colours[] = {{"#ff112233", 0xff112233}, {"ff112233", 0xff112233}, {"#112233", 0xff112233}};
  for (const auto& c : colours) {
    pad->SetAttribute("inkcolor", c.text);
    EXPECT_EQ(pad->GetInkColor(), c.argb) << c.text;
  }
  EXPECT_EQ(pad->GetInkWidth(), 6u);
  EXPECT_EQ(pad->GetThreshold(), 5);
  // Small steps ask for a redraw only once more than five points wait.
  w.Pointer(UIEVENT_BUTTONDOWN, 10, 10);
  // The press and four moves of one pixel give five waiting points, which is not yet more than the
  // limit.
  for (long x = 11; x <= 14; ++x) w.Pointer(UIEVENT_MOUSEMOVE, x, 10);
  EXPECT_EQ(w.redraws, 0) << "five points";
  w.Pointer(UIEVENT_MOUSEMOVE, 15, 10);
  EXPECT_EQ(w.redraws, 1) << "six points";
  // A long step is redrawn at once.
  PadWindow jump("threshold=\"5\"");
  // Ten pixels in one step exceed the threshold of 5, so the redraw comes although only two points
  // wait.
  jump.Pointer(UIEVENT_BUTTONDOWN, 10, 10);
  jump.Pointer(UIEVENT_MOUSEMOVE, 20, 10);
  EXPECT_EQ(jump.redraws, 1);
}

// The buffer pixel (0xAARRGGBB; opaque pixels need no unpremultiplying).
uint32_t Pixel(CUIWindow& w, int x, int y) {
  unsigned char* pixels = nullptr;
  int width = 0, height = 0, size = 0;
  // Failure and positions past the right or bottom edge give 0, which equals neither colour the
  // tests compare with. Negative positions are not checked, so callers must not pass them.
  if (w.GetRenderData(pixels, width, height, size) != 0 || x >= width || y >= height) return 0;
  uint32_t v;
  // Rows follow each other without padding, four bytes per pixel. memcpy reads the value whatever
  // the alignment of the buffer.
  std::memcpy(&v, pixels + (static_cast<size_t>(y) * width + x) * 4, 4);
  return v;
}

TEST_F(Handinput, InkIsDrawnStrokeByStrokeInsideTheClip) {
  ASSERT_TRUE(CUIApp::Init(0, nullptr));
  // The clip values are distances from the pad's edges: 50 from the bottom of a pad 100 high
  // leaves the rows above 50. Ink at rows 20 to 45 is therefore visible, while the stroke at row
  // 80 is not.
  PadWindow w(R"(bkcolor="#FFFFFFFF" inkcolor="#FFFF0000" inkwidth="3" cliprect="0,0,0,50")");
  w.Stroke({{10, 20}, {80, 20}, {150, 20}});
  // This stroke begins 20 rows below the end of the previous one, at the same x. A line wrongly
  // joining the two would pass through (150, 30), which is checked below.
  w.Stroke({{150, 40}, {150, 45}, {160, 45}});
  w.Stroke({{20, 80}, {120, 80}});  // below the clip
  ASSERT_TRUE(w.Paint());
  const uint32_t red = 0xFFFF0000, white = 0xFFFFFFFF;
  EXPECT_EQ(Pixel(w, 80, 20), red);
  EXPECT_EQ(Pixel(w, 150, 20), red) << "the last point of a stroke is drawn";
  EXPECT_EQ(Pixel(w, 155, 45), red);
  EXPECT_EQ(Pixel(w, 150, 30), white) << "strokes are not joined across their end marker";
  EXPECT_EQ(Pixel(w, 70, 80), white) << "clipped";
  // The ink ends after the delay and the pad is clean again.
  clock_.Advance(500);
  w.Paint();
  EXPECT_EQ(Pixel(w, 80, 20), white);
}

}  // namespace
