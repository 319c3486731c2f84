// Window display and re-placement of the input-method module base, and the
// panel exchanges typing costs.
#include <algorithm>
#include <cstdio>
#include <optional>

#include "test_module.h"
#include "vexa/utility/key.h"

namespace im_test {
namespace {

using vexa::test_files::write_file;

class DisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetPlugins();
    write_file(Scratch() + "/devices", "N: Name=\"Power Button\"\n");
  }
  std::unique_ptr<TestModule> Make(const std::string& ini = "") {
    auto m = std::make_unique<TestModule>(FrontendIni(ini));
    m->Reload(true, false, true);
    TestPanel* p = m->panel();
    p->windows = {{"composition", {0, 0, 300, 40}},
                  {"status", {1336, 912, 200, 40}},
                  {"softkeyboard", {420, 520, 1080, 432}}};
    p->values = {{"config_pc_composition_wnd_follow_cursor", "true"},
                 {"config_softkeyboard_wnd_follow_cursor", "true"},
                 {"config_panel_status_show", "true"}};
    m->OnActivate();
    m->ShowUI();
    p->TakeLog();
    p->TakeExchanges();
    return m;
  }
};

// The panel places some windows itself (the T9 keyboard, the mode pop-up):
// the caret reaches it in the batch that moves ours, ahead of the moves, once
// per place; a caret-only change is told too.
TEST_F(DisplayTest, CaretReachesThePanelAheadOfTheMovesOncePerPlace) {
  auto m = Make();
  TestPanel* p = m->panel();
  m->OnKeyDown('A');
  m->cursor[0] = 400;
  p->Raise(vexa::panel::IPanel::ShowWindow, "composition");
  std::vector<std::string> log = p->TakeLog();
  const auto caret = std::find(log.begin(), log.end(), "rewrite __caret__=400,100,0,20");
  const auto move = std::find(log.begin(), log.end(), "move composition 400,120");
  ASSERT_NE(caret, log.end()) << ::testing::PrintToString(log);
  ASSERT_NE(move, log.end()) << ::testing::PrintToString(log);
  EXPECT_LT(caret, move);
  // The same caret again (the move sent again after the refetch): not told.
  m->now += 200;
  p->windows["composition"] = {0, 0, 300, 40};
  p->Raise(vexa::panel::IPanel::ShowWindow, "composition");
  log = p->TakeLog();
  EXPECT_EQ(
      std::count_if(log.begin(), log.end(),
                    [](const std::string& op) { return op.rfind("rewrite __caret__", 0) == 0; }),
      0)
      << ::testing::PrintToString(log);
  // The caret taller, the candidates where they were: told alone.
  m->cursor[3] = 30;
  m->cursor[1] = 90;
  m->now += 200;
  p->Raise(vexa::panel::IPanel::ShowWindow, "composition");
  log = p->TakeLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "rewrite __caret__=400,90,0,30"), log.end())
      << ::testing::PrintToString(log);
}

TEST_F(DisplayTest, SecondShowWithin180MsSendsAndFetchesNothing) {
  auto m = Make();
  TestPanel* p = m->panel();
  m->OnKeyDown('A');
  p->TakeExchanges();
  p->Raise(vexa::panel::IPanel::ShowWindow, "composition");
  EXPECT_EQ(p->TakeExchanges(), 1u);  // the prefetch; nothing to move
  m->cursor[0] = 400;                 // the composition must follow
  m->now += 50;
  p->Raise(vexa::panel::IPanel::ShowWindow, "composition");
  EXPECT_EQ(p->TakeLog().back(), "move composition 400,120");
  m->now += 50;
  p->Raise(vexa::panel::IPanel::ShowWindow, "composition");
  EXPECT_EQ(p->TakeExchanges(), 1u);            // only the move of the event before
  p->windows["composition"] = {0, 0, 300, 40};  // the panel put it back
  m->now += 50;
  p->Raise(vexa::panel::IPanel::ShowWindow, "composition");
  EXPECT_EQ(p->TakeExchanges(), 0u);  // cached rectangle, move already sent
  m->now += 200;
  p->Raise(vexa::panel::IPanel::ShowWindow, "composition");
  EXPECT_EQ(p->TakeExchanges(), 2u);  // fetched again, and the move sent again
  EXPECT_EQ(p->TakeLog().back(), "move composition 400,120");
}

