// The Fcitx 5 add-on's key folding and cursor rectangle rules.
#include "key_code.h"

#include <gtest/gtest.h>

#include "vexa/utility/key.h"

namespace vexa::fcitx5 {
namespace {

using namespace vexa::helper;

TEST(KeyCode, FoldsModifiersAndLocksButNotMod5) {
  struct Case {
    uint32_t symbol, states;
    int expected;
  } cases[] = {
      {'a', 0, key_symbol_to_vkey('a')},
      {'a', kStateShift, set_shift_down(key_symbol_to_vkey('a'))},
      {'a', kStateCtrl | kStateAlt, set_alt_down(set_ctrl_down(key_symbol_to_vkey('a')))},
      {'a', kStateCapsLock | kStateNumLock,
       set_num_locked(set_caps_locked(key_symbol_to_vkey('a')))},
      {'a', kStateMod5, key_symbol_to_vkey('a')},  // AltGr is not Scroll Lock
      {0xff0d, kStateShift | kStateMod5, set_shift_down(key_symbol_to_vkey(0xff0d))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeyCode(c.symbol, c.states), c.expected) << c.symbol << " " << c.states;
    EXPECT_FALSE(is_scroll_locked(KeyCode(c.symbol, c.states)));
  }
}

TEST(KeyCode, SuperHyperAndMetaAreForeign) {
  const uint32_t foreign[] = {kStateSuper,  kStateSuper2, kStateHyper,
                              kStateHyper2, kStateMeta,   kStateSuper | kStateShift};
  for (uint32_t s : foreign) EXPECT_TRUE(HasForeignModifier(s)) << s;
  const uint32_t own[] = {0,          kStateShift,    kStateCtrl,   kStateAlt,
                          kStateMod5, kStateCapsLock, kStateNumLock};
  for (uint32_t s : own) EXPECT_FALSE(HasForeignModifier(s)) << s;
}

TEST(PassedOnText, PlainCharacterKeysOnly) {
  struct Case {
    uint32_t unicode, states;
    const char* text;
  } cases[] = {
      {'4', 0, "4"},
      {'A', kStateShift, "A"},
      {'a', kStateCapsLock | kStateNumLock, "a"},
      {' ', 0, " "},
      {0x4e2d, 0, "\xe4\xb8\xad"},  // a character symbol
      {'a', kStateCtrl, ""},
      {'a', kStateAlt | kStateShift, ""},
      {0x20ac, kStateMod5, ""},  // an AltGr level stays a key
      {'a', kStateSuper, ""},
      {0x08, 0, ""},  // BackSpace
      {0x0d, 0, ""},  // Return
      {0x09, 0, ""},  // Tab
      {0x1b, 0, ""},  // Escape
      {0x7f, 0, ""},  // Delete
      {0x85, 0, ""},
      {0, 0, ""},  // arrows, modifiers: no character
      {0xd800, 0, ""},
      {0x110000, 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PassedOnText(c.unicode, c.states), c.text) << c.unicode << " " << c.states;
  }
}

TEST(KeyOfText, OnePrintableAsciiCharacterOnly) {
  struct Case {
    const char* text;
    uint32_t key;
  } cases[] = {
      {"=", '='},
      {"-", '-'},
      {"4", '4'},
      {"A", 'A'},
      {" ", ' '},
      {"~", '~'},
      {"", 0},
      {"==", 0},
      {"\x7f", 0},
      {"\t", 0},
      {"\x19", 0},
      {"\xef\xbc\x9d", 0},  // a full-width equals sign
      {"\xe3\x80\x82", 0},  // an ideographic full stop
  };
  for (const Case& c : cases) EXPECT_EQ(KeyOfText(c.text), c.key) << c.text;
}

TEST(CursorRectangle, PlatformTable) {
  struct Case {
    const char* name;
    bool app_wayland;
    const char* qt;
    const char* gtk;
    double scale;
    tagCursorRect expected;
  } cases[] = {
      // Rectangle left 100, top 50, right 109, bottom 69; window at 30, 40.
      {"wayland app, x11 windows", true, "xcb", "", 2.0, {260, 180, 18, 38}},
      {"x11 app, x11 windows", false, "", "x11", 2.0, {100, 50, 9, 19}},
      {"wayland app, wayland windows", true, "wayland", "", 2.0, {130, 90, 9, 19}},
      {"x11 app, wayland windows", false, "wayland", "wayland", 2.0, {50, 25, 4, 9}},
      {"no panel: windows count as wayland", false, "", "", 1.0, {100, 50, 9, 19}},
  };
  for (const Case& c : cases) {
    tagCursorInput in;
    in.left = 100, in.top = 50, in.right = 109, in.bottom = 69;
    in.window_x = 30, in.window_y = 40, in.scale = c.scale;
    in.app_on_wayland = c.app_wayland, in.qt_platform = c.qt, in.gtk_backend = c.gtk;
    EXPECT_EQ(CursorRectangle(in), c.expected) << c.name;
  }
}

TEST(CandidateRoute, ChosenPerContextOrForced) {
  using R = eCandidateRoute;
  struct {
    const char* setting;
    bool app_wayland, ime_x11, learned;
    R route;
  } const cases[] = {
      // An X11 application's rectangle is a screen position: own windows.
      {"auto", false, true, false, R::own_windows},
      {"", false, false, false, R::own_windows},
      // A Wayland application: own windows only where they can be placed.
      {"auto", true, true, true, R::own_windows},
      {"auto", true, true, false, R::framework_panel},
      {"auto", true, false, true, R::framework_panel},  // never shown (no Xwayland)
      {"", true, false, false, R::framework_panel},
      // The setting forces either way.
      {"own", true, false, false, R::own_windows},
      {"fcitx", false, true, true, R::framework_panel},
      {"fcitx", true, true, true, R::framework_panel},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseCandidateRoute(c.setting, c.app_wayland, c.ime_x11, c.learned), c.route)
        << c.setting << " " << c.app_wayland << c.ime_x11 << c.learned;
  }
}

TEST(PanelContent, FromThePublishedResult) {
  EXPECT_EQ(ParsePanelContent("ni'hao", "你好\n拟好\n你", "1", "false", "true"),
            (tagPanelContent{"ni'hao", {"你好", "拟好", "你"}, 1, false, true, {}, {}}));
  // Nothing composed, nothing to show; a focus outside the page is none.
  EXPECT_EQ(ParsePanelContent("", "", "", "", ""), tagPanelContent{});
  EXPECT_EQ(ParsePanelContent("a", "阿", "3", "true", "false"),
            (tagPanelContent{"a", {"阿"}, -1, true, false, {}, {}}));
  EXPECT_EQ(ParsePanelContent("a", "阿", "x", "", "").focus, -1);
  // An empty line is a candidate of its own (the list's own separator).
  EXPECT_EQ(ParsePanelContent("a", "\n阿", "0", "", "").candidates,
            (std::vector<std::string>{"", "阿"}));
}

// The input panel shows the page the key flow pages by, whatever the look-ahead
// published behind it: every label shown is a key that selects its candidate.
TEST(PanelContent, ThePageOfTheKeyFlow) {
  const std::string nine = "一\n二\n三\n四\n五\n六\n七\n八\n九\n十\n十一";
  struct Case {
    std::string page_size, alphabet, click_only;
    size_t shown;
    std::string first_label, last_label;
    int last_key;
  } cases[] = {
      {"6", "false", "false", 6, "1. ", "6. ", '6'},
      {"7", "", "", 7, "1. ", "7. ", '7'},
      {"9", "false", "false", 9, "1. ", "9. ", '9'},
      {"12", "false", "false", 9, "1. ", "9. ", '9'},  // no tenth label
      {"", "false", "false", 5, "1. ", "5. ", '5'},    // the key flow's own default
      {"0", "false", "false", 5, "1. ", "5. ", '5'},
      {"x", "false", "false", 5, "1. ", "5. ", '5'},
      {"6", "true", "false", 6, "a. ", "f. ", 'f'},  // letters select (V mode)
      {"6", "false", "true", 6, "", "", 0},          // clicked only
  };
  for (const Case& c : cases) {
    tagPanelContent content = ParsePanelContent("shi", nine, "7", "false", "true");
    ShapePage(content, c.page_size, c.alphabet, c.click_only);
    SCOPED_TRACE(c.page_size + "/" + c.alphabet + "/" + c.click_only);
    ASSERT_EQ(content.candidates.size(), c.shown);
    ASSERT_EQ(content.labels.size(), c.shown);
    ASSERT_EQ(content.select_keys.size(), c.shown);
    EXPECT_EQ(content.candidates.back(),
              std::vector<std::string>(
                  {"一", "二", "三", "四", "五", "六", "七", "八", "九"})[c.shown - 1]);
    EXPECT_EQ(content.labels.front(), c.first_label);
    EXPECT_EQ(content.labels.back(), c.last_label);
    EXPECT_EQ(content.select_keys.back(), c.last_key);
    // The focus (the 8th published) stays only where the page holds it.
    EXPECT_EQ(content.focus, c.shown > 7 ? 7 : -1);
    EXPECT_TRUE(content.has_next);
  }
}

}  // namespace
}  // namespace vexa::fcitx5
