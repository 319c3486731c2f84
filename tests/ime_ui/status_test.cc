// The status bar on the default skin, headless: the state buttons, the
// language list and its button, the pop-ups' placement, the tooltips and
// the settings program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

#include "ime_fixture.h"
#include "window_mode_switch.h"
#include "window_status.h"

namespace vexa::ime_ui::test {
namespace {

class StatusTest : public ImeFixture {
 protected:
  void SetUp() override {
    // Switchable punctuation: its buttons take the pointer.
    callback_.states[eInputState::punctuation_switch_enabled] = 1;
    ImeFixture::SetUp();
  }
  // Builds the window set again, e.g. after changing states it reads when
  // its layout is built.
  void Rebuild() {
    ASSERT_NE(ime_->CreateImeWindow(nullptr), 0);
    notify_.Clear();
  }
  CWindowStatus* Status() { return ime_->GetStatusWnd(); }
  CUIControl* Ctl(const char* name) { return Status()->FindControl(name); }
  CUIOption* Opt(const char* name) { return static_cast<CUIOption*>(Ctl(name)); }
  void Click(const char* name) {
    auto* button = static_cast<CUIButton*>(Ctl(name)->GetInterface("Button"));
    ASSERT_NE(button, nullptr) << name;
    Status()->SendNotify(button, DUI_MSGTYPE_CLICK);
  }
  std::vector<std::string> Visible(std::initializer_list<const char*> names) {
    std::vector<std::string> out;
    for (const char* n : names) {
      if (Ctl(n)->IsVisibleSelf()) out.push_back(n);
    }
    return out;
  }
  // Moves the pointer over a control (the framework sends mouse enter and
  // leave as the pointer crosses controls).
  void Hover(CUIWindow* window, CUIControl* control) {
    window->UpdateLayout();
    const CUIRect rc = control->GetPos();
    tagTEventUI e;
    e.Type = UIEVENT_MOUSEMOVE;
    e.ptMouse = tagPOINT{(rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2};
    window->OnMouseMove(e);
  }
  // A press (and, with release, its release) on the middle of a control.
  static void PressAt(CUIWindow* window, CUIControl* control, bool release = true) {
    ASSERT_NE(control, nullptr);
    window->UpdateLayout();
    const CUIRect rc = control->GetPos();
    tagTEventUI e;
    e.Type = UIEVENT_BUTTONDOWN;
    e.ptMouse = tagPOINT{(rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2};
    window->OnButtonPress(e);
    e.Type = UIEVENT_BUTTONUP;
    if (release) window->OnButtonRelease(e);
  }
  void ShowStatus() {
    ime_->Move("status", 400, 400);
    ime_->Show("status", true);
  }
  const std::vector<ModalItem> two_{{"中文", "zh_cn"}, {"日本語", "ja_jp"}};
};

TEST_F(StatusTest, LanguageButtonsFollowCapsLockAndTheLanguage) {
  struct Case {
    int caps, language;
    std::vector<std::string> visible;
  };
  const Case cases[] = {
      {1, 0, {"btn_a"}},  {1, 1, {"btn_a"}},  {1, 2, {"btn_a"}},
      {0, 0, {"btn_en"}}, {0, 1, {"btn_cn"}}, {0, 2, {"btn_fo"}},
  };
  for (const Case& c : cases) {
    callback_.states[eInputState::capslock] = c.caps;
    callback_.states[eInputState::language] = c.language;
    Status()->UpdateUI();
    EXPECT_EQ(Visible({"btn_a", "btn_cn", "btn_en", "btn_fo"}), c.visible)
        << "caps " << c.caps << " language " << c.language;
  }
  // A language outside 0 to 2 leaves the three buttons as they are.
  callback_.states[eInputState::capslock] = 0;
  callback_.states[eInputState::language] = 7;
  Status()->UpdateUI();
  EXPECT_EQ(Visible({"btn_a", "btn_cn", "btn_en", "btn_fo"}), std::vector<std::string>{"btn_fo"});
}

TEST_F(StatusTest, FirstUtf8CharacterOfALanguageName) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "a"},
      {"\xC3\x86nglish", "\xC3\x86"},                // two-byte lead
      {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5"},  // 日本
      {"\xF0\x9F\x98\x80x", "\xF0\x9F\x98\x80"},     // four bytes
      {"\xFFxyz", "\xFF"},                           // not a lead byte: one byte
      {"\xE6\x97", "\xE6\x97"},                      // cut short: never past the end
      {"", ""},
  };
  for (const auto& [name, first] : cases) EXPECT_EQ(FirstUtf8Char(name), first) << name;

