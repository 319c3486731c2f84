// The previous snapshot generation a writer keeps at each swap: a snapshot
// that fails its checksums is built again from it and the log records since
// it, exactly; with both generations damaged the salvage returns no wrong
// entry.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "persistence.h"
#include "test_util.h"
#include "vexa/fldb/bulk_builder.h"
#include "vexa/fldb/lexicon_store.h"

namespace vexa::fldb {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

InitOptions Salvaging(const std::string& path) {
  InitOptions o;
  o.snapshot_path = path.c_str();
  o.index_mode = kIndexModeExact;
  o.auto_snapshot = false;
  o.salvage_damaged_log = true;
  return o;
}

// Every entry the store shows for `codes`, one line each.
std::multiset<std::string> StoreLines(const LexiconStore& store,
                                      const std::set<std::string>& codes) {
  std::multiset<std::string> lines;
  for (const std::string& code : codes) {
    const auto r = store.LookupExact(code, 0, SIZE_MAX);
    EXPECT_EQ(r.status, Status::ok) << code;
    for (const LexItem& it : r.value) {
      const std::string extra =
          it.extra.is_string ? it.extra.text().str() : std::to_string(it.extra.num);
      lines.insert(code + "\t" + it.phrase.str() + "\t" + extra);
    }
  }
  return lines;
}

// A store of `n` bulk-built entries, changed by a writer (upserts, an
// update, an erase), written as a snapshot (the built file becomes the
// previous generation), then changed again (those stay in the log).
struct Store {
  std::string snapshot, log, prev, prev_log;
  std::set<std::string> codes;
  std::multiset<std::string> lines;  // what the store shows
};

Store MakeStore(const std::string& path, size_t n) {
  Store st;
  BulkBuilder b;
  EXPECT_EQ(b.Init({}), Status::ok);
  for (size_t i = 0; i < n; ++i) {
    const std::string code = "a" + std::to_string(i);
    EXPECT_EQ(b.Add(code, ExtraView::Number(i % 5),
                    "ph-" + std::string(1, char('A' + i % 26)) + "-" + std::to_string(i) +
                        (i % 7 == 0 ? "\n\tmore" : "")),
              Status::ok);
    st.codes.insert(code);
  }
  SnapshotMetadata md;
  md.present = true;
  EXPECT_EQ(b.WriteSnapshot(path, nullptr, nullptr, &md), Status::ok);
  for (int i = 0; i < 12; ++i) st.codes.insert("z" + std::to_string(i));
  {
    LexiconStore s;
    EXPECT_EQ(s.Init(Salvaging(path)), Status::ok);
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(s.Upsert("z" + std::to_string(i), ExtraView::Number(i), "new " + std::to_string(i)),
                Status::ok);
    }
    EXPECT_EQ(s.Upsert("a1", ExtraView::Number(1), "changed"), Status::ok);
    EXPECT_EQ(s.Erase("a3", ExtraView::Number(3)), Status::ok);
    EXPECT_EQ(s.Erase("z4", ExtraView::Number(4)), Status::ok);
    EXPECT_EQ(s.WriteSnapshot(path, nullptr, nullptr), Status::ok);
    EXPECT_EQ(s.Upsert("z10", ExtraView::Number(1), "after"), Status::ok);
    EXPECT_EQ(s.Erase("a2", ExtraView::Number(2)), Status::ok);
    st.lines = StoreLines(s, st.codes);
  }
  st.snapshot = ReadFile(path);
  st.log = ReadFile(path + ".wal");
  st.prev = ReadFile(path + ".prev");
  st.prev_log = ReadFile(path + ".wal.prev");
  EXPECT_FALSE(st.prev.empty());
  EXPECT_FALSE(st.prev_log.empty());
  return st;
}