TEST_F(DisplayTest, DuplicateSizeWithin100MsIsSkipped) {
  auto m = Make();
  TestPanel* p = m->panel();
  std::vector<std::string>& queries = TestPlugins().queries;  // placement asks the monitors
  m->OnKeyDown('A');
  p->TakeExchanges();
  p->RaiseSize("status", 200, 40);
  EXPECT_EQ(p->TakeExchanges(), 1u);
  queries.clear();
  m->now += 100;
  p->RaiseSize("status", 200, 40);
  EXPECT_EQ(p->TakeExchanges(), 0u);
  EXPECT_TRUE(queries.empty());
  m->now += 1;  // 101 ms after the last status event
  p->RaiseSize("status", 200, 40);
  EXPECT_FALSE(queries.empty());
  queries.clear();
  m->now += 10;
  p->RaiseSize("status", 210, 40);  // another size: placed again
  EXPECT_FALSE(queries.empty());
}

TEST_F(DisplayTest, ZeroSizeStillPlacesButKeepsTheStamp) {
  auto m = Make();
  TestPanel* p = m->panel();
  std::vector<std::string>& queries = TestPlugins().queries;
  p->RaiseSize("status", 200, 40);
  queries.clear();
  m->now += 10;
  p->RaiseSize("status", 0, 40);  // placed, stamp size kept
  EXPECT_FALSE(queries.empty());
  queries.clear();
  m->now += 10;
  p->RaiseSize("status", 200, 40);  // the kept size, within 100 ms of the last event
  EXPECT_TRUE(queries.empty());
}

TEST_F(DisplayTest, OtherWindowNamesSendNothing) {
  auto m = Make();
  TestPanel* p = m->panel();
  m->OnKeyDown('A');
  p->TakeExchanges();
  p->Raise(vexa::panel::IPanel::ShowWindow, "candidate");
  EXPECT_EQ(p->TakeExchanges(), 0u);
}

TEST_F(DisplayTest, ShowUiDecisionTable) {
  struct Case {
    const char* name;
    std::string ini;
    std::map<std::string, std::string> engine;
    bool keyboard;
    std::vector<std::string> shows;  // show and hide operations sent, in order
  } cases[] = {
      {"defaults", "", {}, true, {"show status", "show composition"}},
      {"status hidden by engine",
       "ShowStatus=true",
       {{"config_panel_status_hide", "true"}},
       true,
       {"show composition"}},
      {"status off by ini",
       "ShowStatus=false",
       {{"config_panel_status_show", "true"}},
       true,
       {"show composition"}},
      {"status by engine", "", {{"config_panel_status_show", "false"}}, true, {"show composition"}},
      {"auto with keyboard",
       "ShowSoftKeyboard=auto",
       {},
       true,
       {"show status", "show composition"}},
      {"auto without keyboard",
       "ShowSoftKeyboard=auto",
       {},
       false,
       {"show status", "hide composition", "show softkeyboard"}},
      {"engine auto",
       "",
       {{"config_panel_softkeyboard_show", "auto"}},
       false,
       {"show status", "hide composition", "show softkeyboard"}},
      {"soft by ini",
       "ShowSoftKeyboard=true",
       {{"config_panel_softkeyboard_show", "false"}},
       true,
       {"show status", "hide composition", "show softkeyboard"}},
      {"t9 by engine",
       "",
       {{"config_panel_t9keyboard_show", "true"}},
       true,
       {"show status", "show composition", "show t9keyboard"}},
      {"t9 off by ini",
       "ShowT9Keyboard=false",
       {{"config_panel_t9keyboard_show", "true"}},
       true,
       {"show status", "show composition"}},
  };
  for (const Case& c : cases) {
    write_file(Scratch() + "/devices",
               c.keyboard ? "N: Name=\"AT Translated Set 2 KEYBOARD\"\n" : "N: Name=\"Mouse\"\n");
    TestModule m(FrontendIni("[module]\n" + c.ini));
    m.Reload(true, false, true);
    m.panel()->values = c.engine;
    m.panel()->windows["status"] = {1336, 912, 200, 40};
    m.panel()->TakeLog();
    m.OnActivate();
    m.ShowUI();
    std::vector<std::string> shows;
    bool in_batch = false;
    for (const std::string& line : m.panel()->TakeLog()) {
      if (line.rfind("show ", 0) == 0 || line.rfind("hide ", 0) == 0) shows.push_back(line);
      in_batch = true;
    }
    EXPECT_TRUE(in_batch) << c.name;
    EXPECT_EQ(shows, c.shows) << c.name;
  }
}

