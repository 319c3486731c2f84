/*
 * Tests the index that maps a code to its ordered entries, each an extra and a phrase. Most cases
 * go through a small fixture that puts strings into a pool, upserts them by view and pool number,
 * and prints a code's entries as text to compare. They cover entry order, the primary key modes,
 * removal, bucket growth, lookup windows and bulk loading, which must give the same result as
 * single upserts.
 */
#include "exact_index.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "test_util.h"

namespace vexa::fldb {
namespace {

// The index is given the address of the pool, so the pool is declared first and outlives it on
// destruction. A copy of this fixture would not rebind its index to its own pool.
class Index {
 public:
  explicit Index(PrimaryKeyMode mode = PrimaryKeyMode::unique_code_extra, bool flag = true) {
    (void)pool.Init(0);
    (void)index.Init(0);
    index.BindPool(&pool);
    index.ConfigurePrimaryKey(mode, flag);
  }
  // Adds the strings to the pool first and hands the index views read back from there, so they
  // don't point into the caller's temporaries. A numeric extra has no pool string and passes
  // kNoId.
  Status Put(const std::string& code, ExtraView extra, const std::string& phrase) {
    const uint32_t c = pool.Add(code).value, p = pool.Add(phrase).value;
    uint32_t e = kNoId;
    if (extra.is_string) {
      e = pool.Add(extra.text()).value;
      extra = ExtraView::String(pool.Get(e));
    }
    return index.Upsert(pool.Get(c), extra, pool.Get(p), c, p, e);
  }
  // Number extras print bare and string extras in quotes, each entry followed by a space: "3=p3
  // 7=p1 ". A code without entries gives an empty string.
  std::string Show(const std::string& code) {
    std::string out;
    for (const LexItem& it : index.Lookup(code, 0, SIZE_MAX).value) {
      out +=
          (it.extra.is_string ? "'" + it.extra.text().str() + "'" : std::to_string(it.extra.num)) +
          "=" + it.phrase.str() + " ";
    }
    return out;
  }
  StringPool pool;
  ExactIndex index;
};

TEST(ExactIndex, BucketSizing) {
  ExactIndex index;
  const std::pair<size_t, uint64_t> table[] = {{0, 16}, {64, 128}, {128, 256}};
  for (const auto& [n, buckets] : table) {
    (void)index.Init(n);
    EXPECT_EQ(index.GetStats().bucket_count, buckets) << n;
  }
  Index ix;
  for (int i = 0; i < 11; ++i) (void)ix.Put("c" + std::to_string(i), ExtraView::Number(0), "p");
  // Eleven codes in 16 buckets are about 0.69 full and still fit; the twelfth makes it 0.75, and
  // the table is expected to double.
  EXPECT_EQ(ix.index.GetStats().bucket_count, 16u);
  (void)ix.Put("c11", ExtraView::Number(0), "p");
  EXPECT_EQ(ix.index.GetStats().bucket_count, 32u);
}

TEST(ExactIndex, ExtraOrder) {
  Index ix(PrimaryKeyMode::keep_all);
  for (ExtraView e : {ExtraView::Number(5), ExtraView::Number(3), ExtraView::String("b"),
                      ExtraView::String("ab"), ExtraView::String("a"), ExtraView::String("")}) {
    (void)ix.Put("c", e, "p");
  }
  // Numbers come before strings and sort by value; strings sort by their bytes, a prefix before
  // the longer string.
  EXPECT_EQ(ix.Show("c"), "3=p 5=p ''=p 'a'=p 'ab'=p 'b'=p ");
}

TEST(ExactIndex, PrimaryKeyModes) {
  // With one_per_code and no flag, each put replaces the code's entry, and Erase with 7 removes it
  // even though its extra is 3. With the flag set, the results equal keep_all: both sevens stay,
  // and one Erase takes only the older. In unique_code_extra, p2 replaces p1 because code and
  // extra match.
  struct Case {
    PrimaryKeyMode mode;
    bool flag;
    const char* after_puts;
    const char* after_erase;
  };
  // Puts: (7,p1) (7,p2) (3,p3); then Erase(c, 7).
  const Case cases[] = {
      {PrimaryKeyMode::keep_all, true, "3=p3 7=p1 7=p2 ", "3=p3 7=p2 "},
      {PrimaryKeyMode::one_per_code, false, "3=p3 ", ""},
      {PrimaryKeyMode::one_per_code, true, "3=p3 7=p1 7=p2 ", "3=p3 7=p2 "},
      {PrimaryKeyMode::unique_code_extra, true, "3=p3 7=p2 ", "3=p3 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.mode) * 10 + c.flag);
    Index ix(c.mode, c.flag);
    (void)ix.Put("c", ExtraView::Number(7), "p1");
    (void)ix.Put("c", ExtraView::Number(7), "p2");
    (void)ix.Put("c", ExtraView::Number(3), "p3");
    EXPECT_EQ(ix.Show("c"), c.after_puts);
    ASSERT_EQ(ix.index.Erase("c", ExtraView::Number(7)), Status::ok);
    EXPECT_EQ(ix.Show("c"), c.after_erase);
    // Erasing a code's last entry must remove the code itself, not leave an empty list behind.
    EXPECT_EQ(ix.index.HasCode("c"), std::string(c.after_erase) != "");
  }
}

TEST(ExactIndex, RemovingACodeMovesTheLastOne) {
  Index ix;
  for (const char* c : {"a", "b", "c", "d"}) (void)ix.Put(c, ExtraView::Number(1), c);
  ASSERT_EQ(ix.index.Erase("b", ExtraView::Number(1)), Status::ok);
  EXPECT_EQ(ix.index.GetCodeCount(), 3u);
  std::vector<std::string> order;
  ix.index.EnumerateCodes([&](StringView code, uint32_t) { order.push_back(code.str()); });
  // The last code, d, fills the place of the erased b, so the order changes from a b c d to a d c.
  // The lookups below check that the moved code is still found under its new position.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "d", "c"}));
  for (const char* c : {"a", "c", "d"}) EXPECT_EQ(ix.Show(c), std::string("1=") + c + " ");
}

// Erase-and-add cycles of distinct codes leave tombstones; a probe for an
// absent code must still end.
TEST(ExactIndex, TombstoneChurnKeepsProbesFinite) {
  Index ix;
  for (int round = 0; round < 5000; ++round) {
    const std::string code = "k" + std::to_string(round);
    ASSERT_EQ(ix.Put(code, ExtraView::Number(1), "p"), Status::ok);
    ASSERT_EQ(ix.index.Erase(code, ExtraView::Number(1)), Status::ok);
    ASSERT_FALSE(ix.index.HasCode("absent" + std::to_string(round)));
  }
  EXPECT_EQ(ix.index.GetCodeCount(), 0u);
  // At most one code is live at a time, yet 5000 distinct ones pass through 16 buckets: tombstones
  // must be reclaimed without making the table grow.
  EXPECT_EQ(ix.index.GetStats().bucket_count, 16u);
}

TEST(ExactIndex, LookupWindows) {
  Index ix(PrimaryKeyMode::keep_all);
  for (int i = 0; i < 5; ++i) (void)ix.Put("c", ExtraView::Number(i), "p");
  // Each row is offset, limit and the expected count out of five entries. In the second, 3 +
  // SIZE_MAX would wrap around to 2, so the end of the window can't be a plain sum. An offset at
  // or past the end is an empty result, not an error.
  const std::tuple<size_t, size_t, size_t> table[] = {
      {0, 2, 2}, {3, SIZE_MAX, 2}, {5, 1, 0}, {9, 1, 0}, {0, 0, 0}};
  for (const auto& [offset, limit, n] : table) {
    auto r = ix.index.Lookup("c", offset, limit);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value.size(), n) << offset << "," << limit;
  }
  EXPECT_TRUE(ix.index.Lookup("zz", 0, 5).value.empty());
  ExactIndex fresh;
  // Before Init, a call fails with a status, unlike the absent code above, which is a good lookup
  // with no entries.
  EXPECT_EQ(fresh.Lookup("c", 0, 1).status, Status::not_initialized);
  EXPECT_EQ(fresh.Upsert("c", ExtraView::Number(1), "p", 0, 0, 0), Status::not_initialized);
}

TEST(ExactIndex, BulkLoadSortsOnceAndContinuesSequence) {
  Index ix(PrimaryKeyMode::keep_all);
  auto loader = ix.index.StartBulkLoad(4);
  const uint32_t c = ix.pool.Add("c").value, p = ix.pool.Add("p").value;
  for (uint64_t n : {9, 2, 5}) {
    ASSERT_EQ(loader.Add(ix.pool.Get(c), ExtraView::Number(n), ix.pool.Get(p), c, p, kNoId),
              Status::ok);
  }
  loader.Finish();
  // A finished loader refuses further entries, and the refused one must not show up in the list.
  EXPECT_EQ(loader.Add(ix.pool.Get(c), ExtraView::Number(1), ix.pool.Get(p), c, p, kNoId),
            Status::invalid_param);
  EXPECT_EQ(ix.Show("c"), "2=p 5=p 9=p ");
  auto entries = ix.index.LookupEntries("c").value;
  (void)ix.Put("c", ExtraView::Number(5), "q");
  entries = ix.index.LookupEntries("c").value;
  ASSERT_EQ(entries.size(), 4u);
  // The order is now 2, 5 (p), 5 (q), 9: equal extras keep the order of arrival, so q is at
  // position 2. Its sequence number continues after the three loaded entries.
  EXPECT_EQ(entries[2].phrase.str(), "q");
  EXPECT_EQ(entries[2].seq, 4u);
}

}  // namespace
}  // namespace vexa::fldb

