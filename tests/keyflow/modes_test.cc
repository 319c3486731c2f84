// Mode switching, following the engine's current mode, and the supported-mode list.
#include <gtest/gtest.h>

#include "fake_engine.h"
#include "fakes.h"

namespace vexa::keyflow {
namespace {

using testing::FakeClock;
using testing::FakeEngine;
using testing::TestKeyFlow;
using Strings = std::vector<std::string>;
using Id = t_context_id::e_type;
constexpr auto kStage = IKeyFlow::t_mode_from::stage;

// The part before # reads mode:comment@language:name, and the part after it holds key=value fields
// split by |. The empty item in submodes=p,,s matters: the first test expects it back as -1.
const char kPinyin[] =
    "kb_zh_cn_pc_pinyin_26key:pinyin@zh_cn:Chinese#page=26keyZhong|main=zh|sub=cn|type=kb|"
    "priority=90|category=pinyin|submodes=p,,s";
// The priorities 10, 90 and 50 of the three kb_ descriptors do not follow the order of the
// engine's list, so the ordering test can tell sorting from plain copying.
const char kWubi[] = "kb_zh_cn_pc_wubi:wubi@zh_cn:Chinese#main=zh|type=kb|priority=10";
const char kEnglish[] = "kb_en_26key:English@en_us:English#main=en|type=kb|priority=50";
const char kHandwriting[] = "hw_zh_cn:hand@zh_cn:Chinese#type=hw|priority=20";
// A bare word after #, with no key=, is read as the page: current_modal_page becomes
// "multilanguage".
const char kRussian[] = "kb_direct:multi@ru_ru:Russian#multilanguage";
const char kUsDirect[] = "kb_direct:multi@en_us:English#multilanguage";

// The key flow works on engine through a pointer, so engine is declared first: members are
// destroyed in reverse order, and the engine outlives the key flow.
class ModesTest : public ::testing::Test {
 protected:
  // Engine modes are keyed mode@language, direct keyboards by language alone in a map of the key
  // flow itself. The refusal tests use pairs absent from these tables; invalid@invalid is listed
  // so that switching to it succeeds.
  void SetUp() override {
    engine.modals["kb_zh_cn_pc_pinyin_26key@zh_cn"] = kPinyin;
    engine.modals["kb_en_26key@en_us"] = kEnglish;
    engine.modals["hw_zh_cn@zh_cn"] = kHandwriting;
    engine.modals["invalid@invalid"] = "invalid:@invalid:";
    flow.language_modal_map_["ru_ru"] = kRussian;
    flow.language_modal_map_["en_us"] = kUsDirect;
  }
  std::string Str(Id id) { return flow.Str(id); }