// The soft keyboard's "auto" rule: the device list first; when it names no
// keyboard, a key Fcitx delivered (not one the keystroke simulator made)
// counts as one, but not one typed while the user holds a window (Escape
// gives the drag up), nor its release after the drop. "force"
// (ShowSoftKeyboard=true) always shows it.
TEST_F(DisplayTest, KeyboardDetectionTable) {
  enum Key { kNone, kTyped, kSimulated, kTypedLater, kEscapeInDrag, kTypedAfterDrag };
  struct Case {
    const char* devices;  // null: no device list at all
    Key key;
    const char* ini;
    const char* soft;  // the last soft-keyboard operation sent
  } cases[] = {
      {"N: Name=\"AT Translated Set 2 keyboard\"\n", kNone, "auto", ""},
      {"N: Name=\"AT Translated Set 2 keyboard\"\n", kTyped, "auto", ""},
      {"N: Name=\"ImExPS/2 Generic Explorer Mouse\"\n", kNone, "auto", "show softkeyboard"},
      {"N: Name=\"ImExPS/2 Generic Explorer Mouse\"\n", kTyped, "auto", ""},
      {nullptr, kNone, "auto", "show softkeyboard"},
      {nullptr, kTyped, "auto", ""},
      {nullptr, kSimulated, "auto", "show softkeyboard"},
      {nullptr, kTypedLater, "auto", "hide softkeyboard"},
      {nullptr, kEscapeInDrag, "auto", "show softkeyboard"},
      {nullptr, kTypedAfterDrag, "auto", "hide softkeyboard"},
      {nullptr, kTyped, "true", "show softkeyboard"},
      {nullptr, kTypedLater, "true", "show softkeyboard"},
      {"N: Name=\"AT Translated Set 2 keyboard\"\n", kNone, "true", "show softkeyboard"},
  };
  const int kReturn = vexa::helper::key_symbol_to_vkey(0xff0d);
  const int kEscape = vexa::helper::key_symbol_to_vkey(0xff1b);
  for (const Case& c : cases) {
    const std::string name = std::string(c.devices ? c.devices : "no device list") + " key " +
                             std::to_string(c.key) + " " + c.ini;
    std::remove((Scratch() + "/devices").c_str());
    if (c.devices != nullptr) write_file(Scratch() + "/devices", c.devices);
    TestModule m(FrontendIni(std::string("[module]\nShowSoftKeyboard=") + c.ini));
    m.Reload(true, false, true);
    m.OnActivate();
    if (c.key == kSimulated) {  // a Return the keystroke simulator clicks
      m.OnCommit("\r");
      ASSERT_TRUE(m.fake_key()) << name;
      m.NoteKeyEvent(kReturn, false);
    }
    if (c.key == kTyped) m.NoteKeyEvent('A', false);
    m.ShowUI();
    if (c.key == kTypedLater) {
      m.NoteKeyEvent('A', false);
      m.ShowUI();  // not an activation: the key still changes the decision
    }
    if (c.key == kEscapeInDrag || c.key == kTypedAfterDrag) {
      // Escape pressed while the keyboard is held; the drop comes before its
      // release. The focus goes and comes back: an activation decides afresh.
      m.panel()->Raise(vexa::panel::IPanel::BeginDragWindow, "softkeyboard");
      m.NoteKeyEvent(kEscape, false);
      m.panel()->Raise(vexa::panel::IPanel::EndDragWindow, "softkeyboard");
      m.NoteKeyEvent(kEscape, true);
      if (c.key == kTypedAfterDrag) {
        m.NoteKeyEvent(kEscape, false);
        m.NoteKeyEvent(kEscape, true);
      }
      m.HideUI(true);
      m.OnDeactivate();
      m.OnActivate();
      m.ShowUI();
    }
    const std::vector<std::string> log = m.panel()->TakeLog();
    const auto last = [&](const std::string& window) {
      std::string found;
      for (const std::string& line : log) {
        if (line == "show " + window || line == "hide " + window) found = line;
      }
      return found;
    };
    const bool soft = std::string(c.soft) == "show softkeyboard";
    EXPECT_EQ(last("softkeyboard"), c.soft) << name;
    EXPECT_EQ(last("composition"), soft ? "hide composition" : "show composition") << name;
  }
}

