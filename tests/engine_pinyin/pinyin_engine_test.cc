// The pinyin engine over the shipped lexicon snapshot: what a user sees when typing.
#include "pinyin_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <opencc/SimpleConverter.hpp>
#include <string>
#include <vector>

#include "dictionary_load.h"

namespace vexa::pinyin {
namespace {

using is::engine::t_candidate_type;

// Types letters, digits and backspaces into a PinyinEngine, picks candidates and turns pages, then
// compares the composition, commit text and candidate lists with what a user should see. The
// lexicon is loaded once, on the first call here, and shared by the tests, while the fixture
// builds a new engine for each test and puts it in the 26-key mode. Input accumulates in the
// engine, so tests that loop over inputs call clear() before each one. Selection takes an index
// into the candidates, which is why helpers that turn pages go back to the first page.
std::shared_ptr<const Dictionary> shipped() {
  static std::shared_ptr<const Dictionary> dictionary = load_dictionary(VEXA_PINYIN_DICT);
  return dictionary;
}

class PinyinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a lexicon that did not load is
    // reported here and no test goes on to use a null engine_.
    ASSERT_NE(shipped(), nullptr);
    engine_ = std::make_unique<PinyinEngine>(shipped());
    ASSERT_EQ(engine_->set_mode("kb_zh_cn_pc_pinyin_26key", "zh_cn"), 0);
  }
  // Sends the whole string in one push_chars call. A '\b' in it travels as an ordinary code and
  // acts as backspace, so one call can mix typing and deleting.
  void type(const std::string& text) {
    std::vector<int> codes(text.begin(), text.end()), out;
    engine_->push_chars(codes, out);
  }
  // One key at a time, as the key flow sends them.
  void type_keys(const std::string& text) {
    for (char c : text) {
      std::vector<int> codes{c}, out;
      engine_->push_chars(codes, out);
    }
  }
  // Drops the return code of acquire_result, so tests judge an empty state by its empty fields.
  is::engine::tagResult result() {
    is::engine::tagResult r;
    engine_->acquire_result(r);
    return r;
  }
  std::vector<std::string> page() { return result().candidates[t_candidate_type::result]; }
  // Every candidate, paging down to the end and back up again.
  std::vector<std::string> all_candidates() {
    std::vector<std::string> all;
    // Counts the pages read, including the last one. With three pages the third page_down changes
    // nothing and ends the loop with pages at 3; of the three page_up calls that follow, two reach
    // the first page and the third has no effect.
    int pages = 0;
    for (auto p = page(); !p.empty(); p = page()) {
      all.insert(all.end(), p.begin(), p.end());
      ++pages;
      auto before = p;
      engine_->page_down();
      if (page() == before) break;
    }
    for (int i = 0; i < pages; ++i) engine_->page_up();
    return all;
  }
  std::unique_ptr<PinyinEngine> engine_;
};

// A typed apostrophe forces a syllable boundary: "xian" stays one syllable and gives 先, while
// "xi'an" gives 西安. Where none is typed, the composition shows the boundaries the engine found.
// The commit stays empty because nothing has been chosen yet.
TEST_F(PinyinTest, FirstCandidateAndComposition) {
  struct Case {
    const char* input;
    const char* first;
    const char* composition;
  } cases[] = {
      {"nihao", "你好", "ni'hao"},
      {"zhongguo", "中国", "zhong'guo"},
      {"zhong'guo", "中国", "zhong'guo"},
      {"xian", "先", "xian"},
      {"xi'an", "西安", "xi'an"},
      {"zhongguoren", "中国人", "zhong'guo'ren"},
      {"zhongguorenmindaibiaodahui", "中国人民代表大会", "zhong'guo'ren'min'dai'biao'da'hui"},
  };
  for (const auto& c : cases) {
    engine_->clear();
    type(c.input);
    auto r = result();
    ASSERT_FALSE(r.candidates[t_candidate_type::result].empty()) << c.input;
    EXPECT_EQ(r.candidates[t_candidate_type::result][0], c.first) << c.input;
    EXPECT_EQ(r.composition, c.composition) << c.input;
    EXPECT_EQ(r.commit, "") << c.input;
  }
}

