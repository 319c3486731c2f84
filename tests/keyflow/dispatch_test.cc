// Stage registry, key dispatch, key status, conditions and touches.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>

#include "fake_engine.h"
#include "fakes.h"
#include "vexa/keyflow/stages.h"
#include "vexa/utility/key.h"

namespace vexa::keyflow {
namespace {

using testing::FakeEngine;
using testing::FakeKeyboardStatus;
using testing::TestKeyFlow;
using Action = IKeyFlow::t_key_action;
using From = IKeyFlow::t_key_from;
using State = IKeyFlow::t_keyflow_state;
namespace helper = vexa::helper;

// Handlers log their tag and answer what the test asks of them.
std::vector<int> g_ran;
// What each Logged handler returns. With 1 the key counts as consumed and the stages after it do
// not run; with 0 the dispatch goes on, so a test can see each stage that matches.
int g_answer = 1;

// The callback's arguments do not say which stage is running, so the tag is built into the
// function: every Tag makes a separate handler that records its own number in g_ran.
template <int Tag>
int Logged(int, Action::e_type, IKeyFlow*) {
  g_ran.push_back(Tag);
  return g_answer;
}

constexpr int kA = 65;
// Windows virtual-key codes: 20, 144 and 145 are the locks, then Shift, Control and Alt follow,
// each as the general key with its left and right variants.
const std::set<int> kModifierAndLockKeys = {20, 144, 145, 16, 160, 161, 17, 162, 163, 18, 164, 165};

// The fold over the comma operator registers one stage per number, in order. Tag 3, for example,
// gives the stage t_state_3 with flow-state filter 3 and handler tag 103, so subtracting 100 from
// a logged tag gives back the filter.
template <int... Tags>
void RegisterStateStages(std::integer_sequence<int, Tags...>) {
  (IKeyFlow::RegisterStage("t_state_" + std::to_string(Tags), {kA}, Action::down,
                           static_cast<State::e_type>(Tags), {}, {}, &Logged<100 + Tags>),
   ...);
}

// The stage table of this test program, registered while it loads as the real one is.
const bool g_registered = [] {
  // The tags 1 to 9 and 100 to 112 must stay distinct, because the tests tell the stages apart by
  // tag alone.
  IKeyFlow::RegisterStage("t_plain", {kA}, Action::down, State::any, {}, {}, &Logged<1>);
  IKeyFlow::RegisterStage("t_shift", {kA}, Action::down, State::any, {16}, {}, &Logged<2>);
  IKeyFlow::RegisterStage("t_left_shift", {kA}, Action::down, State::any, {160}, {}, &Logged<3>);
  IKeyFlow::RegisterStage("t_shift_ctrl", {kA}, Action::down, State::any, {16, 17}, {}, &Logged<4>);
  IKeyFlow::RegisterStage("t_alt", {kA}, Action::down, State::any, {164}, {}, &Logged<5>);
  // A second record under a name already taken, for another key and with another tag.
  // RegistryListsNamesOnceInOrder checks that it changes nothing.
  IKeyFlow::RegisterStage("t_plain", {66}, Action::down, State::any, {}, {}, &Logged<6>);
  std::set<int> up_keys = kModifierAndLockKeys;
  // A is added so that the same stage can show the difference between releasing an ordinary key
  // and releasing a modifier or lock.
  up_keys.insert(kA);
  IKeyFlow::RegisterStage("t_up", up_keys, Action::up, State::any, {}, {}, &Logged<7>);
  IKeyFlow::RegisterStage("t_locks_down", {20, 144, 145}, Action::down, State::any, {}, {},
                          &Logged<8>);
  t_context_entry in_chinese;
  in_chinese.id = t_context_id::state_flow;
  in_chinese.type = kContextString;
  // Conditions without a value are skipped, so with false here the stage would run whatever the
  // state text is.
  in_chinese.has_value = true;
  in_chinese.string_value = "chinese";
  IKeyFlow::RegisterStage("t_conditional", {kA}, Action::down, State::any, {}, {in_chinese},
                          &Logged<9>);
  // The sequence runs from 0 to 12, the range of filters FlowStateFilters goes through.
  RegisterStateStages(std::make_integer_sequence<int, 13>());
  return true;
}();

// The handlers share the globals g_ran and g_answer, so both are put back before each test. The
// stage registry is not: a stage registered inside a test stays for the rest of the program.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_ran.clear();
    g_answer = 1;
  }
  // The caller owns the returned flow. A flow held in a test body is destroyed before the fixture,
  // and so before the engine it points to.
  std::unique_ptr<IKeyFlow> Create(std::vector<std::string> names) {
    return std::unique_ptr<IKeyFlow>(IKeyFlow::CreateKeyflowByNames(names, &engine));
  }
  FakeEngine engine;
};