TEST_F(DisplayTest, ShowUiSendsOnlyWhenSomethingChanged) {
  auto m = Make();
  TestPanel* p = m->panel();
  m->ShowUI();
  EXPECT_EQ(p->TakeExchanges(), 0u);
  m->cursor[0] = 500;  // the composition has to move
  m->ShowUI();
  EXPECT_EQ(p->TakeExchanges(), 1u);
  m->ShowUI();
  EXPECT_EQ(p->TakeExchanges(), 0u);
  p->TakeLog();
  m->HideUI(false);  // soft keyboard, T9 keyboard and number window only
  EXPECT_EQ(p->TakeLog(), (std::vector<std::string>{"hide softkeyboard", "hide t9keyboard",
                                                    "hide windownumber"}));
  p->TakeExchanges();
  m->ShowUI();  // shows again after a hide
  EXPECT_EQ(p->TakeExchanges(), 1u);
  p->TakeLog();
  m->HideUI(true);
  EXPECT_EQ(p->TakeLog().size(), 5u);
  p->TakeExchanges();
  m->OnDeactivate();
  m->OnActivate();  // activation reads afresh: one read, one batch
  m->ShowUI();
  EXPECT_EQ(p->TakeExchanges(), 2u);
}

TEST_F(DisplayTest, ShowUiSwitchesToTheDefaultModeOnActivation) {
  auto m = Make();
  TestPanel* p = m->panel();
  p->values["config_switch_default_mode_when_enable_ime"] = "true";
  p->values["current_mode"] = "kb_en_26key";
  p->values["current_language"] = "en_us";
  p->values["config_default_mode"] = "kb_zh_cn_pc_pinyin_26key";
  p->values["config_default_language"] = "zh_cn";
  m->ShowUI();  // not an activation
  EXPECT_EQ(p->values["current_mode"], "kb_en_26key");
  m->OnDeactivate();
  m->OnActivate();
  m->ShowUI();
  EXPECT_EQ(p->values["current_mode"], "kb_zh_cn_pc_pinyin_26key");
}

TEST_F(DisplayTest, DraggedStatusIsMovedDirectly) {
  auto m = Make();
  TestPanel* p = m->panel();
  p->windows["status"] = {1900, 1070, 200, 40};  // partly off the monitor
  p->Raise(vexa::panel::IPanel::EndDragWindow, "status");
  EXPECT_EQ(p->TakeLog().back(), "move status 1720,1040");
  // The start of a drag, handled while the pointer already holds the window
  // elsewhere (over the edge): nothing moves it under the pointer, the drop
  // places it.
  p->windows["status"] = {1900, 100, 200, 40};
  p->Raise(vexa::panel::IPanel::BeginDragWindow, "status");
  p->Raise(vexa::panel::IPanel::BeginDragWindow, "composition");
  EXPECT_TRUE(p->TakeLog().empty());
  p->Raise(vexa::panel::IPanel::EndDragWindow, "status");
  EXPECT_EQ(p->TakeLog().back(), "move status 1720,100");
}

