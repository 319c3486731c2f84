// Pushing keys (limit and repeat throttle), choosing candidates through the engine, the
// cache and the predictor, and interrupting a conversion.
#include <gtest/gtest.h>

#include "fake_engine.h"
#include "fakes.h"

namespace vexa::keyflow {
namespace {

using testing::FakeClock;
using testing::FakeEngine;
using testing::FakePredictor;
using testing::TestKeyFlow;
using Strings = std::vector<std::string>;
using Action = IKeyFlow::t_key_action;
using is::engine::t_candidate_type;
constexpr auto kDown = Action::down;

class InputTest : public ::testing::Test {
 protected:
  // Letters take the real push path, unlike Compose, which only sets state. Clearing the call log
  // afterwards lets a test read calls.front() as the first engine call of the step it checks.
  void Type(const std::string& letters) {
    // Subtracting 32 turns a lower-case ASCII letter into its virtual key, which equals the
    // capital: 'n' is 110, so the key is 78, 'N'. Other characters would give a wrong key.
    for (char c : letters) ASSERT_EQ(flow.PushCharAndUpdateResult(c - 32, c, kDown), 0);
    engine.calls.clear();
  }
  // The engine and the published state both hold `composition`.
  void Compose(const std::string& composition) {
    engine.composition = composition;
    flow.SetContextStringValue(t_context_id::result_composition, composition.c_str(), false);
  }
  std::string Commit() { return flow.Str(t_context_id::result_commit); }

