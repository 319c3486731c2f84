// The status bar's mode pop-up on the default skin: which buttons it builds
// and selects, their icons, paging the grid, picking a mode, the error tip
// of a refused mode and the close button.
#include "ime_fixture.h"
#include "window_mode_switch.h"
#include "window_status.h"

namespace {

using vexa::ime_ui::test::ImeFixture;

class ModeSwitchTest : public ImeFixture {
 protected:
  // A pop-up over the soft keyboard built from the callback's tables.
  CWindowModeSwitch* Popup() {
    ime_ = std::make_unique<CWindowIme>(vexa::ime_ui::test::WriteUiIni("fixture_ui.ini"));
    ime_->Init(&callback_, &notify_);
    EXPECT_NE(ime_->CreateImeWindow(nullptr), 0);
    // The close handler only records who asked. Nothing here hides the pop-up, so a test can go on
    // clicking after a close request.
    popup_ = std::make_unique<CWindowModeSwitch>(
        ime_.get(), nullptr, [this](tagTNotifyUI& msg) { closes_.push_back(msg.pSender); });
    EXPECT_TRUE(popup_->Create());
    popup_->UpdateUI();
    // Cleared last, so a test sees only the calls its own actions cause and may check the front of
    // the list.
    callback_.calls.clear();
    return popup_.get();
  }
  void TearDown() override {
    // The pop-up holds a plain pointer to the window set, so it goes before the base fixture is
    // torn down.
    popup_.reset();
    ImeFixture::TearDown();
  }
  // "name" of each button, "*name" when selected.
  std::vector<std::string> Buttons() {
    std::vector<std::string> out;
    CUITileLayout* grid = popup_->GetContainer();
    // Without a grid, as after ReloadSkin, the list is simply empty.
    for (int i = 0; grid && i < grid->GetCount(); ++i) {
      auto* o = static_cast<CUIOption*>(grid->GetItemAt(i)->GetInterface("Option"));
      out.push_back((o->IsSelected() ? "*" : "") + o->GetName());
    }
    return out;
  }
  CUIOption* Icon(const char* mode) {
    // The icon is the first child of the mode's button. The mode must have a button, since the
    // lookup is not checked for null.
    CUIControl* button = popup_->GetContainer()->GetItemByName(mode);
    return static_cast<CUIOption*>(button->GetItemAt(0)->GetInterface("Option"));
  }
  bool Enabled(const char* name) { return popup_->FindControl(name)->IsEnabled(); }
  void Click(const char* name) {
    CUIControl* c = popup_->FindControl(name);
    // A fatal assertion in a helper leaves only the helper: the test records the failure and runs
    // on.
    ASSERT_NE(c, nullptr) << name;
    popup_->SendNotify(c, DUI_MSGTYPE_CLICK);
  }
  // English is not among these modes, so the pop-up adds its own button for it: a count of 3 gives
  // four buttons. The mode list also fixes the order, where the page table alone would sort
  // kb_mode_10 before kb_mode_2.
  void SetModes(int count) {
    callback_.pages.clear();
    callback_.modes.clear();
    for (int i = 0; i < count; ++i) {
      const std::string mode = "kb_mode_" + std::to_string(i);
      callback_.pages[mode] = {"模式" + std::to_string(i), "26keyZhong", ""};
      callback_.modes.push_back(mode);
    }
  }

