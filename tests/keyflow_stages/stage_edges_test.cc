// Edge cases of the composing, selection, commit, idle, multilingual and catch-all stages
// over the scriptable engine (it composes what it is given and numbers its candidates).
#include <algorithm>

#include "stage_fixture.h"

namespace vexa::keyflow {
namespace {

using testing::kAltHeld;
using testing::kCtrlHeld;
using testing::kShiftHeld;

constexpr int kBackspace = 8, kTab = 9, kEnter = 13, kEscape = 27, kSpace = 32, kEnd = 35,
              kLeft = 37, kRight = 39, kUp = 38, kDown = 40, kF5 = 116, kEquals = 187,
              kPeriod = 190, kNumpad2 = 98, kDecimal = 110, kQuote = 222;

class ComposingTest : public testing::StageFixture {};

TEST_F(ComposingTest, CompositionLimitCountsLettersOnly) {
  SetInt(ctx::config_compositionsize_max, 10);
  Type("abcdefghi");
  EXPECT_EQ(engine.composition.size(), 9u);
  EXPECT_EQ(Key('J'), 1);
  EXPECT_EQ(engine.composition.size(), 10u);
  EXPECT_EQ(Route('K', Action::down), Names{"c0_max_composition_0"}) << "swallowed at the limit";
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(Route('K', Action::up), Names{"c0_max_composition_1"});
  EXPECT_EQ(engine.composition.size(), 10u);

  // Apostrophes between syllables do not count.
  engine.clear();
  SetStr(ctx::result_composition, "ab'cd'ef'gh'ij");
  EXPECT_EQ(Route('J', Action::down)[0], "c0_max_composition_0");
  EXPECT_EQ(Route('J', Action::down).size(), 1u);

  // Without a usable setting the stage's own bound is 64 letters.
  for (bool remove : {true, false}) {
    if (remove) {
      flow->DeleteContextValue(ctx::config_compositionsize_max);
    } else {
      SetInt(ctx::config_compositionsize_max, 0);
    }
    SetStr(ctx::result_composition, std::string(63, 'a').c_str());
    EXPECT_GT(Route('A', Action::down).size(), 1u) << "63 letters: the stage lets it on";
    SetStr(ctx::result_composition, std::string(64, 'a').c_str());
    EXPECT_EQ(Route('A', Action::down), Names{"c0_max_composition_0"});
  }
}

TEST_F(ComposingTest, NthKeyCommitsInWubiModesOnly) {
  struct Case {
    const char* mode;
    int n;  // 0: no value
    bool commits;
  };
  const Case cases[] = {
      {"kb_zh_cn_pc_wubi", 5, true},
      {"kb_zh_cn_pc_pinyin_26key", 5, false},
      {"kb_zh_cn_pc_wubi", 0, false},
      {"kb_zh_cn_pc_wubi", 1, false},  // would recurse without end: never applied
  };
  for (const Case& c : cases) {
    SetUp();
    SetMode(c.mode);
    if (c.n == 0) {
      flow->DeleteContextValue(ctx::config_commit_first_candidate_on_nth_keys_n);
    } else {
      SetInt(ctx::config_commit_first_candidate_on_nth_keys_n, c.n);
    }
    Type("abcd");
    EXPECT_EQ(Key('E'), 1) << c.mode << " " << c.n;
    if (c.commits) {
      EXPECT_EQ(Commit(), "abcd1");
      EXPECT_EQ(engine.composition, "e");
      EXPECT_EQ(State(), "chinese");
    } else {
      EXPECT_EQ(engine.composition, "abcde") << c.mode << " " << c.n;
    }
  }
}

TEST_F(ComposingTest, CapsLockDecidesTheCaseOfLetters) {
  struct Case {
    bool caps, shift;
    char pushed;
  };
  for (const Case& c : {Case{false, false, 'b'}, Case{true, false, 'B'}, Case{false, true, 'B'},
                        Case{true, true, 'b'}}) {
    SetUp();
    Type("a");  // with Caps Lock on, idle letters are committed as they are
    caps = c.caps;
    EXPECT_EQ(Key('B', testing::Mods{c.shift}), 1);
    EXPECT_EQ(engine.composition.back(), c.pushed) << c.caps << c.shift;
  }
}

TEST_F(ComposingTest, DigitsAndPunctuationGoIntoTheComposition) {
  Type("a");
  SetBool(ctx::state_number_main_kb_select_candidate, false);
  EXPECT_EQ(Key('1'), 1);
  EXPECT_EQ(Key(191), 1);  // "/" into the composition
  EXPECT_EQ(engine.composition, "a1/");
  SetBool(ctx::state_chinese_punctuation, false);
  EXPECT_EQ(Route('1', Action::down, kShiftHeld), (Names{"c20_42_2", "c26_50_2"}));
  EXPECT_EQ(engine.composition, "a1/") << "Shift+1 outside V mode is not typed";
}

TEST_F(ComposingTest, StrokeKeypads) {
  SetPage("bihua");
  SetMode("kb_zh_cn_rare_strokes");
  SetState("chinese");
  Type("a");
  const Names six = Route(102, Action::down);
  ASSERT_FALSE(six.empty());
  EXPECT_EQ(six.front(), "c12_30_1");
  EXPECT_GT(six.size(), 1u) << "numpad 6 goes on to later stages";
  SetMode("kb_zh_cn_touch_strokes");
  EXPECT_EQ(Key(104), 1);  // numpad 8 commits the candidate and a full-width colon
  EXPECT_EQ(Commit(), "a61：");
}

class SelectionTest : public testing::StageFixture {};

TEST_F(SelectionTest, NumbersSelectWithinThePageSize) {
  Type("ab");
  EXPECT_EQ(Key('7'), 1);
  EXPECT_EQ(engine.composition, "ab7") << "7 is past a page of 6: typed instead";
  Key(kBackspace);
  EXPECT_EQ(Key('6'), 1);
  EXPECT_EQ(Commit(), "ab6");

  flow->DeleteContextValue(ctx::config_pagesize);
  Type("cd");
  EXPECT_EQ(Route('1', Action::down), (Names{"c12_28", "c15_34"}));
  EXPECT_EQ(engine.composition, "cd1");
}

TEST_F(SelectionTest, FocusMovesAndTurnsPages) {
  Type("ab");
  EXPECT_EQ(Key(kRight), 1);
  EXPECT_EQ(flow->GetContextInt32Value(ctx::result_candidate_focus), 1);
  Key(kEnd);
  EXPECT_EQ(flow->GetContextInt32Value(ctx::result_candidate_focus), 5);
  Key(kRight);  // past the last: next page, focus on its first candidate
  EXPECT_TRUE(flow->GetContextBooleanValue(ctx::result_prevPageExists));
  EXPECT_EQ(flow->GetContextInt32Value(ctx::result_candidate_focus), 0);
  Key(kLeft);  // before the first: previous page
  EXPECT_FALSE(flow->GetContextBooleanValue(ctx::result_prevPageExists));
  Key(kRight);
  EXPECT_EQ(Key(kSpace), 1);
  EXPECT_EQ(Commit(), "ab2");
}

TEST_F(SelectionTest, EndOnAShortLastPage) {
  engine.candidate_count = 9;  // pages of 6 and 3
  Type("ab");
  Key(kTab);
  EXPECT_FALSE(flow->GetContextBooleanValue(ctx::result_nextPageExists));
  Key(kEnd);
  EXPECT_EQ(flow->GetContextInt32Value(ctx::result_candidate_focus), 2);
  EXPECT_EQ(Key(kSpace), 1);
  EXPECT_EQ(Commit(), "ab9");
}

TEST_F(SelectionTest, PagingPunctuationCommitsWhenItsOptionIsOff) {
  struct Case {
    bool full;
    const char* commit;
  };
  // Full shape also widens the letters and digits of the commit.
  for (const Case& c : {Case{false, "ab1="}, Case{true, "ａｂ１＝"}}) {
    SetUp();
    SetBool(ctx::config_shortcut_key_paging_plus_minus, false);
    SetBool(ctx::state_fullshape, c.full);
    Type("ab");
    EXPECT_EQ(Key(kEquals), 1);
    EXPECT_EQ(Commit(), c.commit);
  }
}

TEST_F(SelectionTest, TabPagesButCommitsInMultilingual) {
  Type("ab");
  EXPECT_EQ(Key(kTab), 1);
  EXPECT_TRUE(flow->GetContextBooleanValue(ctx::result_prevPageExists));
  EXPECT_EQ(Key(kTab, kShiftHeld), 1);
  EXPECT_FALSE(flow->GetContextBooleanValue(ctx::result_prevPageExists));
  SetState("multilingual");
  EXPECT_EQ(Key(kTab), 1);
  EXPECT_EQ(Commit(), "ab1");
  EXPECT_EQ(State(), "idle");
}

TEST_F(SelectionTest, NineKeyFocusMovesIntoThePinyinRow) {
  engine.pinyins = {"a", "b", "=c"};
  SetPage("9key");
  SetState("chinese");
  Key(kNumpad2);
  Key(kUp);
  EXPECT_EQ(flow->GetContextInt32Value(ctx::pinyin_candidate_focus), 0);
  EXPECT_FALSE(flow->HasContextValue(ctx::result_candidate_focus));
  Key(kDown);
  EXPECT_FALSE(flow->HasContextValue(ctx::pinyin_candidate_focus));
  Key(kUp);
  EXPECT_EQ(Key(kSpace), 1);
  EXPECT_FALSE(flow->HasContextValue(ctx::pinyin_candidate_focus));
  EXPECT_EQ(flow->GetContextInt32Value(ctx::result_candidate_focus), 0);
  EXPECT_EQ(engine.composition, "a");
}

class CommitTest : public testing::StageFixture {};

TEST_F(CommitTest, EnterCommitsTheLettersOrClears) {
  struct Case {
    bool clear;
    std::vector<std::string> modes;
    const char* commit;
  };
  const Case cases[] = {{false, {"kb_zh_cn_pc_pinyin_26key"}, "ab"},
                        {true, {"kb_zh_cn_pc_pinyin_26key"}, ""},
                        {true, {}, "ab"}};
  for (const Case& c : cases) {
    SetUp();
    SetBool(ctx::config_shortcut_key_clear_enter, c.clear);
    flow->SetContextStringsValue(ctx::config_shortcut_key_clear_enter_modes, c.modes, true);
    Type("ab");
    EXPECT_EQ(Key(kEnter), 1);
    EXPECT_EQ(Commit(), c.commit);
    EXPECT_EQ(State(), "idle");
  }
}

TEST_F(CommitTest, BackspaceRestoresDigitSelection) {
  Type("abc");
  SetBool(ctx::state_click_only_select_candidate, true);
  SetBool(ctx::state_number_main_kb_select_candidate, false);
  EXPECT_EQ(Key(kBackspace), 1);
  EXPECT_EQ(engine.composition, "ab");
  EXPECT_TRUE(flow->GetContextBooleanValue(ctx::state_number_main_kb_select_candidate));
  EXPECT_FALSE(flow->HasContextValue(ctx::state_click_only_select_candidate));
}

TEST_F(CommitTest, DeleteAndEscape) {
  Type("ab");
  EXPECT_EQ(Route(46, Action::down), Names{"c24_47"});
  SetState("multilingual");
  EXPECT_EQ(Route(46, Action::down), Names{"c24e4_48"});
  EXPECT_EQ(Key(kEscape), 1);
  EXPECT_EQ(State(), "idle");
  EXPECT_EQ(engine.composition, "");
}

// An engine that cannot be reached (no service, a failed call) never
// swallows a key: a composition is committed as typed with the key applied
// to it (taken: the letters reach the application in the order typed), and
// a key that found none goes on to the application (answered 0), so each
// letter typed from idle goes on at once. Escape still clears the screen.
TEST_F(CommitTest, KeysTheEngineCannotTakeGoOnRaw) {
  struct Case {
    const char* before;  // composed while the engine answers
    int key;
    const char* raw;  // committed by the key
    int answer;
  };
  const Case cases[] = {
      {"", 'N', "", 0},           {"nih", 'A', "niha", 1},   {"nih", kBackspace, "ni", 1},
      {"nih", kSpace, "nih ", 1}, {"nih", kEnter, "nih", 1}, {"", kSpace, "", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " then " + std::to_string(c.key));
    SetUp();
    engine.unreachable = 0;
    Type(c.before);
    engine.unreachable = -1;
    EXPECT_EQ(Key(c.key), c.answer);
    EXPECT_EQ(commit, c.raw);
    EXPECT_EQ(Str(ctx::result_composition), "");
    EXPECT_EQ(State(), "idle");
  }
  SetUp();
  engine.unreachable = 0;
  Type("nih");
  engine.unreachable = -1;
  EXPECT_EQ(Key(kEscape), 1);
  EXPECT_EQ(commit, "");
  EXPECT_EQ(Str(ctx::result_composition), "");
}

// A letter the engine did not take from idle goes on raw, and the engine is
// cleared all the same: one late past its client's bound applies the letter
// when it runs again, and the next word must not begin with it.
TEST_F(CommitTest, ALetterTheEngineDidNotTakeFromIdleLeavesItCleared) {
  engine.calls.clear();
  engine.unreachable = -1;
  EXPECT_EQ(Key('N'), 0);
  EXPECT_EQ(engine.CountCalls("clear"), 1);
}

// The engine does not take the choice of a candidate, or does not answer
// after it (no service, a call late past its bound): the letters are
// committed as typed with the key that chose, never lost with the choice.
TEST_F(CommitTest, AChoiceTheEngineDoesNotTakeCommitsTheLettersAsTyped) {
  constexpr int kComma = 188;
  struct Case {
    bool choice_fails;  // else the result after it
    int key;
    const char* raw;
  };
  const Case cases[] = {{true, kSpace, "nih "},
                        {true, '2', "nih2"},
                        {true, kComma, "nih\xef\xbc\x8c"},
                        {false, kComma, "nih\xef\xbc\x8c"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.key) + (c.choice_fails ? ", the choice fails" : ""));
    SetUp();
    SetBool(ctx::config_shortcut_key_paging_angle_brackets, false);
    Type("nih");
    (c.choice_fails ? engine.select_failure : engine.result_failure) = -1;
    EXPECT_EQ(Key(c.key), 1);
    EXPECT_EQ(commit, c.raw);
    EXPECT_EQ(Str(ctx::result_composition), "");
  }
}

// Once the engine failed on a letter of a word, the rest of the word goes
// on raw to its end, even when the engine answers again meanwhile: the
// application never gets part of a word committed and a new composition
// of its last letters. The key that ends the word goes raw too; the next
// word composes again. A reset or a change of mode ends the raw word.
TEST_F(CommitTest, AWordTheEngineFailedOnGoesRawToItsEnd) {
  struct Case {
    const char* before;  // composed while the engine answers
    int failed;          // the key the engine fails on
    const char* rest;    // typed once the engine answers again
    int end;             // the key that ends the word
  };
  const Case cases[] = {{"nih", 'A', "o", kSpace},
                        {"", 'N', "ihao", kSpace},
                        {"zhong", 'G', "gu'o", '1'},
                        {"ni", 'H', "ao", kEnter}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " then " + std::to_string(c.failed));
    SetUp();
    Type(c.before);
    engine.unreachable = -1;
    (void)Key(c.failed);
    engine.unreachable = 0;
    commit.clear();
    for (const char* p = c.rest; *p != '\0'; ++p) {
      const int key = *p == '\'' ? kQuote : std::toupper(static_cast<unsigned char>(*p));
      EXPECT_EQ(Key(key), 0) << *p;
    }
    EXPECT_EQ(Key(kBackspace), 0);
    EXPECT_EQ(Key(c.end), 0);
    EXPECT_EQ(engine.composition, "");
    EXPECT_EQ(commit, "");
    // The next word composes.
    EXPECT_EQ(Key('N'), 1);
    EXPECT_EQ(engine.composition, "n");
  }
  // The push got through, the result did not: the letters as typed with
  // the key, in the case it was typed.
  for (const auto& [mods, raw] : {std::pair{testing::kNoMods, "nih"}, {kShiftHeld, "niH"}}) {
    SetUp();
    Type("ni");
    engine.result_failure = -1;
    EXPECT_EQ(Key('H', mods), 1);
    EXPECT_EQ(commit, raw);
    engine.result_failure = 0;
    EXPECT_EQ(Key('A'), 0) << "the rest of the word goes raw";
  }
  // Shift held is still a letter of the word.
  SetUp();
  Type("ni");
  engine.unreachable = -1;
  (void)Key('H');
  engine.unreachable = 0;
  EXPECT_EQ(Key('A', testing::kShiftHeld), 0);
  EXPECT_EQ(Key('O'), 0);
  EXPECT_EQ(engine.composition, "");
  // A reset ends the raw word.
  SetUp();
  Type("ni");
  engine.unreachable = -1;
  (void)Key('H');
  engine.unreachable = 0;
  flow->Reset(false, false);
  EXPECT_EQ(Key('N'), 1);
  EXPECT_EQ(engine.composition, "n");
}

