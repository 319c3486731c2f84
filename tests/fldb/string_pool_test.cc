/*
 * Checks how a string pool numbers, finds, saves and reloads strings. Strings get numbers from 0
 * in the order added, and an owned string added again keeps its number. A fresh pool refuses Add
 * until Init, though loading a snapshot also readies it. Several tests write a segment with one
 * pool and feed its bytes to another, as a mapped region or a stream.
 */
#include "string_pool.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "test_util.h"

namespace vexa::fldb {
namespace {

class StaticMapping : public MappedRegion {
 public:
  explicit StaticMapping(std::string bytes) : bytes_(std::move(bytes)) {
    // Points into the member, since the parameter has been moved from. A short string may keep its
    // bytes inside the object, so a copy or move of this object could leave data_ pointing into
    // the old one.
    data_ = reinterpret_cast<const unsigned char*>(bytes_.data());
    size_ = bytes_.size();
  }

 private:
  std::string bytes_;
};

std::string Segment(const std::vector<std::string>& strings) {
  StringPool pool;
  (void)pool.Init(0);
  for (const auto& s : strings) (void)pool.Add(s);
  std::ostringstream out;
  EXPECT_EQ(pool.WriteSnapshot(out, nullptr, nullptr), Status::ok);
  return out.str();
}

// The mapping holds its own copy, so later edits to the caller's string do not reach a loaded
// pool.
SnapshotMapping Map(const std::string& bytes) { return std::make_shared<StaticMapping>(bytes); }

TEST(StringPool, NumbersAndLookups) {
  StringPool pool;
  EXPECT_EQ(pool.Add("a").status, Status::not_initialized);
  EXPECT_EQ(pool.Get(0).size, 0u);
  (void)pool.Init(0);
  EXPECT_EQ(pool.Add("a").value, 0u);
  EXPECT_EQ(pool.Add("bb").value, 1u);
  EXPECT_EQ(pool.Add("a").value, 0u);
  EXPECT_EQ(pool.Add("").value, 2u);
  EXPECT_EQ(pool.Get(2).size, 0u);
  EXPECT_EQ(pool.Get(1).str(), "bb");
  EXPECT_EQ(pool.Get(3).data, nullptr);
  // Starts at a number the pool never gave, so reading 1 proves FindOffset wrote it.
  unsigned int n = 9;
  EXPECT_TRUE(pool.FindOffset("bb", &n));
  EXPECT_EQ(n, 1u);
  EXPECT_FALSE(pool.FindOffset("zz", &n));
  EXPECT_FALSE(pool.FindOffset("bb", nullptr));
}

// Owned strings never move: views taken early stay valid while the pool
// grows over many chunks (one string larger than a chunk) and after the pool
// itself is moved; the moved-from pool is empty and usable again.
TEST(StringPool, ViewsSurviveGrowthAndMoves) {
  StringPool pool;
  (void)pool.Init(0);
  const StringView first = pool.Get(pool.Add("first").value);
  const std::string big(200000, 'x');
  std::vector<StringView> views;
  for (int i = 0; i < 30000; ++i) {
    views.push_back(pool.Get(pool.Add(i == 777 ? big : "s" + std::to_string(i)).value));
  }
  StringPool moved(std::move(pool));
  EXPECT_FALSE(pool.initialized());
  EXPECT_EQ(pool.size(), 0u);
  (void)pool.Init(0);
  EXPECT_EQ(pool.Add("other").value, 0u);
  EXPECT_EQ(first.str(), "first");
  EXPECT_EQ(views[777].str(), big);
  EXPECT_EQ(views[29999].str(), "s29999");
  unsigned int n = 0;
  // "first" took number 0, so s12345 has number 12346; equal pointers show its bytes stayed in
  // place.
  ASSERT_TRUE(moved.FindOffset("s12345", &n));
  EXPECT_EQ(moved.Get(n).data, views[12345].data);
  EXPECT_EQ(moved.Add("s5").value, moved.Add("s5").value);
  EXPECT_EQ(moved.size(), 30001u);
}

TEST(StringPool, SegmentLayoutAndProgress) {
  std::vector<std::pair<size_t, size_t>> calls;
  StringPool pool;
  (void)pool.Init(0);
  std::ostringstream out;
  auto record = [](size_t d, size_t t, void* u) {
    static_cast<std::vector<std::pair<size_t, size_t>>*>(u)->emplace_back(d, t);
  };
  ASSERT_EQ(pool.WriteSnapshot(out, record, &calls), Status::ok);
  // Even with no strings there is a 24-byte header and one table entry, so the data offset is 28
  // (0x1c).
  EXPECT_EQ(testing::Hex(out.str()),
            "4c4f4f50"
            "00000000"
            "18000000"
            "1c000000"
            "00000000"
            "00000000"
            "00000000");
  EXPECT_EQ(calls, (std::vector<std::pair<size_t, size_t>>{{0, 1}, {1, 1}}));
  // String i spans table entries i to i + 1, so two strings need three offsets: 0, 2, 3. The data
  // then starts at 24 + 3 * 4 = 36 (0x24).
  EXPECT_EQ(testing::Hex(Segment({"ab", "c"})),
            "4c4f4f50"
            "02000000"
            "18000000"
            "24000000"
            "03000000"
            "00000000"
            "00000000"
            "02000000"
            "03000000"
            "616263");
}

TEST(StringPool, MappedLayerThenOwnedStrings) {
  StringPool pool;
  const std::string seg = Segment({"x", "yy"});
  ASSERT_EQ(pool.LoadSnapshot(Map(seg), 0, uint32_t(seg.size())), Status::ok);
  EXPECT_EQ(pool.Get(1).str(), "yy");
  // Before the map is complete an add of a mapped string makes a copy.
  EXPECT_EQ(pool.Add("new").value, 2u);
  EXPECT_EQ(pool.Add("x").value, 3u);
  unsigned int n = 0;
  ASSERT_TRUE(pool.FindOffset("x", &n));
  EXPECT_EQ(n, 3u);
  pool.BuildOffsetMap();
  ASSERT_TRUE(pool.FindOffset("x", &n));
  // Once the map covers the mapped strings, number 0 wins over the owned copy at 3.
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(pool.GetMemoryUsage(), 3u);
  std::ostringstream out;
  (void)pool.WriteSnapshot(out, nullptr, nullptr);
  StringPool copy;
  std::istringstream in(out.str());
  ASSERT_EQ(copy.Deserialize(in, nullptr, true), Status::ok);
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(copy.Get(i).str(), pool.Get(i).str());
}

// Every header field that points somewhere is checked against the segment
// and the mapping; a bad one is corrupted and leaves the pool as it was.
TEST(StringPool, DamagedSegments) {
  const std::string good = Segment({"ab", "c"});
  struct Case {
    const char* name;
    size_t at;  // u32 to overwrite, or SIZE_MAX for none
    uint32_t value;
    size_t length;
    uint32_t offset;
  };
  // The good segment has 39 bytes. Length 23 cuts the header one byte short, a count of 0xFFFFFFFF
  // wraps to 0 when one is added in 32 bits, and offset 8 puts the end at 47.
  const Case cases[] = {
      {"short", SIZE_MAX, 0, 23, 0},
      {"magic", 0, 0x12345678, good.size(), 0},
      {"count past segment", 4, 1000, good.size(), 0},
      {"count overflow", 4, 0xFFFFFFFF, good.size(), 0},
      {"table offset", 8, 0xFFFFFFF0, good.size(), 0},
      {"data offset", 12, 0xFFFFFFF0, good.size(), 0},
      {"data size", 16, 0x7FFFFFFF, good.size(), 0},
      {"segment past mapping", SIZE_MAX, 0, good.size(), 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = good;
    if (c.at != SIZE_MAX) testing::PutU32(&bytes, c.at, c.value);
    StringPool pool;
    (void)pool.Init(0);
    (void)pool.Add("keep");
    EXPECT_EQ(pool.LoadSnapshot(Map(bytes), c.offset, c.length), Status::corrupted);
    EXPECT_EQ(pool.Get(0).str(), "keep");
    std::istringstream in(bytes.substr(0, c.length));
    StringPool streamed;
    const Status s = streamed.Deserialize(in, nullptr, true);
    // Some cases may load here, as the stream gets no offset and the last case's bytes are intact.
    // Reads must then cope with numbers 2 and 3, past the original count.
    if (s == Status::ok) {
      for (unsigned i = 0; i < 4; ++i) streamed.Get(i);
    }
  }
  // Offsets inside a valid header that run backwards or past the data: that
  // string reads empty, its neighbours are intact.
  std::string bytes = good;
  // Byte 28 holds the end of string 0 and the start of string 1. With 9, string 0 passes the 3
  // data bytes and string 1 runs back from 9 to 3.
  testing::PutU32(&bytes, 28, 9);
  StringPool pool;
  ASSERT_EQ(pool.LoadSnapshot(Map(bytes), 0, uint32_t(bytes.size())), Status::ok);
  EXPECT_EQ(pool.Get(0).size, 0u);
  EXPECT_EQ(pool.Get(1).size, 0u);
  testing::PutU32(&bytes, 28, 2);
  // Now string 0 runs back from 3 to 2, while string 1 still spans 2 to 3.
  testing::PutU32(&bytes, 24, 3);
  ASSERT_EQ(pool.LoadSnapshot(Map(bytes), 0, uint32_t(bytes.size())), Status::ok);
  EXPECT_EQ(pool.Get(0).size, 0u);
  EXPECT_EQ(pool.Get(1).str(), "c");
}

}  // namespace
}  // namespace vexa::fldb
