// Punctuation and full-width output: idle punctuation with pairs and quote alternation,
// punctuation that ends a word while composing, full-width keys and keypad operators.
#include <algorithm>

#include "stage_fixture.h"

namespace vexa::keyflow {
namespace {

using testing::kShiftHeld;

// Drives the key flow through the stage fixture and checks which text punctuation, full-width and
// keypad keys commit, both in idle and at the end of a composed word. Tests set context values for
// shape, punctuation language and pairing, send keys, then read the commit, the state or the names
// of the stages tried. Context carries over from key to key, so the quote and digit tests rely on
// the order of their keys, while the tables that change settings per row run SetUp again for each
// one.
constexpr int kShift = 16, kBackspace = 8, kSpace = 32, kAdd = 107, kMultiply = 106, kNumpad7 = 103,
              kSemicolon = 186, kMinus = 189, kPeriod = 190, kSlash = 191, kOpenBracket = 219,
              kQuote = 222;

class PunctuationTest : public testing::StageFixture {
 protected:
  // The commits of the press and of the release of one key.
  std::pair<std::string, std::string> PressRelease(int key, testing::Mods m = {}) {
    Send(key, Action::down, m);
    // Read before the release is sent, because the release has a commit of its own: for "[" with
    // pairing the press gives "【】" and the release "\x19".
    const std::string down = Str(ctx::result_commit);
    Send(key, Action::up, m);
    // A release without a commit is reported as an empty string, so callers can compare both
    // halves as one pair.
    return {down, flow->HasContextValue(ctx::result_commit) ? Str(ctx::result_commit) : ""};
  }
};

TEST_F(PunctuationTest, BracketPairAndTheControlTextOnRelease) {
  EXPECT_EQ(PressRelease(kOpenBracket), std::make_pair(std::string("【】"), std::string("\x19")));
  Send(kOpenBracket, Action::up);
  EXPECT_FALSE(flow->HasContextValue(ctx::result_commit)) << "a second release commits nothing";

  SetBool(ctx::config_intelligent_punctuation_pairing, false);
  EXPECT_EQ(PressRelease(kOpenBracket), std::make_pair(std::string("【"), std::string()));
}

TEST_F(PunctuationTest, DoubleQuotesAlternateWithoutPairing) {
  SetBool(ctx::config_intelligent_punctuation_pairing, false);
  // The third round shows that the alternation wraps around: opening, closing, opening again.
  // Running SetUp between rounds would hide this.
  for (const char* expected : {"“", "”", "“"}) {
    EXPECT_EQ(Key(kQuote, kShiftHeld), 1);
    EXPECT_EQ(Commit(), expected);
  }
  // With pairing the pair waits for the Shift release to send its control text.
  SetBool(ctx::config_intelligent_punctuation_pairing, true);
  // Shift is pressed as a key of its own here, so that its release can be sent separately after
  // the quote has been committed.
  Send(kShift, Action::down, kShiftHeld);
  EXPECT_EQ(Key(kQuote, kShiftHeld), 1);
  EXPECT_EQ(Commit(), "“”");
  Send(kShift, Action::up);
  EXPECT_EQ(Str(ctx::result_commit), "\x19");
  EXPECT_EQ(Str(ctx::current_mode), "kb_zh_cn_pc_pinyin_26key") << "no mode switch";
}

TEST_F(PunctuationTest, IdleTables) {
  struct Case {
    bool full, chinese, caps;
    int key;
    testing::Mods mods;
    const char* commit;  // null: not committed by the punctuation stages
  };
  // Caps Lock matters for the period: in full shape it turns "。" into "．", and in half shape the
  // key is not handled at all. Pairing also applies to the full-width ASCII quote, which gives
  // "＇＇".
  const Case cases[] = {
      {false, true, false, '4', kShiftHeld, "￥"},
      {false, true, false, '6', kShiftHeld, "……"},
      {false, true, false, kMinus, kShiftHeld, "——"},
      {false, true, false, kSlash, {}, "、"},
      {true, true, false, kQuote, {}, "‘’"},
      {true, false, false, kQuote, {}, "＇＇"},
      {true, true, true, kPeriod, {}, "．"},
      {true, true, false, kPeriod, {}, "。"},
      {true, false, false, kSemicolon, kShiftHeld, "："},
      {false, true, true, kPeriod, {}, nullptr},
  };
  for (const Case& c : cases) {
    SetUp();
    SetBool(ctx::state_fullshape, c.full);
    SetBool(ctx::state_chinese_punctuation, c.chinese);
    caps = c.caps;
    const int handled_now = Key(c.key, c.mods);
    // The answer must be exactly 1 for a row with a commit and 0 for a null row, since the bool is
    // compared as an integer.
    EXPECT_EQ(handled_now, c.commit != nullptr) << c.key;
    if (c.commit != nullptr) {
      EXPECT_EQ(Commit(), c.commit) << c.key;
    }
  }
}

TEST_F(PunctuationTest, PeriodAfterADigitStaysAscii) {
  EXPECT_EQ(Key('3'), 0) << "a digit typed in idle belongs to the application";
  EXPECT_EQ(Key(kPeriod), 1);
  EXPECT_EQ(Commit(), ".");
  EXPECT_EQ(Key(kPeriod), 1);
  EXPECT_EQ(Commit(), "。") << "the last key is the period now";
  // Puts the digit back as the last key by hand, so that only the differing last commit can
  // explain why the period is "。" and not ".".
  SetInt(ctx::last_key, '3');
  SetStr(ctx::last_commit, "x");
  EXPECT_EQ(Key(kPeriod), 1);
  EXPECT_EQ(Commit(), "。") << "something else was committed after the digit";
}

TEST_F(PunctuationTest, FullWidthKeysInIdle) {
  SetBool(ctx::state_fullshape, true);
  struct Case {
    int key;
    testing::Mods mods;
    const char* commit;
  };
  // All rows share one flow, so each key must leave it in idle for the next. Shift+A is committed
  // as a wide letter here and starts no composition.
  for (const Case& c : {Case{kNumpad7, {}, "７"}, Case{kAdd, {}, "＋"}, Case{'A', kShiftHeld, "Ａ"},
                        Case{kSpace, {}, "\u3000"}, Case{'7', {}, "７"}}) {
    EXPECT_EQ(Key(c.key, c.mods), 1) << c.commit;
    EXPECT_EQ(Commit(), c.commit);
  }
  SetBool(ctx::config_number_pad_halfshape, true);
  const Names tried = Route(kAdd, Action::down);
  // Checks the route instead of the text: with the half-shape option on, the full-width keypad
  // stage must not even be tried.
  EXPECT_EQ(std::count(tried.begin(), tried.end(), "i5_6_numpad"), 0);
}

TEST_F(PunctuationTest, KeypadOperatorEndsTheConversion) {
  struct Case {
    bool full;
    const char* commit;
  };
  // The scripted engine numbers its candidates, so "ab" yields "ab1" as the first one and the
  // operator is appended to it. Full shape widens the whole commit, not just the operator.
  for (const Case& c : {Case{false, "ab1+"}, Case{true, "ａｂ１＋"}}) {
    SetUp();
    Type("ab");
    SetBool(ctx::state_fullshape, c.full);
    EXPECT_EQ(Key(kAdd), 1);
    EXPECT_EQ(Commit(), c.commit);
    EXPECT_EQ(State(), "idle");
  }
  SetUp();
  // The composition and state are set directly, without typing. More than one name in the route
  // means that the first stage looked at the key and let it go on.
  SetStr(ctx::result_composition, "v12");
  SetState("chinese");
  const Names tried = Route(kMultiply, Action::down);
  EXPECT_EQ(tried.front(), "i7c19_12_halfshape");
  EXPECT_GT(tried.size(), 1u) << "a V-mode input keeps its operator";
}

TEST_F(PunctuationTest, PunctuationEndsTheWordWhileComposing) {
  struct Case {
    bool full, chinese;
    int key;
    testing::Mods mods;
    const char* commit;
  };
  // Chinese punctuation alone changes only the mark, so Shift+6 gives "ab1……" with a narrow word,
  // while full shape widens the candidate as well.
  const Case cases[] = {
      {true, false, kSemicolon, {}, "ａｂ１；"},
      {true, true, kSemicolon, {}, "ａｂ１；"},  // full shape comes first
      {false, true, '6', kShiftHeld, "ab1……"},
      {true, false, kSemicolon, kShiftHeld, "ａｂ１："},
      {true, false, kSlash, kShiftHeld, "ａｂ１？"},
      {true, false, 192, kShiftHeld, "ａｂ１～"},
  };
  for (const Case& c : cases) {
    SetUp();
    SetBool(ctx::state_fullshape, c.full);
    SetBool(ctx::state_chinese_punctuation, c.chinese);
    Type("ab");
    EXPECT_EQ(Key(c.key, c.mods), 1) << c.commit;
    EXPECT_EQ(Commit(), c.commit);
    EXPECT_EQ(State(), "idle");
  }
}

TEST_F(PunctuationTest, QuotesAlternateAfterWords) {
  // After a word a single quote mark is committed even though pairing is left at the fixture's
  // setting, which pairs in idle. SetUp is not repeated, so the alternation runs on across the
  // three words.
  for (const char* expected : {"ab1“", "ab1”", "ab1“"}) {
    Type("ab");
    EXPECT_EQ(Key(kQuote, kShiftHeld), 1);
    EXPECT_EQ(Commit(), expected);
  }
  SetState("handwriting");
  Type("ab");
  EXPECT_EQ(Key(kQuote), 1);
  EXPECT_EQ(Commit(), "‘");
}

TEST_F(PunctuationTest, AtSignStartsACompositionOnTheChinesePage) {
  SetBool(ctx::state_chinese_punctuation, false);  // else idle punctuation commits "@"
  EXPECT_EQ(Key('2', kShiftHeld), 1);
  EXPECT_EQ(State(), "chinese");
  EXPECT_EQ(engine.composition, "@");
  EXPECT_TRUE(flow->GetContextBooleanValue(ctx::state_click_only_select_candidate));
  EXPECT_EQ(Key(kBackspace), 1) << "Backspace reaches the composition";
  EXPECT_EQ(engine.composition, "");
  // Deleting the only character ends the composition, so the flow must not stay in the chinese
  // state with nothing composed.
  EXPECT_EQ(State(), "idle");
}

}  // namespace
}  // namespace vexa::keyflow