namespace vexa::fldb {
namespace {

// A bulk load finds codes by pool number and fills its buckets at the end:
// codes repeated out of order, and codes that come without a pool number
// (found by their string), end as the same index that upserts build, with
// the same bucket count.
TEST(ExactIndex, BulkLoadMatchesUpserts) {
  Index bulk(PrimaryKeyMode::keep_all), upserted(PrimaryKeyMode::keep_all);
  auto loader = bulk.index.StartBulkLoad(8);
  std::mt19937 rng(3);
  std::vector<std::string> codes;
  for (int i = 0; i < 300; ++i) {
    const std::string code = "k" + std::to_string(rng() % 120);
    const std::string phrase = "p" + std::to_string(i);
    codes.push_back(code);
    const uint32_t c = bulk.pool.Add(code).value, p = bulk.pool.Add(phrase).value;
    // The same code may come once with its number and once without, and both must end under one
    // code. This hits i = 5, 22, 39 and so on.
    const uint32_t id = i % 17 == 5 ? kNoId : c;  // now and then without its number
    ASSERT_EQ(loader.Add(bulk.pool.Get(c), ExtraView::Number(i), bulk.pool.Get(p), id, p, kNoId),
              Status::ok);
    ASSERT_EQ(upserted.Put(code, ExtraView::Number(i), phrase), Status::ok);
  }
  loader.Finish();
  EXPECT_EQ(bulk.index.GetCodeCount(), upserted.index.GetCodeCount());
  EXPECT_EQ(bulk.index.GetStats().bucket_count, upserted.index.GetStats().bucket_count);
  for (const std::string& code : codes) EXPECT_EQ(bulk.Show(code), upserted.Show(code)) << code;
  // The codes drawn run from k0 to k119, so this one was never added.
  EXPECT_FALSE(bulk.index.HasCode("k999"));
}

}  // namespace
}  // namespace vexa::fldb