// Packs a key and its modifiers into one code. The valid bit is set even when no modifier is held,
// so WithState(65, false, false, false) says "nothing held", while a bare 65 gives no state at
// all.
int WithState(int key, bool shift, bool ctrl, bool alt) {
  int code = key | helper::kKeyStateValid;
  if (shift) code = helper::set_shift_down(code);
  if (ctrl) code = helper::set_ctrl_down(code);
  if (alt) code = helper::set_alt_down(code);
  return code;
}

TEST_F(DispatchTest, RegistryListsNamesOnceInOrder) {
  // The entry put in beforehand shows that the names are appended and the list is not cleared.
  std::vector<std::string> names = {"already here"};
  EXPECT_EQ(IKeyFlow::AcquireAllStageNames(names), 0);
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[0], "already here");
  // The library's own stages were registered when it was loaded, before this program's.
  const auto plain = std::find(names.begin(), names.end(), "t_plain");
  // These two checks must stop the test before plain + 1 is read, which would otherwise run past
  // the end of the list.
  ASSERT_NE(plain, names.end());
  ASSERT_NE(plain + 1, names.end());
  EXPECT_EQ(*(plain + 1), "t_shift");
  EXPECT_EQ(std::count(names.begin(), names.end(), "t_plain"), 1);

  // The ignored second record was for key 66. Had it replaced the first, 66 would be consumed and
  // A would not; had it been added, both would be.
  auto flow = Create({"t_plain"});
  EXPECT_EQ(flow->OnKeyAction(66, Action::down, From::system), 0) << "the first record stays";
  EXPECT_EQ(flow->OnKeyAction(kA, Action::down, From::system), 1);
}

TEST_F(DispatchTest, CreationRefusesUnknownNamesAndInstallsDuplicatesOnce) {
  // The valid name in front shows that one unknown name is enough to refuse the whole creation.
  std::vector<std::string> unknown = {"t_plain", "no such stage"};
  EXPECT_THROW(IKeyFlow::CreateKeyflowByNames(unknown, &engine), std::out_of_range);

  // Every registered name twice over: never more stages than there is room for.
  std::vector<std::string> all;
  IKeyFlow::AcquireAllStageNames(all);
  std::vector<std::string> twice = all;
  twice.insert(twice.end(), all.begin(), all.end());
  // With 0 no Logged stage stops the dispatch, so a second installed copy of t_plain would run as
  // well and log tag 1 twice.
  g_answer = 0;
  auto flow = Create(twice);
  flow->OnKeyAction(kA, Action::down, From::system);
  EXPECT_EQ(std::count(g_ran.begin(), g_ran.end(), 1), 1);

  auto empty = Create({});
  // Back to 1, so that the 0 expected from the empty flow cannot be the answer of a handler that
  // ran after all.
  g_answer = 1;
  g_ran.clear();
  EXPECT_EQ(empty->OnKeyAction(kA, Action::down, From::system), 0);
  EXPECT_TRUE(g_ran.empty());
}

TEST_F(DispatchTest, ModifierMaskMustMatchExactly) {
  struct Case {
    const char* stage;
    bool shift, ctrl, alt;
    bool runs;
  };
  // The mask has to be equal, not merely contained: t_shift does not run with Shift and Control.
  // The key state tells Shift and Alt but not which side, and the stages asking for the left keys
  // 160 and 164 do not match it.
  const Case cases[] = {
      {"t_plain", false, false, false, true},      {"t_plain", true, false, false, false},
      {"t_shift", true, false, false, true},       {"t_shift", true, true, false, false},
      {"t_shift", false, false, false, false},     {"t_shift_ctrl", true, true, false, true},
      {"t_left_shift", true, false, false, false}, {"t_alt", false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stage) + (c.shift ? "+shift" : "") + (c.ctrl ? "+ctrl" : "") +
                 (c.alt ? "+alt" : ""));
    // A new flow for each row keeps modifiers held in an earlier row from leaking into the next.
    auto flow = Create({c.stage});
    g_ran.clear();
    // g_answer is 1 here, so the result is 1 exactly when the stage ran. The log is checked as
    // well to catch a stage that ran twice.
    EXPECT_EQ(flow->OnKeyAction(WithState(kA, c.shift, c.ctrl, c.alt), Action::down, From::system),
              c.runs ? 1 : 0);
    EXPECT_EQ(g_ran.size(), c.runs ? 1u : 0u);
  }
}

