// The UI callback over the real key flow and pinyin engine: its state and
// setting tables, modes, results and the hand-over of asynchronous results.
#include <gtest/gtest.h>

#include "engine_ui_callback.h"
#include "panel_fixture.h"

namespace vexa::panel::test {
namespace {

using S = eInputState;
using C = eInputConfigType;

// Every test starts with a fresh callback built over the staged ini files. Set and Get go to the
// key flow's contexts through the session and bypass the callback's own getters and setters, so a
// test can prepare a context and check what a setter wrote without relying on the code under test.
class CallbackTest : public ::testing::Test {
 protected:
  // A fatal assertion here makes gtest skip the test body, which is why Set can use the key flow
  // pointer without a null check. The locked view ends with SetUp, so the test bodies start
  // without holding it.
  void SetUp() override {
    StageIm("vexa");
    const std::string dir = AppDir() + "/etc/modules/im/fcitx5/vexa/";
    cb = std::make_unique<CEngineUICallbackImpl>((dir + "ise.ini").c_str(),
                                                 (dir + "keyflow.ini").c_str(),
                                                 "frank#im.module=fcitx5|im.name=vexa");
    auto locked = cb->session().lock();
    ASSERT_NE(locked.keyflow(), nullptr);
    ASSERT_NE(locked.engine(), nullptr);
  }
  // The old value is deleted first and a new one is written only when it is not empty, so passing
  // "" leaves the context absent instead of present but empty.
  void Set(const char* name, const std::string& value) {
    auto locked = cb->session().lock();
    locked.keyflow()->DeleteContextValue(vexa::keyflow::Name2ContextID(name));
    if (!value.empty()) locked.keyflow()->SetContextValueByContextIDString(name, value, false);
  }
  // The result of read_context is ignored and v starts out empty, so a context that could not be
  // read looks the same as an empty one.
  std::string Get(const char* name) {
    std::string v;
    cb->session().read_context(name, v);
    return v;
  }