// Every reading of the input is weighed, so a dictionary word wins over a
// split that only looks longer: "keneng" is ke'neng, not ken'eng.
TEST_F(PinyinTest, WordsFromEveryReadingOfTheInput) {
  // The digit rows are words typed on the keypad: 944826 is xi'huan, 343264 is di'fang, 9464264 is
  // yin'hang. "hulve" and "hulue" must both reach 忽略, so either way of writing that final is
  // accepted.
  struct Case {
    const char* mode;
    const char* input;
    const char* wanted;
    bool first;  // else anywhere on the first page
  } cases[] = {
      {"26", "keneng", "可能", false},
      {"26", "neirong", "内容", false},
      {"26", "duqu", "读取", false},
      {"26", "jiange", "间隔", false},
      {"26", "hulve", "忽略", false},
      {"26", "shenglve", "省略", false},
      {"26", "hulue", "忽略", false},
      {"26", "nve", "虐", false},
      {"9", "944826", "喜欢", false},
      {"9", "343264", "地方", false},
      {"9", "9464264", "银行", false},
      {"9", "743484", "社会", false},
      {"9", "74243", "汽车", false},
      {"9", "64426", "你好", true},
      {"26", "nishizhongguo", "你是中国", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    bool keypad = std::string(c.mode) == "9";
    ASSERT_EQ(engine_->set_mode(keypad ? "kb_zh_cn_touch_pinyin_9key" : "kb_zh_cn_pc_pinyin_26key",
                                "zh_cn"),
              0);
    // Rows share one engine, so the letters or digits of the row before must go, or this input
    // would be appended to them.
    engine_->clear();
    type_keys(c.input);
    auto first_page = page();
    ASSERT_FALSE(first_page.empty());
    if (c.first) {
      EXPECT_EQ(first_page[0], c.wanted);
    } else {
      EXPECT_NE(std::find(first_page.begin(), first_page.end(), c.wanted), first_page.end());
    }
  }
}

// Simplified input keeps traditional forms (what OpenCC's t2s changes) behind
// their simplified forms, and Cantonese-only characters off the first page.
TEST_F(PinyinTest, SimplifiedFormsLeadForTheCommonestSyllables) {
  opencc::SimpleConverter t2s("t2s.json");
  const auto& spellings = shipped()->syllables();
  std::vector<SyllableId> ids(spellings.size());
  for (SyllableId id = 0; id < ids.size(); ++id) ids[id] = id;
  // The stable sort keeps syllables of equal weight in id order, so the cut below picks the same
  // syllables on each run.
  std::stable_sort(ids.begin(), ids.end(), [](SyllableId a, SyllableId b) {
    return shipped()->syllable_weight(a) > shipped()->syllable_weight(b);
  });
  // Without the min, a lexicon of fewer than 500 syllables would make resize grow the list with
  // zero ids, and syllable 0 would be tested again and again.
  ids.resize(std::min<size_t>(ids.size(), 500));
  for (SyllableId id : ids) {
    engine_->clear();
    type(spellings[id]);
    auto first_page = page();
    auto all = all_candidates();
    for (size_t i = 0; i < first_page.size(); ++i) {
      std::string simplified = t2s.Convert(first_page[i]);
      // Text that t2s leaves unchanged is not a traditional form, so it has no order to keep.
      if (simplified == first_page[i]) continue;
      auto at = std::find(all.begin(), all.end(), simplified);
      if (at == all.end()) continue;  // no simplified form under this syllable
      // The list in all starts with the first page, so both positions count from the same start: a
      // traditional form at 3 fails if its simplified form is at 8.
      EXPECT_LT(static_cast<size_t>(at - all.begin()), i)
          << spellings[id] << ": " << first_page[i] << " before " << simplified;
    }
  }
  for (const auto& [input, local] : {std::pair{"xian", "咁"}, {"xi", "係"}, {"ma", "嗎"}}) {
    engine_->clear();
    type(input);
    auto first_page = page();
    EXPECT_EQ(std::find(first_page.begin(), first_page.end(), local), first_page.end()) << input;
  }
}

// Covers bare initials ("nh"), a two-letter initial followed by a plain one ("zhg"), a full
// syllable followed by an initial ("zhongg"), and z standing for zh ("zg"). The search runs
// through the later pages too, so no rank is required of the match.
TEST_F(PinyinTest, AbbreviationsFindPhrases) {
  struct Case {
    const char* input;
    const char* wanted;
  } cases[] = {{"nh", "你好"}, {"zhg", "中国"}, {"zhongg", "中国"}, {"zg", "中国"}};
  for (const auto& c : cases) {
    engine_->clear();
    type(c.input);
    auto all = all_candidates();
    EXPECT_NE(std::find(all.begin(), all.end(), c.wanted), all.end()) << c.input;
  }
}

// Needs a syllable with more than four pages: the first loop ends on the fifth page, so the first
// page_up must show forward[3] again. Each recorded page must also be full.
TEST_F(PinyinTest, PagingBackAndForthShowsTheSamePages) {
  type("shi");
  std::vector<std::vector<std::string>> forward;
  for (int i = 0; i < 4; ++i) {
    forward.push_back(page());
    ASSERT_EQ(forward.back().size(), PinyinEngine::kPageSize);
    engine_->page_down();
  }
  for (int i = 3; i >= 0; --i) {
    engine_->page_up();
    EXPECT_EQ(page(), forward[static_cast<size_t>(i)]) << "page " << i;
  }
  engine_->page_up();  // already on the first page
  EXPECT_EQ(page(), forward[0]);
  // The last page stays put.
  for (int i = 0; i < 1000; ++i) engine_->page_down();
  auto last = page();
  engine_->page_down();
  EXPECT_EQ(page(), last);
}

TEST_F(PinyinTest, SelectingBeyondThePageTakesWhatPagingWouldShow) {
  type("shi");
  engine_->page_down();
  std::string second_page_first = page()[0];
  engine_->page_up();
  // The first page is showing again, so index kPageSize is one past its last entry and must name
  // the first candidate of the second page.
  ASSERT_EQ(engine_->select_candidate(t_candidate_type::result, PinyinEngine::kPageSize), 0);
  EXPECT_EQ(result().commit, second_page_first);
  EXPECT_EQ(engine_->select_candidate(t_candidate_type::result, 0), -1);  // nothing left
}

TEST_F(PinyinTest, PartialSelectionLeavesTheRestOfTheComposition) {
  type("nihaoshijie");
  auto all = page();
  auto ni = std::find(all.begin(), all.end(), "你");
  ASSERT_NE(ni, all.end());
  ASSERT_EQ(engine_->select_candidate(t_candidate_type::result, static_cast<int>(ni - all.begin())),
            0);
  auto r = result();
  EXPECT_EQ(r.commit, "");
  // The chosen text replaces the letters it spelled, with no separator before the rest. Nothing is
  // committed while letters remain.
  EXPECT_EQ(r.composition, "你hao'shi'jie");
  EXPECT_EQ(r.candidates[t_candidate_type::result][0], "好世界");
  // Typing goes on after a partial choice; backspace takes back typing first,
  // then the choice.
  type("a\b\b");
  // The first backspace removed the "a" just typed and the second the "e" of "jie"; 你 stays chosen
  // because typed letters go first.
  EXPECT_EQ(result().composition, "你hao'shi'ji");
  type("e");
  // With the "e" back, the first candidate covers the remaining letters, so the commit joins both
  // choices and the composition empties.
  ASSERT_EQ(engine_->select_candidate(t_candidate_type::result, 0), 0);
  r = result();
  EXPECT_EQ(r.commit, "你好世界");
  EXPECT_EQ(r.composition, "");
  EXPECT_TRUE(r.candidates[t_candidate_type::result].empty());
}

// Spellings of the dictionary's phrases of two to four syllables, every
// `stride`th one in trie order, so that the inputs spread over the lexicon.
std::vector<std::string> phrase_spellings(const Dictionary& d, size_t stride) {
  std::vector<std::string> out, path;
  size_t seen = 0;
  // A lambda cannot name itself, so it receives itself as self. The path holds the syllables from
  // below the root to the current node; the push and the pop skip the root alike, which keeps them
  // balanced.
  auto visit = [&](auto& self, uint32_t index) -> void {
    const Dictionary::Node& n = d.node(index);
    if (index != Dictionary::kRoot) path.push_back(d.syllables()[n.syllable]);
    // The count moves only on nodes that hold phrases and lie at least two syllables deep, because
    // && stops before seen++ otherwise. With a stride of 61 the 1st, 62nd and 123rd such nodes are
    // taken.
    if (path.size() >= 2 && n.phrase_begin < n.phrase_end && seen++ % stride == 0) {
      std::string spelled;
      for (const auto& syllable : path) spelled += syllable;
      out.push_back(spelled);
    }
    if (path.size() < 4) {
      for (uint32_t c = n.child_begin; c < n.child_end; ++c) self(self, c);
    }
    if (index != Dictionary::kRoot) path.pop_back();
  };
  visit(visit, Dictionary::kRoot);
  return out;
}

// Sentences of 15 to 30 letters made of consecutive phrase spellings, and the
// doubled letters a fast typist loses first.
std::vector<std::string> sentence_inputs() {
  std::vector<std::string> inputs = {"yigezhongguoren", "woshizhongguoren", "shanghaishixiexie",
                                     "xiexienimenzhongguo", "zhongguorenmindaibiaodahui"};
  std::string sentence;
  for (const std::string& phrase : phrase_spellings(*shipped(), 61)) {
    // What is carried over is shorter than 15 letters, since longer sentences are stored at once.
    // With 14 letters waiting, a phrase of 17 would make 31, so the 14 are dropped and the phrase
    // starts afresh. A short remainder at the end is dropped too.
    if (sentence.size() + phrase.size() > 30) sentence.clear();
    sentence += phrase;
    if (sentence.size() >= 15) inputs.push_back(sentence), sentence.clear();
  }
  return inputs;
}

// The composition shows separators that the typed sentences lack; without them its tail can be
// compared with the input letter by letter.
std::string without_separators(std::string text) {
  std::erase(text, '\'');
  return text;
}

// Typing key by key gives what the whole input at once gives, and a choice
// that spells only the beginning keeps every letter after it.
TEST_F(PinyinTest, KeyByKeyMatchesAllAtOnceAndPartialChoicesKeepTheRest) {
  const auto inputs = sentence_inputs();
  // Guards the sampling: if the lexicon yielded few phrases, the loop would pass while checking
  // little beyond the fixed sentences.
  ASSERT_GE(inputs.size(), 200u);
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    engine_->clear();
    type(input);
    const std::string composition = result().composition;
    const auto candidates = all_candidates();
    engine_->clear();
    type_keys(input);
    ASSERT_EQ(result().composition, composition);
    ASSERT_EQ(all_candidates(), candidates);
    ASSERT_FALSE(candidates.empty());
    // The first candidate that stops short of the end of the page.
    const auto first_page = page();
    // Tries candidates from the second on until one leaves letters over. One that spells the whole
    // input commits and empties it, so the input is typed again before the next try.
    for (size_t i = 1; i < first_page.size(); ++i) {
      ASSERT_EQ(engine_->select_candidate(t_candidate_type::result, static_cast<int>(i)), 0);
      const auto after = result();
      if (!after.commit.empty()) {  // it spelled everything: take the choice back
        engine_->clear();
        type_keys(input);
        continue;
      }
      ASSERT_EQ(after.composition.rfind(first_page[i], 0), 0u) << after.composition;
      // Cuts the chosen text off by its length in bytes. For "nihaoshijie" with 你 chosen,
      // "你hao'shi'jie" leaves "haoshijie", which must be the end of the input and shorter than it.
      const std::string rest = without_separators(after.composition.substr(first_page[i].size()));
      ASSERT_FALSE(rest.empty());
      ASSERT_TRUE(input.ends_with(rest)) << rest;
      ASSERT_GT(input.size(), rest.size());
      break;
    }
  }
}

