// Modes on the soft keyboard: the switch buttons, the language each button
// switches with, voice modes, failures and the language list.
#include "ime_fixture.h"

namespace {

using vexa::ime_ui::test::ImeFixture;

class ModesTest : public ImeFixture {
 protected:
  // A new window set built from the callback's tables.
  void Rebuild() {
    ime_ = std::make_unique<CWindowIme>(vexa::ime_ui::test::WriteUiIni("fixture_ui.ini"));
    ime_->Init(&callback_, &notify_);
    // A fatal assertion ends only this helper, so after a failed creation the calling test still
    // runs on.
    ASSERT_NE(ime_->CreateImeWindow(nullptr), 0);
    ime_->Show("softkeyboard", true);
    // Building and showing may call back, and the tests compare the first recorded call, so the
    // record starts empty.
    callback_.calls.clear();
  }
  CUIControl* Switches() { return ime_->FindControl("container_switchbtn"); }
  void Click(CUIControl* sender) {
    tagTNotifyUI msg;
    msg.nType = DUI_MSGTYPE_CLICK;
    msg.pSender = sender;
    // A time other than 0 makes this a click of the user's, which is why the calls expected from
    // it lack the "/panel" ending. The message goes straight to the control's own handlers, not
    // through the window.
    msg.dwTimestamp = 1;
    sender->OnNotify(&msg);
  }
};

// English being the only mode, the word option is selected and locked: there is nothing to switch
// to.
TEST_F(ModesTest, WithoutModesOneEnglishButtonRemains) {
  ASSERT_NE(Switches(), nullptr);
  ASSERT_EQ(Switches()->GetCount(), 1);
  EXPECT_EQ(Switches()->GetItemAt(0)->GetName(), "kb_en_26key");
  EXPECT_EQ(Switches()->GetItemAt(0)->GetText(), "英文26键");
  auto* word = static_cast<CUIOption*>(ime_->FindControl("opt_word")->GetInterface("Option"));
  EXPECT_TRUE(word->IsSelected());
  EXPECT_FALSE(word->IsEnabled());
}

// The language depends on how many the mode has. With one, that one is used. With several, the
// model language decides, here "ko" although "ja" is listed first. With none, the mode is switched
// directly, without a language.
TEST_F(ModesTest, EachButtonSwitchesWithTheRightLanguage) {
  callback_.pages = {{"kb_zh_cn_pc_pinyin_26key", {"拼音", "26keyZhong", "pinyin"}},
                     {"kb_multi", {"多语", "26keyZhong", ""}},
                     {"kb_en_26key", {"英文", "26keyEnglish", "english"}},
                     {"kb_nolang", {"其他", "26keyZhong", ""}}};
  callback_.modes = {"kb_zh_cn_pc_pinyin_26key", "kb_multi", "kb_en_26key", "kb_nolang"};
  callback_.languages = {{"kb_zh_cn_pc_pinyin_26key", {{"中文", "zh_cn"}}},
                         {"kb_multi", {{"日本語", "ja"}, {"한국어", "ko"}}},
                         {"kb_en_26key", {{"English", "en_us"}}}};
  callback_.model_language = "ko";
  Rebuild();
  // The table already holds kb_en_26key, so the fallback button is not added and the count equals
  // the number of modes.
  ASSERT_EQ(Switches()->GetCount(), 4) << "no extra English button";
  EXPECT_TRUE(ime_->FindControl("opt_word")->IsEnabled());
  const struct {
    const char* mode;
    const char* expected;
  } cases[] = {{"kb_zh_cn_pc_pinyin_26key", "set_mode:kb_zh_cn_pc_pinyin_26key/zh_cn"},
               {"kb_multi", "set_mode:kb_multi/ko"},
               {"kb_nolang", "set_mode:kb_nolang/direct"}};
  for (const auto& c : cases) {
    callback_.calls.clear();
    Click(ime_->FindControl(c.mode));
    ASSERT_FALSE(callback_.calls.empty()) << c.mode;
    EXPECT_EQ(callback_.calls.front(), c.expected);
  }
}

// A voice mode is "asr_languages" itself or that name followed by an underscore. "asr_languagesx"
// shares the prefix but takes the ordinary path, which keeps the panel as the origin.
TEST_F(ModesTest, VoiceModesGoThroughTheVoicePump) {
  callback_.calls.clear();
  for (const char* mode : {"asr_languages", "asr_languages_zh"}) {
    EXPECT_TRUE(ime_->UpdateEngineInputMode(mode, "zh_cn", eModeFrom::from_panel));
  }
  // The pump switches as a user action, whatever the origin.
  EXPECT_EQ(callback_.calls, (std::vector<std::string>{"set_mode:asr_languages/zh_cn",
                                                       "set_mode:asr_languages_zh/zh_cn"}));
  EXPECT_TRUE(ime_->UpdateEngineInputMode("asr_languagesx", "zh_cn", eModeFrom::from_panel));
  EXPECT_EQ(callback_.calls.back(), "set_mode:asr_languagesx/zh_cn/panel");
}

// The same limit as in the mode pop-up: the tip is still up at 999 and gone at 1000.
TEST_F(ModesTest, ARefusedModeShowsTheErrorTipForASecond) {
  callback_.mode_accepted = false;
  Click(Switches()->GetItemAt(0));
  CUIControl* tip = ime_->FindControl("error_tip");
  EXPECT_TRUE(tip->IsVisibleSelf());
  clock_.Advance(999);
  EXPECT_TRUE(tip->IsVisibleSelf());
  clock_.Advance(1);
  EXPECT_FALSE(tip->IsVisibleSelf());
}

TEST_F(ModesTest, AKeyPressClosesAnOpenLanguageList) {
  CUIControl* list = ime_->FindControl("list_menu");
  list->SetVisible(true);
  ime_->KeyDown('A', 0);
  EXPECT_FALSE(list->IsVisibleSelf());
  // A list that covers the point (0, 0) stays open.
  list->SetFixedXYCurrent(tagPOINT{-8, -44});
  list->SetVisible(true);
  // SetFixedXYCurrent only sets the wanted place. The layout must run before GetPos returns the
  // moved rectangle, and the check below makes sure that it really covers (0, 0).
  ime_->UpdateLayout();
  const CUIRect rc = list->GetPos();
  EXPECT_TRUE(rc.PtInRect(tagPOINT{0, 0}))
      << rc.left << "," << rc.top << "," << rc.right << "," << rc.bottom;
  ime_->KeyDown('A', 0);
  EXPECT_TRUE(list->IsVisibleSelf());
}

TEST_F(ModesTest, ChoosingALanguageSwitchesAndRelabels) {
  callback_.pages = {{"kb_multi", {"多语", "26keyZhong", ""}}};
  callback_.languages = {{"kb_multi", {{"日本語", "ja"}, {"한국어", "ko"}}}};
  // Both are set before the window set is rebuilt, so the list and its label start from "ja", the
  // first of the two languages.
  callback_.mode = "kb_multi";
  callback_.language = "ja";
  Rebuild();
  ime_->UpdatePage();
  auto* list = static_cast<CListUI*>(ime_->FindControl("list_menu")->GetInterface("List"));
  ASSERT_EQ(list->GetCount(), 2);
  EXPECT_EQ(list->GetItemAt(1)->GetText(), "한국어");
  EXPECT_EQ(ime_->FindControl("menu_text")->GetText(), "日本語");
  callback_.calls.clear();
  // The first number is the index in the list, counted from 0, so 1 stands for "ko". The current
  // language and the label follow the choice at once, without another UpdatePage.
  ime_->SendNotify(list, DUI_MSGTYPE_ITEMSELECT, 1, 0);
  EXPECT_EQ(callback_.calls.front(), "set_mode:kb_multi/ko/panel");
  EXPECT_EQ(ime_->GetCurrentLanguage(), "ko");
  EXPECT_EQ(ime_->FindControl("menu_text")->GetText(), "한국어");
  // An index outside the languages changes no language.
  callback_.calls.clear();
  // The mode has two languages, so index 5 is out of range and must be dropped before any mode is
  // requested.
  ime_->SendNotify(list, DUI_MSGTYPE_ITEMSELECT, 5, 0);
  EXPECT_TRUE(callback_.calls.empty());
}

}  // namespace

namespace {

TEST_F(ModesTest, AModeChangeShowsTheKeyboardWhenForced) {
  ime_->Show("softkeyboard", false);
  ime_->Show("status", true);
  // Both the flag and the new mode are in place before UpdatePage, which then has to bring back
  // the keyboard hidden above.
  callback_.states[eInputState::virtualkeyboard_show_force] = 1;
  callback_.mode = "kb_other";
  ime_->UpdatePage();
  EXPECT_TRUE(ime_->IsWindowShow("softkeyboard"));
  // The panel's visible flag did not change: the desktop window may still show.
  ime_->Show("composition", true);
  // The keyboard is on screen by now, so this shows that the decision does not rest on the
  // window's visibility.
  EXPECT_TRUE(ime_->ShouldShowPcComposition());
}

}  // namespace
