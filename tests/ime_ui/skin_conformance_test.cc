// Every control a window of the set looks up, by name and kind, exists in
// the default skin's layouts.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ime_test_util.h"
#include "simple_windows.h"
#include "vexa/ui/ui_app.h"
#include "vexa/ui/ui_builder.h"
#include "vexa/ui/ui_resource.h"
#include "vexa/ui/ui_window.h"

namespace {

// Builds a layout as the windows do (the keyboard's own tab layout, then
// the plug-in's tags).
class LayoutWindow : public CWindowImpBase {
 public:
  // Takes the file name by value and moves it into the member, so the window owns its copy and
  // does not depend on the caller's string.
  explicit LayoutWindow(std::string file) : file_(std::move(file)) {}
  std::string GetSkinFile() override { return file_; }
  // Chooses the class for a tag. KbdTabLayout gives a new CUIKbdTabLayout, returned as a raw
  // pointer that this class does not keep. Any other tag gives null, meaning that this window has
  // no control of its own for it. Without this override the keyboard's tab_keyboard row could not
  // be checked against the window's own class.
  CUIControl* CreateControl(const char* tag) override {
    // The tag is turned into a std::string because == on two char pointers would compare
    // addresses, not text.
    return std::string(tag) == "KbdTabLayout" ? new CUIKbdTabLayout() : nullptr;
  }