// The engine failed on a word's last letter: the letters are committed as
// typed with it, once. Its release may never come (a host drops a key that
// waited past its caller's bound); whatever key then ends the word, and
// whether the engine answers again before it or not, nothing is committed
// again and the ending key goes on as typed. A commit is the key's own.
TEST_F(CommitTest, AWordTheEngineFailedOnAtItsLastLetterIsCommittedOnce) {
  constexpr int kComma = 188;
  struct Case {
    const char* before;  // composed while the engine answers
    int failed;          // the key the engine fails on
    const char* raw;     // committed by it
  };
  const Case words[] = {{"niha", 'O', "nihao"}, {"nih", 'A', "niha"}};
  const std::vector<int> endings[] = {{kSpace}, {kEnter},  {'2'},
                                      {kComma}, {kEscape}, {kBackspace, kSpace}};
  for (const Case& w : words) {
    for (const std::vector<int>& ending : endings) {
      for (bool back : {true, false}) {
        SCOPED_TRACE(std::string(w.before) + " ending " + std::to_string(ending[0]) +
                     (back ? ", engine back" : ", engine still failing"));
        SetUp();
        Type(w.before);
        engine.unreachable = -1;
        EXPECT_EQ(Send(w.failed, Action::down), 1);
        EXPECT_EQ(Str(ctx::result_commit), w.raw);
        if (back) engine.unreachable = 0;
        for (int key : ending) {
          EXPECT_EQ(Key(key), 0) << key;
          EXPECT_EQ(commit, "") << key;
        }
        engine.unreachable = 0;
        EXPECT_EQ(Key('N'), 1) << "the next word composes";
        EXPECT_EQ(commit, "");
        EXPECT_EQ(engine.composition, "n");
      }
    }
  }
  // The same for a key that ends a word through the stages: a commit whose
  // release never came is not committed again by the next key.
  SetUp();
  Type("nihao");
  EXPECT_EQ(Send(kSpace, Action::down), 1);
  EXPECT_EQ(Str(ctx::result_commit), "nihao1");
  EXPECT_EQ(Key('2'), 0);
  EXPECT_EQ(commit, "");
}