// Read by filter, the table shows that 0 runs in every state listed, 1 to 5 want their own state
// (1 also takes the missing one), and 6 to 11 take groups. Filter 7, for example, runs in states 3
// and 4, filter 8 in 3 and 5.
TEST_F(DispatchTest, FlowStateFilters) {
  // Current state (0 = no value) -> the filters 0..12 that let a stage run.
  const std::map<int, std::set<int>> runs = {
      {0, {0, 1, 6}},
      {1, {0, 1, 6}},
      {2, {0, 2, 9, 11}},
      {3, {0, 3, 6, 7, 8, 9, 10, 11}},
      {4, {0, 4, 6, 7, 10, 11}},
      {5, {0, 5, 8, 9, 10, 11}},
  };
  std::vector<std::string> names;
  for (int f = 0; f <= 12; ++f) names.push_back("t_state_" + std::to_string(f));
  auto flow = Create(names);
  auto* base = static_cast<CBaseKeyFlow*>(flow.get());
  // All matching stages have to be seen, so none may consume the key.
  g_answer = 0;
  for (const auto& [state, filters] : runs) {
    SCOPED_TRACE(state);
    if (state == 0) {
      // State 0 in the table means that the value is absent, which is not the same as storing a 0.
      base->DeleteContextValue(t_context_id::state_flow_enum);
    } else {
      base->SetContextInt32Value(t_context_id::state_flow_enum, state, false);
    }
    g_ran.clear();
    flow->OnKeyAction(kA, Action::down, From::system);
    std::set<int> ran;
    // Tag 106 becomes filter 6. Collecting into a set leaves order and repeats out of the
    // comparison.
    for (int tag : g_ran) ran.insert(tag - 100);
    EXPECT_EQ(ran, filters);
  }
  // A state of 12 matches only a filter of 12.
  base->SetContextInt32Value(t_context_id::state_flow_enum, 12, false);
  g_ran.clear();
  flow->OnKeyAction(kA, Action::down, From::system);
  // Here the vector itself is compared, so the order counts too: the stages run in the order their
  // names were given.
  EXPECT_EQ(g_ran, (std::vector<int>{100, 112}));
}

TEST_F(DispatchTest, FlowStateFollowsTheStateText) {
  auto flow = Create({"t_state_3", "t_conditional"});
  auto* base = static_cast<CBaseKeyFlow*>(flow.get());
  // Neither stage can run yet: t_state_3 lacks the number and t_conditional lacks the text.
  EXPECT_EQ(flow->OnKeyAction(kA, Action::down, From::system), 0);
  // The last argument asks for notification, and that is what carries the text over into
  // state_flow_enum. Without it t_state_3 would stay blocked.
  base->SetContextStringValue(t_context_id::state_flow, "chinese", true);
  EXPECT_EQ(base->GetContextInt32Value(t_context_id::state_flow_enum), 3);
  EXPECT_EQ(flow->OnKeyAction(kA, Action::down, From::system), 1);
  // The condition of t_conditional holds as well by now. Its tag 9 is absent because t_state_3
  // answered 1 and ended the dispatch.
  EXPECT_EQ(g_ran, std::vector<int>{103});
}

// Starts a condition that counts, with has_value set. The caller still has to fill the value field
// that belongs to the type.
t_context_entry Cond(t_context_id::e_type id, t_context_type type) {
  t_context_entry c;
  c.id = id;
  c.type = type;
  c.has_value = true;
  return c;
}

