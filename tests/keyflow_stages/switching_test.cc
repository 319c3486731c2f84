// Mode switching by Shift and Ctrl taps and Ctrl+Shift, the Ctrl+Shift+letter shortcuts,
// and the lock and toggle keys.
#include "stage_fixture.h"

namespace vexa::keyflow {
namespace {

using testing::kShiftHeld;

// Windows virtual-key numbering, in which letters are their upper-case ASCII codes; that is why
// the tests can pass 'A' or 'T' as keys.
constexpr int kShift = 16, kCtrl = 17, kSpace = 32, kPeriod = 190;
const testing::Mods kCtrlShift{true, true, false};

// Drives modifier taps and chords through the flow and counts the ModeToggled events it raises, so
// a test can tell a switch from a mere change of context values.
class SwitchingTest : public testing::StageFixture {
 protected:
  void SetUp() override {
    StageFixture::SetUp();
    // Reset here as well as in the initializer, because a test may call SetUp again for each of
    // its cases and then expects the count from zero.
    toggles = 0;
    flow->install(0, &CountToggles, this);
  }
  // Static because install takes a plain function pointer; the fixture passed to install comes
  // back as self. Events other than ModeToggled are ignored.
  static void CountToggles(int event, void* self, const char*, unsigned long) {
    if (event == IKeyFlow::EventCode::ModeToggled) ++static_cast<SwitchingTest*>(self)->toggles;
  }
  // A lone tap of Shift or Ctrl.
  void Tap(int key) {
    // The press carries the modifier's own held flag, while the release carries none: the flags
    // describe the state after the event.
    Send(key, Action::down, key == kShift ? kShiftHeld : testing::kCtrlHeld);
    Send(key, Action::up);
  }
  // Ctrl held, Shift pressed and released.
  void CtrlShift() {
    // The held flags again follow each event: Shift's release still reports Ctrl, and only the
    // last release reports nothing.
    Send(kCtrl, Action::down, testing::kCtrlHeld);
    Send(kShift, Action::down, kCtrlShift);
    Send(kShift, Action::up, testing::kCtrlHeld);
    Send(kCtrl, Action::up);
  }
  // Gives "mode/language", so one comparison checks both; the state without a mode reads
  // "invalid/invalid".
  std::string Mode() { return Str(ctx::current_mode) + "/" + Str(ctx::current_language); }
  // The modes the engine offers (the key flow reads them from the engine now and then).
  void Supported(std::vector<std::string> modals) {
    // The list goes to the engine as INI text and to the context as strings. Both must agree, or a
    // later read from the engine would bring back other modes. For {"x", "y"} the text is [modes],
    // mode_0 = x, mode_1 = y.
    std::string answer = "[modes]\n";
    for (size_t i = 0; i < modals.size(); ++i)
      answer += "mode_" + std::to_string(i) + " = " + modals[i] + "\n";
    engine.information["modes"] = answer;
    flow->SetContextStringsValue(ctx::supported_modals, modals, true);
  }
  int toggles = 0;
};

// Without the last-English setting, Shift leaves the flow with no mode at all; with it, the
// remembered English mode is taken. In both cases Ctrl then returns to pinyin, so two taps give
// two toggles.
TEST_F(SwitchingTest, LoneTapGoesToTheEnglishSideAndBack) {
  struct Case {
    bool last_english;
    const char* english;
  };
  for (const Case& c : {Case{false, "invalid/invalid"}, Case{true, "kb_en_26key/en_us"}}) {
    // Starts each case from a fresh flow, so the mode and the toggle count of the first case don't
    // leak into the second.
    SetUp();
    SetBool(ctx::config_shift_ctrl_switch_english_use_last_english, c.last_english);
    SetStr(ctx::last_english_mode, "kb_en_26key");
    SetStr(ctx::last_english_language, "en_us");
    Tap(kShift);
    EXPECT_EQ(Mode(), c.english);
    Tap(kCtrl);
    EXPECT_EQ(Mode(), "kb_zh_cn_pc_pinyin_26key/zh_cn");
    EXPECT_EQ(toggles, 2);
  }
}

// A letter between Shift's press and release makes the tap a plain Shift+A, so the release must
// not switch.
TEST_F(SwitchingTest, OnlyALoneTapSwitches) {
  Send(kShift, Action::down, kShiftHeld);
  Send('A', Action::down, kShiftHeld);
  Send('A', Action::up, kShiftHeld);
  Send(kShift, Action::up);
  EXPECT_EQ(Mode(), "kb_zh_cn_pc_pinyin_26key/zh_cn");

  // With this setting off, even a lone Ctrl tap leaves the mode alone; the zero count below covers
  // both halves of the test.
  SetBool(ctx::config_shortcut_key_disable_ime_ctrl, false);
  Tap(kCtrl);
  EXPECT_EQ(Mode(), "kb_zh_cn_pc_pinyin_26key/zh_cn");
  EXPECT_EQ(toggles, 0);
}

// Switching away commits the letters typed so far as they stand, and the commit must survive the
// reset that the switch brings.
TEST_F(SwitchingTest, TapWhileComposingKeepsTheCommit) {
  Type("ab");
  Send(kShift, Action::down, kShiftHeld);
  EXPECT_EQ(Send(kShift, Action::up), 0) << "a modifier release reaches the application";
  EXPECT_EQ(Str(ctx::result_commit), "ab");
  EXPECT_EQ(Mode(), "invalid/invalid");
}

// The last mode equals the current one, so the tap has nowhere to go. The event is still raised
// once although the mode stays.
TEST_F(SwitchingTest, TapInEnglishWithoutAnotherModeOnlyResets) {
  flow->SetMode("kb_en_26key", "en_us", IKeyFlow::t_mode_from::stage);
  SetStr(ctx::last_mode, "kb_en_26key");
  SetStr(ctx::last_language, "en_us");
  Tap(kShift);
  EXPECT_EQ(Mode(), "kb_en_26key/en_us");
  EXPECT_EQ(toggles, 1);
}

// The steps run b to c, c to a, and a to c when b is skipped. With both others skipped the cycle
// comes back to a, so the mode stays.
TEST_F(SwitchingTest, ControlShiftStepsThroughTheSupportedModes) {
  SetBool(ctx::config_shortcut_key_switch_mode_ctrl_shift, true);
  Supported({"kb_zh_cn_c:c@zh_cn:z", "kb_zh_cn_a:a@zh_cn:z", "kb_zh_cn_b:b@zh_cn:z"});
  struct Case {
    const char* from;
    // Modes the step passes over, even though they are supported.
    std::vector<std::string> skip;
    const char* to;
  };
  const Case cases[] = {
      {"kb_zh_cn_b", {}, "kb_zh_cn_c/zh_cn"},
      {"kb_zh_cn_c", {}, "kb_zh_cn_a/zh_cn"},
      {"kb_zh_cn_a", {"kb_zh_cn_b"}, "kb_zh_cn_c/zh_cn"},
      {"kb_zh_cn_a", {"kb_zh_cn_b", "kb_zh_cn_c"}, "kb_zh_cn_a/zh_cn"},
  };
  for (const Case& c : cases) {
    flow->SetMode(c.from, "zh_cn", IKeyFlow::t_mode_from::stage);
    flow->SetContextStringsValue(ctx::config_skip_mode_switch_mode_ctrl_shift, c.skip, true);
    CtrlShift();
    EXPECT_EQ(Mode(), c.to) << c.from;
  }
  // From no mode, the first mode that is not of the English class.
  flow->SetMode("invalid", "invalid", IKeyFlow::t_mode_from::stage);
  // Empties the skip list, which the last case left holding b and c. The expected mode is a,
  // although c was listed first.
  flow->SetContextStringsValue(ctx::config_skip_mode_switch_mode_ctrl_shift, {}, true);
  CtrlShift();
  EXPECT_EQ(Mode(), "kb_zh_cn_a/zh_cn");
}

// The stop after Arabic is the English entry, and the mode and language for it come from the
// remembered English pair.
TEST_F(SwitchingTest, ControlShiftServesTheEnglishStopWithTheLastEnglishMode) {
  SetBool(ctx::config_shortcut_key_switch_mode_ctrl_shift, true);
  Supported({"kb_ar_26key:r@ar:r", "kb_en_26key:e@en_us:e", "kb_zh_cn_a:a@zh_cn:z"});
  flow->SetMode("kb_ar_26key", "ar", IKeyFlow::t_mode_from::stage);
  SetStr(ctx::last_english_mode, "kb_en_26key");
  SetStr(ctx::last_english_language, "en_us");
  CtrlShift();
  EXPECT_EQ(Mode(), "kb_en_26key/en_us");
}

// Supported is not called here, so the chord finds an empty list: it logs that once and keeps the
// mode.
TEST_F(SwitchingTest, ControlShiftWithoutSupportedModesChangesNothing) {
  SetBool(ctx::config_shortcut_key_switch_mode_ctrl_shift, true);
  testing::LogCapture log;
  CtrlShift();
  EXPECT_EQ(Mode(), "kb_zh_cn_pc_pinyin_26key/zh_cn");
  EXPECT_EQ(log.Count("supported modals is empty"), 1);
}

// A text waiting for Shift's release is handed out by a single stage, then removed so that it
// can't be committed twice. That release does not count as a lone tap, hence no toggle.
TEST_F(SwitchingTest, ShiftReleaseDeliversAWaitingText) {
  SetStr(ctx::commit_after_shift_up, "\x19");
  Send(kShift, Action::down, kShiftHeld);
  const Names tried = Route(kShift, Action::up);
  EXPECT_EQ(tried, Names{"i3c3e5_2_0"});
  EXPECT_EQ(Str(ctx::result_commit), "\x19");
  EXPECT_FALSE(flow->HasContextValue(ctx::commit_after_shift_up));
  EXPECT_EQ(toggles, 0);
}

// An answer of 1 means the key was consumed, which also happens when the shortcut finds nothing to
// change.
TEST_F(SwitchingTest, ShortcutLetters) {
  Supported({"kb_zh_cn_pc_pinyin_26key:p@zh_cn:z", "kb_zh_cn_wubi_v3:w@zh_cn:z"});
  // T toggles traditional output on a Chinese page and ends the composition.
  Type("ab");
  EXPECT_EQ(Key('T', kCtrlShift), 1);
  EXPECT_TRUE(flow->GetContextBooleanValue(ctx::state_tradition));
  EXPECT_EQ(engine.composition, "");
  SetPage("26keyEnglish");
  EXPECT_EQ(Key('T', kCtrlShift), 1);
  EXPECT_TRUE(flow->GetContextBooleanValue(ctx::state_tradition)) << "consumed, no change";
  SetPage("26keyZhong");
  // Z opens the symbol window once; W switches pinyin and Wubi.
  EXPECT_EQ(Key('Z', kCtrlShift), 1);
  EXPECT_TRUE(flow->GetContextBooleanValue(ctx::state_launch_symbol_once));
  EXPECT_EQ(Key('W', kCtrlShift), 1);
  EXPECT_EQ(Mode(), "kb_zh_cn_wubi_v3/zh_cn");
  // Wubi is still the current mode, but it is no longer in the list, so W has no pair to switch
  // between.
  Supported({"kb_zh_cn_pc_pinyin_26key:p@zh_cn:z"});
  EXPECT_EQ(Key('W', kCtrlShift), 1);
  EXPECT_EQ(Mode(), "kb_zh_cn_wubi_v3/zh_cn") << "no pinyin/Wubi pair: nothing changes";
  // Q is served elsewhere; a small letter in a setting never matches.
  EXPECT_EQ(Key('Q', kCtrlShift), 0);
  SetStr(ctx::config_shortcut_key_tradition, "t");
  EXPECT_EQ(Key('T', kCtrlShift), 0);
}

// The second press returns to the mode that was active before the first. The engine's modals are
// keyed "mode@language" and name the page to show.
TEST_F(SwitchingTest, EnglishShortcutTwiceReturns) {
  engine.modals["kb_en_26key@en_us"] = "kb_en_26key:e@en_us:e#page=26keyEnglish";
  engine.modals["kb_zh_cn_pc_pinyin_26key@zh_cn"] =
      "kb_zh_cn_pc_pinyin_26key:p@zh_cn:z#page=26keyZhong";
  EXPECT_EQ(Key('E', kCtrlShift), 1);
  EXPECT_EQ(Mode(), "kb_en_26key/en_us");
  EXPECT_EQ(Key('E', kCtrlShift), 1);
  EXPECT_EQ(Mode(), "kb_zh_cn_pc_pinyin_26key/zh_cn");
  // The setting is deleted, not set to false: a missing value also turns the shortcut off.
  flow->DeleteContextValue(ctx::config_shortcut_key_english_enabled);
  EXPECT_EQ(Key('E', kCtrlShift), 0);
}

// Caps Lock makes letters commit directly, and Shift inverts the case, so Shift+A gives "a".
TEST_F(SwitchingTest, LockAndToggleKeys) {
  caps = true;
  EXPECT_EQ(Key('A'), 1);
  EXPECT_EQ(Commit(), "A");
  EXPECT_EQ(Key('A', kShiftHeld), 1);
  EXPECT_EQ(Commit(), "a");
  EXPECT_EQ(Key('V'), 1);
  EXPECT_EQ(Commit(), "V") << "no V mode with Caps Lock on";
  EXPECT_EQ(State(), "idle");
  caps = false;

  // Two presses of Ctrl+period bring the flag back to true, so the second state starts as the
  // first did.
  for (const char* state : {"idle", "chinese"}) {
    SetState(state);
    EXPECT_EQ(Key(kPeriod, testing::kCtrlHeld), 1);
    EXPECT_FALSE(flow->GetContextBooleanValue(ctx::state_chinese_punctuation));
    EXPECT_EQ(Key(kPeriod, testing::kCtrlHeld), 1);
    EXPECT_TRUE(flow->GetContextBooleanValue(ctx::state_chinese_punctuation));
    // 232 is 0xe8 (14 * 16 + 8), the suffix in the stage's name. With Shift held, another stage
    // must come first.
    EXPECT_EQ(Route(232, Action::down), Names{"add_pass_vkey_e8"});
    EXPECT_EQ(handled, 1);
    EXPECT_NE(Route(232, Action::down, kShiftHeld).front(), "add_pass_vkey_e8");
  }
  SetState("idle");
  EXPECT_EQ(Key(kSpace, kShiftHeld), 1);
  EXPECT_TRUE(flow->GetContextBooleanValue(ctx::state_fullshape));
  EXPECT_EQ(Key(kSpace, kShiftHeld), 1);
  EXPECT_FALSE(flow->GetContextBooleanValue(ctx::state_fullshape));
  SetBool(ctx::config_shortcut_key_full_shape_shift_space, false);
  EXPECT_EQ(Key(kSpace, kShiftHeld), 0);

  // Set before the release is sent, because the release is what makes the flow read the status.
  testing::FakeKeyboardStatus::caps = true;
  EXPECT_EQ(flow->OnKeyAction(20, Action::up, From::system), 0);
  EXPECT_TRUE(flow->CapsLock()) << "the release reads the lock states again";
}

}  // namespace
}  // namespace vexa::keyflow
