// Results, paging with look-ahead, candidate edits, full width and Reset.
#include <gtest/gtest.h>

#include "fake_engine.h"
#include "fakes.h"

namespace vexa::keyflow {
namespace {

using testing::FakeEngine;
using testing::TestKeyFlow;
using Strings = std::vector<std::string>;
constexpr auto kDown = IKeyFlow::t_key_action::down;

// Both ends are included: a stem of n from 1 to 3 gives n1, n2, n3.
Strings Range(const std::string& stem, int from, int to) {
  Strings out;
  for (int k = from; k <= to; ++k) out.push_back(stem + std::to_string(k));
  return out;
}

class ResultsTest : public ::testing::Test {
 protected:
  // Takes lower-case ASCII letters: c - 32 is the upper-case key code, such as 78 for n (110). The
  // call log is cleared at the end, so a test sees only the calls made after typing.
  void Type(const std::string& letters) {
    for (char c : letters) ASSERT_EQ(flow.PushCharAndUpdateResult(c - 32, c, kDown), 0);
    engine.calls.clear();
  }
  bool Flag(t_context_id::e_type id) { return flow.GetContextBooleanValue(id); }

  FakeEngine engine;  // pages of 5; 30 candidates "n1".."n30" for "n"
  TestKeyFlow flow{&engine};
};

// The key flow pages by 6 and publishes one and a half pages, 9 entries. One engine page holds 5,
// so a second is fetched (10 cached), then page_up and a last acquire_result put the engine back
// on its first page.
TEST_F(ResultsTest, FirstRefreshLooksAheadAndPagesTheEngineBack) {
  ASSERT_EQ(flow.PushCharAndUpdateResult('N', 'n', kDown), 0);
  const Strings expected_calls = {"push_chars 110", "acquire_result", "page_down",
                                  "acquire_result", "page_up",        "acquire_result"};
  EXPECT_EQ(engine.calls, expected_calls);
  EXPECT_EQ(engine.page, 0);
  EXPECT_EQ(flow.Strs(t_context_id::result_candidate_result), Range("n", 1, 9));
  EXPECT_EQ(flow.Str(t_context_id::result_composition), "n");
  EXPECT_FALSE(Flag(t_context_id::result_prevPageExists));
  EXPECT_TRUE(Flag(t_context_id::result_nextPageExists));
  EXPECT_EQ(flow.GetContextInt32Value(t_context_id::result_candidate_focus), 0);

  is::engine::tagResult published;
  flow.AcquireResult(published);
  EXPECT_EQ(published.page_size, 6);
  EXPECT_EQ(published.candidates[is::engine::t_candidate_type::result].size(), 9u);
  EXPECT_TRUE(published.candidates.count(is::engine::t_candidate_type::pinyin));
}

// The second page starts at index 6 and needs 6 + 9 = 15 entries, which takes three engine pages:
// two page_down calls, undone by two page_up calls. Paging back fetches nothing, since the cache
// already covers the first page.
TEST_F(ResultsTest, PagingForwardAndBackRestoresTheEnginePage) {
  Type("n");
  EXPECT_EQ(flow.PageDown(), 0);
  EXPECT_EQ(engine.CountCalls("page_down"), 2);  // refetched from the first page up to 15
  EXPECT_EQ(engine.CountCalls("page_up"), 2);
  EXPECT_EQ(engine.page, 0);
  EXPECT_EQ(flow.page_index, 1);
  EXPECT_EQ(flow.Strs(t_context_id::result_candidate_result), Range("n", 7, 15));
  EXPECT_TRUE(Flag(t_context_id::result_prevPageExists));
  EXPECT_TRUE(Flag(t_context_id::result_nextPageExists));

  engine.calls.clear();
  EXPECT_EQ(flow.PageUp(), 0);
  EXPECT_TRUE(engine.calls.empty()) << "a page up is served from the cache";
  EXPECT_EQ(flow.Strs(t_context_id::result_candidate_result), Range("n", 1, 9));
  EXPECT_EQ(flow.PageUp(), -1);
  EXPECT_FALSE(Flag(t_context_id::result_prevPageExists));
  EXPECT_TRUE(Flag(t_context_id::result_nextPageExists));
}

// With 12 candidates the engine's pages hold 5, 5 and 2. After the last one the fake either
// repeats a page or answers with an empty one, and in both cases the cache must stop at 12 without
// a second n11 and n12.
TEST_F(ResultsTest, EndOfListIsFoundByRepeatedOrEmptyPage) {
  for (bool empty_after_last : {false, true}) {
    SCOPED_TRACE(empty_after_last);
    FakeEngine engine;
    engine.candidate_count = 12;
    engine.empty_after_last = empty_after_last;
    TestKeyFlow flow(&engine);
    flow.SetContextInt32Value(t_context_id::config_pagesize, 4, false);
    ASSERT_EQ(flow.PushCharAndUpdateResult('N', 'n', kDown), 0);
    int moves = 0;
    while (flow.PageDown() == 0) ++moves;
    EXPECT_EQ(moves, 2);  // pages of 4: 1-4, 5-8, 9-12
    EXPECT_EQ(flow.candidate_cache, Range("n", 1, 12));
    EXPECT_EQ(flow.Strs(t_context_id::result_candidate_result), Range("n", 9, 12));
    EXPECT_TRUE(flow.GetContextBooleanValue(t_context_id::result_prevPageExists));
    EXPECT_FALSE(flow.GetContextBooleanValue(t_context_id::result_nextPageExists));
    EXPECT_EQ(engine.page, 0) << "every page_down that moved the engine is undone";
    EXPECT_EQ(engine.CountCalls("page_up past"), 0) << "and only those";
  }
}

// Without a composition the cache is taken as it is and the engine is left alone. Page 1 starts at
// index 6, and all 14 entries from x7 on are published instead of the usual 9.
TEST_F(ResultsTest, EmptyCompositionPublishesTheWholeCacheFromThePageStart) {
  flow.candidate_cache = Range("x", 1, 20);
  flow.page_index = 1;
  is::engine::tagResult result;
  flow.AcquireResultInternal(result);
  EXPECT_EQ(flow.Strs(t_context_id::result_candidate_result), Range("x", 7, 20));
  EXPECT_TRUE(engine.calls.empty());
}

// A refetch reads the engine's candidates again, so the edits have to be put back at their
// indexes. After the insert at 1 the cache reads n1, mine, n2, n3, which makes index 3 the
// engine's n3.
TEST_F(ResultsTest, EditsSurviveAPageDownThatRefetches) {
  Type("n");
  EXPECT_EQ(flow.InsertCustomCandidate("mine", 1, 193), 1);
  EXPECT_EQ(flow.ModifyCandidate(3, "changed", 7), 0);  // engine entry "n3"
  EXPECT_TRUE(flow.GetContextBooleanValue(t_context_id::state_result_changed));
  // An index of -1 appends: ten engine entries plus "mine" fill indexes 0 to 10, so the new entry
  // gets 11.
  EXPECT_EQ(flow.InsertCustomCandidate("tail", -1, 193), 11);
  ASSERT_EQ(flow.PageDown(), 0);
  ASSERT_GE(flow.candidate_cache.size(), 15u);
  EXPECT_EQ(flow.candidate_cache[1], "mine");
  EXPECT_EQ(flow.candidate_cache[3], "changed");
  EXPECT_EQ(flow.candidate_sources[3].custom_flag, 7);
  EXPECT_EQ(flow.candidate_cache[11], "tail");
  EXPECT_EQ(flow.candidate_sources.size(), flow.candidate_cache.size());
  EXPECT_EQ(flow.candidate_cache[0], "n1");
  EXPECT_EQ(flow.candidate_cache[2], "n2");

  flow.ClearCustomAndModifiedCandidates();
  EXPECT_EQ(flow.page_index, 0);
  EXPECT_EQ(flow.Strs(t_context_id::result_candidate_result), Range("n", 1, 9));
}

// Typing n caches ten entries, so 9 is the last valid index and 10 the first refused.
TEST_F(ResultsTest, EditsRefuseIndexesOutsideTheCache) {
  Type("n");
  const Strings before = flow.candidate_cache;
  for (int index : {-1, 10, 100}) {
    EXPECT_EQ(flow.ModifyCandidate(index, "x", 0), -1) << index;
    EXPECT_EQ(flow.RemoveCandidate(index), -1) << index;
  }
  flow.candidate_sources.pop_back();  // sources no longer cover the cache
  EXPECT_EQ(flow.RemoveCandidate(0), -1);
  EXPECT_EQ(flow.candidate_cache, before);
}

// Removing index 6 empties page 1, so page_index has to fall back to 0; otherwise the page shown
// would have no entries.
TEST_F(ResultsTest, RemovingTheOnlyEntryOfTheLastPageMovesBack) {
  flow.candidate_cache = Range("x", 1, 7);
  // One source per entry is needed, because RemoveCandidate refuses when the sources do not cover
  // the cache.
  flow.candidate_sources.assign(7, {});
  flow.page_index = 1;  // page 2 of 6 shows only "x7"
  EXPECT_EQ(flow.RemoveCandidate(6), 0);
  EXPECT_EQ(flow.page_index, 0);
  EXPECT_EQ(flow.RemoveCandidate(0), 0);
  EXPECT_EQ(flow.candidate_cache, Range("x", 2, 6));
}

// Letters and digits are widened by adding 0xFEE0: a is 0x61 and becomes U+FF41, the bytes EF BD
// 81. The space and ! stay as they are. This happens for the main languages en, zh and invalid; an
// unset language does not count as invalid.
TEST_F(ResultsTest, FullWidthCommits) {
  struct Case {
    bool fullshape;
    const char* language;  // nullptr: unset
    std::string expected;
  };
  const Case cases[] = {
      {true, "en", "\xEF\xBD\x81\xEF\xBD\x82\xEF\xBD\x83 \xEF\xBC\x91\xEF\xBC\xA1!"},
      {true, "zh", "\xEF\xBD\x81\xEF\xBD\x82\xEF\xBD\x83 \xEF\xBC\x91\xEF\xBC\xA1!"},
      {true, "invalid", "\xEF\xBD\x81\xEF\xBD\x82\xEF\xBD\x83 \xEF\xBC\x91\xEF\xBC\xA1!"},
      {true, nullptr, "abc 1A!"},
      {true, "ja", "abc 1A!"},
      {false, "en", "abc 1A!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language ? c.language : "(unset)");
    flow.SetContextBooleanValue(t_context_id::state_fullshape, c.fullshape, false);
    if (c.language) {
      flow.SetContextStringValue(t_context_id::current_language_main, c.language, false);
    } else {
      flow.DeleteContextValue(t_context_id::current_language_main);
    }
    flow.UpdateResult(-1, kDown, "abc 1A!");
    EXPECT_EQ(flow.Str(t_context_id::result_commit), c.expected);
    EXPECT_EQ(flow.Str(t_context_id::last_commit), c.expected);
  }
}

// A key of -1 means that no key belongs to the commit, so last_key is not written. The event is
// raised either way: two calls, two events.
TEST_F(ResultsTest, UpdateResultKeyBookkeeping) {
  flow.CountEvents();
  flow.UpdateResult(-1, kDown, "x");
  EXPECT_FALSE(flow.HasContextValue(t_context_id::last_key));
  flow.UpdateResult(65, IKeyFlow::t_key_action::up, "y");
  EXPECT_EQ(flow.GetContextInt32Value(t_context_id::last_key), 65);
  EXPECT_FALSE(flow.GetContextBooleanValue(t_context_id::last_type_down));
  EXPECT_EQ(flow.events, 2);
}

// Expects the engine to be cleared first, then asked for its mode and then for its list, all under
// a single event. The composition, candidates and cache go, while the hint and
// result_nextPageExists keep their values.
TEST_F(ResultsTest, ResetRaisesOneEventAndKeepsHintAndFlags) {
  Type("n");
  flow.SetContextStringValue(t_context_id::result_hint, "hint", false);
  flow.CountEvents();
  // The key before = is m here, while modes_test.cc uses current: the mode is read from the value,
  // whatever its key.
  engine.information["current_mode"] = "[current_mode]\nm=kb_en_26key:English@en_us:English#\n";
  engine.information["modes"] = "[modes]\na=kb_en_26key:English@en_us:English#\n";
  EXPECT_EQ(flow.Reset(false, true), 0);
  EXPECT_EQ(flow.events, 1);
  EXPECT_EQ(flow.Str(t_context_id::result_hint), "hint");
  EXPECT_TRUE(Flag(t_context_id::result_nextPageExists));
  EXPECT_FALSE(flow.HasContextValue(t_context_id::result_composition));
  EXPECT_FALSE(flow.HasContextValue(t_context_id::result_candidate_result));
  EXPECT_EQ(flow.Str(t_context_id::state_flow), "idle");
  EXPECT_TRUE(flow.candidate_cache.empty());
  const Strings order = {"clear", "acquire_information current_mode", "acquire_information modes"};
  EXPECT_EQ(engine.calls, order);
  EXPECT_EQ(flow.Str(t_context_id::current_mode), "kb_en_26key");
  EXPECT_EQ(flow.Strs(t_context_id::supported_modals),
            Strings{"kb_en_26key:English@en_us:English#"});
}

TEST_F(ResultsTest, ResetWithDefaultsRestoresTheStates) {
  flow.SetContextBooleanValue(t_context_id::config_default_fullshape, true, false);
  flow.SetContextStringValue(t_context_id::config_encn, "en", false);
  flow.SetContextStringValue(t_context_id::config_composition_bar_virtualkeyboard_show, "force",
                             false);
  // The setting says hide and the state says show, so true has to arrive as false.
  flow.SetContextBooleanValue(t_context_id::config_composition_wnd_virtualkeyboard_hide, true,
                              false);
  flow.Reset(true, false);
  EXPECT_TRUE(Flag(t_context_id::state_fullshape));
  EXPECT_EQ(flow.Str(t_context_id::state_encn), "en");
  EXPECT_FALSE(Flag(t_context_id::composition_wnd_virtualkeyboard_show));
  EXPECT_EQ(flow.Str(t_context_id::composition_bar_virtualkeyboard_show), "force");
}

// With both settings on, the full spelling held by shuangpin takes the place of the hint the
// engine supplies.
TEST_F(ResultsTest, DoublePinyinHintReplacesTheEngineHint) {
  engine.hint = "engine hint";
  Type("n");
  EXPECT_EQ(flow.Str(t_context_id::result_hint), "engine hint");
  flow.SetContextBooleanValue(t_context_id::config_shuangpin_enable, true, false);
  flow.SetContextBooleanValue(t_context_id::config_shuangpin_show_hint, true, false);
  flow.shuangpin.full_pinyin = "ni";
  Type("i");
  EXPECT_EQ(flow.Str(t_context_id::result_hint), "ni");
}

// In the pinyin category a composition starting with v is limited to one engine page: 5 cached
// entries and no page_down. Calls made for the v itself are cleared by Type, so only the second
// key and the PageDown are judged.
TEST_F(ResultsTest, VModeStopsTheLookAhead) {
  flow.SetContextStringValue(t_context_id::current_category, "pinyin", false);
  Type("v");  // the published composition now begins with "v"
  ASSERT_EQ(flow.PushCharAndUpdateResult('1', '1', kDown), 0);
  EXPECT_EQ(engine.CountCalls("page_down"), 0);
  EXPECT_EQ(flow.candidate_cache.size(), 5u);
  engine.calls.clear();
  flow.PageDown();
  EXPECT_EQ(engine.CountCalls("acquire_result"), 0);
}

}  // namespace
}  // namespace vexa::keyflow