// What the application gets of `keys` (letters, ' ' for a space, '\b'
// for Backspace): each commit, and each key not taken as its character.
class AppTextTest : public testing::StageFixture {
 protected:
  // `fault` runs before each key with its position.
  template <typename Fault>
  std::string App(const std::string& keys, Fault fault) {
    std::string app;
    for (size_t i = 0; i < keys.size(); ++i) {
      fault(i);
      const char c = keys[i];
      const int key = c == ' ' ? kSpace : c == '\b' ? kBackspace : std::toupper(c);
      const int answer = Key(key);
      app += commit;
      if (answer == 0) app += c;
    }
    return app;
  }
  int ModeQueries() { return engine.CountCalls("acquire_information current_mode"); }
  void Idle61s() { testing::FakeClock::now_ms += 61000; }
};

// An engine that does not answer its mode at the first key after a minute
// idle: the last known mode stays (never "invalid") and the key goes on
// with it; the key after it asks again, not a minute later. When the
// engine fails that key too, its word goes raw whole (no mode asked within
// it, none landing inside it), and the next word composes.
TEST_F(AppTextTest, AFailedModeQueryKeepsTheModeAndAsksAgainAtTheNextKey) {
  struct Case {
    const char* keys;
    size_t failing;   // the key whose mode query fails
    bool push_fails;  // the engine fails that key's push too
    const char* app;  // what the application gets
  };
  const Case cases[] = {
      {"nihao nihao ", 0, false, "你好你好"},  {"nihao nihao ", 2, false, "你好你好"},
      {" nihao ", 0, false, " 你好"},          {"nihao nihao ", 0, true, "nihao 你好"},
      {"nihao nihao ", 2, true, "nihao 你好"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys + std::to_string(c.failing) + (c.push_fails ? " push fails" : ""));
    SetUp();
    engine.lexicon["nihao"] = {"你好"};
    int queries = 0;
    const std::string app = App(c.keys, [&](size_t i) {
      if (i == c.failing) Idle61s();
      engine.information_failure = i == c.failing ? -1 : 0;
      engine.unreachable = i == c.failing && c.push_fails ? -1 : 0;
      if (i == c.failing + 1) queries = ModeQueries();
    });
    EXPECT_EQ(app, c.app);
    EXPECT_EQ(Str(ctx::current_mode), "kb_zh_cn_pc_pinyin_26key");
    EXPECT_EQ(Str(ctx::current_modal_page), "26keyZhong");
    if (!c.push_fails) {
      EXPECT_GT(ModeQueries(), queries) << "asked again after the failed question";
    }
  }
  // No query while the word goes raw, one at the next word's first key.
  SetUp();
  Idle61s();
  engine.information_failure = engine.unreachable = -1;
  EXPECT_EQ(Key('N'), 0);
  engine.information_failure = engine.unreachable = 0;
  const int queries = ModeQueries();
  for (int key : {'I', 'H', 'A', 'O'}) EXPECT_EQ(Key(key), 0);
  EXPECT_EQ(ModeQueries(), queries) << "no query within the raw word";
  EXPECT_EQ(Key(kSpace), 0);
  EXPECT_EQ(Key('N'), 1);
  EXPECT_EQ(ModeQueries(), queries + 1);
  EXPECT_EQ(engine.composition, "n");
}

