// The soft keyboard's key path: which keys redraw, the asynchronous mode,
// lock keys and the preedit.
#include <cstdint>

#include "ime_fixture.h"
#include "vexa/ime_ui/ime_ui.h"

namespace {

using vexa::ime_ui::test::FakeNotify;
using vexa::ime_ui::test::ImeFixture;
using vexa::ime_ui::test::PagingCallback;

class KeysTest : public ImeFixture {};

TEST_F(KeysTest, OnlyKeysThatChangedSomethingRedraw) {
  callback_.result.commit = "好";
  const struct {
    int vkey;
    bool handled;
    int changed;
    bool redraws;
  } cases[] = {
      {'A', false, 1, false},  // a letter the key flow did not handle
      {'A', true, 0, false},   // handled, result unchanged
      {'A', true, 1, true},
      {'5', false, 0, true},  // not a letter: always
      {' ', false, 0, true},
      {'A' | 0x10000, true, 0, false},  // modifier bits do not make it another key
  };
  for (const auto& c : cases) {
    callback_.handle_keys = c.handled;
    callback_.states[eInputState::result_changed] = c.changed;
    callback_.results_calls = 0;
    notify_.Clear();
    EXPECT_EQ(ime_->KeyDown(c.vkey, 0), c.handled ? 1 : 0);
    EXPECT_EQ(callback_.results_calls > 0, c.redraws) << c.vkey;
    EXPECT_EQ(notify_.Count("Commit"), c.redraws ? 1 : 0) << c.vkey;
  }
}

// The panel posts each key's share: the key down arms the safety net, the
// result redraws at once and disarms it; nothing ticks while no key is pending.
TEST_F(KeysTest, AsynchronousModeRedrawsWhenTheResultIsPosted) {
  callback_.states[eInputState::key_click_system_async] = 1;
  callback_.states[eInputState::key_click_system_async_timeout] = 30;
  callback_.states[eInputState::preedit_type] = 2;
  ASSERT_NE(ime_->CreateImeWindow(nullptr), 0);
  ime_->Show("softkeyboard", true);
  EXPECT_FALSE(ime_->IsAsyncTimerRunning()) << "no timer while no key is pending";
  callback_.calls.clear();
  EXPECT_EQ(ime_->KeyDown('N', 0), 0);
  EXPECT_TRUE(callback_.calls.empty()) << "the panel runs the key flow";
  auto key = [](int vkey) { return reinterpret_cast<void*>(static_cast<intptr_t>(vkey)); };
  tagResult pushed;
  pushed.composition = "n";
  ime_->RunOnUIThread(async_key_down, key('N'));
  EXPECT_TRUE(ime_->IsAsyncTimerRunning());
  callback_.push_last_result(pushed);
  ime_->RunOnUIThread(async_key_result, key('N'));
  EXPECT_EQ(notify_.Count("Preedit:n"), 1) << "redrawn at once, no tick waited for";
  EXPECT_FALSE(ime_->IsAsyncTimerRunning());
  EXPECT_EQ(vexa::ui::RunningTimerCount(), 0);
  // A result whose post never came: the safety net redraws once, then stops.
  ime_->RunOnUIThread(async_key_down, key('I'));
  pushed.composition = "ni";
  callback_.push_last_result(pushed);
  clock_.Advance(29);
  EXPECT_EQ(notify_.Count("Preedit:ni"), 0);
  clock_.Advance(1);
  EXPECT_EQ(notify_.Count("Preedit:ni"), 1);
  EXPECT_FALSE(ime_->IsAsyncTimerRunning());
  // The key up redraws from its own result.
  pushed.composition = "nih";
  callback_.push_last_result(pushed);
  ime_->RunOnUIThread(async_key_up, key('H'));
  EXPECT_EQ(notify_.Count("Preedit:nih"), 1);
  // Escape shows the composition ended at once, before the key flow's
  // result (which an engine that does not answer holds back).
  notify_.Clear();
  ime_->RunOnUIThread(async_key_down, key(27));
  EXPECT_EQ(notify_.Only({"Preedit"}), std::vector<std::string>{"Preedit:"});
  ime_->RunOnUIThread(async_key_down, key(27 | 0x20000));  // a chord clears nothing
  EXPECT_EQ(notify_.Only({"Preedit"}), std::vector<std::string>{"Preedit:"});
  // On-screen keys stay synchronous; their key up does not reach the key flow.
  callback_.calls.clear();
  ime_->KeyDown('N', 1);
  ime_->KeyUp('N', 1);
  EXPECT_EQ(callback_.calls, std::vector<std::string>{"put_char:78:down:1"});
}

TEST_F(KeysTest, TheRefreshKeyReleasesLocksOnlyAfterItsOwnKeyDown) {
  auto* shift =
      static_cast<CUIOption*>(ime_->FindControl("opt_multi_shift")->GetInterface("Option"));
  shift->Selected(true, true);
  EXPECT_EQ(callback_.calls.back(), "status:16:1");
  callback_.calls.clear();
  ime_->KeyDown('A', 0);
  EXPECT_EQ(callback_.calls.front(), "status:16:1") << "the lock is asserted before each key";
  ime_->KeyUp(254, 0);  // the last key down was another one
  EXPECT_TRUE(shift->IsSelected());
  ime_->KeyDown(254, 0);
  ime_->KeyUp(254, 0);
  EXPECT_FALSE(shift->IsSelected());
  EXPECT_NE(std::find(callback_.calls.begin(), callback_.calls.end(), "status:16:0"),
            callback_.calls.end());
}

TEST_F(KeysTest, PreeditIsSentOnlyWhenItChanges) {
  callback_.states[eInputState::preedit_type] = 2;
  ime_->UpdateUI(true, nullptr);
  ime_->UpdateUI(true, nullptr);
  EXPECT_EQ(notify_.Count("Preedit:ni"), 1);
  // Type 1 without candidates clears it, once.
  callback_.states[eInputState::preedit_type] = 1;
  callback_.SetCandidates(0, 5);
  ime_->UpdateUI(true, nullptr);
  ime_->UpdateUI(true, nullptr);
  EXPECT_EQ(notify_.Count("Preedit"), 2);
  EXPECT_EQ(notify_.Only({"Preedit"}).back(), "Preedit:");
  callback_.SetCandidates(3, 5);
  ime_->UpdateUI(true, nullptr);
  EXPECT_EQ(notify_.Only({"Preedit"}).back(), "Preedit:c0");
  callback_.states[eInputState::preedit_type] = 4;
  callback_.config[eInputConfigType::preedit_custom_string] = "●";
  ime_->UpdateUI(true, nullptr);
  EXPECT_EQ(notify_.Only({"Preedit"}).back(), "Preedit:●");
}

TEST_F(KeysTest, EachWindowSetKeepsItsOwnLastPreedit) {
  callback_.states[eInputState::preedit_type] = 2;
  PagingCallback other_callback;
  other_callback.states[eInputState::preedit_type] = 2;
  FakeNotify other_notify;
  CWindowIme other(vexa::ime_ui::test::WriteUiIni("fixture_ui.ini"));
  other.Init(&other_callback, &other_notify);
  ime_->UpdateUI(true, nullptr);
  other.UpdateUI(true, nullptr);
  EXPECT_EQ(notify_.Count("Preedit:ni"), 1);
  EXPECT_EQ(other_notify.Count("Preedit:ni"), 1) << "another session's equal preedit is sent";
}

TEST_F(KeysTest, ACommitClearsThePreeditAndShowsTheCandidateButtons) {
  callback_.states[eInputState::preedit_type] = 2;
  callback_.SetCandidates(3, 5);
  ime_->UpdateUI(true, nullptr);
  callback_.result.commit = "你";
  callback_.states[eInputState::result_changed] = 1;
  ime_->KeyDown(' ', 0);
  EXPECT_EQ(notify_.Only({"Preedit", "Commit"}),
            (std::vector<std::string>{"Preedit:ni", "Commit:你", "Preedit:"}));
  EXPECT_TRUE(ime_->FindControl("btn_morecand_show")->IsVisibleSelf());
  EXPECT_TRUE(ime_->FindControl("btn_close_cand")->IsVisibleSelf());
  EXPECT_FALSE(ime_->FindControl("btn_close_cand_left")->IsVisibleSelf());
}

TEST_F(KeysTest, ARedrawWithoutResetKeepsThePaging) {
  callback_.SetCandidates(12, 5);
  ime_->UpdateUI(true, nullptr);
  ASSERT_TRUE(ime_->DoPageDown());
  const int real = ime_->m_nCandRealCnts, page = ime_->m_nCurPage;
  const auto bar = Items(Bar());
  callback_.results_calls = 0;
  ime_->UpdateUI(false, nullptr);
  EXPECT_EQ(callback_.results_calls, 1);
  EXPECT_EQ(ime_->m_nCandRealCnts, real);
  EXPECT_EQ(ime_->m_nCurPage, page);
  EXPECT_EQ(Items(Bar()), bar);
}

}  // namespace