  std::unique_ptr<CWindowModeSwitch> popup_;
  std::vector<CUIControl*> closes_;
};

// A listed mode without a page, such as kb_no_page, gets no button. The English fallback comes
// last, and is selected only when English is the current mode. If the current mode has no button,
// as with kb_other, nothing is selected.
TEST_F(ModeSwitchTest, OneButtonPerModeAndTheEnglishFallbackOnlyWhenMissing) {
  const ModalPage pinyin{"拼音", "26keyZhong", "pinyin"};
  const ModalPage english{"英文", "26keyEnglish", "english"};
  const struct {
    const char* what;
    std::map<std::string, ModalPage> pages;
    std::vector<std::string> modes;
    std::string current;
    std::vector<std::string> buttons;
  } cases[] = {
      {"the panel lists English",
       {{"kb_zh_cn_pc_pinyin_26key", pinyin}, {"kb_en_26key", english}},
       {"kb_en_26key", "kb_zh_cn_pc_pinyin_26key", "kb_no_page"},
       "kb_zh_cn_pc_pinyin_26key",
       {"kb_en_26key", "*kb_zh_cn_pc_pinyin_26key"}},
      {"English missing, another mode in use",
       {{"kb_zh_cn_pc_pinyin_26key", pinyin}},
       {"kb_zh_cn_pc_pinyin_26key"},
       "kb_zh_cn_pc_pinyin_26key",
       {"*kb_zh_cn_pc_pinyin_26key", "kb_en_26key"}},
      {"English missing and in use",
       {{"kb_zh_cn_pc_pinyin_26key", pinyin}},
       {"kb_zh_cn_pc_pinyin_26key"},
       "kb_en_26key",
       {"kb_zh_cn_pc_pinyin_26key", "*kb_en_26key"}},
      {"no mode list: the page table in key order",
       {{"kb_b", pinyin}, {"kb_a", pinyin}},
       {},
       "kb_b",
       {"kb_a", "*kb_b", "kb_en_26key"}},
      {"empty page table, another mode in use", {}, {}, "kb_other", {"kb_en_26key"}},
      {"empty page table, English in use", {}, {}, "kb_en_26key", {"*kb_en_26key"}},
  };
  for (const auto& c : cases) {
    // The tables and the current mode have to be in place before Popup, which builds the buttons
    // from them.
    callback_.pages = c.pages;
    callback_.modes = c.modes;
    callback_.mode = c.current;
    Popup();
    EXPECT_EQ(Buttons(), c.buttons) << c.what;
    // A page from the table brings its own label, while the added button carries the built-in one,
    // so the text tells which of the two was made.
    EXPECT_EQ(popup_->GetContainer()->GetItemByName("kb_en_26key")->GetText(),
              c.pages.count("kb_en_26key") ? "英文" : "英文26键")
        << c.what;
  }
}

// The defaults come as a set, chosen by the normal image. kb_a has one, so its missing press image
// stays empty instead of being mixed with the default. kb_b names an icon the skin lacks and the
// added English button has no page, so both take all the defaults.
TEST_F(ModeSwitchTest, IconsFallBackToTheDefaultImages) {
  callback_.pages = {{"kb_a", {"A", "26keyZhong", "pinyin"}}, {"kb_b", {"B", "9key", "nosuch"}}};
  Popup();
  EXPECT_EQ(Icon("kb_a")->GetNormalImage(), "img/modal/pinyin.png");
  EXPECT_EQ(Icon("kb_a")->GetPushedImage(), "") << "no press image in the skin: left unset";
  for (const char* mode : {"kb_b", "kb_en_26key"}) {
    EXPECT_EQ(Icon(mode)->GetNormalImage(), "img/modal/kb_default.png") << mode;
    EXPECT_EQ(Icon(mode)->GetPushedImage(), "img/modal/kb_default_press.png") << mode;
    EXPECT_EQ(Icon(mode)->GetSelectedPushedImage(), "img/modal/kb_default_press.png") << mode;
    EXPECT_EQ(Icon(mode)->GetSelectedImage(), "img/modal/kb_default_select.png") << mode;
  }
}

TEST_F(ModeSwitchTest, PagingButtonsFollowTheGrid) {
  // Two modes and the added English button make three, which is a single row.
  SetModes(2);
  Popup();
  EXPECT_FALSE(Enabled("btn_switch_left"));
  EXPECT_FALSE(Enabled("btn_switch_right")) << "one page: nothing to page to";

  // Fourteen modes and English make fifteen buttons. Five rows at two to a page need at least two
  // steps to reach the end.
  SetModes(14);  // five rows of three, two rows to a page
  Popup();
  EXPECT_FALSE(Enabled("btn_switch_left"));
  ASSERT_TRUE(Enabled("btn_switch_right"));
  int pages = 0;
  // The limit of 10 ends the loop if the button never becomes disabled, so that the test fails
  // instead of hanging.
  while (Enabled("btn_switch_right") && pages < 10) {
    Click("btn_switch_right");
    ++pages;
    EXPECT_TRUE(Enabled("btn_switch_left"));
  }
  EXPECT_GE(pages, 2);
  EXPECT_FALSE(popup_->GetContainer()->CanPageDown());
  // The count from the way forward limits the way back. If going back took more steps, the loop
  // would stop early and the checks below would fail.
  while (Enabled("btn_switch_left") && pages-- > 0) {
    Click("btn_switch_left");
    EXPECT_TRUE(Enabled("btn_switch_right"));
  }
  EXPECT_FALSE(popup_->GetContainer()->CanPageUp());
  EXPECT_FALSE(Enabled("btn_switch_left"));
}

TEST_F(ModeSwitchTest, APickSwitchesAndClosesUnlessTheModeIsRefused) {
  SetModes(3);
  Popup();
  callback_.mode_accepted = false;
  Click("kb_mode_1");  // at time 0: reported as the panel's
  EXPECT_EQ(callback_.calls.front(), "set_mode:kb_mode_1/direct/panel");
  CUIControl* tip = popup_->FindControl("error_tip");
  EXPECT_TRUE(tip->IsVisibleSelf());
  EXPECT_TRUE(closes_.empty()) << "open for another pick";
  // The two steps pin the tip's life to exactly 1000: still shown at 999, gone one later.
  clock_.Advance(999);
  EXPECT_TRUE(tip->IsVisibleSelf());
  clock_.Advance(1);
  EXPECT_FALSE(tip->IsVisibleSelf());

  callback_.mode_accepted = true;
  callback_.calls.clear();
  Click("kb_mode_2");  // the clock has moved: a click of the user's
  EXPECT_EQ(callback_.calls.front(), "set_mode:kb_mode_2/direct");
  ASSERT_EQ(closes_.size(), 1u);
  EXPECT_EQ(closes_[0]->GetName(), "kb_mode_2");
  // The close button uses the same handler as an accepted pick, so the owner can tell them apart
  // only by the sender.
  Click("closebtn");
  ASSERT_EQ(closes_.size(), 2u);
  EXPECT_EQ(closes_[1]->GetName(), "closebtn");
}

TEST_F(ModeSwitchTest, ANewLayoutBuildsTheButtonsAgain) {
  SetModes(3);
  Popup();
  ASSERT_EQ(Buttons().size(), 4u);
  // Reloading drops the old controls, so a grid or button pointer taken earlier must not be used
  // again. There is no grid until UpdateUI builds one.
  ASSERT_TRUE(popup_->ReloadSkin(nullptr));
  EXPECT_EQ(popup_->GetContainer(), nullptr);
  callback_.mode = "kb_mode_2";
  // The window set takes up the new mode first, then the pop-up is rebuilt, so that the selection
  // lands on kb_mode_2.
  ime_->UpdatePage();
  popup_->UpdateUI();
  EXPECT_EQ(Buttons(),
            (std::vector<std::string>{"kb_mode_0", "kb_mode_1", "*kb_mode_2", "kb_en_26key"}));
}

// Through the status bar that owns the pop-up: its mode button opens it, a
// refused pick keeps it open, an accepted one closes it and the mode button.
TEST_F(ModeSwitchTest, TheStatusBarsPopupClosesAfterAnAcceptedPick) {
  SetModes(3);
  callback_.mode = "kb_mode_0";
  // Called for the window set it builds. The pop-up under test is the status bar's own, not
  // popup_, so closes_ plays no part here.
  Popup();
  CWindowStatus* status = ime_->GetStatusWnd();
  ASSERT_NE(status, nullptr);
  ime_->Move("status", 400, 400);
  ime_->Show("status", true);
  status->SendNotify(status->FindControl("btn_mode"), DUI_MSGTYPE_CLICK);
  CWindowModeSwitch* own = status->GetModeSwitch();
  ASSERT_TRUE(own->IsShow());
  EXPECT_TRUE(
      static_cast<CUIOption*>(own->GetContainer()->GetItemByName("kb_mode_0"))->IsSelected())
      << "the current mode";
  auto pick = [&](const char* mode) {
    own->SendNotify(own->GetContainer()->GetItemByName(mode), DUI_MSGTYPE_CLICK);
  };
  callback_.mode_accepted = false;
  pick("kb_mode_1");
  EXPECT_TRUE(own->IsShow());
  EXPECT_TRUE(own->FindControl("error_tip")->IsVisibleSelf());
  clock_.Advance(1000);
  EXPECT_FALSE(own->FindControl("error_tip")->IsVisibleSelf());
  callback_.mode_accepted = true;
  // Set before the pick, so whatever the pick refreshes already reads the new mode. The last check
  // finds that button selected even though the pop-up is hidden by then.
  callback_.mode = "kb_mode_2";
  pick("kb_mode_2");
  EXPECT_FALSE(own->IsShow());
  EXPECT_FALSE(static_cast<CUIOption*>(status->FindControl("btn_mode"))->IsSelected());
  EXPECT_TRUE(
      static_cast<CUIOption*>(own->GetContainer()->GetItemByName("kb_mode_2"))->IsSelected());
}

}  // namespace