TEST_F(DispatchTest, ConditionMatching) {
  FakeEngine engine;
  TestKeyFlow flow(&engine);
  // Only these three values exist in the flow. current_language and state_capslock stay unset on
  // purpose, for the rows about missing values.
  flow.SetContextInt32Value(t_context_id::last_key, kA, false);
  flow.SetContextStringValue(t_context_id::current_mode, "kb_en_26key", false);
  flow.SetContextBooleanValue(t_context_id::state_fullshape, false, false);

  auto str = [](t_context_id::e_type id, const char* text, bool negate = false) {
    t_context_entry c = Cond(id, kContextString);
    c.string_value = text;
    c.is_not = negate;
    return c;
  };
  auto boolean = [](t_context_id::e_type id, bool value, bool negate = false) {
    t_context_entry c = Cond(id, kContextBoolean);
    c.boolean_value = value;
    c.is_not = negate;
    return c;
  };
  auto int32 = [](t_context_id::e_type id, int value, bool negate = false) {
    t_context_entry c = Cond(id, kContextInt32);
    c.int32_value = value;
    c.is_not = negate;
    return c;
  };
  // This condition would fail if it were looked at, since current_language is unset. That the list
  // holds in its row shows that it was passed over.
  t_context_entry skipped = str(t_context_id::current_language, "never");
  skipped.has_value = false;
  t_context_entry keys = Cond(t_context_id::last_key, kContextInt32s);
  keys.int32s_value = {1, kA};
  t_context_entry other_keys = keys;
  // Neither 1 nor 2 is the last key 65, so a negate flag that worked on lists would make this
  // condition hold. Its row expects false.
  other_keys.int32s_value = {1, 2};
  other_keys.is_not = true;  // lists take no negate flag
  t_context_entry modes = Cond(t_context_id::current_mode, kContextStrings);
  modes.strings_value = {"x", "kb_en_26key"};

  struct Case {
    const char* what;
    std::vector<t_context_entry> conditions;
    int key;
    bool holds;
  };
  // A missing string fails even when negated, while a missing boolean counts as false. ${INPUT}
  // stands for the key being checked: with last key 65 the condition holds for key 65 and fails
  // for 66, although the stored value is a number and the condition a string.
  const Case cases[] = {
      {"empty list", {}, kA, true},
      {"missing value", {str(t_context_id::current_language, "zh_cn")}, kA, false},
      {"missing value negated", {str(t_context_id::current_language, "zh_cn", true)}, kA, false},
      {"missing boolean expecting false", {boolean(t_context_id::state_capslock, false)}, kA, true},
      {"missing boolean expecting true", {boolean(t_context_id::state_capslock, true)}, kA, false},
      {"stored false boolean", {boolean(t_context_id::state_fullshape, false)}, kA, true},
      {"stored false boolean negated",
       {boolean(t_context_id::state_fullshape, false, true)},
       kA,
       false},
      {"string equal", {str(t_context_id::current_mode, "kb_en_26key")}, kA, true},
      {"string differs negated", {str(t_context_id::current_mode, "kb_direct", true)}, kA, true},
      {"int32 equal negated", {int32(t_context_id::last_key, kA, true)}, kA, false},
      {"input placeholder, same key", {str(t_context_id::last_key, "${INPUT}")}, kA, true},
      {"input placeholder, other key", {str(t_context_id::last_key, "${INPUT}")}, 66, false},
      {"condition without value is skipped", {skipped}, kA, true},
      {"int32 list holds", {keys}, kA, true},
      {"int32 list ignores negate", {other_keys}, kA, false},
      {"string list holds", {modes}, kA, true},
      {"first failing condition decides",
       {str(t_context_id::current_mode, "kb_en_26key"), int32(t_context_id::last_key, 1)},
       kA,
       false},
  };
  for (const Case& c : cases) {
    std::vector<t_context_entry> conditions = c.conditions;
    EXPECT_EQ(flow.CheckContextMatch(c.key, conditions), c.holds) << c.what;
  }
}

TEST_F(DispatchTest, ConditionsGateStages) {
  auto flow = Create({"t_conditional"});
  auto* base = static_cast<CBaseKeyFlow*>(flow.get());
  EXPECT_EQ(flow->OnKeyAction(kA, Action::down, From::system), 0);
  // The write is not notified, so state_flow_enum gets no number. That does not matter here,
  // because the condition compares the text and the stage takes any state.
  base->SetContextStringValue(t_context_id::state_flow, "chinese", false);
  EXPECT_EQ(flow->OnKeyAction(kA, Action::down, From::system), 1);
}