// Two failures of the engine in one word: nothing of it is lost or doubled.
TEST_F(AppTextTest, TwoFailuresInOneWordLoseNothing) {
  struct Case {
    const char* keys;
    std::vector<size_t> failing;  // keys the engine fails on
  };
  const Case cases[] = {
      {"nihao ", {2, 4}}, {"nihao ", {2, 3}}, {"nihao ", {0, 3}}, {"nihao\b ", {3, 5}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys + std::to_string(c.failing[0]) + std::to_string(c.failing[1]));
    SetUp();
    const std::string app = App(c.keys, [&](size_t i) {
      engine.unreachable =
          std::find(c.failing.begin(), c.failing.end(), i) != c.failing.end() ? -1 : 0;
    });
    std::string typed = c.keys;
    if (const size_t bs = typed.find('\b'); bs != std::string::npos) typed.erase(bs - 1, 2);
    std::string got = app;
    if (const size_t bs = got.find('\b'); bs != std::string::npos) got.erase(bs - 1, 2);
    EXPECT_EQ(got, typed);
  }
}

class IdleTest : public testing::StageFixture {};

TEST_F(IdleTest, KeypadPagesEnterChinese) {
  SetPage("9key");
  EXPECT_EQ(Route(kNumpad2, Action::down), (Names{"add9_7", "c12_30_1"}));
  EXPECT_EQ(State(), "chinese");
  EXPECT_TRUE(flow->GetContextBooleanValue(ctx::state_number_main_kb_select_candidate));
  EXPECT_FALSE(flow->GetContextBooleanValue(ctx::state_number_mini_kb_select_candidate));
  EXPECT_EQ(engine.composition, "2");

  SetUp();
  SetPage("9key");
  EXPECT_EQ(Route(kNumpad2, Action::down, kCtrlHeld), (Names{"add9_7_0", "i9_16_0_3_2_0"}));
  EXPECT_EQ(handled, 0);
}

