// Entering the V, U and URL/e-mail inputs from the typed letters, and the prediction
// state after a commit.
#include <cstdlib>
#include <map>

#include "stage_fixture.h"

namespace vexa::keyflow {
namespace {

using testing::kShiftHeld;

// Letters and digits are passed as their upper-case characters, such as 'V' or '2'; these name the
// other keys the tests press.
constexpr int kBackspace = 8, kTab = 9, kEscape = 27, kSpace = 32, kNumpad0 = 96, kSemicolon = 186,
              kPeriod = 190;

class UrlEntryTest : public testing::StageFixture {
 protected:
  void SetUp() override {
    // Has to come first: the address input below is set up on the fixture's flow.
    StageFixture::SetUp();
    const std::map<std::string, std::string> comment = {{"im.module", "fcitx5"},
                                                        {"im.name", "vexa"}};
    ASSERT_TRUE(flow->UrlMailModeInit("tester", "tester", std::getenv("HOME"), comment));
  }
};

TEST_F(UrlEntryTest, PrefixesEnterAddressInput) {
  struct Case {
    const char* letters;
    int key;
    testing::Mods mods;
    bool enters;
    const char* address;
  };
  // The last key completes the prefix: a period after www, a colon (Shift and semicolon) after
  // http, or @ (Shift and 2) after a name. "ww" and "htp" are near misses that must remain
  // ordinary input.
  const Case cases[] = {
      {"www", kPeriod, {}, true, "www."},
      {"ww", kPeriod, {}, false, ""},
      {"http", kSemicolon, kShiftHeld, true, "http:"},
      {"htp", kSemicolon, kShiftHeld, false, ""},
      {"name", '2', kShiftHeld, true, "name@"},
  };
  for (const Case& c : cases) {
    // Runs the set-up again by hand, so that no input or state is carried over from the previous
    // row.
    SetUp();
    Type(c.letters);
    Key(c.key, c.mods);
    EXPECT_EQ(State() == "urlmail", c.enters) << c.letters;
    if (c.enters) {
      EXPECT_EQ(flow->UrlMailModeGetComposition(), c.address);
      EXPECT_TRUE(flow->GetContextBooleanValue(ctx::state_click_only_select_candidate));
    }
  }
}

TEST_F(UrlEntryTest, TypingAndBackspaceInAddressInput) {
  Type("www");
  Key(kPeriod);
  Type("ab");
  EXPECT_EQ(flow->UrlMailModeGetComposition(), "www.ab");
  Key(kBackspace);
  Key(kBackspace);
  EXPECT_EQ(State(), "urlmail") << "the host prefix is still there";
  EXPECT_EQ(Key(kBackspace), 1);
  EXPECT_EQ(State(), "chinese") << "without the prefix the letters are typed again";
  EXPECT_EQ(engine.composition, "www");

  SetUp();
  Type("me");
  Key('2', kShiftHeld);
  EXPECT_EQ(flow->UrlMailModeGetComposition(), "me@");
  Key(kBackspace);
  EXPECT_EQ(State(), "chinese") << "the mailbox letters are typed again";
  EXPECT_EQ(engine.composition, "me");
}

TEST_F(UrlEntryTest, NumpadZeroTakesTheFocusedCandidate) {
  Type("www");
  Key(kPeriod);
  // Even with no page size in the context, the row that takes the focused candidate must be the
  // first one tried.
  flow->DeleteContextValue(ctx::config_pagesize);
  const Names tried = Route(kNumpad0, Action::down);
  ASSERT_FALSE(tried.empty());
  EXPECT_EQ(tried.front(), "c12_29_1");
}

class VUEntryTest : public testing::StageFixture {};

TEST_F(VUEntryTest, VAndUStartTheKeyFlowsModes) {
  // The state is "chinese" whether the key flow or the engine has the v, so the two compositions
  // below tell them apart: the result shows it while the engine's stays empty.
  EXPECT_EQ(Key('V'), 1);
  EXPECT_EQ(State(), "chinese");
  EXPECT_EQ(Str(ctx::result_composition).substr(0, 1), "v");
  EXPECT_EQ(engine.composition, "") << "the key flow's own V mode has the input";

  SetUp();
  EXPECT_EQ(Key('U'), 1);
  EXPECT_EQ(State(), "chinese");
  EXPECT_EQ(engine.composition, "");

  SetUp();
  // With the key flow's own mode off, the same key reaches the engine as a plain letter.
  SetBool(ctx::config_use_keyflow_umode, false);
  EXPECT_EQ(Key('U'), 1);
  EXPECT_EQ(engine.composition, "u") << "an ordinary input";
}

TEST_F(VUEntryTest, EngineVModeWhenTheKeyFlowsIsOff) {
  SetBool(ctx::config_use_keyflow_vmode, false);
  EXPECT_EQ(Key('V'), 1);
  EXPECT_EQ(engine.composition, "v");
  // Digits belong to the expression being typed, so letters choose candidates instead.
  EXPECT_TRUE(flow->GetContextBooleanValue(ctx::state_alphabet_select_candidate));
  EXPECT_FALSE(flow->GetContextBooleanValue(ctx::state_number_main_kb_select_candidate));
  Type("ab");
  EXPECT_EQ(engine.composition, "vab") << "letters are typed while the input is letters";
  // Sets the engine's text directly to an expression that is no longer only letters. The 1 is then
  // typed and removed again, so two keys have passed through the flow before B is tried.
  engine.composition = "v1+";
  Key('1');
  Key(kBackspace);
  const Names tried = Route('B', Action::down);
  // The size is checked first because the lines below index the list. The second row is tried and
  // lets the key go on to the third, which makes the selection.
  ASSERT_EQ(tried.size(), 3u);
  EXPECT_EQ(tried[1], "add_v_mode_13_31");
  EXPECT_EQ(tried[2], "c13_31") << "B selects the second candidate";
  EXPECT_EQ(Str(ctx::result_commit), "v1+2");
}

TEST_F(VUEntryTest, OtherCategoriesTypeVAsALetter) {
  modal.category = "wubi";
  // Applies the changed category; setting the field alone comes before the flow is told of it.
  UseModal();
  EXPECT_EQ(Key('V'), 1);
  EXPECT_EQ(engine.composition, "v");
}

class PredictionTest : public testing::StageFixture {
 protected:
  // Puts the flow straight into the state that follows a commit, with nine predictions waiting.
  // Call it again once a key has ended the predictions, as that clears the flag.
  void Predicting(bool digits_select) {
    engine.idle_candidates = {"p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9"};
    SetBool(ctx::state_predict_using_prediction, true);
    SetBool(ctx::config_number_main_kb_select_candidate_for_predict, digits_select);
  }
  bool InPrediction() { return flow->GetContextBooleanValue(ctx::state_predict_using_prediction); }
};

TEST_F(PredictionTest, PagingAndTheResetKey) {
  Predicting(true);
  // Tab and Shift+Tab turn the pages and leave the predictions open; the space ends them.
  EXPECT_EQ(Key(kTab), 1);
  EXPECT_TRUE(InPrediction());
  EXPECT_EQ(Key(kTab, kShiftHeld), 1);
  EXPECT_EQ(Key(kSpace), 1) << "the reset key is consumed";
  EXPECT_FALSE(InPrediction());

  Predicting(true);
  const Names tried = Route('7', Action::down);
  // At least two rows: the prediction row that sees the 7 first, and another that gets it once the
  // predictions have ended.
  ASSERT_GE(tried.size(), 2u);
  EXPECT_EQ(tried[0], "c0_predict_state_number_1");
  EXPECT_FALSE(InPrediction()) << "7 is past the page: the prediction ends, the key goes on";

  Predicting(true);
  // Escape also ends the predictions but is not used up by that: the last row tried is one for the
  // idle state.
  EXPECT_EQ(Route(kEscape, Action::down).back(), "c25e13_49_idle");
  EXPECT_FALSE(InPrediction());
}

TEST_F(PredictionTest, KeysThatKeepOrEndThePredictions) {
  // One call serves the first two keys, since neither ends the predictions.
  Predicting(false);
  Route(20, Action::down);
  EXPECT_TRUE(InPrediction()) << "Caps Lock keeps the predictions";
  Route('1', Action::down, testing::Mods{true, true, false});
  EXPECT_TRUE(InPrediction()) << "no prediction row has Shift+Ctrl";
  // With selection by digits off, the 1 meets a different row from the 7 in the test above, and it
  // ends the predictions instead of choosing one.
  EXPECT_EQ(Route('1', Action::down).front(), "c0_predict_state_0_1");
  EXPECT_FALSE(InPrediction());
}

}  // namespace
}  // namespace vexa::keyflow