// Our windows never lie on one another, and a window the user drops stays
// where it lands, 0 being a coordinate, on whichever monitor it lands. One
// session through a story of steps: the windows' rectangles as the panel
// then reports them, the event, and the moves the module sends.
TEST_F(DisplayTest, WindowsStayApartAndDropsStayWhereTheyLand) {
  TestPlugins().monitors = {{{0, 0, 1920, 1080}, true}, {{1920, 0, 1920, 1080}, false}};
  const std::string user = Scratch() + "/home/.config/vexa/module/im/test/vexa/frontend.ini";
  std::remove(user.c_str());
  const std::string ini = FrontendIni(
      "[module]\nShowSoftKeyboard=true\nSaveLastPosition=true\nLoadLastPosition=true\n");
  auto m = std::make_unique<TestModule>(ini);
  m->Reload(true, false, true);
  TestPanel* p = m->panel();
  p->values = {{"config_softkeyboard_wnd_follow_cursor", "true"},
               {"config_panel_status_show", "true"}};
  enum Event {
    kShowUI,
    kDropStatus,
    kDropKeyboard,
    kKeyboardShown,
    kKeyboardBarSized,
    kKeyboardBarShown,
    kKeyboardBarHidden
  };
  const Rect wide{0, 520, 1920, 560};  // as wide as the screen (scale 2)
  const struct Step {
    const char* name;
    Rect status, keyboard;
    Event event;
    std::vector<std::string> moves;
  } steps[] = {
      // The bar's default place (1196,872) lies on the keyboard: it goes
      // above it.
      {"defaults", {0, 0, 340, 80}, wide, kShowUI, {"move status 1196,440"}},
      {"typing keeps them", {1196, 440, 340, 80}, wide, kShowUI, {}},
      {"bar dropped at the left edge", {0, 200, 340, 80}, wide, kDropStatus, {}},
      {"bar dropped at the top edge", {800, 0, 340, 80}, wide, kDropStatus, {}},
      {"bar dropped in the top left corner", {0, 0, 340, 80}, wide, kDropStatus, {}},
      {"and it stays there", {0, 0, 340, 80}, wide, kShowUI, {}},
      {"bar dropped onto the keyboard",
       {800, 600, 340, 80},
       wide,
       kDropStatus,
       {"move status 800,440"}},
      {"keyboard dropped onto the bar",
       {800, 440, 340, 80},
       {0, 300, 1920, 560},
       kDropKeyboard,
       {"move softkeyboard 0,520"}},
      {"keyboard grown over the bar",
       {800, 440, 340, 80},
       {0, 400, 1920, 680},
       kKeyboardShown,
       {"move status 800,320"}},
      // The keyboard's composition bar, just above it while the user
      // composes, is kept off too, but only while it shows: a bar dropped
      // where it would lie stays there until it does.
      {"the keyboard's composition bar sized, hidden",
       {800, 320, 340, 80},
       {0, 400, 1920, 680},
       kKeyboardBarSized,
       {}},
      {"bar dropped where the hidden composition bar shows",
       {800, 310, 340, 80},
       {0, 400, 1920, 680},
       kDropStatus,
       {}},
      {"the keyboard's composition bar shown",
       {800, 310, 340, 80},
       {0, 400, 1920, 680},
       kKeyboardBarShown,
       {"move status 800,256"}},
      {"and hidden", {800, 256, 340, 80}, {0, 400, 1920, 680}, kKeyboardBarHidden, {}},
      {"bar dropped there again", {800, 300, 340, 80}, {0, 400, 1920, 680}, kDropStatus, {}},
      {"keyboard dropped on the second monitor",
       {800, 320, 340, 80},
       {2097, 560, 1080, 432},
       kDropKeyboard,
       {}},
      {"typing leaves it there", {800, 320, 340, 80}, {2097, 560, 1080, 432}, kShowUI, {}},
      {"keyboard dropped in the top left corner",
       {800, 600, 340, 80},
       {0, 0, 1080, 432},
       kDropKeyboard,
       {}},
      {"and it stays there", {800, 600, 340, 80}, {0, 0, 1080, 432}, kShowUI, {}},
  };
  auto moves = [](const std::vector<std::string>& log) {
    std::vector<std::string> out;
    for (const std::string& line : log) {
      if (line.rfind("move status", 0) == 0 || line.rfind("move softkeyboard", 0) == 0) {
        out.push_back(line);
      }
    }
    return out;
  };
  m->OnActivate();
  for (const Step& s : steps) {
    p->windows["status"] = s.status;
    p->windows["softkeyboard"] = s.keyboard;
    p->TakeLog();
    switch (s.event) {
      case kShowUI:  // a key typed: the windows show and report their sizes
        m->ShowUI();
        (void)m->OnKeyDown('a');
        p->RaiseSize("softkeyboard", s.keyboard.w, s.keyboard.h);
        p->Raise(vexa::panel::IPanel::ShowWindow, "status");
        break;
      case kDropStatus:
        p->Raise(vexa::panel::IPanel::EndDragWindow, "status");
        break;
      case kDropKeyboard:
        p->Raise(vexa::panel::IPanel::EndDragWindow, "softkeyboard");
        break;
      case kKeyboardShown:
        p->RaiseSize("softkeyboard", s.keyboard.w, s.keyboard.h);
        break;
      case kKeyboardBarSized:
        p->RaiseSize("softkeyboard_comp", s.keyboard.w, 64);
        break;
      case kKeyboardBarShown:
        p->windows["softkeyboard_comp"] = {s.keyboard.x, s.keyboard.y - 64, s.keyboard.w, 64};
        p->Raise(vexa::panel::IPanel::ShowWindow, "softkeyboard_comp");
        break;
      case kKeyboardBarHidden:
        p->Raise(vexa::panel::IPanel::HideWindow, "softkeyboard_comp");
        break;
    }
    EXPECT_EQ(moves(p->TakeLog()), s.moves) << s.name;
  }
  // The drops at 0,0 were stored as places, and come back at the next start.
  const std::string text = vexa::test_files::read_file(user);
  for (const char* key : {"x_softkeyboard = 0", "y_softkeyboard = 0"}) {
    EXPECT_NE(text.find(key), text.npos) << key << "\n" << text;
  }
  m.reset();
  TestModule again(ini);
  again.Reload(true, false, true);
  const std::vector<std::string>& log = again.panel()->log;
  EXPECT_NE(std::find(log.begin(), log.end(), "move softkeyboard 0,0"), log.end());
}