TEST_F(IdleTest, LettersOnTheChinesePageStartAComposition) {
  EXPECT_EQ(Key('B'), 1);
  EXPECT_EQ(State(), "chinese");
  EXPECT_TRUE(flow->GetContextBooleanValue(ctx::state_number_main_kb_select_candidate));
  EXPECT_TRUE(flow->GetContextBooleanValue(ctx::state_number_mini_kb_select_candidate));
  EXPECT_FALSE(flow->GetContextBooleanValue(ctx::state_alphabet_select_candidate));
  EXPECT_EQ(engine.composition, "b");
}

TEST_F(IdleTest, DirectKeyboardLettersEnterMultilingual) {
  SetMode("kb_direct");
  const Names tried = Route('B', Action::down, kAltHeld);
  ASSERT_GE(tried.size(), 2u);
  EXPECT_EQ(tried[0], "i9_15_0_3");
  EXPECT_EQ(tried[1], "e12_64_0");
  EXPECT_EQ(handled, 1) << "Alt+letter without a definition is swallowed";
}

TEST_F(IdleTest, DirectCommitsOnlyFromApplicationsByDefault) {
  SetPage("26keyEnglish_none");
  EXPECT_EQ(Key('B'), 0);
  EXPECT_EQ(Key('B', testing::kNoMods, From::application), 1);
  EXPECT_EQ(Commit(), "b");

  struct Case {
    int key;
    testing::Mods mods;
    const char* commit;
  };
  SetBool(ctx::config_handle_english_alphabet_only_from_application, false);
  SetBool(ctx::state_chinese_punctuation, false);
  for (const Case& c : {Case{'1', kShiftHeld, "!"}, Case{'A', kShiftHeld, "A"},
                        Case{kSpace, testing::kNoMods, " "}}) {
    EXPECT_EQ(Key(c.key, c.mods), 1) << c.commit;
    EXPECT_EQ(Commit(), c.commit);
  }
  EXPECT_EQ(Key(kBackspace), 0) << "a key without a character resets and passes";
}