// The byte of the segment table entry of `type` at `field` (24: its checksum).
size_t TableByte(const std::string& file, uint16_t type, size_t field) {
  const uint32_t k = testing::U32At(file, 36);
  for (uint32_t i = 0; i < k; ++i) {
    const size_t e = file.size() - 32 * size_t(k) + 32 * i;
    uint16_t t;
    std::memcpy(&t, file.data() + e, 2);
    if (t == type) return e + field;
  }
  ADD_FAILURE() << "no segment " << type;
  return 0;
}

struct Damage {
  std::string name;
  std::vector<std::pair<size_t, uint8_t>> xors;  // byte, mask
  size_t zero_at = 0, zero_len = 0;
  std::string Apply(std::string b) const {
    for (const auto& [at, mask] : xors) b[at] = char(b[at] ^ mask);
    if (zero_len) std::memset(b.data() + zero_at, 0, std::min(zero_len, b.size() - zero_at));
    return b;
  }
};

// Damage in each segment of `file`: a byte that leaves valid data, the
// stored checksum, 2 to 8 bytes, a zeroed 4 KiB block.
std::vector<Damage> DamageOf(const std::string& file, size_t entries, bool few) {
  std::vector<Damage> d;
  const testing::SegmentAt pool = testing::FindSegment(file, 1);
  const testing::SegmentAt index = testing::FindSegment(file, 2);
  const testing::SegmentAt trie = testing::FindSegment(file, 3);
  // A digit of a phrase near the pool's end stays a digit; the low byte of
  // an entry record's phrase number names another string.
  size_t digit = pool.offset + pool.size - 1;
  while (file[digit] < '0' || file[digit] > '8') --digit;
  const size_t record = index.offset + index.size - 32 * (entries / 2) + 16;
  for (const auto& [name, seg] :
       {std::pair("pool", pool), std::pair("index", index), std::pair("trie", trie)}) {
    const size_t mid = seg.offset + seg.size / 2;
    const uint16_t type = name[0] == 'p' ? 1 : name[0] == 'i' ? 2 : 3;
    const size_t valid = type == 1 ? digit : type == 2 ? record : seg.offset + 4;
    d.push_back({std::string(name) + ": one byte, valid data", {{valid, 0x01}}});
    d.push_back({std::string(name) + ": checksum byte", {{TableByte(file, type, 25), 0x41}}});
    if (!few)
      d.push_back({std::string(name) + ": checksum bit", {{TableByte(file, type, 24), 0x08}}});
    if (!few || type == 2) {
      d.push_back({std::string(name) + ": 2 bytes", {{mid, 0x41}, {mid + 1, 0x41}}});
    }
    if (!few || type == 1) {
      Damage many{std::string(name) + ": 8 bytes", {}};
      for (size_t i = 0; i < 8; ++i) many.xors.push_back({mid + 3 * i, uint8_t(0x11 + i)});
      d.push_back(many);
    }
    if (!few) {
      Damage five{std::string(name) + ": 5 bytes", {}};
      for (size_t i = 0; i < 5; ++i) five.xors.push_back({mid + i, 0x20});
      d.push_back(five);
    }
    if (!few || type == 1) {
      Damage zero{std::string(name) + ": 4 KiB zeroed", {}};
      zero.zero_at = seg.size > 4096 ? mid - 2048 : seg.offset;
      zero.zero_len = 4096;
      d.push_back(zero);
    }
  }
  return d;
}

void Restore(const std::string& path, const Store& st, const std::string& snapshot,
             const std::string& prev) {
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  WriteFile(path, snapshot);
  WriteFile(path + ".wal", st.log);
  WriteFile(path + ".prev", prev);
  WriteFile(path + ".wal.prev", st.prev_log);
}

