/*
 * Checks a prefix index over sorted string-pool ids in its two forms, an id list built in memory
 * and a double-array trie loaded from a build's arrays. Codes fills a pool and sorts the ids, and
 * Mapped builds a trie from them and loads it, so one table of queries can run against both forms.
 * The trie builder is held to exact cell numbers, first on tiny inputs and then against
 * ReferenceBuild on random codes. Further tests cover updates, damaged arrays, progress calls and
 * the parallel sort.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "prefix_index.h"
#include "prefix_trie_builder.h"
#include "test_util.h"

namespace vexa::fldb {
namespace {

// The ids are sorted by the text they name, so abd, b, ab, abc becomes ab, abc, abd, b. A trie
// node stands for one run of this list, and an unsorted list would split such runs.
struct Codes {
  explicit Codes(std::vector<std::string> codes) {
    (void)pool.Init(0);
    for (const auto& c : codes) ids.push_back(pool.Add(c).value);
    std::sort(ids.begin(), ids.end(),
              [&](uint32_t a, uint32_t b) { return CompareCodes(pool.Get(a), pool.Get(b)) < 0; });
  }
  StringPool pool;
  std::vector<uint32_t> ids;
};

std::string Join(const std::vector<StringView>& v) {
  std::string out;
  for (StringView s : v) out += s.str() + ",";
  return out;
}

// The trie in its mapped form, over the arrays of a build.
struct Mapped {
  // The index gets raw pointers into trie and into c, so c must outlive this object. trie is
  // declared before index and is therefore destroyed after it.
  explicit Mapped(Codes& c) : trie(BuildPrefixTrie(c.ids, c.pool, nullptr, nullptr)) {
    index.BindPool(&c.pool);
    (void)index.LoadMappedDAT(trie.nodes.data(), trie.nodes.size(), c.ids.data(), c.ids.size(),
                              trie.ranges.data(), trie.ranges.size(), nullptr);
  }
  PrefixTrie trie;
  PrefixIndex index;
};

TEST(PrefixIndex, PagesInBothForms) {
  struct Case {
    const char* prefix;
    uint64_t limit, offset;
    bool exact_first;
    const char* codes;
    uint64_t total;
  };
  // With exact_first, the exact code comes on top of the limit, and offset counts only the longer
  // codes: limit 1 gives ab and abc, and offset 1 skips abc and gives abd. Without it ab is an
  // ordinary result that uses up the limit. The total stays 3 whatever the page, even for offset
  // 9.
  const Case cases[] = {
      {"ab", 1, 0, true, "ab,abc,", 3}, {"ab", 1, 1, true, "abd,", 3},
      {"ab", 1, 0, false, "ab,", 3},    {"ab", 0, 0, true, "ab,", 3},
      {"ab", 0, 0, false, "", 3},       {"", 10, 0, false, "ab,abc,abd,b,", 4},
      {"abcd", 5, 0, true, "", 0},      {"ab", 5, 9, false, "", 3},
  };
  Codes c({"abd", "b", "ab", "abc"});
  PrefixIndex memory;
  memory.BindPool(&c.pool);
  ASSERT_EQ(memory.BuildFromOffsets(c.ids), Status::ok);
  Mapped mapped(c);
  ASSERT_TRUE(mapped.index.HasMappedDat());
  for (const Case& k : cases) {
    for (PrefixIndex* index : {&memory, &mapped.index}) {
      SCOPED_TRACE(std::string(k.prefix) + (index == &memory ? " memory" : " mapped"));
      auto page = index->LookupPrefix(k.prefix, k.limit, k.offset, k.exact_first);
      ASSERT_TRUE(page.ok());
      EXPECT_EQ(Join(page.value.codes), k.codes);
      EXPECT_EQ(page.value.total, k.total);
    }
  }
}

TEST(PrefixIndex, UpdatesAndErrors) {
  Codes c({"abc", "x", "abd"});
  PrefixIndex index;
  EXPECT_EQ(index.LookupPrefix("a", 1, 0, false).status, Status::corrupted);
  EXPECT_EQ(index.Upsert("abc", 0), Status::not_initialized);
  index.BindPool(&c.pool);
  EXPECT_EQ(index.Upsert("", 0), Status::invalid_param);
  EXPECT_EQ(index.Upsert("zz", 0xFFFFFFFF), Status::invalid_param);
  // Without a usable id the code must already be in the pool: abc is, zz above is not.
  EXPECT_EQ(index.Upsert("abc", 0xFFFFFFFF), Status::ok);
  EXPECT_EQ(index.Upsert("abc", c.ids[1]), Status::ok);  // present: the old id stays
  EXPECT_EQ(index.Upsert("x", c.ids.back()), Status::ok);
  EXPECT_EQ(Join(index.LookupPrefix("", 9, 0, false).value.codes), "abc,x,");
  EXPECT_EQ(index.Erase("nope"), Status::ok);
  EXPECT_EQ(index.Erase("abc"), Status::ok);
  EXPECT_EQ(Join(index.LookupPrefix("", 9, 0, false).value.codes), "x,");
  // Duplicates collapse to one id per code.
  std::vector<uint32_t> ids = c.ids;
  ids.insert(ids.end(), c.ids.begin(), c.ids.end());
  ASSERT_EQ(index.BuildFromOffsets(ids), Status::ok);
  EXPECT_EQ(Join(index.LookupPrefix("", 9, 0, false).value.codes), "abc,abd,x,");
}

TEST(PrefixIndex, DamagedTrieFallsBackToSearch) {
  Codes c({"aa", "ab", "b"});
  Mapped m(c);
  // The byte a (97) added to this base passes the largest signed 32-bit value, and the root range
  // claims nine ids from position 2 of a list of three. Both have to be refused before they serve
  // as positions.
  for (auto& n : m.trie.nodes) n.base = 0x7FFFFFF0;
  m.trie.ranges[0] = {2, 9};
  auto page = m.index.LookupPrefix("a", 9, 0, false);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(Join(page.value.codes), "aa,ab,");
}

TEST(PrefixTrie, PinnedPlacements) {
  // A child sits at base plus its byte. The root gets base 1, so a (97) takes cell 98 and b takes
  // cell 99. The second a would also try 98, finds it taken, moves on to the first free cell, 100,
  // and so gives node 98 the base 3.
  Codes two({"aa", "b"});
  const PrefixTrie t = BuildPrefixTrie(two.ids, two.pool, nullptr, nullptr);
  EXPECT_EQ(t.nodes[0].base, 1);
  EXPECT_EQ(t.nodes[98].check, 0);
  EXPECT_EQ(t.nodes[99].check, 0);
  EXPECT_EQ(t.nodes[98].base, 3);
  EXPECT_EQ(t.nodes[100].check, 98);
  const std::pair<size_t, std::pair<uint32_t, uint32_t>> ranges[] = {
      {0, {0, 2}}, {98, {0, 1}}, {99, {1, 1}}, {100, {0, 1}}};
  for (const auto& [node, r] : ranges) {
    EXPECT_EQ(t.ranges[node].begin, r.first) << node;
    EXPECT_EQ(t.ranges[node].count, r.second) << node;
  }
  Codes one({"a"});
  const PrefixTrie s = BuildPrefixTrie(one.ids, one.pool, nullptr, nullptr);
  EXPECT_EQ(s.nodes.size(), 1024u);
  EXPECT_EQ(s.nodes[0].base, 1);
  EXPECT_EQ(s.nodes[98].check, 0);
  EXPECT_EQ(s.ranges[98].count, 1u);
  EXPECT_EQ(s.nodes[1].check, -1);
  Codes nested({"ab", "abc"});
  Mapped m(nested);
  // The starting values of 9 show that the call really writes both results.
  uint32_t begin = 9, count = 9;
  ASSERT_TRUE(m.index.TryLocateDatRange("ab", &begin, &count));
  EXPECT_EQ(begin, 0u);
  EXPECT_EQ(count, 2u);
}

// The placement rule written the plain way (bitmap, linear scans), to pin that
// the fast free-slot search places every node where the plain rule does.
PrefixTrie ReferenceBuild(const std::vector<uint32_t>& ids, const StringPool& pool) {
  PrefixTrie t;
  t.nodes.assign(1024, {0, -1});
  t.ranges.assign(1024, {0, 0});
  t.nodes[0].check = 0;
  std::vector<bool> used(1024);
  used[0] = true;
  size_t h = 1;
  // Returns the array size when no cell is free; the base made from it then lies so high that the
  // next pass grows the arrays.
  auto next_clear = [&](size_t p) {
    while (p < used.size() && used[p]) ++p;
    return p;
  };
  std::function<void(size_t, size_t, size_t, size_t)> build = [&](size_t b, size_t e, size_t depth,
                                                                  size_t node) {
    t.ranges[node] = {uint32_t(b), uint32_t(e - b)};
    std::vector<std::pair<unsigned char, size_t>> groups;
    for (size_t p = b; p < e; ++p) {
      const StringView c = pool.Get(ids[p]);
      // A code that ends at this depth gets no child, but the node's range still counts it. Equal
      // bytes are neighbours because ids is sorted, so comparing with the last group is enough.
      if (c.size <= depth) continue;
      const auto l = static_cast<unsigned char>(c.data[depth]);
      if (groups.empty() || groups.back().first != l) groups.push_back({l, p});
    }
    if (groups.empty()) return;
    if (h < used.size() && used[h]) h = next_clear(h);
    // Puts the lowest child on the first free cell h. The minimum of 1 keeps children off the
    // root's cell 0: with h 1 and byte 97 the difference is -96, so the base becomes 1.
    long base = std::max<long>(1, long(h) - groups.front().first);
    for (bool retry = true; retry;) {
      const size_t top = base + groups.back().first;
      if (top >= t.nodes.size()) {
        const size_t n = std::max(2 * t.nodes.size(), top + 256);
        t.nodes.resize(n, {0, -1});
        t.ranges.resize(n, {0, 0});
        used.resize(n);
      }
      retry = false;
      for (const auto& g : groups) {
        if (used[base + g.first]) {
          base = long(next_clear(base + g.first)) - g.first;
          retry = true;
          break;
        }
      }
    }
    t.nodes[node].base = int32_t(base);
    // Siblings claim their cells before the recursion; otherwise a deeper node could take one of
    // them.
    for (const auto& g : groups) {
      t.nodes[base + g.first].check = int32_t(node);
      used[base + g.first] = true;
    }
    for (size_t i = 0; i < groups.size(); ++i) {
      build(groups[i].second, i + 1 < groups.size() ? groups[i + 1].second : e, depth + 1,
            base + groups[i].first);
    }
  };
  build(0, ids.size(), 0, 0);
  return t;
}

TEST(PrefixTrie, SamePlacementsAsThePlainRule) {
  std::mt19937 rng(11);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::string> codes;
    const int n = 1 + int(rng() % 400);
    for (int i = 0; i < n; ++i) {
      std::string s;
      const int len = 1 + int(rng() % 6);
      // Odd rounds use four letters and give deep shared prefixes; even rounds use the full byte
      // range, including zero and values above 127, which must count as unsigned when they become
      // cell numbers.
      for (int k = 0; k < len; ++k) s += char(round % 2 ? 'a' + rng() % 4 : rng() % 256);
      codes.push_back(s);
    }
    std::sort(codes.begin(), codes.end());
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    Codes c(codes);
    const PrefixTrie fast = BuildPrefixTrie(c.ids, c.pool, nullptr, nullptr);
    const PrefixTrie slow = ReferenceBuild(c.ids, c.pool);
    ASSERT_EQ(fast.nodes.size(), slow.nodes.size());
    for (size_t i = 0; i < fast.nodes.size(); ++i) {
      ASSERT_EQ(fast.nodes[i].base, slow.nodes[i].base) << i;
      ASSERT_EQ(fast.nodes[i].check, slow.nodes[i].check) << i;
      ASSERT_EQ(fast.ranges[i].begin, slow.ranges[i].begin) << i;
      ASSERT_EQ(fast.ranges[i].count, slow.ranges[i].count) << i;
    }
  }
}

TEST(PrefixTrie, ProgressAndTrace) {
  Codes c({"ab", "abc", "b"});
  std::vector<std::pair<size_t, size_t>> calls;
  auto record = [](size_t d, size_t t, void* u) {
    static_cast<std::vector<std::pair<size_t, size_t>>*>(u)->emplace_back(d, t);
  };
  // OFF silences the trace while no does not; the callbacks arrive in both cases.
  for (const char* value : {"OFF", "no"}) {
    setenv("FLDB_DEBUG_PREFIX_PROGRESS", value, 1);
    calls.clear();
    ::testing::internal::CaptureStderr();
    BuildPrefixTrie(c.ids, c.pool, record, &calls);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("[PrefixProgressTrace] tag=start") != std::string::npos,
              std::string(value) == "no");
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.front().first, 0u);
    EXPECT_EQ(calls.back().first, calls.back().second);
    for (size_t i = 1; i < calls.size(); ++i) EXPECT_LE(calls[i - 1].first, calls[i].first);
  }
  unsetenv("FLDB_DEBUG_PREFIX_PROGRESS");
}

TEST(ParallelSort, LargeInputsSortLikeStdSort) {
  std::mt19937 rng(3);
  std::vector<uint32_t> v(200000);
  for (auto& x : v) x = rng();
  std::vector<uint32_t> expect = v;
  std::sort(expect.begin(), expect.end());
  ParallelSort(v.data(), v.data() + v.size(), [](uint32_t a, uint32_t b) { return a < b; });
  EXPECT_EQ(v, expect);
}

}  // namespace
}  // namespace vexa::fldb