// The t_up stage answers 1, yet the dispatch reports 0 for these keys, so the release is passed on
// although the stage did its work.
TEST_F(DispatchTest, ReleaseOfModifierOrLockIsNeverConsumed) {
  auto flow = Create({"t_up", "t_locks_down"});
  for (int key : kModifierAndLockKeys) {
    g_ran.clear();
    EXPECT_EQ(flow->OnKeyAction(key, Action::up, From::system), 0) << key;
    EXPECT_EQ(g_ran, std::vector<int>{7}) << key << ": the stage still runs";
  }
  // The same stage and answer with an ordinary key, which is consumed. The loop after it shows
  // that the rule covers releases only: a lock key going down can be consumed.
  EXPECT_EQ(flow->OnKeyAction(kA, Action::up, From::system), 1);
  for (int key : {20, 144, 145})
    EXPECT_EQ(flow->OnKeyAction(key, Action::down, From::system), 1) << key;
}

TEST_F(DispatchTest, ApplicationControlKeysCommitControlCharacters) {
  struct Case {
    int key;
    bool ctrl;
    const char* commit;  // nullptr: nothing committed
  };
  // Key 13 commits a line feed, 0x0a, and not a carriage return. With Control held, Backspace and
  // Delete still commit their characters, but Tab and Enter commit nothing. Key 65 has no control
  // character and shows the ordinary case.
  const Case cases[] = {
      {8, false, "\x08"},  {9, false, "\x09"},   {13, false, "\x0a"}, {27, false, "\x1b"},
      {46, false, "\x7f"}, {65, false, nullptr}, {8, true, "\x08"},   {46, true, "\x7f"},
      {9, true, nullptr},  {13, true, nullptr},
  };
  auto flow = Create({"t_plain"});
  auto* base = static_cast<CBaseKeyFlow*>(flow.get());
  // The character is committed when no stage consumed the key, so t_plain has to let key 65
  // through.
  g_answer = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.key) + (c.ctrl ? "+ctrl" : ""));
    // One flow serves all rows, so the commit of the row before has to go first; otherwise a row
    // expecting none would find it.
    base->DeleteContextValue(t_context_id::result_commit);
    const int code = c.ctrl ? WithState(c.key, false, true, false) : c.key;
    EXPECT_EQ(flow->OnKeyAction(code, Action::down, From::application), 0);
    // The marker lasts for the call only. Left behind, it would make later keys from the system
    // look as if they came from the application.
    EXPECT_FALSE(base->HasContextValue(t_context_id::state_from_application));
    EXPECT_EQ(base->HasContextValue(t_context_id::result_commit), c.commit != nullptr);
    if (c.commit) {
      EXPECT_STREQ(base->GetContextStringValue(t_context_id::result_commit), c.commit);
    }
  }
  // A consumed key or one that left a commit behind commits nothing else.
  g_answer = 1;
  base->DeleteContextValue(t_context_id::result_commit);
  EXPECT_EQ(flow->OnKeyAction(kA, Action::down, From::application), 1);
  EXPECT_FALSE(base->HasContextValue(t_context_id::result_commit));
}

TEST_F(DispatchTest, StageSeesTheApplicationMarker) {
  // Static, because the handler below captures nothing and still has to report what it saw.
  static bool seen = false;
  // Registered inside the test, but before Create, which throws for names the registry does not
  // know.
  IKeyFlow::RegisterStage("t_marker", {67}, Action::down, State::any, {}, {},
                          [](int, Action::e_type, IKeyFlow* f) {
                            seen = f->GetContextBooleanValue(t_context_id::state_from_application);
                            return 1;
                          });
  auto flow = Create({"t_marker"});
  EXPECT_EQ(flow->OnKeyAction(67, Action::down, From::application), 1);
  EXPECT_TRUE(seen);
}