// Over a store of 300 and one of 150,000 entries: with the previous
// generation whole, every entry comes back and the file at the path is the
// damaged one's content again (it verifies); with the previous generation
// damaged too, what the salvage keeps is never a wrong entry.
TEST(StoreGenerations, DamagedSnapshotIsBuiltAgainFromThePreviousOne) {
  const std::string dir = testing::ScratchDir("generations");
  const std::string path = dir + "/phrases.fldb";
  for (const size_t n : {size_t(300), size_t(150000)}) {
    SCOPED_TRACE(std::to_string(n) + " entries");
    const Store st = MakeStore(path, n);
    const testing::SegmentAt prev_pool = testing::FindSegment(st.prev, 1);
    for (const Damage& d : DamageOf(st.snapshot, n, n > 300)) {
      SCOPED_TRACE(d.name);
      const std::string damaged = d.Apply(st.snapshot);
      ASSERT_NE(damaged, st.snapshot);
      for (const bool prev_whole : {true, false}) {
        SCOPED_TRACE(prev_whole ? "previous generation whole" : "previous generation damaged");
        if (!prev_whole && n > 300 && d.name.rfind("pool", 0) != 0) continue;
        std::string prev = st.prev;
        if (!prev_whole) prev[prev_pool.offset + prev_pool.size / 2] ^= 0x41;
        Restore(path, st, damaged, prev);
        {
          LexiconStore s;
          ::testing::internal::CaptureStderr();
          ASSERT_EQ(s.Init(Salvaging(path)), Status::ok);
          const std::string err = ::testing::internal::GetCapturedStderr();
          const std::multiset<std::string> got = StoreLines(s, st.codes);
          if (prev_whole) {
            EXPECT_EQ(got, st.lines) << err;
            if (d.name.rfind("trie", 0) != 0) {
              EXPECT_NE(err.find("built again from " + path + ".prev"), std::string::npos) << err;
            }
          } else {
            for (const std::string& l : got) ASSERT_EQ(st.lines.count(l), 1u) << l << "\n" << err;
            EXPECT_EQ(err.find("built again from " + path + ".prev"), std::string::npos) << err;
          }
          // No entry under another code either (the salvage folds the log).
          if (!prev_whole) {
            EXPECT_EQ(s.GetStats().entry_count, got.size());
          }
        }
        std::string detail;
        EXPECT_EQ(VerifySnapshotFile(nullptr, path, &detail), Status::ok) << detail;
        LexiconStore again;
        InitOptions strict = Salvaging(path);
        strict.salvage_damaged_log = false;
        ASSERT_EQ(again.Init(strict), Status::ok);
        if (prev_whole) {
          EXPECT_EQ(StoreLines(again, st.codes), st.lines);
        }
      }
    }
  }
  std::filesystem::remove_all(dir);
}

// A file cut inside its trie is the previous generation's content again
// (its pool and index bytes stand whole); cut with one more changed digit,
// the previous generation gives other bytes, so the writer's layout proves
// nothing of it: no entry of it comes back wrong.
TEST(StoreGenerations, CutFileAgainstThePreviousOne) {
  const std::string dir = testing::ScratchDir("generations-cut");
  const std::string path = dir + "/phrases.fldb";
  const Store st = MakeStore(path, 300);
  const testing::SegmentAt pool = testing::FindSegment(st.snapshot, 1);
  const testing::SegmentAt trie = testing::FindSegment(st.snapshot, 3);
  size_t digit = pool.offset + pool.size - 1;
  while (st.snapshot[digit] < '0' || st.snapshot[digit] > '8') --digit;
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "cut and a changed digit" : "cut");
    std::string bytes = st.snapshot.substr(0, trie.offset + 100);
    if (changed) bytes[digit] = char(bytes[digit] + 1);
    Restore(path, st, bytes, st.prev);
    LexiconStore s;
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(s.Init(Salvaging(path)), Status::ok);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::multiset<std::string> got = StoreLines(s, st.codes);
    if (!changed) {
      EXPECT_EQ(got, st.lines) << err;
      EXPECT_NE(err.find("built again from " + path + ".prev"), std::string::npos) << err;
    } else {
      for (const std::string& l : got) ASSERT_EQ(st.lines.count(l), 1u) << l << "\n" << err;
      EXPECT_NE(err.find("its layout proves nothing"), std::string::npos) << err;
    }
  }
}

}  // namespace
}  // namespace vexa::fldb