  std::unique_ptr<CEngineUICallbackImpl> cb;
};

// The rows share one callback and their contexts pile up, so order matters. The second
// chinese_punctuation row sets only the language and runs with "true" still in place from the row
// before it.
TEST_F(CallbackTest, StateTable) {
  struct Case {
    S state;
    std::vector<std::pair<const char*, std::string>> contexts;  // "" deletes
    int expected;
  };
  // An absent context does not mean 0 for every state: the two focus states answer -1, while
  // number_page_return_enabled and show_with_current_mode_page answer 1. virtualkeyboard_comp_show
  // answers 1 for "force" but 0 for "true". The last rows cast raw numbers, including -1, and
  // expect 0.
  const Case cases[] = {
      {S::language, {{"current_language_main", "zh"}}, 1},
      {S::language, {{"current_language_main", "en"}}, 0},
      {S::language, {{"current_language_main", "ja"}}, 2},
      {S::language, {{"current_language_main", ""}}, 0},
      {S::chinese_punctuation,
       {{"current_language_main", "en"}, {"state_chinese_punctuation", "true"}},
       0},
      {S::chinese_punctuation, {{"current_language_main", "zh"}}, 1},
      {S::punctuation_switch_enabled, {{"current_language_main", "zh"}}, 1},
      {S::tradition_switch_enabled, {{"current_language_main", "en"}}, 0},
      {S::candidate_focus, {{"result_candidate_focus", ""}}, -1},
      {S::candidate_focus, {{"result_candidate_focus", "3"}}, 3},
      {S::pinyin_focus, {{"pinyin_candidate_focus", ""}}, -1},
      {S::fullshape, {{"state_fullshape", "true"}}, 1},
      {S::virtualkeyboard_comp_show, {{"composition_bar_virtualkeyboard_show", "force"}}, 1},
      {S::virtualkeyboard_comp_show, {{"composition_bar_virtualkeyboard_show", "true"}}, 0},
      {S::number_page_return_enabled,
       {{"panel_virtualkeyboard_page_number_button_return", "disable"}},
       0},
      {S::number_page_return_enabled, {{"panel_virtualkeyboard_page_number_button_return", ""}}, 1},
      {S::symbol_page_locked, {{"panel_virtualkeyboard_page_symbol_button_lock", "locked"}}, 1},
      {S::configurer_available, {{"initialize_configurer_executer", "/bin/x"}}, 1},
      {S::configurer_available, {{"initialize_configurer_executer", ""}}, 0},
      {S::show_with_current_mode_page, {{"virtualkeyboard_show_with_current_mode_page", ""}}, 1},
      {S::show_with_current_mode_page,
       {{"virtualkeyboard_show_with_current_mode_page", "false"}},
       0},
      {S::pc_cands_size, {{"config_pcstyle_cands_size", "12"}}, 12},
      {S::key_click_system_async_timeout, {{"config_key_click_system_async_timeout", "32"}}, 32},
      {S::modifier_key_down, {}, 0},
      {static_cast<S>(9), {}, 0},
      {static_cast<S>(37), {}, 0},
      {static_cast<S>(-1), {}, 0},
  };
  for (const Case& c : cases) {
    for (const auto& [name, value] : c.contexts) Set(name, value);
    EXPECT_EQ(cb->get_state(c.state), c.expected) << static_cast<int>(c.state);
  }
  // The modifier state is driven by set_char_status, not by a context the table could set, so it
  // is pressed and released here.
  EXPECT_EQ(cb->set_char_status(eStatusKeyCode::shift, true), 0);
  EXPECT_EQ(cb->get_state(S::modifier_key_down), 1);
  cb->set_char_status(eStatusKeyCode::shift, false);
  EXPECT_EQ(cb->get_state(S::modifier_key_down), 0);
}

// The return value tells whether the state was written: 1 for the flags and candidate_focus, 0 for
// pinyin_focus and capslock. A flag takes any non-zero value as true, so 5 is stored as "true",
// while candidate_focus keeps its number.
TEST_F(CallbackTest, SetStateWritesOnlyItsSixStates) {
  EXPECT_EQ(cb->set_state(S::fullshape, 5), 1);
  EXPECT_EQ(Get("state_fullshape"), "true");
  EXPECT_EQ(cb->set_state(S::tradition, 0), 1);
  EXPECT_EQ(Get("state_tradition"), "false");
  EXPECT_EQ(cb->set_state(S::candidate_focus, 4), 1);
  EXPECT_EQ(cb->get_state(S::candidate_focus), 4);
  EXPECT_EQ(cb->set_state(S::virtualkeyboard_show_force, 1), 1);
  EXPECT_EQ(Get("panel_virtualkeyboard_show_force"), "true");
  EXPECT_EQ(cb->set_state(S::pinyin_focus, 1), 0);
  EXPECT_EQ(cb->set_state(S::capslock, 1), 0);
  // Had the refused call above written its 1, this context would read "true".
  EXPECT_EQ(Get("state_capslock"), "false");

  // A Chinese mode has to be current first, because the language switch below leaves it and then
  // returns to it.
  ASSERT_TRUE(cb->set_mode("kb_zh_cn_pc_pinyin_26key", "zh_cn", eModeFrom::from_ui));
  // Both calls pass 0 and yet move in opposite directions, so the call toggles and ignores the
  // value. It returns the language it arrived at, in get_state's numbers: 0 for English, then 1
  // for Chinese.
  EXPECT_EQ(cb->set_state(S::language, 0), 0) << "Chinese to English";
  EXPECT_EQ(Get("current_mode"), "invalid");
  EXPECT_EQ(cb->set_state(S::language, 0), 1) << "and back";
  EXPECT_EQ(Get("current_mode"), "kb_zh_cn_pc_pinyin_26key");
}

TEST_F(CallbackTest, ModesPagesAndTheModeList) {
  EXPECT_TRUE(cb->set_mode("kb_en_26key", "direct", eModeFrom::from_panel));
  std::string mode, language;
  cb->get_current_mode(mode, language);
  EXPECT_EQ(mode + "/" + language, "kb_en_26key/direct");
  bool english = false;
  EXPECT_EQ(cb->get_current_page(english), "26keyEnglish");
  EXPECT_TRUE(english);
  // An unknown mode name is refused through the return value.
  EXPECT_FALSE(cb->set_mode("kb_no_such_mode", "xx", eModeFrom::from_ui));

  ASSERT_TRUE(cb->set_mode("kb_zh_cn_pc_pinyin_26key", "zh_cn", eModeFrom::from_ui));
  cb->get_current_mode(mode, language);
  EXPECT_EQ(mode + "/" + language, "kb_zh_cn_pc_pinyin_26key/zh_cn");
  EXPECT_EQ(cb->get_current_page(english), "26keyZhong");
  // The flag was left true by the English page, so this shows that the call also writes false.
  EXPECT_FALSE(english);
  EXPECT_EQ(cb->get_modelanguage("kb_zh_cn_pc_pinyin_26key"), "");

  // The stale entries show that the call replaces the contents of the mode list and the language
  // map instead of adding to them.
  std::map<std::string, std::vector<ModalItem>> languages{{"stale", {}}};
  std::map<std::string, ModalPage> pages;
  std::vector<std::string> modes{"stale"};
  cb->get_supported_modals(languages, pages, &modes);
  EXPECT_EQ(modes,
            (std::vector<std::string>{"kb_zh_cn_pc_pinyin_26key", "kb_zh_cn_touch_pinyin_9key"}));
  // operator[] would insert an empty vector for a missing mode, so the size is asserted before
  // element 0 is read. The final check uses count for the same reason.
  ASSERT_EQ(languages["kb_zh_cn_pc_pinyin_26key"].size(), 1u);
  EXPECT_EQ(languages["kb_zh_cn_pc_pinyin_26key"][0].name, "简体中文");
  EXPECT_EQ(languages["kb_zh_cn_pc_pinyin_26key"][0].language, "zh_cn");
  EXPECT_EQ(pages["kb_zh_cn_touch_pinyin_9key"].page, "9key");
  EXPECT_EQ(pages["kb_zh_cn_pc_pinyin_26key"].name, "拼音");
  EXPECT_EQ(languages.count("stale"), 0u);
}

TEST_F(CallbackTest, KeysAndResults) {
  ASSERT_TRUE(cb->set_mode("kb_zh_cn_pc_pinyin_26key", "zh_cn", eModeFrom::from_ui));
  // Prefix and cursor are filled in beforehand to show that get_results leaves these two fields
  // alone while it writes the composition and candidates.
  tagResult r;
  r.prefix = "p";
  r.cursor = 9;
  // Letters go in as upper-case codes combined with kValid, each pressed and then released. Only
  // the press has to report that it was handled.
  for (char c : std::string("NIHAO")) {
    EXPECT_TRUE(cb->put_char(c | kValid, true, 0)) << c;
    cb->put_char(c | kValid, false, 0);
  }
  ASSERT_EQ(cb->get_results(r), 1);
  EXPECT_EQ(r.composition, "ni'hao");
  ASSERT_FALSE(r.candidates.empty());
  EXPECT_EQ(r.candidates[0], "你好");
  EXPECT_EQ(r.prefix, "p") << "kept";
  EXPECT_EQ(r.cursor, 9u);
  EXPECT_TRUE(cb->select_cand(0));
  cb->clear();
  // After clear there is still a result to fetch: the call returns 1 and overwrites the "ni'hao"
  // left in r.
  ASSERT_EQ(cb->get_results(r), 1);
  EXPECT_EQ(r.composition, "");
}

// Each getter serves items of its own type and gives a fixed answer for others. The alpha is
// stored as a percentage, so 85 reads as 0.85. The float getter answers 1.0 for the volume, the
// int getter 0 for a boolean set to "true", and the bool getter false for a volume of 40.
TEST_F(CallbackTest, SettingTable) {
  Set("config_window_alpha", "85");
  EXPECT_FLOAT_EQ(cb->get_config_float(C::window_alpha), 0.85f);
  EXPECT_FLOAT_EQ(cb->get_config_float(C::tone_volume), 1.0f);
  Set("config_tone_volume", "40");
  EXPECT_EQ(cb->get_config_int(C::tone_volume), 40);
  Set("config_tone_enable", "true");
  EXPECT_EQ(cb->get_config_int(C::tone_enable), 0) << "a boolean item";
  EXPECT_TRUE(cb->get_config_bool(C::tone_enable));
  EXPECT_FALSE(cb->get_config_bool(C::tone_volume));
  std::string color = "#ff102030";
  cb->set_config(C::handinput_line_color, color);
  EXPECT_EQ(cb->get_config(C::handinput_line_color), color);
  std::string custom = "written";
  cb->set_config(C::preedit_custom_string, custom);
  EXPECT_NE(cb->get_config(C::preedit_custom_string), custom) << "read-only item";
  EXPECT_EQ(cb->get_config(C::window_alpha), "");
}

// There is one slot and no queue: the second push replaces the first, and a pop empties the slot.
// A pop that finds nothing returns false and leaves its argument as it was.
TEST_F(CallbackTest, LastResultIsTakenOnce) {
  tagResult first, second, out;
  first.commit = "一";
  second.commit = "二";
  EXPECT_FALSE(cb->pop_last_result(out));
  EXPECT_EQ(cb->push_last_result(first), 0);
  EXPECT_EQ(cb->push_last_result(second), 0);
  ASSERT_TRUE(cb->pop_last_result(out));
  EXPECT_EQ(out.commit, "二");
  out.commit = "untouched";
  EXPECT_FALSE(cb->pop_last_result(out));
  EXPECT_EQ(out.commit, "untouched");
}

// With neither engine nor key flow, calls must still return: actions report false, and get_results
// returns 0 without touching the caller's result.
TEST(CallbackWithoutEngine, AnswersNeutrally) {
  CEngineUICallbackImpl cb("", "", "grace#im.module=fcitx5|im.name=vexa");
  EXPECT_EQ(cb.session().lock().engine(), nullptr);
  EXPECT_FALSE(cb.session().has_keyflow()) << "no key flow on no engine";
  EXPECT_FALSE(cb.put_char('A', true, 0));
  EXPECT_FALSE(cb.set_mode("kb_zh_cn_pc_pinyin_26key", "zh_cn", eModeFrom::from_ui));
  tagResult r;
  r.commit = "kept";
  EXPECT_EQ(cb.get_results(r), 0);
  EXPECT_EQ(r.commit, "kept");
  // The fixture's callback answers 1 for this state when its context is absent; without a key flow
  // the answer is 0.
  EXPECT_EQ(cb.get_state(eInputState::show_with_current_mode_page), 0);
  EXPECT_FLOAT_EQ(cb.get_config_float(eInputConfigType::window_alpha), 1.0f);
  std::string mode, language;
  cb.get_current_mode(mode, language);
  EXPECT_EQ(mode + "/" + language, "kb_en_26key/direct");
  const unsigned char chunk[4] = {};
  EXPECT_FALSE(cb.push_voice_data(chunk, 4, true));
  cb.install_voice_callback(nullptr);
  std::string program = "x", parameters = "y";
  cb.get_config_path(program, parameters);
  EXPECT_EQ(program + parameters, "");
}

// Runs last: this binary sets the windows' application up only here.
TEST(PanelBeforeTheUi, GetsItsWindowSetOnceTheUiIsUp) {
  // The panel is acquired before InitUiOnce on purpose, and the same pointer is used afterwards,
  // so create_windows has to succeed on a panel that already exists. Moving InitUiOnce up would
  // defeat the -2 check.
  StageIm("vexa");
  const std::string uid = Signed("frank#im.module=fcitx5|im.name=vexa");
  IPanel* p = acquire_inner_panel("", uid.c_str());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->show("status"), -2) << "no windows before the UI is set up";
  InitUiOnce();
  // The log is declared outside the loop's lambda because it is read after the panel has been
  // destroyed.
  EventLog log;
  WithLoop([&] {
    log.install(p);
    EXPECT_EQ(p->create_windows(), 0);
    // The trailing space picks the first candidate, which produces the single commit checked
    // below.
    Type(p, "nihao ");
    destroy_inner_panel(p);
  });
  // The recorded text includes its terminating NUL. It is appended separately because building a
  // string from a literal stops at the first NUL.
  EXPECT_EQ(log.take(IPanel::Commit), std::vector<std::string>{std::string("你好") + '\0'});
}

}  // namespace
}  // namespace vexa::panel::test