TEST_F(DispatchTest, LastKeyBookkeeping) {
  auto flow = Create({"t_plain"});
  auto* base = static_cast<CBaseKeyFlow*>(flow.get());
  g_answer = 0;
  base->SetContextStringValue(t_context_id::last_commit, "x", false);
  base->Reload("", "", "");  // sets the time base
  EXPECT_EQ(flow->OnKeyAction(WithState(kA, true, false, false), Action::down, From::system), 0);
  // The key was sent with state bits for Shift, but what is stored is the bare code 65.
  EXPECT_EQ(base->GetContextInt32Value(t_context_id::last_key), kA);
  EXPECT_TRUE(base->GetContextBooleanValue(t_context_id::last_type_down));
  EXPECT_TRUE(base->HasContextValue(t_context_id::last_timestamp));
  EXPECT_GE(base->GetContextInt64Value(t_context_id::last_timestamp), 0);
  // The stamp is a distance from the time base. Plain milliseconds since 1970 would be far above
  // 60000.
  EXPECT_LT(base->GetContextInt64Value(t_context_id::last_timestamp), 60000);
  // The key down dropped the last commit even though no stage consumed the key.
  EXPECT_FALSE(base->HasContextValue(t_context_id::last_commit));

  base->SetContextStringValue(t_context_id::last_commit, "x", false);
  EXPECT_EQ(flow->OnKeyAction(66, Action::up, From::system), 0);
  EXPECT_EQ(base->GetContextInt32Value(t_context_id::last_key), 66);
  EXPECT_FALSE(base->GetContextBooleanValue(t_context_id::last_type_down));
  EXPECT_TRUE(base->HasContextValue(t_context_id::last_commit)) << "a key up keeps it";

  g_answer = 1;
  // A key starts with the mark cleared: a "false" left from before no longer holds back
  // the marking of the notified writes the key makes.
  base->SetContextBooleanValue(t_context_id::state_result_changed, false, false);
  EXPECT_EQ(flow->OnKeyAction(kA, Action::down, From::system), 1);
  // Both an absent mark and a true one are accepted, as the stage here writes nothing itself. Only
  // the old false would fail.
  EXPECT_TRUE(!base->HasContextValue(t_context_id::state_result_changed) ||
              base->GetContextBooleanValue(t_context_id::state_result_changed));
  // The last key is recorded for a consumed key too; the earlier checks covered keys that no stage
  // took.
  EXPECT_EQ(base->GetContextInt32Value(t_context_id::last_key), kA);
}

TEST_F(DispatchTest, KeyStatusFollowsModifierKeysAndKeyStates) {
  TestKeyFlow flow(&engine);
  // A modifier key keeps the mask for the next reset; any other key clears it.
  flow.OnKeyAction(16, Action::down, From::system);
  // The general code 16 sets the whole Shift mask, and below the left Control key 162 sets the
  // whole Control mask. In the same way, releasing the right Shift key 161 clears all of Shift.
  EXPECT_EQ(flow.flag_keys_down, CBaseKeyFlow::kShiftMask);
  flow.OnKeyAction(162, Action::down, From::system);
  EXPECT_EQ(flow.flag_keys_down, CBaseKeyFlow::kShiftMask | CBaseKeyFlow::kControlMask);
  flow.OnKeyAction(161, Action::up, From::system);
  EXPECT_EQ(flow.flag_keys_down, CBaseKeyFlow::kControlMask);
  flow.OnKeyAction(kA, Action::down, From::system);
  // The first letter after a modifier event still runs with Control held. The second letter, sent
  // without a key state, finds the mask cleared.
  EXPECT_EQ(flow.flag_keys_down, CBaseKeyFlow::kControlMask);
  flow.OnKeyAction(kA, Action::down, From::system);
  EXPECT_EQ(flow.flag_keys_down, 0u);

  // A valid state without modifiers keeps held bits unless the state is trusted.
  flow.SetKeyStatus(16, Action::down, true);
  // The state says that nothing is held, but without trust the Shift bit set just before survives.
  // The same steps are repeated with trust below, and there the bit goes.
  EXPECT_EQ(flow.ResetKeyStatus(helper::kKeyStateValid), 0);
  EXPECT_EQ(flow.flag_keys_down, CBaseKeyFlow::kShiftMask);
  flow.SetContextBooleanValue(t_context_id::config_reset_key_status_trust_key_state, true, false);
  flow.SetKeyStatus(16, Action::down, true);
  EXPECT_EQ(flow.ResetKeyStatus(helper::set_caps_locked(helper::kKeyStateValid)), 0);
  EXPECT_EQ(flow.flag_keys_down, 0u);
  EXPECT_TRUE(flow.CapsLock());
  // The lock is kept twice, in the flow and as a context value that conditions can test, and both
  // must follow the key state.
  EXPECT_TRUE(flow.GetContextBooleanValue(t_context_id::state_capslock));

  // State 0 with trust releases everything and turns the locks off.
  flow.SetKeyStatus(18, Action::down, true);
  EXPECT_EQ(flow.ResetKeyStatus(0), 0);
  EXPECT_EQ(flow.flag_keys_down, 0u);
  // Caps lock was turned on by the reset before, so this shows a real change from on to off.
  EXPECT_FALSE(flow.CapsLock());
  EXPECT_FALSE(flow.NumberLock());

  // Without trust and without a keyboard status manager nothing can tell the modifiers.
  flow.SetContextBooleanValue(t_context_id::config_reset_key_status_trust_key_state, false, false);
  EXPECT_EQ(flow.ResetKeyStatus(0), -1);
  EXPECT_EQ(flow.ResetKeyStatus(-1), -1);

  FakeKeyboardStatus::shift = true;
  FakeKeyboardStatus::num = true;
  flow.ksm_ops = FakeKeyboardStatus::Ops();
  // The same call that failed above now succeeds, because the keyboard status functions can supply
  // the modifiers and locks.
  EXPECT_EQ(flow.ResetKeyStatus(-1), 0);
  EXPECT_EQ(flow.flag_keys_down, CBaseKeyFlow::kShiftMask);
  EXPECT_TRUE(flow.NumberLock());
  EXPECT_TRUE(flow.GetContextBooleanValue(t_context_id::state_numberlock));
  // The fake keyboard is static and shared by all tests, so a Shift left on would reach the ones
  // that run later.
  FakeKeyboardStatus::shift = false;
  FakeKeyboardStatus::num = false;
}