TEST_F(PinyinTest, BackspaceUndoesAChoiceAndEmptiesTheInput) {
  type("nihao");
  ASSERT_EQ(engine_->select_candidate(t_candidate_type::result, 1), 0);  // 你
  EXPECT_EQ(result().composition, "你hao");
  type("\b\b\b");
  EXPECT_EQ(result().composition, "你");
  type("\b");
  // The fourth backspace finds no typed letters after 你, so it undoes the choice and brings back
  // both letters instead of deleting one.
  EXPECT_EQ(result().composition, "ni");
  // Ten backspaces against two letters: the surplus ones must do nothing on an empty input.
  type(std::string(10, '\b'));
  auto r = result();
  EXPECT_EQ(r.composition, "");
  EXPECT_TRUE(r.candidates[t_candidate_type::result].empty());
}

TEST_F(PinyinTest, InputThatSpellsNothingIsKeptWithoutCandidates) {
  for (const char* input : {"iii", "v", "'", "ABC", "123"}) {
    engine_->clear();
    type(input);
    auto r = result();
    EXPECT_TRUE(r.candidates[t_candidate_type::result].empty()) << input;
    EXPECT_EQ(engine_->select_candidate(t_candidate_type::result, 0), -1) << input;
  }
  engine_->clear();
  // Letters beyond kMaxInput are dropped. Each kept "a" is a syllable of its own, so n letters
  // show n - 1 separators and 2n - 1 characters: three would give "a'a'a", which is 5.
  type(std::string(500, 'a'));
  EXPECT_EQ(result().composition.size(), 2 * PinyinEngine::kMaxInput - 1);  // "a'a'a..."
}

