/*
 * Tests HotRanker by recording choices of candidates and comparing the order in which the items
 * then come back. Each item carries its input position as a number, so Order can turn a page into
 * a string such as "5 2 4 ", and the fixture's Choose and Rank drive one shared ranker_. The two
 * looping tests call Init again on that ranker and expect counts and statistics to start afresh.
 */
#include "vexa/fldb/hot_ranker.h"

#include <gtest/gtest.h>

namespace vexa::fldb {
namespace {

// Items of one lookup: phrases p0..p(n-1), numeric extras 0..n-1.
struct Items {
  explicit Items(int n) {
    for (int i = 0; i < n; ++i) phrases.push_back("p" + std::to_string(i));
    // Every phrase is in place before the first item is built, so an item that refers to its
    // phrase is not left dangling when the vector grows.
    for (int i = 0; i < n; ++i) items.push_back({ExtraView::Number(i), phrases[i]});
  }
  Span<LexItem> span() const { return {items.data(), items.size()}; }
  std::vector<std::string> phrases;
  std::vector<LexItem> items;
};

std::string Order(const HotRankPageResult& page) {
  std::string s;
  for (const LexItem& it : page.items) s += std::to_string(it.extra.num) + " ";
  return s;
}

class HotRankerTest : public ::testing::Test {
 protected:
  void Choose(const std::string& code, const Items& items, int i, uint32_t delta = 1) {
    ASSERT_EQ(ranker_.OnCandidateChosen(code, items.items[i].extra, items.items[i].phrase, delta),
              Status::ok);
  }
  std::string Rank(const std::string& code, const Items& items) {
    auto r = ranker_.PostProcess(code, items.span(), nullptr, 0, items.items.size());
    EXPECT_TRUE(r.ok());
    return Order(r.value);
  }
  HotRanker ranker_;
};

TEST_F(HotRankerTest, PhraseHashAndUninitialised) {
  EXPECT_EQ(HotRanker::HashPhrase("abc"), 0xe16801510db89efdULL);
  EXPECT_EQ(HotRanker::HashPhrase(""), 0x14650fb0739d0383ULL);
  EXPECT_EQ(ranker_.OnCandidateChosen("c", ExtraView::Number(1), "p", 0), Status::ok);
  EXPECT_EQ(ranker_.OnCandidateChosen("c", ExtraView::Number(1), "p", 1), Status::not_initialized);
  Items items(2);
  EXPECT_EQ(ranker_.PostProcess("c", items.span(), nullptr, 0, 2).status, Status::not_initialized);
  EXPECT_EQ(ranker_.UpdateAssocMap({}), Status::not_initialized);
  HotRankerOptions o;
  o.enabled = false;
  o.wal_path = "/nonexistent/never/touched";
  EXPECT_EQ(ranker_.Init(o), Status::ok);
  EXPECT_EQ(ranker_.FlushHotness(), Status::ok);
}

TEST_F(HotRankerTest, RankingOrder) {
  (void)ranker_.Init({});
  Items items(6);
  // Item 4 is chosen before item 2 with the same count, so a tie broken by time of choice would
  // show up as "5 4 2".
  Choose("c", items, 4, 5);
  Choose("c", items, 2, 5);
  Choose("c", items, 5, 7);
  // 7 first, then the two fives in input order, then the rest in input order.
  EXPECT_EQ(Rank("c", items), "5 2 4 0 1 3 ");
  EXPECT_EQ(Rank("other", items), "0 1 2 3 4 5 ");
  const HotRankerStats st = ranker_.GetStats();
  // Ranking "other" must not create a code. Entries count distinct chosen items, and choices count
  // calls, not the sum of deltas, which is 17.
  EXPECT_EQ(st.codes, 1u);
  EXPECT_EQ(st.entries, 3u);
  EXPECT_EQ(st.choices, 3u);
}

TEST_F(HotRankerTest, CountsAndTopLists) {
  struct Case {
    const char* name;
    uint64_t capacity;
    // A max_count of 0 means no cap. min_count is inclusive, so a count of 3 passes a minimum of
    // 3.
    uint32_t max_count, min_count;
    std::vector<std::pair<int, uint32_t>> choices;  // item, delta
    const char* order;
  };
  // In the last row item 1 sums to 0xFFFFFFFF instead of wrapping to 0xEF, ties with item 2 and
  // wins by input order; a wrapped count would put item 2 first.
  const Case cases[] = {
      {"max count caps a first choice and a sum",
       16,
       10,
       1,
       {{1, 15}, {2, 8}, {2, 5}, {3, 11}},
       "1 2 3 0 "},
      {"capacity 0 never promotes", 0, 0, 1, {{3, 9}}, "0 1 2 3 "},
      {"below min_count is not promoted", 16, 0, 3, {{3, 2}, {2, 3}}, "2 0 1 3 "},
      // Full list of two (1:2, 2:3): 3 with 2 is not greater than the smallest;
      // 3 with 4 replaces item 1.
      {"full list admits only a greater count", 2, 0, 1, {{1, 2}, {2, 3}, {3, 2}}, "2 1 0 3 "},
      {"full list replaces the smallest", 2, 0, 1, {{1, 2}, {2, 3}, {3, 4}}, "3 2 0 1 "},
      {"counts saturate", 16, 0, 1, {{1, 0xFFFFFFF0u}, {1, 0xFFu}, {2, 0xFFFFFFFFu}}, "1 2 0 3 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HotRankerOptions o;
    o.top_list_capacity = c.capacity;
    o.max_count = c.max_count;
    o.min_count = c.min_count;
    ASSERT_EQ(ranker_.Init(o), Status::ok);
    Items items(4);
    for (const auto& [i, d] : c.choices) Choose("c", items, i, d);
    EXPECT_EQ(Rank("c", items), c.order);
  }
}

TEST_F(HotRankerTest, Decay) {
  HotRankerOptions o;
  o.decay_enabled = true;
  // The interval counts calls, not deltas: the first two choices add up to 4, yet both entries are
  // still there before the third.
  o.decay_interval = 3;
  (void)ranker_.Init(o);
  Items items(3);
  Choose("c", items, 1, 1);
  Choose("c", items, 2, 3);
  EXPECT_EQ(ranker_.GetStats().entries, 2u);
  Choose("c", items, 0, 6);  // third choice: 1 -> gone, 3 -> 1, 6 -> 3
  EXPECT_EQ(ranker_.GetStats().entries, 2u);
  EXPECT_EQ(Rank("c", items), "0 2 1 ");
}

TEST_F(HotRankerTest, Associations) {
  HotRankerOptions o;
  o.association_enabled = true;
  o.min_prefix_association = 3;
  o.associations = {{"url", {"link"}}};
  (void)ranker_.Init(o);
  Items items(3);
  // With a minimum of 3 this one choice also counts for "abcde", "abcd" and "abc", which makes the
  // four codes checked below; "ab" is too short.
  Choose("abcdef", items, 2);
  for (const char* code : {"abcdef", "abcde", "abcd", "abc"})
    EXPECT_EQ(Rank(code, items), "2 0 1 ") << code;
  EXPECT_EQ(Rank("ab", items), "0 1 2 ");
  EXPECT_EQ(ranker_.GetStats().codes, 4u);
  Choose("url", items, 1);
  EXPECT_EQ(Rank("link", items), "1 0 2 ");
  Choose("xy", items, 1);                   // three bytes or fewer: no prefixes
  EXPECT_EQ(ranker_.GetStats().codes, 7u);  // four, url, link, xy

  o.associate_self = false;
  o.min_prefix_association = 0;
  (void)ranker_.Init(o);
  // Even with self association off and no prefixes, a choice still counts for its own code.
  Choose("solo", items, 2);
  EXPECT_EQ(Rank("solo", items), "2 0 1 ");
}

// Ten items, pages of four through the tokens; choices in between make the
// old tokens misses.
TEST_F(HotRankerTest, PagingWithTokens) {
  for (uint64_t capacity : {uint64_t(128), uint64_t(0)}) {
    SCOPED_TRACE(capacity);
    HotRankerOptions o;
    o.token_cache_capacity = capacity;
    (void)ranker_.Init(o);
    Items items(10);
    Choose("c", items, 9, 3);
    auto p1 = ranker_.PostProcess("c", items.span(), nullptr, 0, 4).value;
    EXPECT_EQ(Order(p1), "9 0 1 2 ");
    ASSERT_TRUE(p1.has_more);
    // A cache_id of 0 marks a token without a cached order; with capacity 0 paging has to work,
    // and count hits, all the same.
    EXPECT_EQ(p1.next_token.cache_id != 0, capacity != 0);
    // The offset of 99 must be ignored, since a token that still matches decides where the page
    // starts.
    auto p2 = ranker_.PostProcess("c", items.span(), &p1.next_token, 99, 4).value;
    EXPECT_EQ(Order(p2), "3 4 5 6 ");
    auto p3 = ranker_.PostProcess("c", items.span(), &p2.next_token, 0, 4).value;
    EXPECT_EQ(Order(p3), "7 8 ");
    EXPECT_FALSE(p3.has_more);
    EXPECT_EQ(p3.next_token.code, "");
    EXPECT_EQ(ranker_.GetStats().cache_hits, 2u);
    Choose("c", items, 5, 9);
    // Item 5 now leads with 9 against 3, so the token from before that choice is a miss and the
    // page starts again at the front of the new order.
    auto stale = ranker_.PostProcess("c", items.span(), &p2.next_token, 0, 4).value;
    EXPECT_EQ(Order(stale), "5 9 0 1 ");
    EXPECT_EQ(ranker_.GetStats().cache_misses, 1u);
    EXPECT_TRUE(ranker_.PostProcess("c", items.span(), nullptr, 10, 4).value.items.empty());
    EXPECT_TRUE(ranker_.PostProcess("c", items.span(), nullptr, 0, 0).value.items.empty());
  }
}

TEST_F(HotRankerTest, EvictedCacheEntryIsAMiss) {
  HotRankerOptions o;
  o.token_cache_capacity = 1;
  (void)ranker_.Init(o);
  // No choice is made in this test, so only the eviction can cause the miss.
  Items items(5);
  auto first = ranker_.PostProcess("a", items.span(), nullptr, 0, 2).value;
  (void)ranker_.PostProcess("b", items.span(), nullptr, 0, 2);  // evicts the first order
  (void)ranker_.PostProcess("a", items.span(), &first.next_token, 0, 2);
  EXPECT_EQ(ranker_.GetStats().cache_misses, 1u);
  EXPECT_EQ(ranker_.GetStats().cache_hits, 0u);
}

}  // namespace
}  // namespace vexa::fldb