TEST_F(DispatchTest, AResetWhileAKeyRunsKeepsTheKeysOwnModifiers) {
  // A stage that resets the flow (as leaving the prediction after a commit does) and notes
  // the modifiers the flow holds then.
  static uint32_t held_after_reset = 0;
  // Captures nothing and hands the mask back through the static variable. The mask is read
  // directly after Reset, while the key is still being handled.
  const auto reset_then_look = [](int, Action::e_type, IKeyFlow* f) {
    auto* flow = static_cast<CBaseKeyFlow*>(f);
    flow->Reset(false, false);
    held_after_reset = KeyFlowPrivate::Of(*flow).flag_keys_down;
    return 1;
  };
  IKeyFlow::RegisterStage("t_reset_then_look", {68, 16}, Action::down, State::any, {}, {},
                          reset_then_look);
  IKeyFlow::RegisterStage("t_reset_then_look_shift", {68, 16}, Action::down, State::any, {16}, {},
                          reset_then_look);
  // Modifier masks match exactly, so one stage serves the keys without modifiers and the other
  // those with Shift. Each case below reaches one of the two, and both run the same handler.
  auto flow = Create({"t_reset_then_look", "t_reset_then_look_shift"});
  auto* base = static_cast<CBaseKeyFlow*>(flow.get());
  KeyFlowPrivate& core = KeyFlowPrivate::Of(*base);
  // The keyboard, read now, already holds Shift for a key typed after this one.
  FakeKeyboardStatus::shift = true;
  core.ksm_ops = FakeKeyboardStatus::Ops();
  struct Case {
    int code;  // the key with the state its front-end gave
    uint32_t held;
  } const cases[] = {
      {WithState(68, false, false, false), 0u},                        // a plain letter
      {WithState(68, true, false, false), CBaseKeyFlow::kShiftMask},   // Shift+letter
      {WithState(16, false, false, false), CBaseKeyFlow::kShiftMask},  // the Shift press itself
      {68, CBaseKeyFlow::kShiftMask},  // no state given: the keyboard tells
  };
  // The fake keyboard reports Shift throughout. The plain letter came with a state saying nothing
  // is held, so its reset must leave 0 and not pick up the Shift of a later key. The bare 68
  // brings no state, and there the keyboard's answer counts.
  for (const Case& c : cases) {
    // No mask in the table has this value, so a stage that did not run cannot pass with the result
    // of the case before.
    held_after_reset = 0xffffffffu;
    EXPECT_EQ(flow->OnKeyAction(c.code, Action::down, From::system), 1);
    EXPECT_EQ(held_after_reset, c.held) << std::hex << c.code;
  }
  // Between keys a reset reads the keyboard as before.
  core.flag_keys_down = 0;
  base->Reset(false, false);
  EXPECT_EQ(core.flag_keys_down, CBaseKeyFlow::kShiftMask);
  FakeKeyboardStatus::shift = false;
  core.ksm_ops = nullptr;
}