TEST_F(PinyinTest, NineKeyDigitsGivePinyinAndWordCandidates) {
  ASSERT_EQ(engine_->set_mode("kb_zh_cn_touch_pinyin_9key", "zh_cn"), 0);
  type("64426");  // ni hao
  auto r = result();
  auto words = r.candidates[t_candidate_type::result];
  auto pinyin = r.candidates[t_candidate_type::pinyin];
  ASSERT_FALSE(pinyin.empty());
  // The digits 64 spell both "ni" and "mi", so both readings must be offered.
  EXPECT_NE(std::find(pinyin.begin(), pinyin.end(), "ni"), pinyin.end());
  EXPECT_NE(std::find(pinyin.begin(), pinyin.end(), "mi"), pinyin.end());
  auto all = all_candidates();
  EXPECT_NE(std::find(all.begin(), all.end(), "你好"), all.end());
  // Choosing the pinyin "mi" fixes the first syllable.
  auto mi = std::find(pinyin.begin(), pinyin.end(), "mi") - pinyin.begin();
  ASSERT_EQ(engine_->select_candidate(t_candidate_type::pinyin, static_cast<int>(mi)), 0);
  r = result();
  // The pick settles 64 as "mi" and leaves 426 open, so 你好, which needs "ni", must leave the first
  // page.
  EXPECT_EQ(r.composition.rfind("mi'", 0), 0u) << r.composition;
  for (const auto& word : r.candidates[t_candidate_type::result]) EXPECT_NE(word, "你好");
  type("\b\b\b");  // the digits after the pick
  EXPECT_EQ(result().composition, "mi");
  type("\b");  // then the pick itself
  EXPECT_EQ(result().candidates[t_candidate_type::pinyin][0], pinyin[0]);
  // Removing the pick keeps its digits: 64 is open again and reads as "ni", as before.
  EXPECT_EQ(result().composition, "ni");
}

