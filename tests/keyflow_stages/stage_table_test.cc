// The registered stage table against its golden dump, and how keys are routed through it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "fake_engine.h"
#include "log_capture.h"
#include "stage_fixture.h"
#include "vexa/keyflow/base_keyflow.h"
#include "vexa/utility/key.h"

namespace vexa::keyflow {
namespace {

using Entry = IKeyFlow::t_key_flow_entry;
using Action = IKeyFlow::t_key_action;
using From = IKeyFlow::t_key_from;
namespace helper = vexa::helper;

// Reads the installed stage lists of any key flow.
struct Lists {
  // Selects the press table or the release table and copies its entry pointers into a vector. The
  // copy is a snapshot: the entries still belong to their owners, and a stage installed later
  // shows up only in a new call.
  static std::vector<Entry*> Of(CBaseKeyFlow* flow, bool down) {
    KeyFlowPrivate& core = KeyFlowPrivate::Of(*flow);
    // Pointers to members let one expression below read either table. List and count must be
    // chosen by the same flag, since the count bounds the raw array.
    auto list = down ? &KeyFlowPrivate::down_stages : &KeyFlowPrivate::up_stages;
    auto count = down ? &KeyFlowPrivate::down_stage_count : &KeyFlowPrivate::up_stage_count;
    return std::vector<Entry*>((core.*list).get(), (core.*list).get() + core.*count);
  }
};

// Shortens a list of integers by joining neighbours that rise by one: {8, 48, 49, 50} gives
// "8,48-50". An empty list gives an empty string. Only adjacent elements are compared, so unsorted
// input is not merged fully: {3, 1, 2} gives "3,1-2".
std::string Runs(const std::vector<int>& sorted) {
  std::string out;
  for (size_t i = 0; i < sorted.size();) {
    size_t j = i;
    while (j + 1 < sorted.size() && sorted[j + 1] == sorted[j] + 1) ++j;
    if (!out.empty()) out += ",";
    out += std::to_string(sorted[i]);
    // A run of one value has j equal to i and is written without a dash. Two neighbours already
    // form a range, so 48 and 49 become "48-49".
    if (j > i) out += "-" + std::to_string(sorted[j]);
    // j is the last index of the run just written, so the next run starts one past it.
    i = j + 1;
  }
  return out;
}

// Turns one stage condition into text as name, operator and value, with the operator and value
// chosen by the stored type. Negation is printed in the string case only, as != in place of =. The
// output is compared with the golden file character by character, so a change of quotes or spacing
// here means a new golden file.
std::string Dump(const t_context_entry& c) {
  const std::string name = ContextID2Name(c.id);
  switch (c.type) {
    case kContextBoolean:
      return name + (c.boolean_value ? "=true" : "=false");
    case kContextInt32:
      return name + "=" + std::to_string(c.int32_value);
    case kContextString:
      return name + (c.is_not ? "!=\"" : "=\"") + c.string_value + "\"";
    case kContextId:
      return name + "=ctx(" + std::to_string(c.context_id_value) + ")";
    case kContextInt32s:
      return name + " in {" + Runs(c.int32s_value) + "}";
    case kContextStrings: {
      std::string items;
      for (const auto& s : c.strings_value) items += (items.empty() ? "\"" : ",\"") + s + "\"";
      return name + " in {" + items + "}";
    }
    // A type without a case above still yields a visible mark, so the condition is not silently
    // dropped from the dump.
    default:
      return name + "=?";
  }
}

// Writes one record as a golden line with fields split by bars. For example, record 3 named x, on
// keys 48 and 49, pressed in idle with no modifiers and no conditions, gives
// "3|x|48-49|down|idle|0x0|". Hex output stays on for a stream until switched back, hence the
// std::dec after the mask.
std::string Dump(int number, const Entry& e) {
  std::ostringstream line;
  line << number << "|" << e.name << "|" << Runs({e.keys.begin(), e.keys.end()}) << "|"
       << (e.key_action == Action::down ? "down" : "up") << "|" << e.flow_state << "|0x" << std::hex
       << e.modifier_mask << std::dec << "|";
  for (size_t i = 0; i < e.conditions.size(); ++i) line << (i ? "; " : "") << Dump(e.conditions[i]);
  return line.str();
}

// Builds a key flow from the full name list and takes ownership of it. The engine is passed as a
// raw pointer and stays the caller's, so declare it before the key flow, which is then destroyed
// first.
std::unique_ptr<CBaseKeyFlow> CreateWithAllStages(is::engine::IEngine* engine) {
  std::vector<std::string> names;
  IKeyFlow::AcquireAllStageNames(names);
  return std::unique_ptr<CBaseKeyFlow>(
      static_cast<CBaseKeyFlow*>(IKeyFlow::CreateKeyflowByNames(names, engine)));
}

// The name list gives the order of the golden lines, while the record contents come from the
// installed tables. Adding, removing, renaming or reordering a stage therefore needs the golden
// file updated, and the counts too when they change: 138 press stages and 16 release stages make
// 154.
TEST(StageTableTest, RegistryMatchesTheGoldenDump) {
  std::vector<std::string> names;
  IKeyFlow::AcquireAllStageNames(names);
  ASSERT_EQ(names.size(), 154u);
  testing::FakeEngine engine;
  auto flow = CreateWithAllStages(&engine);
  const std::vector<Entry*> down = Lists::Of(flow.get(), true);
  const std::vector<Entry*> up = Lists::Of(flow.get(), false);
  EXPECT_EQ(down.size(), 138u);
  EXPECT_EQ(up.size(), 16u);
  // Press and release stages sit in separate tables but share one numbering in the golden file, so
  // they are looked up by name.
  std::map<std::string, const Entry*> by_name;
  for (const Entry* e : down) by_name[e->name] = e;
  for (const Entry* e : up) by_name[e->name] = e;

  std::ifstream golden(VEXA_STAGE_TABLE_GOLDEN);
  ASSERT_TRUE(golden) << VEXA_STAGE_TABLE_GOLDEN;
  std::string expected;
  int number = 0;
  while (std::getline(golden, expected)) {
    // Stops before the name list is indexed past its end when the golden file has too many lines.
    // A file with too few lines is caught by the count after the loop.
    ASSERT_LT(number, static_cast<int>(names.size()));
    // The increment gives a zero-based index here and a one-based number for the dump: the first
    // line uses names[0] and is numbered 1.
    const std::string& name = names[number++];
    // This must be fatal, because operator[] on an absent name would insert a null pointer that
    // the next line dereferences.
    ASSERT_EQ(by_name.count(name), 1u) << name;
    EXPECT_EQ(Dump(number, *by_name[name]), expected);
  }
  EXPECT_EQ(number, 154);
}

// Routing: which stages a key is offered to, in order.
class RoutingTest : public testing::StageFixture {
 protected:
  // Hides the fixture's version so that tests can pass modifiers as plain flags in the order
  // shift, ctrl, alt. It sends a single event without the matching release, and the answer is left
  // in handled.
  Names Route(int key, Action::e_type action, bool shift = false, bool ctrl = false,
              bool alt = false) {
    return StageFixture::Route(key, action, testing::Mods{shift, ctrl, alt});
  }
};

// The refresh key resets the flow, so the composing catch-alls no longer match after it.
TEST_F(RoutingTest, RefreshKeyWithEveryModifierCombination) {
  struct Case {
    bool shift, ctrl, alt;
    const char* refresh;
    Names idle;
  };
  const Case cases[] = {
      {false, false, false, "c25e13_49_1", {"i9_16_0_3_1", "c25e13_49_1"}},
      {true, false, false, "c25e13_49_2", {"i9_16_0_3_2_2", "c25e13_49_2"}},
      {false, false, true, "c25e13_49_3", {"i9_16_0_3_2_1", "c25e13_49_3"}},
      {false, true, false, "c25e13_49_4", {"i9_16_0_3_2_0", "c25e13_49_4"}},
      {true, true, false, "c25e13_49_5", {"c25e13_49_5"}},
      {false, true, true, "c25e13_49_6", {"c25e13_49_6"}},
      {true, false, true, "c25e13_49_7", {"i9_16_0_3_2_3", "c25e13_49_7"}},
      {true, true, true, "c25e13_49_8", {"c25e13_49_8"}},
  };
  for (const Case& c : cases) {
    for (const char* state : {"urlmail", "chinese", "handwriting", "multilingual"}) {
      SetState(state);
      EXPECT_EQ(Route(254, Action::down, c.shift, c.ctrl, c.alt), Names{c.refresh}) << state;
      EXPECT_EQ(handled, 0) << state;
      EXPECT_EQ(State(), "idle");
    }
    // No state is set here: the last refresh in the loop above has left the flow in idle, where
    // idle rows may be offered the key before the refresh row.
    EXPECT_EQ(Route(254, Action::down, c.shift, c.ctrl, c.alt), c.idle);
    EXPECT_EQ(handled, 0);
  }
}

TEST_F(RoutingTest, CapsLockIsNeverTakenWhileComposing) {
  for (const char* state : {"urlmail", "chinese", "handwriting", "multilingual"}) {
    SetState(state);
    EXPECT_EQ(Route(20, Action::down), Names{}) << state;
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(Route(20, Action::up), Names{"add_caps_lock_0"}) << state;
  }
  SetState("idle");
  EXPECT_EQ(Route(20, Action::down), Names{"i9_16_0_3_1"});
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(Route(20, Action::up), (Names{"add_caps_lock_0", "i9_16_0_3_3"}));
}

TEST_F(RoutingTest, ShiftReleaseInIdleGoesToTheDeferredCommitThenTheTap) {
  SetState("idle");
  // The press of Shift carries its own flag and the release does not, as the third argument shows.
  // With no other key between them, the two events count as a tap.
  Route(16, Action::down, true);
  const Names tap = Route(16, Action::up);
  ASSERT_GE(tap.size(), 2u);
  EXPECT_EQ(tap[0], "i3c3e5_2_0");
  EXPECT_EQ(tap[1], "i3c3e5_2");
  EXPECT_EQ(handled, 0) << "a modifier release always reaches the application";

  // Not a lone tap: the release skips the tap stage and ends at the idle catch-all.
  Route(16, Action::down, true);
  // This letter press between Shift's press and release is what spoils the tap.
  Route(65, Action::down, true);
  EXPECT_EQ(Route(16, Action::up), (Names{"i3c3e5_2_0", "i9_16_0_3_3"}));

  SetState("chinese");
  Route(16, Action::down, true);
  Route(65, Action::up, true);
  EXPECT_EQ(Route(16, Action::up), Names{"c26_50_4"});
}

TEST_F(RoutingTest, ShiftPressMeetsThePredictionRowsFirst) {
  SetState("idle");
  SetBool(ctx::state_predict_using_prediction, true);
  const Names tried = Route(16, Action::down, true);
  ASSERT_GE(tried.size(), 2u);
  EXPECT_EQ(tried[0], "c0_predict_state_0_2");
  EXPECT_EQ(tried[1], "i3c3e5_2_0_1");
}

// The empty route also matters to the outside stage test below, which uses the same key and
// modifiers so that no built-in row gets in the way.
TEST_F(RoutingTest, ControlShiftDigitIsNotHandledInIdle) {
  SetState("idle");
  EXPECT_EQ(Route(49, Action::down, true, true), Names{});
  EXPECT_EQ(handled, 0);
}

// A key flow of another implementation, as code outside the project may write one.
class ForeignKeyFlow final : public IKeyFlow {
 public:
  // These overrides are inert stubs that answer zero, false, an empty string or the given id.
  // Since 0 is also the answer of a handler that declines, the decline test checks the log line as
  // well.
  int OnKeyAction(int, t_key_action::e_type, t_key_from::e_type) override { return 0; }
  int OnTouch(int, int) override { return 0; }
  int SelectCandidate(is::engine::t_candidate_type::e_type, int) override { return 0; }
  int AcquireResult(is::engine::tagResult&) override { return 0; }
  int PageUp() override { return 0; }
  int PageDown() override { return 0; }
  int ResetKeyStatus(int) override { return 0; }
  int Reset(bool, bool) override { return 0; }
  int Reload(const char*, const char*, const char*) override { return 0; }
  int SetMode(std::string, std::string, t_mode_from::e_type) override { return 0; }
  int SetKeyStatus(int, t_key_action::e_type, bool) override { return 0; }
  bool CheckKeyDown(unsigned) override { return false; }
  void GetContextValueStringByContextIDString(const char*, std::string&) override {}
  const char* GetContextStringValue(t_context_id::e_type) override { return ""; }
  int GetContextInt32Value(t_context_id::e_type) override { return 0; }
  long GetContextInt64Value(t_context_id::e_type) override { return 0; }
  bool GetContextBooleanValue(t_context_id::e_type) override { return false; }
  t_context_id::e_type GetContextIDValue(t_context_id::e_type id) override { return id; }
  int GetContextInt32sValue(t_context_id::e_type, std::vector<int>&) override { return 0; }
  int GetContextStringsValue(t_context_id::e_type, std::vector<std::string>&) override { return 0; }
  int GetContextIDType(t_context_id::e_type) override { return 0; }
  int SetContextValueByContextIDString(const char*, const std::string&, bool) override { return 0; }
  void SetContextStringValue(t_context_id::e_type, const char*, bool) override {}
  void SetContextInt32Value(t_context_id::e_type, const int&, bool) override {}
  void SetContextInt64Value(t_context_id::e_type, const long&, bool) override {}
  void SetContextBooleanValue(t_context_id::e_type, const bool&, bool) override {}
  void SetContextIDValue(t_context_id::e_type, const t_context_id::e_type&, bool) override {}
  void SetContextInt32sValue(t_context_id::e_type, const std::vector<int>&, bool) override {}
  void SetContextStringsValue(t_context_id::e_type, const std::vector<std::string>&,
                              bool) override {}
  void PushBackContextInt32sValue(t_context_id::e_type, const int&, bool) override {}
  void PushBackContextStringsValue(t_context_id::e_type, const char*, bool) override {}
  bool HasContextValue(t_context_id::e_type) override { return false; }
  void DeleteContextValue(t_context_id::e_type) override {}
  void InstallBack(t_key_flow_entry*) override {}
};

// A stage from outside, installed after the built-in ones, is handed the key flow itself.
TEST_F(RoutingTest, OutsideStagesGetTheKeyFlow) {
  // Static storage lets the handler, a lambda without captures, write to this variable.
  static IKeyFlow* given = nullptr;
  Entry outside;
  outside.name = "t_outside";
  outside.keys = {49};
  outside.modifier_mask = vk::kShiftMask | vk::kControlMask;
  outside.handler = [](int, Action::e_type, IKeyFlow* f) {
    given = f;
    return 1;
  };
  flow->InstallBack(&outside);
  SetState("idle");
  EXPECT_EQ(Route(49, Action::down, true, true), Names{"t_outside"});
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(given, flow.get());
}

// The published handler of a built-in record, called directly with the key flow, runs the
// stage as that key flow's dispatch does: same answer, same state, composition, commit
// and engine calls.
TEST_F(RoutingTest, BuiltInRecordsCalledWithTheKeyFlowRunAsTheDispatch) {
  struct Case {
    const char* typed;
    int key;
    Action::e_type action;
    const char* stage;  // the stage the dispatch ends at
  };
  const Case cases[] = {
      {"ni", 71, Action::down, "c16_35"},        // a letter while composing
      {"ni", 32, Action::down, "c11_27_e7_56"},  // Space commits the first candidate
      {"ni", 8, Action::down, "c23e3_45"},       // Backspace
      {"ni", 27, Action::down, "c25e13_49"},     // Escape drops the composition
      {"ni ", 188, Action::down, "i6_8"},        // comma in idle
      {"ni", 65, Action::up, "c26_50_4"},        // a letter's release while composing
  };
  using Outcome = std::tuple<bool, std::string, std::string, std::string, std::vector<std::string>>;
  // Reduces the answer to taken or not, and reads state and results through the fixture. It sees
  // whichever key flow is current, so it must be called before SetUp() replaces that flow.
  const auto outcome = [this](int answer) {
    return Outcome{answer == 1, State(), Str(ctx::result_composition), Str(ctx::result_commit),
                   engine.calls};
  };
  for (const Case& c : cases) {
    SetUp();
    Type(c.typed);
    // Drops the calls made while typing, so that only those caused by the key under test are
    // compared.
    engine.calls.clear();
    const Names route = Route(c.key, c.action);
    ASSERT_FALSE(route.empty()) << c.stage;
    EXPECT_EQ(route.back(), c.stage);
    EXPECT_EQ(handled, 1) << c.stage;
    const Outcome dispatched = outcome(handled);

    SetUp();  // the same key flow state again, on a new key flow
    Type(c.typed);
    engine.calls.clear();
    const Entry* record = nullptr;
    for (const Entry* entry : Lists::Of(flow.get(), c.action == Action::down)) {
      if (entry->name == c.stage) record = entry;
    }
    ASSERT_NE(record, nullptr) << c.stage;
    // The handler gets the bare key code, without the state bits that Send() adds, and no dispatch
    // runs around it. Equal outcomes thus show that the stage itself does the work.
    EXPECT_EQ(outcome(record->handler(c.key, c.action, flow.get())), dispatched) << c.stage;
  }
}

// Handed an IKeyFlow that is not one of ours (or none), a built-in record's handler
// declines with an error line and does not touch it.
TEST_F(RoutingTest, BuiltInRecordsDeclineAForeignKeyFlow) {
  ForeignKeyFlow foreign;
  // The records come from the fixture's own key flow, but each handler is handed the foreign
  // object or null instead.
  for (IKeyFlow* other : {static_cast<IKeyFlow*>(&foreign), static_cast<IKeyFlow*>(nullptr)}) {
    for (const bool down : {true, false}) {
      for (const Entry* entry : Lists::Of(flow.get(), down)) {
        // A new capture for each call makes the expected count of 1 apply to that handler alone.
        testing::LogCapture log;
        EXPECT_EQ(entry->handler(65, down ? Action::down : Action::up, other), 0) << entry->name;
        EXPECT_EQ(log.Count("no key flow of this library"), 1) << entry->name;
      }
    }
  }
}

TEST_F(RoutingTest, ArrowsWhileComposingAreTakenByThePagingRow) {
  for (const char* state : {"urlmail", "chinese", "handwriting", "multilingual"}) {
    SetState(state);
    // The focus is set again for each state, because the arrow presses of the previous round may
    // have moved it.
    SetInt(ctx::result_candidate_focus, 1);
    EXPECT_EQ(Route(38, Action::down), Names{"c6_19_e10_60"}) << state;
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(Route(40, Action::down), Names{"c6_19_e10_60"}) << state;
  }
}

TEST_F(RoutingTest, HandwritingLetterMeetsTheCatchAllFirst) {
  SetState("handwriting");
  EXPECT_EQ(Route(65, Action::down), Names{"c26_50_1"});
  EXPECT_EQ(handled, 1);
  // With Shift the re-offer stage comes first: it ends the handwriting and offers the
  // key to the whole table again, where it is a Shift+letter in the idle state.
  const Names tried = Route(65, Action::down, true);
  ASSERT_FALSE(tried.empty());
  // Only the first stage is pinned, because the second pass over the table logs into the same
  // capture and its stages follow in this list.
  EXPECT_EQ(tried[0], "c26_50_handwriting_alpha_passthrough_shift");
  EXPECT_EQ(flow->GetContextInt32Value(t_context_id::state_flow_enum), 1);
}

TEST_F(RoutingTest, ConditionsOnMissingValuesSkipTheRow) {
  SetState("idle");
  Route(255, Action::up);  // the key flow has read the mode from the engine
  // The deletion must come after the key above. The first key makes the flow read the mode from
  // the engine, which would put the value back; with the clock standing still, later keys do not
  // read it again.
  flow->DeleteContextValue(t_context_id::current_mode);
  // i9_16_0_1 needs current_mode != "kb_direct" and so does not run without a mode.
  const Names tried = Route(49, Action::down);
  // An absent mode is not "kb_direct" either, yet the row is skipped: a condition on a missing
  // value fails even when it is a negated one.
  EXPECT_EQ(std::count(tried.begin(), tried.end(), "i9_16_0_1"), 0);
  EXPECT_EQ(tried.back(), "i9_16_0_3_1");
}

}  // namespace
}  // namespace vexa::keyflow