 private:
  std::string file_;
};

// One row is one promise the skin must keep: in this layout, a control of this name answers to
// this kind. The same name may stand in several layouts with different kinds: tab_keyboard is a
// KbdTabLayout in window_virtualkeyboard.xml but a TabLayout in window_t9.xml. So a row is only
// meaningful with all three fields together.
struct Expected {
  // Serves both as the file to build and as the key under which Check keeps the built window, so
  // rows must spell the same layout alike to share one window.
  const char* layout;
  const char* name;
  // Passed as it stands to GetInterface, so it has to be spelled as the framework's interface
  // name.
  const char* kind;  // the framework interface the window asks for
};

// Soft keyboard: construction, key path, candidates, pages, modes, clicks.
const Expected kKeyboard[] = {
    {"window_virtualkeyboard.xml", "tab_keyboard", "KbdTabLayout"},
    {"window_virtualkeyboard.xml", "toast_word", "HorizontalLayout"},
    {"window_virtualkeyboard.xml", "toast_word_text", "Label"},
    {"window_virtualkeyboard.xml", "handinput_panel", "Control"},
    {"window_virtualkeyboard.xml", "tab_pinyinlist", "TabLayout"},
    {"window_virtualkeyboard.xml", "pinyinlist", "VerticalLayout"},
    {"window_virtualkeyboard.xml", "opt_word", "Option"},
    {"window_virtualkeyboard.xml", "btn_english", "Control"},
    {"window_virtualkeyboard.xml", "btn_sym_lock", "Option"},
    {"window_virtualkeyboard.xml", "toast", "Control"},
    {"window_virtualkeyboard.xml", "morecand", "TileLayout"},
    {"window_virtualkeyboard.xml", "composition_box", "HorizontalLayout"},
    {"window_virtualkeyboard.xml", "composition", "Label"},
    {"window_virtualkeyboard.xml", "page_rare_tip", "TabLayout"},
    {"window_virtualkeyboard.xml", "list_menu_mode", "List"},
    {"window_virtualkeyboard.xml", "btn_menu_voice_mode", "Button"},
    {"window_virtualkeyboard.xml", "tab_toolbar", "TabLayout"},
    {"window_virtualkeyboard.xml", "cand", "HorizontalLayout"},
    {"window_virtualkeyboard.xml", "btn_morecand_show", "Control"},
    {"window_virtualkeyboard.xml", "btn_close_cand", "Control"},
    {"window_virtualkeyboard.xml", "btn_close_cand_left", "Control"},
    {"window_virtualkeyboard.xml", "26keyEnglish", "Container"},
    {"window_virtualkeyboard.xml", "opt_multi_shift", "Option"},
    {"window_virtualkeyboard.xml", "opt_multi_ctrl", "Option"},
    {"window_virtualkeyboard.xml", "opt_multi_menu", "Option"},
    {"window_virtualkeyboard.xml", "opt_multi_caps", "Option"},
    {"window_virtualkeyboard.xml", "opt_en26_shift", "Option"},
    {"window_virtualkeyboard.xml", "page_morecand", "Container"},
    {"window_virtualkeyboard.xml", "btn_more_cand_pageup", "Button"},
    {"window_virtualkeyboard.xml", "btn_more_cand_pagedown", "Button"},
    {"window_virtualkeyboard.xml", "page_symbols", "Container"},
    {"window_virtualkeyboard.xml", "tab_symbols_page", "TabLayout"},
    {"window_virtualkeyboard.xml", "opt_symbols_page", "HorizontalLayout"},
    {"window_virtualkeyboard.xml", "btn_sym_pageup", "Button"},
    {"window_virtualkeyboard.xml", "btn_sym_pagedown", "Button"},
    {"window_virtualkeyboard.xml", "btn_back", "Control"},
    {"window_virtualkeyboard.xml", "shuzi", "Container"},
    {"window_virtualkeyboard.xml", "9key", "Container"},
    {"window_virtualkeyboard.xml", "container_switchbtn", "TileLayout"},
    {"window_virtualkeyboard.xml", "btn_switch_left", "Button"},
    {"window_virtualkeyboard.xml", "btn_switch_right", "Button"},
    {"window_virtualkeyboard.xml", "btn_menu", "Button"},
    {"window_virtualkeyboard.xml", "menu_text", "Label"},
    {"window_virtualkeyboard.xml", "list_menu", "List"},
    {"window_virtualkeyboard.xml", "voice_switch", "Option"},
    {"window_virtualkeyboard.xml", "error_tip", "Control"},
    {"window_virtualkeyboard.xml", "btn_hide", "Control"},
    {"window_virtualkeyboard.xml", "btn_hand_set", "Control"},
};

// The other windows of the set.
const Expected kWindows[] = {
    {"window_composition.xml", "composition", "Label"},
    {"window_compositiont9.xml", "composition", "Label"},
    {"window_number.xml", "close", "Control"},
    {"window_number.xml", "confirm", "Control"},
    {"window_pc_composition.xml", "compositionl", "Label"},
    {"window_pc_composition.xml", "composition_hint", "Label"},
    {"window_pc_composition.xml", "hor_cands", "HorizontalLayout"},
    {"window_pc_composition.xml", "btn_pageup", "Button"},
    {"window_pc_composition.xml", "btn_pagedown", "Button"},
    {"window_pc_composition.xml", "pinyin", "HorizontalLayout"},
    {"window_status.xml", "btn_a", "Button"},
    {"window_status.xml", "btn_cn", "Button"},
    {"window_status.xml", "btn_en", "Button"},
    {"window_status.xml", "btn_fo", "Button"},
    {"window_status.xml", "btn_cn_sym", "Button"},
    {"window_status.xml", "btn_en_sym", "Button"},
    {"window_status.xml", "btn_full_sym", "Button"},
    {"window_status.xml", "btn_half_sym", "Button"},
    {"window_status.xml", "btn_mode", "Option"},
    {"window_status.xml", "btn_language", "Option"},
    {"window_status.xml", "btn_keybord", "Option"},
    {"window_status.xml", "btn_voice", "Option"},
    {"window_status.xml", "btn_set", "Button"},
    {"window_status.xml", "btn_jian", "Button"},
    {"window_status.xml", "btn_fan", "Button"},
    {"window_status.xml", "btn_symbol", "Button"},
    {"window_tip.xml", "tip", "Label"},
    {"window_language.xml", "list_menu", "List"},
    {"window_modeswitch.xml", "switch_container", "TileLayout"},
    {"window_modeswitch.xml", "btn_switch_left", "Button"},
    {"window_modeswitch.xml", "btn_switch_right", "Button"},
    {"window_modeswitch.xml", "closebtn", "Control"},
    {"window_modeswitch.xml", "error_tip", "Control"},
    {"window_t9.xml", "tab_keyboard", "TabLayout"},
    {"window_t9.xml", "opt_symbols_page", "TileLayout"},
    {"window_t9.xml", "tab_symbols_page", "TabLayout"},
    {"window_t9.xml", "btn_sym_pageup", "Button"},
    {"window_t9.xml", "btn_sym_pagedown", "Button"},
    {"window_t9.xml", "syms_left", "Button"},
    {"window_t9.xml", "syms_right", "Button"},
    {"window_t9.xml", "pinyin", "HorizontalLayout"},
    {"window_t9.xml", "candslist", "HorizontalLayout"},
    {"window_t9.xml", "cands_left", "Button"},
    {"window_t9.xml", "cands_right", "Button"},
    {"window_handinput_set.xml", "hand_width_6", "Option"},
    {"window_handinput_set.xml", "hand_width_8", "Option"},
    {"window_handinput_set.xml", "hand_width_10", "Option"},
    {"window_handinput_set.xml", "hand_speed_800", "Option"},
    {"window_handinput_set.xml", "hand_speed_1500", "Option"},
    {"window_handinput_set.xml", "hand_speed_2500", "Option"},
    {"window_handinput_set.xml", "color1", "Option"},
    {"window_handinput_set.xml", "color5", "Option"},
    {"window_handinput_set.xml", "confirm", "Control"},
    {"symbol/window_symbol.xml", "et_search", "Edit"},
    {"symbol/window_symbol.xml", "btn_search", "Button"},
    {"symbol/window_symbol.xml", "lb_search_result", "Label"},
    {"symbol/window_symbol.xml", "hl_parent", "HorizontalLayout"},
    {"symbol/window_symbol.xml", "page_symbol", "VerticalLayout"},
    {"symbol/window_symbol.xml", "page_search", "VerticalLayout"},
    {"symbol/window_symbol.xml", "page_search_result", "VerticalLayout"},
    {"symbol/window_symbol.xml", "page_search_empty", "VerticalLayout"},
    {"symbol/window_symbol_tip.xml", "tip", "Label"},
    {"symbol/window_symbol_tip.xml", "tip_name", "Label"},
};

// Sets up the framework, plug-in and skin path once, then lets each test run its table through
// Check. Layouts are built on first use and looked up by name, without showing a window or
// simulating input.
class SkinConformance : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, since what it sets up is shared rather than per
  // fixture. The order matters: the framework starts first, then the plug-in is loaded, and only
  // then can layouts that use the plug-in's tags be built. A failed ASSERT returns at once and
  // leaves out the later steps.
  static void SetUpTestSuite() {
    ASSERT_TRUE(CUIApp::Init(0, nullptr));
    ASSERT_TRUE(GlobalManager::LoadPlugin(vexa::ime_ui::test::Env("VEXA_STUB_PLUGIN", "").c_str()));
    // The resource manager is reached through static calls, so its state outlives any single
    // fixture. It is cleared before the new path is set, and the relative names used below, such
    // as global.xml, are then looked up in the default skin's folder.
    CResourceMgr::ClearResourceMemory();
    CResourceMgr::SetResourePath((vexa::ime_ui::test::SkinParent() + "/default").c_str());
  }
  // Checks one row in three steps: get or build the window, find the control, ask it for the kind.
  // A failed ASSERT leaves only this function, not the calling loop, so one run goes on to the
  // remaining rows and can report several mismatches.
  void Check(const Expected& e) {
    // On a new key, operator[] inserts an empty pointer. Holding it by reference lets the block
    // below fill the map's own entry. For window_number.xml, the row for close builds the window
    // and the row for confirm finds it ready.
    auto& window = windows_[e.layout];
    if (!window) {
      window = std::make_unique<LayoutWindow>(e.layout);
      ASSERT_TRUE(window->Create(nullptr, e.layout, 0, 0, 0, 0)) << e.layout;
    }
    // The search is made in this row's window, so a control of the same name in another layout
    // cannot satisfy it.
    CUIControl* c = window->FindControl(e.name);
    // Must stop here on null, because the next check calls through the pointer.
    ASSERT_NE(c, nullptr) << e.layout << ": " << e.name;
    // A null interface means that the name exists but on a control of another kind. Code that
    // casts the result of GetInterface relies on this match, so finding the name alone is not
    // enough.
    EXPECT_NE(c->GetInterface(e.kind), nullptr)
        << e.layout << ": " << e.name << " is no " << e.kind;
  }
  // Owns the windows, keyed by layout text. GoogleTest makes a new fixture object for each test,
  // so windows are shared between the rows of one test but not between tests.
  std::map<std::string, std::unique_ptr<LayoutWindow>> windows_;
};