// The status bar keeps off the T9 keyboard and its composition bar while the
// panel says the T9 keyboard shows (it settles before the bar); hidden, it
// takes no room.
TEST_F(DisplayTest, StatusKeepsOffTheShownT9Keyboard) {
  TestPlugins().monitors = {{{0, 0, 1920, 1080}, true}};
  auto m = Make();
  TestPanel* p = m->panel();
  const Rect t9{1200, 880, 480, 88}, t9_bar{1200, 844, 480, 36};
  p->Raise(vexa::panel::IPanel::ShowWindow, "t9keyboard");
  p->windows["t9keyboard"] = t9;  // where the panel put it
  p->windows["t9keyboard_comp"] = t9_bar;
  auto status_move = [](const std::vector<std::string>& log) -> std::optional<Rect> {
    for (const std::string& line : log) {
      int x = 0, y = 0;
      if (std::sscanf(line.c_str(), "move status %d,%d", &x, &y) == 2) return Rect{x, y, 200, 40};
    }
    return std::nullopt;
  };
  auto apart = [](const Rect& a, const Rect& b) {
    return a.x + a.w <= b.x || b.x + b.w <= a.x || a.y + a.h <= b.y || b.y + b.h <= a.y;
  };
  p->windows["status"] = {1300, 900, 200, 40};  // dropped onto it
  p->TakeLog();
  p->Raise(vexa::panel::IPanel::EndDragWindow, "status");
  std::vector<std::string> log = p->TakeLog();
  const std::optional<Rect> moved = status_move(log);
  ASSERT_TRUE(moved.has_value()) << ::testing::PrintToString(log);
  EXPECT_TRUE(apart(*moved, t9) && apart(*moved, t9_bar)) << moved->x << "," << moved->y;
  // Hidden: a drop there stays.
  p->Raise(vexa::panel::IPanel::HideWindow, "t9keyboard");
  p->windows["status"] = {1300, 900, 200, 40};
  m->now += 200;
  p->TakeLog();
  p->Raise(vexa::panel::IPanel::EndDragWindow, "status");
  log = p->TakeLog();
  EXPECT_FALSE(status_move(log).has_value()) << ::testing::PrintToString(log);
}