  // On the window: the foreign-language button shows the selected name's
  // first character.
  callback_.states[eInputState::language] = 2;
  Status()->UpdateUI();
  Status()->SetLanguageList(two_, 1);
  EXPECT_EQ(Ctl("btn_fo")->GetText(), "日");
  EXPECT_EQ(Ctl("btn_language")->GetText(), "日本語");
}

TEST_F(StatusTest, AOneItemLanguageListHidesItsButton) {
  ShowStatus();
  Status()->SetLanguageList(two_, 0);
  EXPECT_TRUE(Ctl("btn_language")->IsVisibleSelf());
  Click("btn_language");
  ASSERT_TRUE(Status()->GetLanguageWindow()->IsShow());
  EXPECT_TRUE(Opt("btn_language")->IsSelected());

  Status()->SetLanguageList({{"中文", "zh_cn"}}, 0);
  EXPECT_FALSE(Ctl("btn_language")->IsVisibleSelf());
  EXPECT_FALSE(Status()->GetLanguageWindow()->IsShow());
  Status()->SetLanguageList({}, 0);
  EXPECT_FALSE(Ctl("btn_language")->IsVisibleSelf());
}

TEST_F(StatusTest, PickingInTheLanguageWindowSwitchesToThatLanguage) {
  callback_.languages["kb_zh_cn_pc_pinyin_26key"] = two_;
  ShowStatus();
  ime_->UpdateWindow();  // the soft keyboard follows the mode and hands the list over
  Status()->SetLanguageList(two_, 0);
  Click("btn_language");
  auto* list = static_cast<CListUI*>(Status()->GetLanguageWindow()->GetRoot());
  ASSERT_EQ(list->GetCount(), 2);
  callback_.calls.clear();
  list->SelectItem(1, false, true);
  EXPECT_EQ(callback_.calls,
            std::vector<std::string>{"set_mode:kb_zh_cn_pc_pinyin_26key/ja_jp/panel"});
  EXPECT_FALSE(Status()->GetLanguageWindow()->IsShow()) << "a pick closes the pop-up";
  EXPECT_FALSE(Opt("btn_language")->IsSelected());
  EXPECT_EQ(Ctl("btn_language")->GetText(), "日本語");
}

TEST_F(StatusTest, OnlyOnePopUpIsOpenAndHidingTheBarClosesThem) {
  callback_.states[eInputState::tooltip_wnd_show] = 1;
  Rebuild();
  ShowStatus();
  Status()->SetLanguageList(two_, 0);
  Click("btn_mode");
  ASSERT_TRUE(Status()->GetModeSwitch()->IsShow());
  EXPECT_TRUE(Opt("btn_mode")->IsSelected());

  Click("btn_language");
  EXPECT_TRUE(Status()->GetLanguageWindow()->IsShow());
  EXPECT_FALSE(Status()->GetModeSwitch()->IsShow());
  EXPECT_FALSE(Opt("btn_mode")->IsSelected());

  Click("btn_mode");
  EXPECT_TRUE(Status()->GetModeSwitch()->IsShow());
  EXPECT_FALSE(Status()->GetLanguageWindow()->IsShow());

  Hover(Status(), Ctl("btn_en_sym"));
  ASSERT_TRUE(Status()->GetTipWindow()->IsShow());
  ime_->Show("status", false);
  EXPECT_FALSE(Status()->GetModeSwitch()->IsShow());
  EXPECT_FALSE(Status()->GetLanguageWindow()->IsShow());
  EXPECT_FALSE(Status()->GetTipWindow()->IsShow());
  EXPECT_FALSE(Opt("btn_mode")->IsSelected());
}

// Real clicks: the framework flips a clicked option's selection after its
// click notification. Whichever way the mode pop-up opens or closes, the
// mode button shows whether it is open, and the language button its list.
TEST_F(StatusTest, TheModeButtonFollowsItsPopUpEveryWay) {
  callback_.pages = {{"kb_zh_cn_pc_pinyin_26key", {"拼音", "26keyZhong", ""}},
                     {"kb_en_26key", {"英文", "26keyEnglish", ""}}};
  callback_.modes = {"kb_zh_cn_pc_pinyin_26key", "kb_en_26key"};
  Rebuild();
  ShowStatus();
  Status()->SetLanguageList(two_, 0);
  CWindowModeSwitch* pop = Status()->GetModeSwitch();
  auto press = [](CUIControl* control) {
    ASSERT_NE(control, nullptr);
    auto* button = static_cast<CUIButton*>(control->GetInterface("Button"));
    ASSERT_NE(button, nullptr) << control->GetName();
    ASSERT_TRUE(button->Activate()) << control->GetName();
  };
  const struct {
    const char* way;
    std::function<void()> close;
  } ways[] = {
      {"the mode button", [&] { press(Ctl("btn_mode")); }},
      {"the pop-up's close button", [&] { press(pop->FindControl("closebtn")); }},
      {"picking another mode", [&] { press(pop->GetContainer()->GetItemByName("kb_en_26key")); }},
      {"the language button", [&] { press(Ctl("btn_language")); }},
      {"hiding the bar", [&] { ime_->Show("status", false); }},
      {"a press on another button of the bar", [&] { PressAt(Status(), Ctl("btn_cn_sym")); }},
      {"a press on the keyboard", [&] { PressAt(ime_.get(), ime_->FindControl("py_q")); }},
      {"the input dropped (a focus change)", [&] { ime_->UpdateWindow(); }},
      {"a key", [&] { ime_->KeyDown(0x41, 0); }},
  };
  for (const auto& w : ways) {
    SCOPED_TRACE(w.way);
    ShowStatus();
    ASSERT_EQ(Status()->GetModeSwitch(), pop);
    press(Ctl("btn_mode"));
    ASSERT_TRUE(pop->IsShow());
    EXPECT_TRUE(Opt("btn_mode")->IsSelected());
    w.close();
    EXPECT_FALSE(pop->IsShow());
    EXPECT_FALSE(Opt("btn_mode")->IsSelected());
    EXPECT_EQ(Opt("btn_language")->IsSelected(), Status()->GetLanguageWindow()->IsShow());
  }
  // A press in the pop-up itself, or on the button that toggles it, leaves
  // it to them.
  ShowStatus();
  press(Ctl("btn_mode"));
  ASSERT_TRUE(pop->IsShow());
  tagTEventUI inside;
  inside.Type = UIEVENT_BUTTONDOWN;
  inside.ptMouse = tagPOINT{1, 1};
  pop->OnButtonPress(inside);
  inside.Type = UIEVENT_BUTTONUP;
  pop->OnButtonRelease(inside);
  EXPECT_TRUE(pop->IsShow());
  PressAt(Status(), Ctl("btn_mode"), false);
  EXPECT_TRUE(pop->IsShow());
  press(Ctl("btn_mode"));
  // And the language list by its own button, both ways.
  ShowStatus();
  for (const bool open : {true, false}) {
    press(Ctl("btn_language"));
    EXPECT_EQ(Status()->GetLanguageWindow()->IsShow(), open);
    EXPECT_EQ(Opt("btn_language")->IsSelected(), open);
  }
}

// The bar shows the buttons of the current state from its creation on: the
// size the front-end places it by before it first shows is the size it
// shows at (it is never moved again for a new size).
TEST_F(StatusTest, TheBarHasItsRealSizeBeforeItFirstShows) {
  for (eInputState state : {eInputState::symbol_btn_show, eInputState::virtualkeyboard_btn_show,
                            eInputState::fan_jian_btn_show}) {
    callback_.states[state] = 0;
  }
  ime_ = std::make_unique<CWindowIme>(WriteUiIni("fixture_ui.ini"));
  ime_->Init(&callback_, &notify_);
  ASSERT_NE(ime_->CreateImeWindow(nullptr), 0);
  int w = 0, h = 0;
  ime_->GetSize("status", w, h);
  EXPECT_FALSE(Ctl("btn_symbol")->IsVisibleSelf());
  EXPECT_FALSE(Ctl("btn_keybord")->IsVisibleSelf());
  notify_.Clear();
  ShowStatus();
  EXPECT_EQ(notify_.Count("Size:status"), 0) << "no new size when it shows";
  int shown_w = 0, shown_h = 0;
  ime_->GetSize("status", shown_w, shown_h);
  EXPECT_EQ(shown_w, w);
  EXPECT_EQ(shown_h, h);
}

TEST_F(StatusTest, ModeSwitchPopUpStaysOnTheScreen) {
  ShowStatus();
  ime_->Show("softkeyboard", false);  // the last case shows it
  const CUIRect screen = Status()->GetScreenRect();
  const tagSIZE bar = Status()->GetSize();
  Click("btn_mode");
  WindowHandlerBase* pop = Status()->GetModeSwitch();
  const tagSIZE size = pop->GetSize();
  ASSERT_GT(size.cx, bar.cx) << "the checks below assume a pop-up wider than the bar";
  struct Case {
    const char* what;
    long x, y;  // the bar's place
    std::function<void(const tagPOINT&, long x, long y)> check;
  };
  const Case cases[] = {
      {"middle: centred, 5 above", (screen.left + screen.right - bar.cx) / 2,
       (screen.top + screen.bottom) / 2,
       [&](const tagPOINT& p, long x, long y) {
         EXPECT_EQ(p.x, x + (bar.cx - size.cx) / 2);
         EXPECT_EQ(p.y + size.cy + 5, y);
       }},
      {"top edge: 5 below", (screen.left + screen.right - bar.cx) / 2, screen.top + 10,
       [&](const tagPOINT& p, long, long y) { EXPECT_EQ(p.y, y + bar.cy + 5); }},
      {"right edge: ends at the edge", screen.right - bar.cx, (screen.top + screen.bottom) / 2,
       [&](const tagPOINT& p, long, long) { EXPECT_EQ(p.x + size.cx, screen.right); }},
      {"left edge: starts at the edge", screen.left, (screen.top + screen.bottom) / 2,
       [&](const tagPOINT& p, long, long) { EXPECT_EQ(p.x, screen.left); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ime_->Move("status", static_cast<int>(c.x), static_cast<int>(c.y));
    Status()->MoveModeWindow();
    c.check(pop->GetWindowPos(), c.x, c.y);
  }
  // The shown soft keyboard just above the bar: the pop-up opens below the
  // bar, off the keyboard's keys.
  const long x = (screen.left + screen.right - bar.cx) / 2, y = (screen.top + screen.bottom) / 2;
  ime_->Show("softkeyboard", true);
  int kw = 0, kh = 0;
  ime_->GetSize("softkeyboard", kw, kh);
  ime_->Move("softkeyboard", static_cast<int>(screen.left), static_cast<int>(y - kh));
  ime_->Move("status", static_cast<int>(x), static_cast<int>(y));
  Status()->MoveModeWindow();
  EXPECT_EQ(pop->GetWindowPos().y, y + bar.cy + 5);
}

TEST_F(StatusTest, ScreenDensityScalesTheBarAndItsPopUps) {
  const long initial = Status()->GetInitSize().cy;
  callback_.dpi_awareness = true;
  ime_->GetDPIObj()->SetScale(1.5);  // the window set decides the density
  ime_->ResizeWindow("status", 262, static_cast<int>(initial));
  int w = 0, h = 0;
  ime_->GetSize("status", w, h);
  EXPECT_EQ(h, std::lround(initial * 1.5));
  EXPECT_DOUBLE_EQ(Status()->GetModeSwitch()->GetScaleY(), 1.5);
  EXPECT_DOUBLE_EQ(Status()->GetLanguageWindow()->GetScaleX(), 1.5);
  tagSIZE pop;
  Status()->GetModeSwitch()->GetWindowSize(pop);
  EXPECT_EQ(pop.cy, std::lround(Status()->GetModeSwitch()->GetInitSize().cy * 1.5));
  // Already at that height: nothing changes.
  notify_.Clear();
  ime_->ResizeWindow("status", 262, static_cast<int>(initial));
  EXPECT_EQ(notify_.Count("Size:status"), 0);
}

TEST_F(StatusTest, StateButtonsChangeTheStateAndSwap) {
  callback_.states[eInputState::fan_jian_btn_show] = 1;
  Status()->UpdateUI();
  struct Case {
    const char* button;
    eInputState state;
    int value;
    std::vector<std::string> visible;
  };
  const Case cases[] = {
      {"btn_cn_sym", eInputState::chinese_punctuation, 0, {"btn_en_sym"}},
      {"btn_en_sym", eInputState::chinese_punctuation, 1, {"btn_cn_sym"}},
      {"btn_half_sym", eInputState::fullshape, 1, {"btn_full_sym"}},
      {"btn_full_sym", eInputState::fullshape, 0, {"btn_half_sym"}},
      {"btn_jian", eInputState::tradition, 1, {"btn_fan"}},
      {"btn_fan", eInputState::tradition, 0, {"btn_jian"}},
  };
  for (const Case& c : cases) {
    Ctl(c.button)->SetVisible(true);
    Click(c.button);
    EXPECT_EQ(callback_.get_state(c.state), c.value) << c.button;
    EXPECT_TRUE(Ctl(c.visible[0].c_str())->IsVisibleSelf()) << c.button;
    EXPECT_FALSE(Ctl(c.button)->IsVisibleSelf()) << c.button;
  }
  // The language buttons pass their language and let the window set follow.
  for (const auto& [button, language] :
       std::vector<std::pair<const char*, int>>{{"btn_cn", 1}, {"btn_en", 0}, {"btn_fo", 2}}) {
    Ctl(button)->SetVisible(true);
    Click(button);
    EXPECT_EQ(callback_.get_state(eInputState::language), language) << button;
  }
}

TEST_F(StatusTest, TooltipsFollowThePointerAndAreOffWhenSwitchedOff) {
  // Off when the layout is built: no tip window, entering does nothing.
  ShowStatus();
  EXPECT_EQ(Status()->GetTipWindow(), nullptr);
  Hover(Status(), Ctl("btn_en_sym"));

  callback_.states[eInputState::tooltip_wnd_show] = 1;
  Rebuild();
  ShowStatus();
  CWindowTip* tip = Status()->GetTipWindow();
  ASSERT_NE(tip, nullptr);
  Hover(Status(), Ctl("btn_en_sym"));
  ASSERT_TRUE(tip->IsShow());
  EXPECT_EQ(tip->FindControl("tip")->GetText(), "英文标点");
  const tagPOINT at = Status()->GetWindowPos();
  EXPECT_EQ(tip->GetWindowPos().y, at.y + Status()->GetSize().cy + 5);

  // Leaving for a control without a tip hides it; the same text again moves
  // the tip without resizing it.
  tip->ReSize(tagSIZE{300, 50});
  Hover(Status(), Ctl("btn_half_sym"));
  EXPECT_EQ(tip->FindControl("tip")->GetText(), "半角");
  const tagSIZE sized = tip->GetSize();
  tip->ReSize(tagSIZE{sized.cx + 40, sized.cy});
  tip->ShowTip("半角", 10, 20);
  EXPECT_EQ(tip->GetSize().cx, sized.cx + 40) << "same text: moved, not resized";
  EXPECT_EQ(tip->GetWindowPos().x, 10);
  Status()->OnMouseLeaveWindow();
  EXPECT_FALSE(tip->IsShow());
}

// The settings program: started without a shell, with the parameters as an
// argument vector, only from the application folder or /usr.
class SettingsProgramTest : public StatusTest {
 protected:
  void SetUp() override {
    StatusTest::SetUp();
    app_ = ScratchDir() + "/settings_app";
    std::filesystem::create_directories(app_ + "/bin");
    out_ = ScratchDir() + "/settings_args.txt";
    std::filesystem::remove(out_);
    // Writes its arguments, one per line.
    program_ = app_ + "/bin/settings";
    std::ofstream(program_) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > "
                            << out_ << "\n";
    chmod(program_.c_str(), 0755);
    setenv("VEXA_APP_DIR", app_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("VEXA_APP_DIR");
    StatusTest::TearDown();
  }
  std::vector<std::string> WrittenArgs() {
    std::ifstream in(out_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string app_, out_, program_;
};

TEST_F(SettingsProgramTest, ParametersBecomeOneArgumentEachWithTheIdentityWhole) {
  ShowStatus();
  callback_.config_program = program_;
  callback_.config_params =
      "--ini /opt/x/isp.ini --uid \"alice#im.module=fcitx5|im.name=vexa pinyin; touch /tmp/p\"";
  Click("btn_set");
  EXPECT_FALSE(Status()->IsShow()) << "the bar hides after the click";
  ASSERT_EQ(Status()->GetLauncher().Running().size(), 1u);
  int status = 0;
  ASSERT_EQ(waitpid(Status()->GetLauncher().Running()[0], &status, 0),
            Status()->GetLauncher().Running()[0]);
  EXPECT_EQ(WrittenArgs(),
            (std::vector<std::string>{"--ini", "/opt/x/isp.ini", "--uid",
                                      "alice#im.module=fcitx5|im.name=vexa pinyin; touch /tmp/p"}));
}

TEST_F(SettingsProgramTest, ProgramsOutsideTheAllowedFoldersAreRefused) {
  const std::string outside = ScratchDir() + "/elsewhere";
  std::filesystem::create_directories(outside);
  std::filesystem::copy_file(program_, outside + "/settings",
                             std::filesystem::copy_options::overwrite_existing);
  const std::string link = app_ + "/bin/link";
  std::filesystem::remove(link);
  std::filesystem::create_symlink(outside + "/settings", link);
  const struct {
    std::string program;
    bool allowed;
  } cases[] = {
      {program_, true},
      {"/usr/bin/env", true},
      {"bin/settings", false},                          // relative
      {outside + "/settings", false},                   // outside both folders
      {app_ + "/bin/../../elsewhere/settings", false},  // climbs out
      {link, false},                                    // a link that leads out
      {app_ + "/bin/missing", false},                   // does not exist
      {app_ + "/bin", false},                           // not a file
      {"", false},
  };
  for (const auto& c : cases) {
    std::string resolved;
    EXPECT_EQ(ResolveSettingsProgram(c.program, resolved), c.allowed) << c.program;
  }
  // A refused program starts nothing, and the bar still hides.
  ShowStatus();
  callback_.config_program = outside + "/settings";
  callback_.config_params = "--ini x";
  Click("btn_set");
  EXPECT_TRUE(Status()->GetLauncher().Running().empty());
  EXPECT_FALSE(Status()->IsShow());
  EXPECT_FALSE(std::filesystem::exists(out_));
  // An empty path or empty parameters: nothing either.
  for (const auto& [program, params] :
       std::vector<std::pair<std::string, std::string>>{{program_, ""}, {"", "--ini x"}}) {
    ShowStatus();
    callback_.config_program = program;
    callback_.config_params = params;
    Click("btn_set");
    EXPECT_TRUE(Status()->GetLauncher().Running().empty());
  }
}

TEST(SettingsParameters, SplitsAtWhiteSpaceAndGroupsQuotes) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"--ini /a/b.ini --uid \"u#c=1|d=2\"", {"--ini", "/a/b.ini", "--uid", "u#c=1|d=2"}},
      {"  a\t b  ", {"a", "b"}},
      {"$(rm -rf /) `x` ; | &", {"$(rm", "-rf", "/)", "`x`", ";", "|", "&"}},
      {"\"a b\"c \"\"", {"a bc", ""}},
      {"", {}},
  };
  for (const auto& [text, args] : cases) EXPECT_EQ(SplitSettingsParameters(text), args) << text;
}

}  // namespace
}  // namespace vexa::ime_ui::test