// Every row of this table names the same layout, so the keyboard window is built once and then
// searched for each row.
TEST_F(SkinConformance, SoftKeyboardHasEveryControlItLooksUp) {
  for (const Expected& e : kKeyboard) Check(e);
}

// This table spans many layouts, and a window is built the first time its layout comes up. A
// window that starts looking up another control needs a row here, as the tables are kept by hand.
TEST_F(SkinConformance, EveryOtherWindowHasEveryControlItLooksUp) {
  for (const Expected& e : kWindows) Check(e);
}

// Covers what the tables cannot: files and named styles that are not controls in a layout. It
// builds no window and needs only the suite's resource path.
TEST_F(SkinConformance, DataFilesAndStylesArePresent) {
  for (const char* file : {"global.xml", "symbol/symbol.json"}) {
    EXPECT_TRUE(CResourceMgr::ResourceExists(file)) << file;
  }
  StyleManager styles;
  // The lookups below read what this call put into the local manager, so a failed parse ends the
  // test instead of reporting each style as absent.
  ASSERT_TRUE(CDialogBuilder::ParseStyle("global.xml", &styles));
  // Styles are found by name, and only their presence is tested, not their content. Renaming one
  // in global.xml fails here with that name in the message.
  for (const char* style : {"cand_item", "morecand_item", "pc_cand_item", "switch", "switchtop",
                            "switch_status", "switchtop_status", "key", "funckey"}) {
    EXPECT_NE(styles.GetStyle(style), nullptr) << style;
  }
  // Fonts are looked up by a text id, so 18 and 14 are strings here, not numbers.
  for (const char* font : {"18", "14"}) EXPECT_NE(styles.GetFont(font), nullptr) << font;
}

}  // namespace
