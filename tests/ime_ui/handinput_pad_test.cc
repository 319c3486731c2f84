// A stroke drawn on the soft keyboard's handwriting pad (the system's own
// control plug-in) reaches put_coordinates in order through the pump's
// worker, and the candidates are redrawn on the pump's second tick.
#include <gtest/gtest.h>

#include <vector>

#include "handinput_process.h"
#include "handvoice_fixture.h"

namespace {

using vexa::ime_ui::test::HandVoiceFixture;
using Points = std::vector<std::pair<int, int>>;

class HandinputPad : public HandVoiceFixture {
 protected:
  void Pointer(int type, long x, long y) {
    tagTEventUI e;
    e.Type = type;
    e.ptMouse = tagPOINT{x, y};
    if (type == UIEVENT_BUTTONDOWN) ime_->OnButtonPress(e);
    if (type == UIEVENT_BUTTONUP) ime_->OnButtonRelease(e);
    if (type == UIEVENT_MOUSEMOVE) ime_->OnMouseMove(e);
  }
};

TEST_F(HandinputPad, AStrokeReachesTheEngineAndTheCandidatesFollow) {
  ASSERT_TRUE(ime_->DoSetPage("handinputHalf"));
  ime_->UpdateLayout();
  CUIControl* pad = Pad();
  ASSERT_NE(pad->GetInterface("Handinput"), nullptr) << "the system's own pad";
  pad->SetAttribute("speed", "5000");  // the ink ends well after the ticks below
  const CUIRect rc = pad->GetPos();
  const long x = rc.left + 10, y = rc.top + 10;
  Pointer(UIEVENT_BUTTONDOWN, x, y);
  Pointer(UIEVENT_MOUSEMOVE, x + 5, y + 5);
  Pointer(UIEVENT_BUTTONUP, x + 20, y + 20);
  const Points stroke = {{static_cast<int>(x), static_cast<int>(y)},
                         {static_cast<int>(x + 5), static_cast<int>(y + 5)},
                         {static_cast<int>(x + 20), static_cast<int>(y + 20)},
                         {-1, 0}};
  EXPECT_EQ(callback_.WaitPoints(4), stroke);
  HandinputProcess* pump = ime_->GetHandProcess();
  pump->WaitIdle();
  callback_.results_calls = 0;
  clock_.Advance(HandinputProcess::kTimerMs);
  EXPECT_EQ(callback_.results_calls, 0);
  clock_.Advance(HandinputProcess::kTimerMs);
  EXPECT_EQ(callback_.results_calls, 1);
  // The ink ends after its delay with (-1, -1).
  clock_.Advance(5000);
  Points all = stroke;
  all.emplace_back(-1, -1);
  EXPECT_EQ(callback_.WaitPoints(5), all);
}

// The pad's redraw timer runs from a stroke until the keyboard hides: a
// hidden pad wakes nothing.
TEST_F(HandinputPad, NoTimerRunsOnceTheKeyboardHides) {
  ime_->Show("softkeyboard", true);
  ASSERT_TRUE(ime_->DoSetPage("handinputHalf"));
  ime_->UpdateLayout();
  const CUIRect rc = Pad()->GetPos();
  Pointer(UIEVENT_BUTTONDOWN, rc.left + 10, rc.top + 10);
  Pointer(UIEVENT_BUTTONUP, rc.left + 30, rc.top + 30);
  HandinputProcess* pump = ime_->GetHandProcess();
  ASSERT_NE(pump->GetTimerId(), -1) << "a stroke starts the redraw timer";
  ime_->Show("softkeyboard", false);
  EXPECT_EQ(pump->GetTimerId(), -1);
  pump->WaitIdle();
  clock_.Advance(10 * HandinputProcess::kTimerMs);
  EXPECT_EQ(pump->GetTimerId(), -1) << "nothing restarts it while hidden";
}

}  // namespace