class MultilingualTest : public testing::StageFixture {
 protected:
  void SetUp() override {
    StageFixture::SetUp();
    SetPage("multilanguage");
  }
};

TEST_F(MultilingualTest, TypingSelectionAndWordEnd) {
  Type("ab");
  EXPECT_EQ(State(), "multilingual");
  EXPECT_EQ(Key('7'), 1);
  EXPECT_EQ(engine.composition, "ab7") << "7 is past the page: typed";
  EXPECT_EQ(Key('0'), 1);
  EXPECT_EQ(Commit(), "ab71") << "0 commits the focused candidate";
  Type("cd");
  EXPECT_EQ(Key(kDecimal), 1);
  EXPECT_EQ(Commit(), "cd.");
  EXPECT_EQ(State(), "idle");
  Type("ef");
  EXPECT_EQ(Key('1', kShiftHeld), 1);
  EXPECT_EQ(Commit(), "ef!");
}

TEST_F(MultilingualTest, DirectKeyboardWithoutDefinitions) {
  SetMode("kb_direct");
  testing::Access::AddEmptyKeyboard(flow.get(), "zh_cn");
  SetState("multilingual");
  EXPECT_EQ(Key('1', kShiftHeld), 1);
  EXPECT_EQ(Commit(), "!");
  SetState("multilingual");
  const Names tried = Route('A', Action::down, kShiftHeld);
  EXPECT_EQ(tried.front(), "e12_62_0");
  EXPECT_EQ(State(), "idle") << "no shifted partner: reset, and the key goes on";
}