  FakeEngine engine;
  TestKeyFlow flow{&engine};
};

// Follows one switch from the engine's descriptor into the current_ values, then two more to see
// the current group move into the last_ group.
TEST_F(ModesTest, SwitchFillsTheCurrentGroupFromTheEngine) {
  flow.CountEvents();
  ASSERT_EQ(flow.SetMode("kb_zh_cn_pc_pinyin_26key", "zh_cn", kStage), 0);
  EXPECT_EQ(engine.calls.front(), "set_mode kb_zh_cn_pc_pinyin_26key zh_cn");
  EXPECT_EQ(Str(t_context_id::current_mode), "kb_zh_cn_pc_pinyin_26key");
  EXPECT_EQ(Str(t_context_id::current_mode_comment), "pinyin");
  EXPECT_EQ(Str(t_context_id::current_language), "zh_cn");
  EXPECT_EQ(Str(t_context_id::current_language_main), "zh");
  EXPECT_EQ(Str(t_context_id::current_language_sub), "cn");
  EXPECT_EQ(Str(t_context_id::current_modal_page), "26keyZhong");
  EXPECT_EQ(Str(t_context_id::current_mode_type), "kb");
  EXPECT_EQ(Str(t_context_id::current_category), "pinyin");
  EXPECT_EQ(Str(t_context_id::current_modal_full), kPinyin);
  EXPECT_EQ(flow.GetContextInt32Value(t_context_id::current_priority), 90);
  std::vector<int> keys;
  flow.GetContextInt32sValue(t_context_id::current_submodekeys, keys);
  // p and s become their upper-case codes 80 and 83, and the empty middle item keeps its place as
  // -1, so positions stay aligned.
  EXPECT_EQ(keys, (std::vector<int>{80, -1, 83}));
  EXPECT_EQ(Str(t_context_id::composition_bar_virtualkeyboard_show), "false");
  EXPECT_EQ(flow.events, 1) << "the closing Reset raises the only event";

  // The previous mode becomes the last group; a category it lacked reads as empty.
  ASSERT_EQ(flow.SetMode("hw_zh_cn", "zh_cn", kStage), 0);
  EXPECT_EQ(Str(t_context_id::last_mode), "kb_zh_cn_pc_pinyin_26key");
  EXPECT_EQ(flow.GetContextInt32Value(t_context_id::last_priority), 90);
  std::vector<int> last_keys;
  flow.GetContextInt32sValue(t_context_id::last_submodekeys, last_keys);
  EXPECT_EQ(last_keys, keys);
  EXPECT_TRUE(flow.GetContextBooleanValue(t_context_id::panel_virtualkeyboard_show_force));
  EXPECT_TRUE(flow.GetContextBooleanValue(t_context_id::virtualkeyboard_btn_status_show));
  // Leaving the handwriting mode, which has no category, must replace the stored last category
  // "pinyin" with an empty string. A skipped write would leave an older mode's category beside the
  // newer last_mode.
  ASSERT_EQ(flow.SetMode("kb_zh_cn_pc_pinyin_26key", "zh_cn", kStage), 0);
  EXPECT_TRUE(flow.HasContextValue(t_context_id::last_category));
  EXPECT_EQ(Str(t_context_id::last_category), "");
}

// Asking for the pair that is already current returns 0 without an engine call, yet it still
// removes the three panel button values.
TEST_F(ModesTest, TheCurrentPairOnlyDropsThePanelValues) {
  ASSERT_EQ(flow.SetMode("kb_en_26key", "en_us", kStage), 0);
  const Id panel[] = {t_context_id::panel_virtualkeyboard_page_number_button_return,
                      t_context_id::panel_virtualkeyboard_page_symbol_button_return,
                      t_context_id::panel_virtualkeyboard_page_symbol_button_lock};
  for (Id id : panel) flow.SetContextStringValue(id, "x", false);
  engine.calls.clear();
  EXPECT_EQ(flow.SetMode("kb_en_26key", "en_us", kStage), 0);
  EXPECT_TRUE(engine.calls.empty());
  for (Id id : panel) EXPECT_FALSE(flow.HasContextValue(id)) << id;
  EXPECT_FALSE(flow.HasContextValue(t_context_id::virtualkeyboard_show_with_current_mode_page));
}

// kb_en_26key@invalid has no entry in engine.modals, so the switch returns a negative value, and
// neither the mode nor the language may be half updated.
TEST_F(ModesTest, RefusedModeKeepsTheCurrentOne) {
  ASSERT_EQ(flow.SetMode("kb_en_26key", "en_us", kStage), 0);
  EXPECT_LT(flow.SetMode("kb_en_26key", "invalid", kStage), 0);
  EXPECT_EQ(Str(t_context_id::current_mode), "kb_en_26key");
  EXPECT_EQ(Str(t_context_id::current_language), "en_us");
}

// A kb_direct mode is described by language_modal_map_, so the whole switch, last group included,
// completes without set_mode or a current_mode query.
TEST_F(ModesTest, DirectKeyboardsNeverAskTheEngine) {
  ASSERT_EQ(flow.SetMode("kb_en_26key", "en_us", kStage), 0);
  engine.calls.clear();
  ASSERT_EQ(flow.SetMode("kb_direct", "ru_ru", kStage), 0);
  EXPECT_EQ(engine.CountCalls("set_mode"), 0);
  EXPECT_EQ(engine.CountCalls("acquire_information current_mode"), 0);
  EXPECT_EQ(Str(t_context_id::current_mode), "kb_direct");
  EXPECT_EQ(Str(t_context_id::current_language), "ru_ru");
  EXPECT_EQ(Str(t_context_id::current_modal_page), "multilanguage");
  EXPECT_EQ(Str(t_context_id::last_mode), "kb_en_26key");
  EXPECT_EQ(Str(t_context_id::composition_bar_virtualkeyboard_show), "false");

  // The planted composition shows the side effect of a failed switch. xx_yy has no entry in
  // language_modal_map_, so -99 comes back and the current and last groups stay, but the pending
  // result is cleared all the same.
  flow.SetContextStringValue(t_context_id::result_composition, "abc", false);
  EXPECT_EQ(flow.SetMode("kb_direct", "xx_yy", kStage), -99);
  EXPECT_EQ(Str(t_context_id::current_language), "ru_ru");
  EXPECT_EQ(Str(t_context_id::last_mode), "kb_en_26key");
  EXPECT_FALSE(flow.HasContextValue(t_context_id::result_composition)) << "the key flow was reset";
}

// Switches between an English mode and invalid are written to the last_english_ values and leave
// last_mode and last_language alone, so after pinyin, invalid, English, invalid the last group
// still names pinyin. The last_english_ values hold the pair just entered, not the one just left.
TEST_F(ModesTest, EnglishTogglingKeepsTheLastGroup) {
  ASSERT_EQ(flow.SetMode("kb_zh_cn_pc_pinyin_26key", "zh_cn", kStage), 0);
  ASSERT_EQ(flow.SetMode("invalid", "invalid", kStage), 0);
  EXPECT_EQ(Str(t_context_id::last_mode), "kb_zh_cn_pc_pinyin_26key");
  ASSERT_EQ(flow.SetMode("kb_en_26key", "en_us", kStage), 0);
  EXPECT_EQ(Str(t_context_id::last_english_mode), "kb_en_26key");
  EXPECT_EQ(Str(t_context_id::last_english_language), "en_us");
  ASSERT_EQ(flow.SetMode("invalid", "invalid", kStage), 0);
  EXPECT_EQ(Str(t_context_id::last_english_mode), "invalid");
  EXPECT_EQ(Str(t_context_id::last_english_language), "invalid");
  EXPECT_EQ(Str(t_context_id::last_mode), "kb_zh_cn_pc_pinyin_26key");
  EXPECT_EQ(Str(t_context_id::last_language), "zh_cn");
  EXPECT_EQ(Str(t_context_id::current_mode), "invalid");
}

// Separates two outcomes: no current_mode information at all gives -2 and turns the current group
// invalid, while an answer without a usable value gives -1 and leaves current_mode as it was.
TEST_F(ModesTest, EngineWithoutAnAnswer) {
  ASSERT_EQ(flow.SetMode("kb_en_26key", "en_us", kStage), 0);
  engine.information.erase("current_mode");
  EXPECT_EQ(flow.SyncCurrentModalByEngine(true, false), -2);
  EXPECT_EQ(Str(t_context_id::current_mode), "invalid");
  EXPECT_EQ(Str(t_context_id::current_category), "invalid");
  EXPECT_EQ(flow.GetContextInt32Value(t_context_id::current_priority), 100);
  EXPECT_FALSE(flow.HasContextValue(t_context_id::current_submodekeys));

  // The first half left current_mode at invalid, so a known value is put back; otherwise the loop
  // could not tell a kept mode from a reset one.
  flow.SetContextStringValue(t_context_id::current_mode, "kb_en_26key", false);
  for (const char* answer : {"[current_mode]\n", "[current_mode]\ncurrent=\n", "[other]\na=b\n"}) {
    engine.information["current_mode"] = answer;
    EXPECT_EQ(flow.SyncCurrentModalByEngine(true, false), -1) << answer;
    EXPECT_EQ(Str(t_context_id::current_mode), "kb_en_26key") << answer;
  }
}

// A call that failed (late past its bound, a service gone) says nothing of
// the engine: the last known mode and the supported list stay, and the
// next synchronisation asks again, gate or not.
TEST_F(ModesTest, AFailedCallKeepsTheLastKnownMode) {
  ASSERT_EQ(flow.SetMode("kb_zh_cn_pc_pinyin_26key", "zh_cn", kStage), 0);
  engine.information["modes"] = std::string("[modes]\na=") + kPinyin + "\n";
  ASSERT_EQ(flow.UpdateSupportedModals(true), 0);
  const Strings listed = flow.Strs(t_context_id::supported_modals);
  ASSERT_FALSE(listed.empty());
  FakeClock::now_ms = 20000000;
  engine.information_failure = -1;
  EXPECT_EQ(flow.SyncCurrentModalByEngine(true, false), -1);
  EXPECT_EQ(flow.UpdateSupportedModals(true), 0);
  EXPECT_EQ(Str(t_context_id::current_mode), "kb_zh_cn_pc_pinyin_26key");
  EXPECT_EQ(Str(t_context_id::current_modal_full), kPinyin);
  EXPECT_EQ(flow.Strs(t_context_id::supported_modals), listed);
  // The clock stands still from here on. The unforced call asks only because the failed one did
  // not count as an update; its success then closes the gate for the next call.
  const int asked = engine.CountCalls("acquire_information current_mode");
  engine.information_failure = 0;
  EXPECT_EQ(flow.SyncCurrentModalByEngine(false, false), 0);
  EXPECT_EQ(engine.CountCalls("acquire_information current_mode"), asked + 1)
      << "asked again within the minute";
  EXPECT_EQ(flow.SyncCurrentModalByEngine(false, false), 0);
  EXPECT_EQ(engine.CountCalls("acquire_information current_mode"), asked + 1) << "then gated";
  // A switch the engine took but did not describe keeps the pair asked for.
  engine.information_failure = -1;
  ASSERT_EQ(flow.SetMode("kb_en_26key", "en_us", kStage), 0);
  EXPECT_EQ(Str(t_context_id::current_mode), "kb_en_26key");
  EXPECT_EQ(Str(t_context_id::current_language), "en_us");
}

// The gate opens only after more than 60,000 ms: the first call asks, those at +30 s and exactly
// +60 s do not, and the one at +61 s does. A true first argument passes the gate at once.
TEST_F(ModesTest, SynchronisationIsGatedBySixtySteadySeconds) {
  engine.information["current_mode"] = std::string("[current_mode]\ncurrent=") + kEnglish + "\n";
  FakeClock::now_ms = 10000000;
  flow.SyncCurrentModalByEngine(false, false);
  FakeClock::now_ms += 30000;
  flow.SyncCurrentModalByEngine(false, false);
  FakeClock::now_ms += 30000;
  flow.SyncCurrentModalByEngine(false, false);
  EXPECT_EQ(engine.CountCalls("acquire_information current_mode"), 1);
  FakeClock::now_ms += 1000;
  flow.SyncCurrentModalByEngine(false, false);
  EXPECT_EQ(engine.CountCalls("acquire_information current_mode"), 2);
  flow.SyncCurrentModalByEngine(true, false);
  EXPECT_EQ(engine.CountCalls("acquire_information current_mode"), 3);

  // Key actions ask through the same gate, except in a direct keyboard.
  flow.OnKeyAction(65, IKeyFlow::t_key_action::down, IKeyFlow::t_key_from::system);
  EXPECT_EQ(engine.CountCalls("acquire_information current_mode"), 3);
  // With kb_direct current, even a forced synchronisation returns 0 without a query, so the
  // engine's own mode cannot replace the direct keyboard.
  flow.SetContextStringValue(t_context_id::current_mode, "kb_direct", false);
  EXPECT_EQ(flow.SyncCurrentModalByEngine(true, false), 0);
  EXPECT_EQ(engine.CountCalls("acquire_information current_mode"), 3);
  EXPECT_EQ(Str(t_context_id::composition_bar_virtualkeyboard_show), "false");
}

// The engine's modes come first by falling priority (90, 50, 10), followed by the direct keyboards
// with de_de before ru_ru. The entry d= has no value and is left out, and so is the en_us direct
// keyboard, even when kb_direct is allowed.
TEST_F(ModesTest, SupportedModalsFilterAndOrder) {
  engine.information["modes"] =
      std::string("[modes]\na=") + kWubi + "\nb=" + kPinyin + "\nc=" + kEnglish + "\nd=\n";
  flow.language_modal_map_["de_de"] = "kb_direct:multi@de_de:German#multilanguage";
  struct Case {
    const char* what;
    Strings allow, deny;
    Strings listed;
  };
  // A filter item may be a mode, @language or mode@language. A non-empty allow list decides alone:
  // a mode matching both lists is kept, and a mode it does not match is dropped.
  const Case cases[] = {
      {"no filters",
       {},
       {},
       {kPinyin, kEnglish, kWubi, "kb_direct:multi@de_de:German#multilanguage", kRussian}},
      {"allow wins over deny", {"kb_en_26key"}, {"kb_en_26key"}, {kEnglish}},
      {"allow by mode and language", {"kb_direct@ru_ru", "@zh_cn"}, {}, {kPinyin, kWubi, kRussian}},
      {"deny every direct keyboard", {}, {"kb_direct"}, {kPinyin, kEnglish, kWubi}},
      {"deny a language", {}, {"@zh_cn", "kb_direct@de_de"}, {kEnglish, kRussian}},
      {"en_us keyboards are never listed",
       {"kb_direct"},
       {},
       {"kb_direct:multi@de_de:German#multilanguage", kRussian}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    flow.SetContextStringsValue(t_context_id::allow_modal, c.allow, false);
    flow.SetContextStringsValue(t_context_id::deny_modal, c.deny, false);
    EXPECT_EQ(flow.UpdateSupportedModals(true), 0);
    EXPECT_EQ(flow.Strs(t_context_id::supported_modals), c.listed);
  }

  // Without a modes answer the direct keyboards still make a list of their own. This differs from
  // a failed call, which keeps the previous list.
  engine.information.erase("modes");
  flow.SetContextStringsValue(t_context_id::allow_modal, {}, false);
  flow.SetContextStringsValue(t_context_id::deny_modal, {}, false);
  flow.UpdateSupportedModals(true);
  EXPECT_EQ(flow.Strs(t_context_id::supported_modals),
            (Strings{"kb_direct:multi@de_de:German#multilanguage", kRussian}));

  FakeClock::now_ms += 1000;
  engine.calls.clear();
  EXPECT_EQ(flow.UpdateSupportedModals(false), 0);
  EXPECT_TRUE(engine.calls.empty()) << "within 60 s of the last update";
}

}  // namespace
}  // namespace vexa::keyflow