  FakeEngine engine;
  // Declared after the engine because it keeps a pointer to it: members are destroyed in reverse
  // order, so the flow goes first.
  TestKeyFlow flow{&engine};
};

TEST_F(InputTest, RepeatThrottle) {
  struct Case {
    const char* what;
    int gap_ms;
    size_t length;  // composition bytes before the two pushes
    int ch;
    bool same_key;
    Action::e_type action;
    // Pushes that reach the engine out of two. With 1 the second was dropped as an auto-repeat and
    // returned 1 instead of 0. The first three rows fix the limits: 31 ms with 5 bytes drops,
    // while 32 ms, or 4 bytes, lets the push through.
    int pushed;
    int released = 0;  // key released between the pushes: 70 that key, 71 another
  };
  const Case cases[] = {
      {"31 ms apart", 31, 5, 'a', true, kDown, 1},
      {"32 ms apart", 32, 5, 'a', true, kDown, 2},
      {"4 bytes composed", 31, 4, 'a', true, kDown, 2},
      {"another key", 31, 5, 'a', false, kDown, 2},
      {"a digit", 31, 5, '1', true, kDown, 2},
      {"a capital", 31, 5, 'A', true, kDown, 2},
      {"Backspace", 31, 8, 8, true, kDown, 1},
      {"key up", 31, 5, 'a', true, Action::up, 2},
      // A doubled letter typed fast is press, release, press: never an auto-repeat.
      {"released 12 ms apart", 12, 5, 'a', true, kDown, 2, 70},
      {"another key released", 12, 5, 'a', true, kDown, 1, 71},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // These hide the fixture's engine and flow on purpose: each row needs a push count of zero and
    // no push time left by the row before. The clock is shared by all rows, so it is set back to
    // 500000 below.
    FakeEngine engine;
    TestKeyFlow flow(&engine);
    engine.composition = std::string(c.length, 'x');
    flow.SetContextStringValue(t_context_id::result_composition, engine.composition.c_str(), false);
    // Counting starts after the setup, so the single event expected of a dropped row is the one
    // from its first push.
    flow.CountEvents();
    FakeClock::now_ms = 500000;
    ASSERT_EQ(flow.PushCharAndUpdateResult(70, c.ch, c.action), 0);
    const int64_t stamp = flow.last_push_time_ms;
    if (c.released != 0)
      (void)flow.OnKeyAction(c.released, Action::up, IKeyFlow::t_key_from::system);
    FakeClock::now_ms += c.gap_ms;
    const int second = flow.PushCharAndUpdateResult(c.same_key ? 70 : 71, c.ch, c.action);
    EXPECT_EQ(engine.pushes, c.pushed);
    EXPECT_EQ(second, c.pushed == 1 ? 1 : 0);
    if (c.pushed == 1) {
      EXPECT_EQ(flow.events, 1) << "a dropped push publishes nothing";
      // The time stays that of the accepted push. If drops moved it, a key repeating every 31 ms
      // would be measured against the last drop and never get through; measured from 500000, the
      // repeat at 500062 is 62 ms away.
      EXPECT_EQ(flow.last_push_time_ms, stamp);
      EXPECT_FALSE(flow.GetContextBooleanValue(t_context_id::state_result_changed));
    }
  }
}

TEST_F(InputTest, ThrottleCanBeSwitchedOffAndIgnoresABackwardClock) {
  flow.SetContextBooleanValue(t_context_id::config_repeat_key_throttle_enable, false, false);
  Compose("xxxxx");
  FakeClock::now_ms = 700000;
  flow.PushCharAndUpdateResult(70, 'a', kDown);
  flow.PushCharAndUpdateResult(70, 'a', kDown);
  // Both pushes carry the same time, a gap of 0 ms that the throttle would have dropped.
  EXPECT_EQ(engine.pushes, 2);

  flow.SetContextBooleanValue(t_context_id::config_repeat_key_throttle_enable, true, false);
  flow.PushCharAndUpdateResult(70, 'a', kDown);
  FakeClock::now_ms -= 5;
  EXPECT_EQ(flow.PushCharAndUpdateResult(70, 'a', kDown), 0);
  // Four means that both pushes since the switch came through: the first although it shares its
  // millisecond with the push before it, the second although its gap of -5 is below 32. A clock
  // set back must not block typing until it catches up.
  EXPECT_EQ(engine.pushes, 4);
}

TEST_F(InputTest, CompositionLimitIgnoresSeparatorsAndSparesBackspace) {
  // Without the setting the built-in limit applies, which the two strings below pin to 56 letters.
  flow.DeleteContextValue(t_context_id::config_compositionsize_max);
  // 56 letters and one separator make 57 bytes. The limit is reached, so a letter is refused with
  // -1, before the engine or any listener hears of it; Backspace still passes, or a full
  // composition could not be shortened.
  std::string full(56, 'a');
  full.insert(10, "'");
  Compose(full);
  flow.CountEvents();
  EXPECT_EQ(flow.PushCharAndUpdateResult(66, 'b', kDown), -1);
  EXPECT_EQ(engine.pushes, 0);
  EXPECT_EQ(flow.events, 0);
  EXPECT_EQ(flow.PushCharAndUpdateResult(8, 8, kDown), 0);
  EXPECT_EQ(engine.pushes, 1);

  // 55 letters and two separators are 57 bytes as well, the same length as the refused string, yet
  // one more letter fits. Only a count without separators tells the two apart.
  std::string room(55, 'a');
  room.insert(3, "''");
  Compose(room);
  EXPECT_EQ(flow.PushCharAndUpdateResult(66, 'b', kDown), 0);
  flow.SetContextInt32Value(t_context_id::config_compositionsize_max, 4, false);
  // Four letters in five bytes: the configured limit of 4 is already reached.
  Compose("ab'cd");
  EXPECT_EQ(flow.PushCharAndUpdateResult(66, 'b', kDown), -1);
}

TEST_F(InputTest, PushingVirtualKeys) {
  // Key 16 is Shift, which stands for no character: the distinct -99 tells this from the -1 of a
  // full composition.
  EXPECT_EQ(flow.PushVKAndUpdateResult(16, kDown), -99);
  EXPECT_EQ(engine.pushes, 0);
  EXPECT_EQ(flow.PushVKAndUpdateResult(65, kDown), 0);
  // The engine gets the character, 97 for 'a', while last_key keeps the virtual key 65.
  EXPECT_EQ(engine.calls.front(), "push_chars 97");
  EXPECT_EQ(flow.GetContextInt32Value(t_context_id::last_key), 65);
}

TEST_F(InputTest, BackspaceThatEmptiesTheCompositionEndsIt) {
  Type("n");
  // The state is filled in first, so that the checks below prove a removal and not merely that
  // nothing was ever set.
  flow.SetContextStringValue(t_context_id::state_flow, "chinese", true);
  flow.SetContextBooleanValue(t_context_id::state_alphabet_select_candidate, true, false);
  flow.SetContextBooleanValue(t_context_id::state_click_only_select_candidate, true, false);
  EXPECT_EQ(flow.PushCharAndUpdateResult(8, 8, kDown), 0);
  EXPECT_EQ(flow.Str(t_context_id::state_flow), "idle");
  EXPECT_EQ(flow.GetContextInt32Value(t_context_id::state_flow_enum), 1);
  // The values must be gone, not just false: HasContextValue would still find a stored false.
  EXPECT_FALSE(flow.HasContextValue(t_context_id::state_alphabet_select_candidate));
  EXPECT_FALSE(flow.HasContextValue(t_context_id::state_click_only_select_candidate));
  EXPECT_FALSE(flow.HasContextValue(t_context_id::result_composition));
}

TEST_F(InputTest, ClickOnALaterPageChoosesByCachePosition) {
  Type("n");
  ASSERT_EQ(flow.PageDown(), 0);
  engine.calls.clear();
  // Position 2 is counted on the visible page. The engine is asked for 8, so the first page held
  // six entries (6 + 2), and index 8 counted from zero is the ninth candidate, "n9".
  EXPECT_EQ(flow.SelectCandidate(t_candidate_type::result, 2), 1);
  EXPECT_EQ(engine.calls.front(), "select_candidate 0 8");
  EXPECT_EQ(Commit(), "n9");
  EXPECT_EQ(flow.Str(t_context_id::last_commit), "n9");
  EXPECT_EQ(flow.Str(t_context_id::state_flow), "idle");
  EXPECT_EQ(flow.SelectCandidate(t_candidate_type::result, 40), 0);
}

TEST_F(InputTest, PinyinChoicesAreBoundedByThePinyinList) {
  engine.pinyins = {"ni", "n"};
  Type("n");
  ASSERT_EQ(flow.candidate_cache.size(), 10u);
  // Index 5 would fit the ten result candidates but not the two pinyins. The bound must come from
  // the list of the chosen type, and the engine must not be asked at all.
  EXPECT_EQ(flow.SelectAndUpdateResult(-1, kDown, t_candidate_type::pinyin, 5), -1);
  EXPECT_EQ(engine.CountCalls("select_candidate"), 0);
  // A pinyin choice returns 0 even when it works, as it narrows the composition to "ni" and
  // commits nothing; a result choice returns 1.
  EXPECT_EQ(flow.SelectCandidate(t_candidate_type::pinyin, 0), 0);
  EXPECT_EQ(engine.calls.front(), "select_candidate 1 0");
  EXPECT_EQ(flow.Str(t_context_id::result_composition), "ni");

  // A pinyin list longer than the result candidates is still reachable.
  FakeEngine engine2;
  engine2.lexicon["n"] = {"only"};
  // The reverse case: one result candidate but three pinyins, so index 2 must pass. The entry
  // written "=ni" ends in a commit of "ni", where the plain "ni" above only changed the
  // composition.
  engine2.pinyins = {"na", "ne", "=ni"};
  TestKeyFlow flow2(&engine2);
  flow2.PushCharAndUpdateResult('N', 'n', kDown);
  EXPECT_EQ(flow2.SelectAndUpdateResult(-1, kDown, t_candidate_type::pinyin, 2), 0);
  EXPECT_EQ(flow2.Str(t_context_id::result_commit), "ni");
}

TEST_F(InputTest, InsertedAndModifiedCandidatesCommitAsShown) {
  Type("n");
  flow.InsertCustomCandidate("mine", 0, 193);
  flow.ModifyCandidate(2, "changed", 1);
  engine.calls.clear();
  EXPECT_EQ(flow.SelectCandidate(t_candidate_type::result, 0), 1);
  EXPECT_EQ(Commit(), "mine");
  // The engine does not know an inserted text, so it is committed directly; the engine still has
  // to be cleared once, or it would keep the letters of the finished composition.
  EXPECT_EQ(engine.CountCalls("select_candidate"), 0);
  EXPECT_EQ(engine.CountCalls("clear"), 1);
  EXPECT_FALSE(flow.HasContextValue(t_context_id::result_composition));
  EXPECT_EQ(flow.Str(t_context_id::state_flow), "idle");
  // Nothing of the ended composition stays on show.
  EXPECT_FALSE(flow.HasContextValue(t_context_id::result_candidate_result));
  EXPECT_FALSE(flow.HasContextValue(t_context_id::result_candidate_pinyin));
  EXPECT_FALSE(flow.HasContextValue(t_context_id::result_candidate_focus));

  Type("n");
  flow.ModifyCandidate(2, "changed", 1);
  EXPECT_EQ(flow.SelectCandidate(t_candidate_type::result, 2), 1);
  EXPECT_EQ(Commit(), "changed");
}

TEST_F(InputTest, OutOfRangeChoices) {
  Type("n");
  // Typing "n" gives ten candidates, 0 to 9, so 10 is the first index outside.
  EXPECT_EQ(flow.SelectAndUpdateResult(-1, kDown, t_candidate_type::result, 10), -1);
  EXPECT_EQ(flow.Str(t_context_id::result_composition), "n");

  // A focus beyond the cache commits the whole composition instead.
  Compose("ni'hao");
  flow.SetContextInt32Value(t_context_id::result_candidate_focus, 50, false);
  // Index -1 stands for the focused candidate. The separator is dropped from the committed text:
  // "ni'hao" becomes "nihao".
  EXPECT_EQ(flow.SelectAndUpdateResult(-1, kDown, t_candidate_type::result, -1), 0);
  EXPECT_EQ(Commit(), "nihao");
  EXPECT_FALSE(flow.HasContextValue(t_context_id::result_composition));
}

// A choice that leaves letters nothing spells keeps them: "zhonguoren" after 中 reads
// "中u'o'ren", which has no candidate; the next choice commits all of it.
TEST_F(InputTest, PartialChoiceWithoutCandidatesKeepsTheComposition) {
  engine.lexicon["zhonguoren"] = {"中", "钟"};
  engine.partial["中"] = "中u'o'ren";
  engine.lexicon["中u'o'ren"] = {};
  Type("zhonguoren");
  EXPECT_EQ(flow.SelectCandidate(t_candidate_type::result, 0), 1);
  EXPECT_EQ(flow.Str(t_context_id::result_composition), "中u'o'ren");
  EXPECT_EQ(Commit(), "");
  // The choice returned 1 but committed nothing. Clearing the engine here would lose the letters
  // that remain.
  EXPECT_EQ(engine.CountCalls("clear"), 0);
  EXPECT_EQ(flow.SelectAndUpdateResult(-1, kDown, t_candidate_type::result, -1), 0);
  EXPECT_EQ(Commit(), "中uoren");
  EXPECT_EQ(flow.Str(t_context_id::state_flow), "idle");
}

TEST_F(InputTest, PredictionsFollowACommitAndChain) {
  FakePredictor predictor;
  predictor.table["n3"] = {"p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8"};
  predictor.table["p2"] = {};
  flow.predictor_ = &predictor;
  Type("n");
  EXPECT_EQ(flow.SelectCandidate(t_candidate_type::result, 2), 1);
  EXPECT_EQ(Commit(), "n3");
  // The committed text is the key for the prediction, and ten entries are asked for.
  EXPECT_EQ(predictor.calls.back(), "predict n3 10");
  EXPECT_TRUE(flow.GetContextBooleanValue(t_context_id::state_predict_using_prediction));
  EXPECT_EQ(flow.Strs(t_context_id::result_candidate_result), predictor.table["n3"]);
  // All eight predictions are published at once, yet eight exceed the page of six, so a next page
  // is announced.
  EXPECT_TRUE(flow.GetContextBooleanValue(t_context_id::result_nextPageExists));
  EXPECT_FALSE(flow.GetContextBooleanValue(t_context_id::result_prevPageExists));

  engine.calls.clear();
  EXPECT_EQ(flow.SelectCandidate(t_candidate_type::result, 1), 1);
  // "p2" came from the predictor, so asking the engine for index 1 would pick something unrelated.
  EXPECT_EQ(engine.CountCalls("select_candidate"), 0);
  EXPECT_EQ(Commit(), "p2");
  // "p2" predicts nothing: the prediction state and the lists go.
  EXPECT_FALSE(flow.HasContextValue(t_context_id::state_predict_using_prediction));
  EXPECT_FALSE(flow.HasContextValue(t_context_id::result_candidate_result));
  EXPECT_FALSE(flow.HasContextValue(t_context_id::result_nextPageExists));
  EXPECT_FALSE(flow.HasContextValue(t_context_id::result_prevPageExists));
  // The predictor is a local and dies before the fixture's flow, so the pointer must not outlive
  // this body.
  flow.predictor_ = nullptr;
}

TEST_F(InputTest, PredictionsReplaceEngineCandidatesEntirely) {
  FakePredictor predictor;
  predictor.table["n1"] = {"p1", "p2", "p3", "p4"};
  engine.idle_candidates = {"e1", "e2", "e3"};
  flow.predictor_ = &predictor;
  flow.SetContextBooleanValue(t_context_id::config_disable_prediction_from_engine, true, false);
  Type("n");
  EXPECT_EQ(flow.SelectCandidate(t_candidate_type::result, 0), 1);
  // Appended to the engine's three, the four predictions would make seven entries and a second
  // page; alone they fit on one. Choosing index 1 then has to give "p2", not "e2".
  EXPECT_EQ(flow.candidate_cache, predictor.table["n1"]);
  EXPECT_EQ(flow.Strs(t_context_id::result_candidate_result), predictor.table["n1"]);
  EXPECT_FALSE(flow.GetContextBooleanValue(t_context_id::result_nextPageExists));
  EXPECT_EQ(flow.SelectCandidate(t_candidate_type::result, 1), 1);
  EXPECT_EQ(predictor.calls.back(), "predict p2 10");
  EXPECT_EQ(Commit(), "p2");
  flow.predictor_ = nullptr;
}

// An empty prediction hides the engine's candidates; none of them can then be chosen
// blind, by a click or by the (deleted) focus.
TEST_F(InputTest, EmptyPredictionsLeaveNothingToChoose) {
  FakePredictor predictor;
  engine.idle_candidates = {"e1", "e2"};
  flow.predictor_ = &predictor;
  flow.SetContextBooleanValue(t_context_id::config_disable_prediction_from_engine, true, false);
  Type("n");
  EXPECT_EQ(flow.SelectCandidate(t_candidate_type::result, 0), 1);
  EXPECT_EQ(Commit(), "n1");
  EXPECT_FALSE(flow.HasContextValue(t_context_id::result_candidate_result));
  // Hiding the published list is not enough: with the cache still filled, index 0 would reach
  // "e1".
  EXPECT_TRUE(flow.candidate_cache.empty());
  engine.calls.clear();
  EXPECT_EQ(flow.SelectCandidate(t_candidate_type::result, 0), 0);
  EXPECT_EQ(flow.SelectAndUpdateResult(-1, kDown, t_candidate_type::result, -1), 0);
  EXPECT_EQ(engine.CountCalls("select_candidate"), 0);
  flow.predictor_ = nullptr;
}

TEST_F(InputTest, PredictionsAfterAPinyinChoiceUseThePageSize) {
  FakePredictor predictor;
  predictor.table["ni"] = {"p1", "p2", "p3", "p4"};
  engine.pinyins = {"=ni"};
  flow.predictor_ = &predictor;
  Type("n");
  // A pinyin choice that commits leads to predictions just like a result choice, and four of them
  // need no next page.
  EXPECT_EQ(flow.SelectCandidate(t_candidate_type::pinyin, 0), 0);
  EXPECT_EQ(Commit(), "ni");
  EXPECT_EQ(flow.Strs(t_context_id::result_candidate_result), predictor.table["ni"]);
  EXPECT_FALSE(flow.GetContextBooleanValue(t_context_id::result_nextPageExists));
  flow.predictor_ = nullptr;
}

TEST_F(InputTest, InterruptCommitsTheCompositionWithText) {
  Compose("ni'hao");
  flow.SetContextBooleanValue(t_context_id::state_fullshape, true, false);
  flow.SetContextStringValue(t_context_id::current_language_main, "zh", false);
  EXPECT_EQ(flow.InterruptConversionAndAppendCommit(false, false, -1, kDown, "!", -1), 0);
  // The letters of "nihao" in full width, three UTF-8 bytes each: 'n' is U+006E, shifted by FEE0
  // to U+FF4E, which is EF BD 8E. The separator is gone, and the appended "!" stays ASCII because
  // only the composition is widened.
  EXPECT_EQ(Commit(), "\xEF\xBD\x8E\xEF\xBD\x89\xEF\xBD\x88\xEF\xBD\x81\xEF\xBD\x8F!");
  EXPECT_FALSE(flow.HasContextValue(t_context_id::result_composition));
  EXPECT_EQ(engine.CountCalls("clear"), 1);
  EXPECT_EQ(flow.Str(t_context_id::state_flow), "idle");
}

// The front-end's command when the framework switches to another input method.
TEST_F(InputTest, SwitchingAwayCommitsTheCompositionWhenTheSettingSaysSo) {
  struct Case {
    const char* what;
    bool setting;
    const char* flow_state;
    const char* commit;
  } cases[] = {{"composing", true, "chinese", "nihao"},
               {"setting off", false, "chinese", ""},
               {"nothing composed", true, "idle", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Compose("ni'hao");
    // The framework takes the Shift release that switches: the key flow saw the press only.
    (void)flow.OnKeyAction(16, Action::down, IKeyFlow::t_key_from::system);
    // Plants an old commit: a command that commits nothing must still empty this value, or the
    // front-end would insert the old text again.
    flow.SetContextStringValue(t_context_id::result_commit, "earlier", false);
    flow.SetContextBooleanValue(t_context_id::config_interrupt_commit_on_disable_ime, c.setting,
                                false);
    flow.SetContextStringValue(t_context_id::state_flow, c.flow_state, false);
    EXPECT_EQ(
        flow.SetContextValueByContextIDString(CBaseKeyFlow::kInterruptCommitCommand, "", true), 0);
    EXPECT_EQ(Commit(), c.commit) << "never the earlier commit";
    EXPECT_TRUE(flow.CheckKeyDown(0)) << "no Shift held for the next key";
  }
}

TEST_F(InputTest, InterruptSelectingFirstMapsThePageEntryToItsSource) {
  Type("n");
  flow.InsertCustomCandidate("mine", 0, 193);
  engine.calls.clear();
  // Entry 1 of the page is the engine's first candidate, not its second.
  EXPECT_EQ(flow.InterruptConversionAndAppendCommit(true, false, -1, kDown, nullptr, 1), 0);
  // The inserted entry takes position 0 and moves the engine's candidates down by one, so page
  // entry 1 is engine index 0.
  EXPECT_EQ(engine.calls.front(), "select_candidate 0 0");
  EXPECT_EQ(Commit(), "n1");

  Type("n");
  // The apostrophe belongs to the candidate's text here. Dropping separators applies to composed
  // letters, so it has to survive, with "!" appended after it.
  flow.InsertCustomCandidate("don't", 0, 193);
  engine.calls.clear();
  EXPECT_EQ(flow.InterruptConversionAndAppendCommit(true, false, -1, kDown, "!", -1), 0);
  EXPECT_EQ(engine.CountCalls("select_candidate"), 0);
  EXPECT_EQ(Commit(), "don't!");
  EXPECT_FALSE(flow.HasContextValue(t_context_id::result_composition));

  // Nothing at the position: the composition is committed as typed.
  Type("n");
  engine.calls.clear();
  EXPECT_EQ(flow.InterruptConversionAndAppendCommit(true, false, -1, kDown, nullptr, 40), 0);
  EXPECT_EQ(engine.CountCalls("select_candidate"), 0);
  EXPECT_EQ(Commit(), "n");
}

}  // namespace
}  // namespace vexa::keyflow