// An adapter that does not wait for the window reads sends them itself and
// hands the event over with the answer.
TEST_F(DisplayTest, WindowReadsSentAheadServeTheirEvent) {
  auto m = Make();
  TestPanel* p = m->panel();
  auto answer = [&](int& ret) {
    std::string value;
    ret = p->acquire_engine_stat(m->WindowReadsRequest(), value);
    p->TakeExchanges();
    return value;
  };
  m->OnKeyDown('A');
  p->TakeExchanges();
  using vexa::panel::IPanel;
  EXPECT_FALSE(m->WindowEventNeedsReads(IPanel::ShowWindow, "candidate"));
  EXPECT_FALSE(m->WindowEventNeedsReads(IPanel::ShowWindow, "t9keyboard"));
  EXPECT_FALSE(m->WindowEventNeedsReads(IPanel::EndDragWindow, "status"));
  ASSERT_TRUE(m->WindowEventNeedsReads(IPanel::ShowWindow, "composition"));
  int ret = -1;
  std::string value = answer(ret);  // the composition at 0,0
  ASSERT_EQ(ret, 0);
  p->windows["composition"] = {400, 120, 300, 40};  // moved after the answer
  m->cursor[0] = 400;
  m->NoteWindowReads(ret, value);
  p->Raise(vexa::panel::IPanel::ShowWindow, "composition");
  // Placed from the answer, which had it elsewhere: no read, one move.
  EXPECT_EQ(p->TakeExchanges(), 1u);
  EXPECT_EQ(p->TakeLog().back(), "move composition 400,120");
  m->DropWindowReads();
  EXPECT_FALSE(m->WindowEventNeedsReads(IPanel::ShowWindow, "status"));  // fresh within the key

  // Reads asked for before a later key serve their event; the key's own
  // events read again.
  m->now += 60;
  m->OnKeyDown('B');
  value = answer(ret);
  m->OnKeyDown('C');
  p->TakeExchanges();
  m->NoteWindowReads(ret, value);
  p->RaiseSize("composition", 310, 40);
  m->DropWindowReads();
  EXPECT_EQ(p->TakeExchanges(), 0u);
  EXPECT_TRUE(m->WindowEventNeedsReads(IPanel::ShowWindow, "composition"));
  // The same size again within 100 ms reads nothing.
  EXPECT_FALSE(m->WindowEventNeedsReads(IPanel::SizeChanged, "composition", 310, 40));
  EXPECT_TRUE(m->WindowEventNeedsReads(IPanel::SizeChanged, "composition", 320, 40));

  // A failed call is a failed read: the event asks nothing in its place.
  p->TakeLog();
  m->NoteWindowReads(-1, "");
  p->RaiseSize("composition", 320, 40);
  const std::vector<std::string> log = p->TakeLog();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& line) { return line.rfind("rect ", 0) == 0; }),
            0);
  EXPECT_EQ(p->TakeExchanges(), 1u);  // the move, from the cursor alone
  m->DropWindowReads();
  // Answers no event took serve nobody later.
  m->now += 200;
  m->NoteWindowReads(-1, "");
  m->DropWindowReads();
  p->RaiseSize("composition", 330, 40);
  EXPECT_GE(p->TakeExchanges(), 1u);
  EXPECT_FALSE(m->WindowEventNeedsReads(IPanel::ShowWindow, "composition"));
}

TEST_F(DisplayTest, TypingCostsAtMostThreeExchangesPerKeystroke) {
  auto m = Make();
  TestPanel* p = m->panel();
  int letters = 0;
  p->on_key_down = [&](TestPanel& panel, int) {
    ++letters;
    if (letters == 1) panel.Raise(vexa::panel::IPanel::ShowWindow, "composition");
    panel.RaiseSize("composition", 20 + 10 * letters, 40);
  };
  size_t worst = 0;
  for (int i = 0; i < 200; ++i) {
    m->now += 60;  // typing speed: well inside the 180 ms rule
    p->TakeExchanges();
    // As the Fcitx 5 add-on does for each key event.
    m->OnActivate();
    m->ShowUI();
    EXPECT_EQ(m->OnKeyDown('A' + i % 26), 1);
    m->OnActivate();
    m->ShowUI();
    EXPECT_EQ(m->OnKeyUp('A' + i % 26), 1);
    if (i > 0) worst = std::max(worst, p->TakeExchanges());
  }
  EXPECT_LE(worst, 3u);
}

}  // namespace
}  // namespace im_test