class CatchAllTest : public testing::StageFixture {};

TEST_F(CatchAllTest, UnassignedKeysWhileComposing) {
  Type("ab");
  EXPECT_EQ(Route(kF5, Action::down), Names{"c26_50_1"});
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(Route(kF5, Action::down, kCtrlHeld), Names{"c26_50_3"});
  EXPECT_EQ(handled, 0) << "Ctrl+F5 reaches the application";
  SetStr(ctx::result_commit, "x");
  EXPECT_EQ(Route('C', Action::up), (Names{"c0_max_composition_1", "c26_50_4"}));
  EXPECT_FALSE(flow->HasContextValue(ctx::result_commit));
  EXPECT_FALSE(flow->GetContextBooleanValue(ctx::state_result_changed));
}

}  // namespace
}  // namespace vexa::keyflow

namespace vexa::keyflow {
namespace {

class ShuangPinTest : public testing::StageFixture {
 protected:
  void SetUp() override {
    StageFixture::SetUp();
    SetBool(ctx::config_shuangpin_enable, true);
    flow->SetContextStringValue(ctx::config_shuangpin_scheme_name, "", false);
    ASSERT_EQ(flow->ShuangPinInit(), 0);  // the built-in scheme
  }
  std::string Keys() { return flow->shuangpin_decoder().keys; }
};

TEST_F(ShuangPinTest, BackspaceDecodesTheKeysLeft) {
  EXPECT_EQ(Route('N', Action::down)[2], "c16_35_shuangpin");
  EXPECT_EQ(Keys(), "n");
  EXPECT_EQ(Route(8, Action::down).front(), "c23e3_45_shuangpin");
  EXPECT_EQ(State(), "idle") << "one key: the flow is reset";

  Type("ni");
  EXPECT_EQ(Keys(), "ni");
  const std::string two = engine.composition;
  EXPECT_EQ(Key(8), 1);
  EXPECT_EQ(Keys(), "n") << "the remaining key is decoded again";
  EXPECT_EQ(State(), "chinese");
  EXPECT_NE(engine.composition, two);
}

TEST_F(ShuangPinTest, KeysOutsideTheSchemeFallThrough) {
  Type("n");
  int unused = 0;
  for (int c = 'a'; c <= 'z' && unused == 0; ++c)
    if (!flow->shuangpin_decoder().scheme_keys[c]) unused = c;
  if (!flow->shuangpin_decoder().scheme_keys[';']) unused = ';';
  ASSERT_NE(unused, 0) << "the built-in scheme uses every key";
  const int key = unused == ';' ? 186 : std::toupper(unused);
  const Names tried = Route(key, Action::down);
  const auto at = std::find(tried.begin(), tried.end(), "c16_35_shuangpin");
  ASSERT_NE(at, tried.end());
  EXPECT_NE(at + 1, tried.end()) << "the next stage gets the key";
  EXPECT_EQ(handled, 1);
}

}  // namespace
}  // namespace vexa::keyflow
