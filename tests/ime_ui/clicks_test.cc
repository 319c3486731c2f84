// The soft keyboard's key notifications seen through its own key path: the
// order of presses and releases of a typed character, the switch-button row
// and the modes its buttons hand on.
#include <filesystem>
#include <fstream>

#include "ime_fixture.h"

namespace {

using vexa::ime_ui::test::ImeFixture;

// Records every key the window's key path receives, then runs it.
class RecordingIme : public CWindowIme {
 public:
  using CWindowIme::CWindowIme;
  // Each entry is d for a press or u for a release, then the key code, a slash and the from value,
  // so "d16/1" is a press of key 16 with from 1.
  std::vector<std::string> keys;
  // The call is recorded before it is forwarded, so the list keeps the order in which calls
  // arrive, and the base class still does the real work and supplies the result.
  int KeyDown(int vkey, int from) override {
    keys.push_back("d" + std::to_string(vkey) + "/" + std::to_string(from));
    return CWindowIme::KeyDown(vkey, from);
  }
  int KeyUp(int vkey, int from) override {
    keys.push_back("u" + std::to_string(vkey) + "/" + std::to_string(from));
    return CWindowIme::KeyUp(vkey, from);
  }
};

class ClicksTest : public ImeFixture {
 protected:
  // Replaces the fixture's window with a recording one. What the callback should answer has to be
  // set before this call wherever the window needs it while it is being built. The returned
  // pointer is borrowed: ime_ owns the window, so the pointer dies at the next Rebuild.
  RecordingIme* Rebuild(const std::string& ini_extra = "") {
    auto ime =
        std::make_unique<RecordingIme>(vexa::ime_ui::test::WriteUiIni("fixture_ui.ini", ini_extra));
    // Taken before the move, which leaves ime null.
    RecordingIme* raw = ime.get();
    ime_ = std::move(ime);
    ime_->Init(&callback_, &notify_);
    EXPECT_NE(ime_->CreateImeWindow(nullptr), 0);
    ime_->Show("softkeyboard", true);
    // Drops the calls made during set-up, so that a test sees only what its own actions cause.
    callback_.calls.clear();
    return raw;
  }
  // Sends the click notification directly, without pointer events or hit testing. A null sender
  // fails the test but returns only from this helper; the caller's next line still runs.
  void Click(CUIControl* sender) {
    ASSERT_NE(sender, nullptr);
    ime_->SendNotify(sender, DUI_MSGTYPE_CLICK);
  }
  // Picks the recorded calls that begin with "set_mode", in call order; rfind with position 0 can
  // match only at the start of the string.
  std::vector<std::string> SetModes() {
    std::vector<std::string> out;
    for (const std::string& c : callback_.calls) {
      if (c.rfind("set_mode", 0) == 0) out.push_back(c);
    }
    return out;
  }
};

// The same digit takes a different key code by mode: '5' is 53, its character code, on the 26-key
// page, but 101 on the 9-key one, which counts from 96 for '0' (96 + 5). A character that needs
// two keys nests them: '!' presses 16 then 49, and releases 49 then 16.
TEST_F(ClicksTest, ATypedCharacterIsPressedInOrderAndReleasedInReverse) {
  RecordingIme* ime = Rebuild();
  const struct {
    const char* mode;
    char ch;
    std::vector<std::string> keys;
  } cases[] = {
      {"kb_zh_cn_pc_pinyin_26key", '!', {"d16/1", "d49/1", "u49/1", "u16/1"}},
      {"kb_zh_cn_pc_pinyin_26key", 'Q', {"d16/1", "d81/1", "u81/1", "u16/1"}},
      {"kb_zh_cn_pc_pinyin_26key", '5', {"d53/1", "u53/1"}},
      {"kb_zh_cn_touch_pinyin_9key", '5', {"d101/1", "u101/1"}},
      {"kb_zh_cn_pinyin_9key_v3", '0', {"d96/1", "u96/1"}},
      {"kb_zh_cn_touch_strokes", '9', {"d105/1", "u105/1"}},
      {"kb_direct", '9', {"d57/1", "u57/1"}},
      {"kb_zh_cn_pc_pinyin_26key", '\'', {"d222/1", "u222/1"}},
      {"kb_zh_cn_pc_pinyin_26key", '^', {}},
      {"kb_zh_cn_pc_pinyin_26key", ',', {}},
      {"invalid", 'x', {}},
  };
  for (const auto& c : cases) {
    ime->SetCurMode(c.mode, "zh_cn");
    // Cleared after the mode change, so that only the typed character counts.
    ime->keys.clear();
    notify_.Clear();
    ime->SendNotify(ime->GetRoot(), NOTIFY_IME_INPUT_ASCII, static_cast<unsigned char>(c.ch));
    EXPECT_EQ(ime->keys, c.keys) << c.mode << " " << c.ch;
    // Only the "invalid" mode commits the character as text. '^' and ',' on the 26-key page give
    // neither a key nor a commit, so their expected lists are both empty.
    const bool committed = std::string(c.mode) == "invalid";
    EXPECT_EQ(notify_.Only({"Commit"}),
              committed ? std::vector<std::string>{"Commit:x"} : std::vector<std::string>{})
        << c.mode << " " << c.ch;
  }
}

TEST_F(ClicksTest, SwitchButtonsHandOnTheirModeAndVoiceModesGoThroughTheVoicePump) {
  // The callback's answers are in place before Rebuild, and the buttons are then found by the name
  // of their mode.
  callback_.pages = {{"kb_zh_cn_pc_pinyin_26key", {"拼音", "26keyZhong", "pinyin"}},
                     {"asr_languages_zh", {"语音", "26keyZhong", ""}}};
  callback_.modes = {"kb_zh_cn_pc_pinyin_26key", "asr_languages_zh"};
  callback_.languages = {{"asr_languages_zh", {{"中文", "zh_cn"}}}};
  Rebuild();
  Click(ime_->FindControl("kb_zh_cn_pc_pinyin_26key"));
  Click(ime_->FindControl("asr_languages_zh"));
  // The voice pump installs its callback and switches as a user action.
  EXPECT_EQ(SetModes(), (std::vector<std::string>{"set_mode:kb_zh_cn_pc_pinyin_26key/direct/panel",
                                                  "set_mode:asr_languages_zh/zh_cn"}));
}

TEST_F(ClicksTest, TheSwitchPageOpensClosesAndPagesThroughManyModes) {
  // With the 45 buttons counted below, rows of six make eight rows: seven full ones and one of
  // three.
  for (int i = 0; i < 44; ++i) {
    const std::string mode = "kb_mode_" + std::to_string(i);
    callback_.pages[mode] = {"模式" + std::to_string(i), "26keyZhong", ""};
    callback_.modes.push_back(mode);
  }
  Rebuild();
  ASSERT_TRUE(ime_->DoSetPage("26keyEnglish"));
  // Searched inside the page, because the switch page has a btn_switch of its own, which is the
  // one clicked at the end to go back.
  Click(ime_->FindControl("26keyEnglish")->FindSubControl("btn_switch"));
  EXPECT_STREQ(ime_->GetCurrentPage("softkeyboard"), "keyboardSwitch");
  CUIControl* left = ime_->FindControl("btn_switch_left");
  CUIControl* right = ime_->FindControl("btn_switch_right");
  EXPECT_FALSE(left->IsEnabled());
  ASSERT_TRUE(right->IsEnabled()) << "45 buttons in rows of six overflow the page";
  int pages = 0;
  // The limit of ten turns a right button that never gets disabled into a failure below instead of
  // an endless loop.
  while (right->IsEnabled() && pages < 10) {
    Click(right);
    ++pages;
    EXPECT_TRUE(left->IsEnabled());
  }
  EXPECT_LT(pages, 10);
  while (left->IsEnabled() && pages-- > 0) Click(left);
  EXPECT_TRUE(right->IsEnabled());
  // The way back may use no more clicks than the way forward took, so this fails if the left
  // button is still enabled after that many.
  EXPECT_FALSE(left->IsEnabled());
  Click(ime_->FindControl("keyboardSwitch")->FindSubControl("btn_switch"));
  EXPECT_STREQ(ime_->GetCurrentPage("softkeyboard"), "26keyEnglish") << "back where it came from";
}

TEST_F(ClicksTest, OnAnyPageTheMenuOpensItsOwnListAndARefusedModeShowsTheTip) {
  Rebuild();
  ASSERT_TRUE(ime_->DoSetPage("26keyEnglish"));
  CUIControl* page = ime_->FindControl("26keyEnglish");
  // Taken from the page itself, since other pages have a list_menu too and the menu must open the
  // one on the current page.
  CUIControl* list = page->FindSubControl("list_menu");
  Click(page->FindSubControl("btn_menu"));
  EXPECT_TRUE(list->IsVisible()) << "shown on the page the user sees";
  ime_->KeyDown('A', 0);
  EXPECT_FALSE(list->IsVisibleSelf()) << "a key press closes it";

  // Set only now, so that the window is built while modes are still accepted and just the click
  // below is refused.
  callback_.mode_accepted = false;
  CUIControl* button = ime_->FindControl("container_switchbtn")->GetItemAt(0);
  Click(button);
  EXPECT_TRUE(ime_->FindControl("error_tip")->IsVisible());
}

TEST_F(ClicksTest, AChosenLanguageRelabelsTheKeysExceptInVoiceModes) {
  const std::string dir = vexa::ime_ui::test::ScratchDir() + "/labels";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/ja.ini") << "[language]\nname=ja\n[py_q]\ntext=た\n";
  std::ofstream(dir + "/ko.ini") << "[language]\nname=ko\n[py_q]\ntext=ㅂ\n";
  const struct {
    const char* mode;
    const char* label;  // of py_q after choosing Korean
  } cases[] = {{"kb_multi", "ㅂ"}, {"asr_languages_multi", "た"}};
  for (const auto& c : cases) {
    // Assigning the whole map drops the mode of the previous case.
    callback_.pages = {{c.mode, {"多语", "26keyZhong", ""}}};
    callback_.languages = {{c.mode, {{"日本語", "ja"}, {"한국어", "ko"}}}};
    callback_.mode = c.mode;
    callback_.language = "ja";
    Rebuild("[pageconfig]\npath=" + dir + "/\n");
    CUIControl* q = ime_->FindControl("py_q");
    if (std::string(c.mode) == "kb_multi") {
      EXPECT_EQ(q->GetText(), "た") << "the mode's language";
    }
    // Both cases start from the same label, so the voice mode passes only if choosing Korean
    // leaves it untouched.
    q->SetText("た");
    auto* list = static_cast<CListUI*>(
        ime_->FindControl("26keyZhong")->FindSubControl("list_menu")->GetInterface("List"));
    // Item 1 is the second language of the list, Korean.
    ime_->SendNotify(list, DUI_MSGTYPE_ITEMSELECT, 1, 0);
    EXPECT_EQ(q->GetText(), c.label) << c.mode;
    // The menu shows the chosen language in both modes, even where the keys keep their labels.
    EXPECT_EQ(ime_->FindControl("menu_text")->GetText(), "한국어") << c.mode;
  }
}

TEST_F(ClicksTest, SymbolPageButtonsFollowEachPageAsItShowsAndScrolls) {
  Rebuild();
  CUIControl* up = ime_->FindControl("btn_sym_pageup");
  CUIControl* down = ime_->FindControl("btn_sym_pagedown");
  // Four rows of ten a page: 51 common symbols take two pages, the 32 ASCII
  // marks one.
  const struct {
    const char* tab;
    int pages;
  } cases[] = {{"常用", 2}, {"标点", 1}};
  for (const auto& c : cases) {
    // The order of the cases matters: the first opens the symbol page, and the second switches
    // tabs on the page already open. The first case ends on its last page, so the disabled up
    // button also shows that a new tab starts at its first page.
    if (std::string(c.tab) == "标点") {
      CUIControl* option = ime_->FindControl("opt_symbols_page")->GetItemAt(1);
      static_cast<CUIOption*>(option->GetInterface("Option"))->Activate();
    } else {
      ASSERT_TRUE(ime_->DoSetPage("page_symbols"));
    }
    EXPECT_FALSE(up->IsEnabled()) << c.tab << ": the first page";
    // Counting starts at the page already shown. For 51 symbols at 40 a page, one click brings the
    // count to 2 and disables the button; 32 marks fit at once and the count stays 1. A button
    // that never gets disabled stops the loop at 10, which matches neither case.
    int pages = 1;
    while (down->IsEnabled() && ++pages < 10) {
      Click(down);
      EXPECT_TRUE(up->IsEnabled()) << c.tab;
    }
    EXPECT_EQ(pages, c.pages) << c.tab << ": the last page disables the button";
  }
}

}  // namespace