// One "invalid" beside a real name gives -2, and a mode or language the engine does not offer
// gives -4. A pair of "invalid" is accepted and switches the engine off; that row must stay last,
// because the checks after the loop expect no mode to be set.
TEST_F(PinyinTest, ModeRules) {
  struct Case {
    const char* mode;
    const char* language;
    int expected;
  } cases[] = {
      {"invalid", "zh_cn", -2},
      {"kb_zh_cn_pc_pinyin_26key", "invalid", -2},
      {"kb_zh_cn_pc_wubi", "zh_cn", -4},
      {"kb_zh_cn_pc_pinyin_26key", "en_us", -4},
      {"kb_zh_cn_touch_pinyin_9key", "zh_cn", 0},
      {"invalid", "invalid", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(engine_->set_mode(c.mode, c.language), c.expected) << c.mode;
  std::map<std::string, std::string> info;
  engine_->acquire_information({"current_mode", "modes"}, info);
  EXPECT_EQ(info["current_mode"],
            "[current_mode]\nmode = invalid:invalid@invalid:invalid#invalid\n");
  EXPECT_EQ(info["modes"].rfind("[modes]\nmode_0 = kb_zh_cn_pc_pinyin_26key:", 0), 0u);
  type("nihao");  // no mode: nothing is typed
  EXPECT_EQ(result().composition, "");
}

TEST_F(PinyinTest, UndoingAChoiceBringsBackTheNineKeyPicksItTook) {
  ASSERT_EQ(engine_->set_mode("kb_zh_cn_touch_pinyin_9key", "zh_cn"), 0);
  type("64426");  // ni hao, read as mi hao once "mi" is picked
  auto pinyin = result().candidates[t_candidate_type::pinyin];
  auto mi = std::find(pinyin.begin(), pinyin.end(), "mi") - pinyin.begin();
  ASSERT_EQ(engine_->select_candidate(t_candidate_type::pinyin, static_cast<int>(mi)), 0);
  auto before = result();
  ASSERT_EQ(before.composition.rfind("mi'", 0), 0u) << before.composition;
  auto words = before.candidates[t_candidate_type::result];
  // A single character spells only "mi", so choosing it uses up the pick and leaves 426 as the
  // three digits deleted below.
  auto one = std::find_if(words.begin(), words.end(),
                          [](const std::string& w) { return w.size() == 3; });  // one hanzi
  ASSERT_NE(one, words.end());
  ASSERT_EQ(
      engine_->select_candidate(t_candidate_type::result, static_cast<int>(one - words.begin())),
      0);
  type("\b\b\b");  // the digits typed after the choice
  EXPECT_EQ(result().composition, *one);
  type("\b");  // the choice itself: the pick it took comes back with it
  auto after = result();
  EXPECT_EQ(after.composition, "mi");
  auto again = after.candidates[t_candidate_type::result];
  EXPECT_NE(std::find(again.begin(), again.end(), *one), again.end());
  // The digits 64 alone would offer 你 as well; its absence shows that the pick came back and not
  // just the digits.
  EXPECT_EQ(std::find(again.begin(), again.end(), "你"), again.end());
}

}  // namespace
}  // namespace vexa::pinyin