TEST_F(DispatchTest, TouchesPushPointsAndPublishOnTheEndMarker) {
  TestKeyFlow flow(&engine);
  // The text the engine will offer. It must not appear in the context until the end marker fetches
  // the result.
  engine.composition = "ab";
  flow.OnTouch(10, 20);
  EXPECT_EQ(engine.CountCalls("push_coordinates 10,20"), 1);
  EXPECT_EQ(engine.CountCalls("acquire_result"), 0);
  // Number 4 is the one the text "handwriting" maps to in FlowStateText, so a touch alone moves
  // the flow into that state.
  EXPECT_EQ(flow.GetContextInt32Value(t_context_id::state_flow_enum), 4);
  EXPECT_EQ(flow.GetContextInt32Value(t_context_id::last_coordinate_x), 10);
  EXPECT_EQ(flow.GetContextInt32Value(t_context_id::last_coordinate_y), 20);
  EXPECT_FALSE(flow.HasContextValue(t_context_id::result_composition));
  // An x of -1 ends the stroke with either y, so both forms of the marker are tried.
  for (int y : {0, -1}) {
    // Removed before each round, so the second round cannot pass on the composition published by
    // the first.
    flow.DeleteContextValue(t_context_id::result_composition);
    flow.OnTouch(-1, y);
    EXPECT_EQ(flow.Str(t_context_id::result_composition), "ab") << y;
    EXPECT_FALSE(flow.Strs(t_context_id::result_candidate_result).empty());
  }
}

}  // namespace
}  // namespace vexa::keyflow

namespace vexa::keyflow {
namespace {

TEST(FlowStateText, NotifiedWritesSetTheNumber) {
  testing::FakeEngine engine;
  testing::TestKeyFlow flow(&engine);
  // The match is case-sensitive: "chinese" gives 3, but "Chinese" gives 1, the same as "idle". The
  // unknown and empty texts give -1. The rows share one flow, so each number has to replace the
  // one before.
  const std::pair<const char*, int> cases[] = {
      {"urlmail", 2}, {"chinese", 3}, {"handwriting", 4}, {"multilingual", 5},
      {"idle", 1},    {"Chinese", 1}, {"", -1},           {"bogus", -1},
  };
  for (const auto& [text, number] : cases) {
    flow.SetContextStringValue(t_context_id::state_flow, text, true);
    EXPECT_EQ(flow.GetContextInt32Value(t_context_id::state_flow_enum), number) << text;
  }
  // The last row left -1 behind. A notified write of this text would turn it into 3, so the
  // unchanged -1 shows that the number follows notified writes only.
  flow.SetContextStringValue(t_context_id::state_flow, "chinese", false);
  EXPECT_EQ(flow.GetContextInt32Value(t_context_id::state_flow_enum), -1) << "not notified";
}

TEST(StagePredicates, VAndUModes) {
  struct Case {
    const char* category;  // nullptr: unset
    bool shuangpin;
    const char* composition;  // nullptr: unset
    bool v, u;
  };
  // V mode wants a lower-case v at the start and, as the first two rows show, shuangpin turned
  // off. U mode is reached in the third row with shuangpin on. Other categories and unset values
  // give neither mode.
  const Case cases[] = {
      {"pinyin", false, "v12", true, false},    {"pinyin", true, "v12", false, false},
      {"pinyin9key", true, "u", false, true},   {"pinyin", false, "V12", false, false},
      {"pinyin", false, nullptr, false, false}, {nullptr, false, "v1", false, false},
      {"wubi", false, "v1", false, false},      {"pinyin", false, "", false, false},
  };
  for (const Case& c : cases) {
    // A new flow for each row, so that a nullptr really means unset and not the value of the row
    // before.
    testing::FakeEngine engine;
    testing::TestKeyFlow flow(&engine);
    if (c.category) flow.SetContextStringValue(t_context_id::current_category, c.category, false);
    flow.SetContextBooleanValue(t_context_id::config_shuangpin_enable, c.shuangpin, false);
    if (c.composition)
      flow.SetContextStringValue(t_context_id::result_composition, c.composition, false);
    SCOPED_TRACE(std::string(c.category ? c.category : "-") + " " +
                 (c.composition ? c.composition : "-"));
    EXPECT_EQ(IsVMode(&flow), c.v);
    EXPECT_EQ(IsUMode(&flow), c.u);
  }
}

}  // namespace
}  // namespace vexa::keyflow
