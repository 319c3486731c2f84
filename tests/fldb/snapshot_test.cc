/*
 * Pins the snapshot file byte by byte and checks how it is loaded, verified and replaced. The
 * fixture writes an index and its string pool to an in-memory file system, hands the bytes to a
 * test, and loads them again after the test has changed them. The damage tests rely on one rule: a
 * broken pool or index makes the load fail, while a broken prefix trie is dropped with a reason
 * and the load still succeeds. The last tests make writes, syncs, the rename or the open fail and
 * check which file is left under the final name.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "mem_file_system.h"
#include "persistence.h"
#include "test_util.h"
#include "vexa/fldb/lexicon_store.h"

namespace vexa::fldb {
namespace {

using testing::MemFileSystem;
using testing::PutU32;
using testing::PutU64;
using testing::U32At;

const std::string kPath = "/s/lex.fldb";

struct Content {
  Content() {
    (void)pool.Init(0);
    (void)index.Init(0);
    index.BindPool(&pool);
  }
  // The code is added before the phrase, so it gets the lower id; the layout test relies on this
  // when it finds the bytes a and p in that order. A number extra brings no string of its own,
  // hence kNoId.
  void Put(const std::string& code, uint64_t extra, const std::string& phrase) {
    const uint32_t c = pool.Add(code).value, p = pool.Add(phrase).value;
    (void)index.Upsert(pool.Get(c), ExtraView::Number(extra), pool.Get(p), c, p, kNoId);
  }
  StringPool pool;
  ExactIndex index;
};

// Targets of a load. Both indexes are bound to pool, which is declared first and so destroyed
// last.
struct Loaded {
  Loaded() {
    index.BindPool(&pool);
    prefix.BindPool(&pool);
  }
  StringPool pool;
  ExactIndex index;
  PrefixIndex prefix;
  SnapshotMetadata md;
};

uint64_t U64At(const std::string& s, size_t at) {
  uint64_t v;
  std::memcpy(&v, s.data() + at, 8);
  return v;
}

class SnapshotTest : public ::testing::Test {
 protected:
  SnapshotTest() { (void)fs_.CreateDir("/s", 0700); }
  std::string Write(Content& c, const SnapshotMetadata* md = nullptr) {
    Persistence p(&fs_);
    EXPECT_EQ(p.WriteSnapshot(c.index, c.pool, kPath, nullptr, nullptr, md), Status::ok);
    return fs_.Contents(kPath);
  }
  // Replaces the file and loads it with a new Persistence, so the error belongs to this load
  // alone. It is handed out even on ok, since a trie that was left out is reported that way.
  Status Load(const std::string& bytes, Loaded* out, bool verify, std::string* error) {
    fs_.SetContents(kPath, bytes);
    Persistence p(&fs_);
    const Status s = p.LoadSnapshot(kPath, &out->index, &out->pool, &out->prefix, nullptr, nullptr,
                                    nullptr, verify, false, &out->md);
    *error = p.last_error();
    return s;
  }
  std::string Sample() {
    Content c;
    c.Put("ni", 1, "你");
    c.Put("ni", 2, "泥");
    c.Put("nihao", 1, "你好");
    c.Put("ma", 3, "吗");
    return Write(c);
  }
  MemFileSystem fs_;
};

TEST_F(SnapshotTest, SingleCodeLayout) {
  Content c;
  c.Put("a", 1, "p");
  const std::string f = Write(c);
  // The length is given because the magic ends in a zero byte, at which a plain literal would
  // stop.
  EXPECT_EQ(f.substr(0, 8), std::string("FLDB001\0", 8));
  EXPECT_EQ(U32At(f, 8), 1u);
  EXPECT_EQ(U32At(f, 12), 128u);
  EXPECT_EQ(U64At(f, 24), 1u);
  EXPECT_EQ(U32At(f, 32), 0x3Bu);
  EXPECT_EQ(U32At(f, 36), 3u);
  EXPECT_EQ(f[40], 1);
  EXPECT_EQ(U32At(f, 41), 0x4D455441u);
  EXPECT_EQ(U32At(f, 45), 0x10201u);
  EXPECT_EQ(U32At(f, 49), 0u);
  EXPECT_EQ(U32At(f, 65), 1u);
  // Reads bytes 69 to 72 and masks the last one, which already belongs to the zero bytes checked
  // next.
  EXPECT_EQ(U32At(f, 69) & 0xFFFFFF, 1024u);
  EXPECT_EQ(f.substr(72, 56), std::string(56, '\0'));
  const uint64_t table = U64At(f, 16);
  // The table is a count followed by 32-byte entries, so three segments take 4 + 96 = 100 bytes up
  // to the end of the file.
  ASSERT_EQ(U32At(f, table), 3u);
  EXPECT_EQ(f.size(), table + 4 + 3 * 32);
  // Zero means not pinned: only the first segment has a fixed place, straight after the 128-byte
  // header, while the later ones depend on the sizes before them.
  const uint64_t expect_offset[] = {128, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const size_t e = table + 4 + 32 * i;
    EXPECT_EQ(U32At(f, e) & 0xFFFF, uint32_t(i + 1));
    const uint64_t off = U64At(f, e + 8), size = U64At(f, e + 16);
    EXPECT_EQ(off % 8, 0u);
    if (expect_offset[i]) {
      EXPECT_EQ(off, expect_offset[i]);
    }
    EXPECT_EQ(U32At(f, e + 24), Crc32c(f.data() + off, size)) << i;
  }
  // Pool: "a", "p". Index: 16 buckets, 1 code, 1 entry.
  EXPECT_EQ(testing::Hex(f.substr(128, 38)),
            "4c4f4f50"
            "02000000"
            "18000000"
            "24000000"
            "02000000"
            "00000000"
            "00000000"
            "01000000"
            "02000000"
            "6170");
  const size_t ix = U64At(f, table + 4 + 32 + 8);
  // The buckets start at 32 and take 16 times 4 bytes, which puts the code records at 96 (0x60).
  // One record of 12 bytes ends at 108, rounded up to 112 (0x70) for the entries.
  EXPECT_EQ(testing::Hex(f.substr(ix, 32)),
            "43415845"
            "01000000"
            "10000000"
            "01000000"
            "01000000"
            "20000000"
            "60000000"
            "70000000");
  // The code record begins with the string id, 0 for a, and ends with the number of its entries,
  // 1.
  EXPECT_EQ(testing::Hex(f.substr(ix + 96, 12)),
            "00000000"
            "00000000"
            "01000000");
  EXPECT_EQ(testing::Hex(f.substr(ix + 112, 32)),
            "00000000"
            "ffffffff"
            "0100000000000000"
            "01000000"
            "00000000"
            "0100000000000000");
  const size_t tri = U64At(f, table + 4 + 64 + 8);
  EXPECT_EQ(U32At(f, tri), 1u);
  EXPECT_EQ(U32At(f, tri + 8), 1024u);
  EXPECT_EQ(U32At(f, tri + 12 + 8 * 1024), 1024u);
  // Code count, one id, node count, nodes, range count, ranges: 4 + 4 + 4 + 8192 + 4 + 8192 =
  // 16400 bytes, although the trie describes a single letter.
  EXPECT_EQ(U64At(f, table + 4 + 64 + 16), 4u + 4 + 4 + 8 * 1024 + 4 + 8 * 1024);
}

TEST_F(SnapshotTest, EmptyIndexHasTwoSegmentsAndClearsPrefix) {
  Content c;
  const std::string f = Write(c);
  // Without codes there is no trie, and the flags lack the bits 0x31 compared with the 0x3B of a
  // file that has one.
  EXPECT_EQ(U32At(f, 32), 0x0Au);
  EXPECT_EQ(U32At(f, 36), 2u);
  EXPECT_EQ(f.substr(41, 31), std::string(31, '\0'));
  Loaded l;
  Content other;
  other.Put("zz", 1, "q");
  (void)l.prefix.BuildFromOffsets({0});
  std::string err;
  ASSERT_EQ(Load(f, &l, true, &err), Status::ok);
  EXPECT_EQ(l.prefix.GetStats().code_count, 0u);
  EXPECT_FALSE(l.md.present);
}

TEST_F(SnapshotTest, RoundTripAndMetadata) {
  Content c;
  c.Put("ni", 1, "你");
  c.Put("nihao", 1, "你好");
  SnapshotMetadata md;
  md.present = true;
  md.primary_key_mode = PrimaryKeyMode::keep_all;
  md.primary_key_flag = false;
  md.index_mode = vexa::fldb::kIndexModeExactAndPrefix;
  md.fsync_record_threshold = 7;
  md.wal_entry_count = 9;
  md.has_log_fold = true;
  // Eight different bytes, so a cut or swapped word would show.
  md.log_epoch = 0x1122334455667788ULL;
  md.log_folded_bytes = 300;
  const std::string f = Write(c, &md);
  Loaded l;
  std::string err;
  ASSERT_EQ(Load(f, &l, true, &err), Status::ok);
  EXPECT_TRUE(l.md.present);
  EXPECT_EQ(l.md.primary_key_mode, PrimaryKeyMode::keep_all);
  EXPECT_FALSE(l.md.primary_key_flag);
  EXPECT_EQ(l.md.index_mode, 2);
  EXPECT_EQ(l.md.fsync_record_threshold, 7u);
  EXPECT_EQ(l.md.wal_entry_count, 9u);
  // The test did not set the prefix fields above; they come from what the writer stored about the
  // trie itself.
  EXPECT_TRUE(l.md.has_prefix);
  EXPECT_EQ(l.md.prefix_code_count, 2u);
  EXPECT_TRUE(l.md.has_log_fold);
  EXPECT_EQ(l.md.log_epoch, md.log_epoch);
  EXPECT_EQ(l.md.log_folded_bytes, 300u);
  auto items = l.index.Lookup("nihao", 0, 9);
  ASSERT_EQ(items.value.size(), 1u);
  EXPECT_EQ(items.value[0].phrase.str(), "你好");
  EXPECT_TRUE(l.prefix.HasMappedDat());
  auto page = l.prefix.LookupPrefix("ni", 9, 0, true);
  ASSERT_EQ(page.value.codes.size(), 2u);
  EXPECT_EQ(page.value.codes[1].str(), "nihao");
}

// Lays out a file from a header and segment payloads, as the writer does.
std::string Assemble(std::string header,
                     const std::vector<std::pair<uint16_t, std::string>>& segs) {
  std::string f = header.substr(0, 128);
  std::string table;
  uint32_t n = static_cast<uint32_t>(segs.size());
  table.append(reinterpret_cast<const char*>(&n), 4);
  for (const auto& [type, payload] : segs) {
    // Payloads start at multiples of 8, so a length of 166 is padded to 168 first.
    f.resize((f.size() + 7) / 8 * 8, '\0');
    std::string e(32, '\0');
    std::memcpy(e.data(), &type, 2);
    PutU64(&e, 8, f.size());
    PutU64(&e, 16, payload.size());
    // The checksum fits the payload given, so with verification on, a bad structure is not stopped
    // earlier by a checksum mismatch.
    PutU32(&e, 24, Crc32c(payload.data(), payload.size()));
    table += e;
    f += payload;
  }
  PutU32(&f, 36, n);
  return f + table;
}

std::string U32s(std::initializer_list<uint32_t> v) {
  std::string s;
  for (uint32_t x : v) s.append(reinterpret_cast<const char*>(&x), 4);
  return s;
}

// One row per kind of damage: the loader answers with a status (and text),
// never by reading outside the file. A damaged prefix trie is derived data:
// it is left out (ok, the reason as the last error, no trie loaded).
TEST_F(SnapshotTest, DamageTable) {
  const std::string good = Sample();
  const uint64_t table = U64At(good, 16);
  // File position of a field in table entry i: field 8 is the segment's offset, 16 its size and 24
  // its checksum.
  auto seg = [&](int i, int field) { return size_t(table + 4 + 32 * i + field); };
  const size_t pool_at = U64At(good, seg(0, 8)), index_at = U64At(good, seg(1, 8));
  const std::string header = good.substr(0, 128);
  const std::string pool_seg = good.substr(pool_at, U64At(good, seg(0, 16)));
  const std::string index_seg = good.substr(index_at, U64At(good, seg(1, 16)));
  const uint32_t buckets = U32At(index_seg, 8);
  struct Case {
    const char* name;
    std::string bytes;
    Status status;
    const char* error;  // nullptr: not checked
  };
  auto edit = [&](std::function<void(std::string*)> fn) {
    std::string b = good;
    fn(&b);
    return b;
  };
  // Keeps the pool and index payloads and replaces the third one. Flags 0x1B are 0x3B without the
  // bit 0x20, which announces the range table.
  auto prefix_file = [&](const std::string& payload, uint32_t flags = 0x3B) {
    std::string h = header;
    PutU32(&h, 32, flags);
    return Assemble(h, {{1, pool_seg}, {2, index_seg}, {3, payload}});
  };
  auto index_file = [&](std::function<void(std::string*)> fn) {
    std::string ix = index_seg;
    fn(&ix);
    return Assemble(header, {{1, pool_seg}, {2, ix}});
  };
  // Nodes and ranges both take 8 bytes, so this one string can stand for either.
  const std::string node(8, '\0');
  // The trie rows follow the order of that payload: code count, ids, node count, nodes, range
  // count, ranges. For example, {5, 1} promises five ids and holds one, and {0, 3} plus one node
  // promises 24 bytes of nodes and holds 8. In the row size wraps, the size is 2^64 - 65, so
  // offset plus size passes zero and looks small; a plain comparison of that sum with the file
  // length would accept it.
  const Case cases[] = {
      {"71 bytes", good.substr(0, 71), Status::corrupted, ""},
      {"magic", edit([](std::string* b) { (*b)[3] = 'X'; }), Status::corrupted, "Invalid magic"},
      {"endian", edit([](std::string* b) { (*b)[40] = 2; }), Status::corrupted, "Endian mismatch"},
      {"count word", edit([&](std::string* b) { PutU32(b, table, 2); }), Status::corrupted,
       "Segment count mismatch"},
      {"huge count", edit([&](std::string* b) { PutU32(b, 36, 0x7FFFFFFF); }), Status::corrupted,
       "Segment count mismatch"},
      {"truncated", good.substr(0, good.size() - 5), Status::corrupted, "Segment count mismatch"},
      {"offset outside", edit([&](std::string* b) { PutU64(b, seg(1, 8), 1ull << 40); }),
       Status::corrupted, nullptr},
      {"into the header", edit([&](std::string* b) { PutU64(b, seg(0, 8), 8); }), Status::corrupted,
       nullptr},
      {"over the table", edit([&](std::string* b) { PutU64(b, seg(2, 16), table); }),
       Status::corrupted, nullptr},
      {"size wraps", edit([&](std::string* b) { PutU64(b, seg(1, 16), ~0ull - 64); }),
       Status::corrupted, nullptr},
      {"pool too short", edit([&](std::string* b) { PutU64(b, seg(0, 16), 20); }),
       Status::corrupted, nullptr},
      {"pool count", edit([&](std::string* b) { PutU32(b, pool_at + 4, 0x40000000); }),
       Status::corrupted, nullptr},
      {"index magic", edit([&](std::string* b) { (*b)[index_at] = 0; }), Status::corrupted,
       nullptr},
      {"buckets not a power of two",
       index_file([&](std::string* ix) { PutU32(ix, 8, buckets - 1); }), Status::corrupted,
       nullptr},
      {"code table outside", index_file([&](std::string* ix) { PutU32(ix, 24, 0xFFFFFF00); }),
       Status::corrupted, nullptr},
      {"entry table outside", index_file([&](std::string* ix) { PutU32(ix, 16, 0x10000000); }),
       Status::corrupted, nullptr},
      {"no range flag", prefix_file(U32s({0}), 0x1B), Status::ok, "Prefix DAT range table missing"},
      {"codes cut", prefix_file("ab"), Status::ok, "Prefix DAT segment truncated (codes)"},
      {"codes exceed", prefix_file(U32s({5, 1})), Status::ok,
       "Prefix DAT codes exceed segment size"},
      {"nodes cut", prefix_file(U32s({0})), Status::ok, "Prefix DAT segment truncated (nodes)"},
      {"nodes exceed", prefix_file(U32s({0, 3}) + node), Status::ok,
       "Prefix DAT node payload size mismatch"},
      {"ranges missing", prefix_file(U32s({0, 0})), Status::ok,
       "Prefix DAT range metadata missing"},
      {"ranges exceed", prefix_file(U32s({0, 1}) + node + U32s({1})), Status::ok,
       "Prefix DAT range payload size mismatch"},
      {"range count", prefix_file(U32s({0, 2}) + node + node + U32s({1}) + node), Status::ok,
       "Prefix DAT range count mismatch"},
      {"trailing", prefix_file(U32s({0, 1}) + node + U32s({1}) + node + "x"), Status::ok,
       "Prefix DAT segment trailing bytes"},
      {"incomplete", prefix_file(U32s({0, 1}) + node + U32s({1}) + node), Status::ok,
       "Prefix DAT data incomplete"},
  };
  for (const Case& c : cases) {
    // The status must be the same with and without checksums, so the structural checks cannot lean
    // on them.
    for (bool verify : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (verify ? " verify" : ""));
      Loaded l;
      std::string err;
      EXPECT_EQ(Load(c.bytes, &l, verify, &err), c.status);
      if (c.error) {
        EXPECT_EQ(err, c.error);
      }
      if (c.status == Status::ok) {
        EXPECT_FALSE(l.prefix.HasMappedDat());
      }
    }
  }

  // Damaged records inside well-formed tables (checksums made to match): the
  // open checks only the structure; each record is checked where it is read,
  // so lookups end and show a part of the true content, never more.
  const std::pair<const char*, std::string> record_cases[] = {
      {"bucket value past codes", index_file([&](std::string* ix) { PutU32(ix, 32, 77); })},
      {"no empty bucket", index_file([&](std::string* ix) {
         // A probe that stops only at a match or an empty bucket would circle forever in this
         // table, so the lookup needs a bound of its own.
         for (uint32_t i = 0; i < buckets; ++i) PutU32(ix, 32 + 4 * i, 0xFFFFFFFE);
       })},
      {"code run past entries",
       index_file([&](std::string* ix) { PutU32(ix, U32At(*ix, 24) + 8, 1000); })},
  };
  Loaded truth;
  std::string err;
  ASSERT_EQ(Load(good, &truth, true, &err), Status::ok);
  for (const auto& [name, bytes] : record_cases) {
    SCOPED_TRACE(name);
    Loaded l;
    ASSERT_EQ(Load(bytes, &l, true, &err), Status::ok);
    for (const char* code : {"ni", "nihao", "ma", "x"}) {
      std::vector<std::string> want, got;
      for (const LexItem& it : truth.index.Lookup(code, 0, 9).value)
        want.push_back(it.phrase.str());
      for (const LexItem& it : l.index.Lookup(code, 0, 9).value) got.push_back(it.phrase.str());
      // std::includes needs both lists sorted. It accepts an empty result too, so an entry may go
      // missing but none may be invented.
      std::sort(want.begin(), want.end());
      std::sort(got.begin(), got.end());
      EXPECT_TRUE(std::includes(want.begin(), want.end(), got.begin(), got.end())) << code;
    }
  }
}

// Any damaged byte: with checks on, a damaged payload is caught; either way
// nothing is read outside the file (run under ASan/UBSan).
TEST_F(SnapshotTest, FlippedByteAnywhere) {
  const std::string good = Sample();
  const uint64_t table = U64At(good, 16);
  for (size_t pos = 0; pos < good.size(); ++pos) {
    // 61 and 8 share no factor, so the sampled positions still reach each byte place within the
    // 8-byte nodes and ranges.
    if (pos >= 16000 && pos % 61) continue;  // the trie arrays are long and alike
    const std::string bad = testing::Flipped(good, pos);
    for (bool verify : {false, true}) {
      Loaded l;
      std::string err;
      const Status s = Load(bad, &l, verify, &err);
      // Header and table bytes lie outside the segment checksums, so a flip there may load without
      // a report.
      const bool in_payload = pos >= 128 && pos < table;
      // A damaged trie is left out with its reason: caught, not fatal.
      if (verify && in_payload && s == Status::ok && err.empty()) {
        ADD_FAILURE() << "undetected damage at " << pos;
      }
      if (s == Status::ok) {
        // The results are ignored: a flip that loads may change them, and what counts is that the
        // reads stay in bounds.
        for (const char* code : {"ni", "nihao", "ma", "x"}) (void)l.index.Lookup(code, 0, 9);
        (void)l.prefix.LookupPrefix("n", 9, 0, true);
        (void)l.prefix.LookupPrefix("", 9, 0, false);
      }
    }
  }
}

TEST_F(SnapshotTest, Verifier) {
  const std::string good = Sample();
  const uint64_t table = U64At(good, 16);
  const size_t trie_at = U64At(good, table + 4 + 64 + 8);
  struct Case {
    const char* name;
    std::string bytes;
    Status status;
    const char* detail;
  };
  auto edit = [&](std::function<void(std::string*)> fn) {
    std::string b = good;
    fn(&b);
    return b;
  };
  // Unlike the loader, the verifier answers corrupted for a damaged trie and refuses another
  // version. A file of 40 bytes gives io_error, not corrupted, because the header cannot be read
  // in full.
  const Case cases[] = {
      {"good", good, Status::ok, "CRC check OK"},
      {"trie damage", testing::Flipped(good, trie_at + 20), Status::corrupted,
       "Segment CRC mismatch"},
      {"pool damage", testing::Flipped(good, 140), Status::corrupted, "Segment CRC mismatch"},
      {"magic", edit([](std::string* b) { (*b)[0] = 'X'; }), Status::corrupted,
       "Invalid magic number"},
      {"version", edit([](std::string* b) { PutU32(b, 8, 2); }), Status::unsupported,
       "Unsupported version: 2"},
      {"endian", edit([](std::string* b) { (*b)[40] = 2; }), Status::corrupted,
       "Snapshot endian mismatch"},
      {"no segments", edit([](std::string* b) { PutU32(b, 36, 0); }), Status::corrupted,
       "No segments in snapshot"},
      {"count word", edit([&](std::string* b) { PutU32(b, table, 9); }), Status::corrupted,
       "Invalid segment count"},
      {"short", good.substr(0, 40), Status::io_error, "Failed to read file header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs_.SetContents(kPath, c.bytes);
    std::string detail;
    EXPECT_EQ(VerifySnapshotFile(&fs_, kPath, &detail), c.status);
    EXPECT_EQ(detail, c.detail);
  }
  // Version 2 loads (the loader does not read the version).
  Loaded l;
  std::string err;
  EXPECT_EQ(Load(edit([](std::string* b) { PutU32(b, 8, 2); }), &l, true, &err), Status::ok);
  // The loader's own check catches the damaged trie and leaves it out.
  EXPECT_EQ(Load(testing::Flipped(good, trie_at + 20), &l, true, &err), Status::ok);
  EXPECT_EQ(err, "Segment CRC mismatch");
  EXPECT_FALSE(l.prefix.HasMappedDat());
}

// A write that fails anywhere leaves the old snapshot in place and loadable.
TEST_F(SnapshotTest, FailedWritesKeepTheOldFile) {
  const std::string old = Sample();
  Content c;
  c.Put("new", 1, "n");
  // Fails the write with index n, one later each round. Once a round makes no more than n writes,
  // the fault was not reached: with five writes, indexes 0 to 4 fail, and round 5 must succeed and
  // end the loop.
  for (int64_t n = 0;; ++n) {
    SCOPED_TRACE(n);
    fs_.SetFaults({.fail_write_at = n, .torn_bytes = 3});
    Persistence p(&fs_);
    const Status s = p.WriteSnapshot(c.index, c.pool, kPath, nullptr, nullptr, nullptr);
    if (fs_.writes() <= uint64_t(n)) {
      EXPECT_EQ(s, Status::ok);
      break;
    }
    EXPECT_EQ(s, Status::io_error);
    EXPECT_EQ(fs_.Contents(kPath), old);
  }
  // The last round above succeeded and replaced the file, so the old one is put back.
  fs_.SetContents(kPath, old);
  for (int64_t n = 0; n < 2; ++n) {
    fs_.SetFaults({.fail_sync_at = n});
    Persistence p(&fs_);
    EXPECT_EQ(p.WriteSnapshot(c.index, c.pool, kPath, nullptr, nullptr, nullptr), Status::io_error);
    // The first failing sync must leave the old file under its name. After the second one the new
    // file may already have taken the name, so the contents are left unchecked.
    if (n == 0) {
      EXPECT_EQ(fs_.Contents(kPath), old);
    }
  }
  fs_.SetContents(kPath, old);
  fs_.SetFaults({.fail_rename = true});
  Persistence p(&fs_);
  EXPECT_EQ(p.WriteSnapshot(c.index, c.pool, kPath, nullptr, nullptr, nullptr), Status::io_error);
  EXPECT_EQ(p.last_error(), "Failed to rename temporary file");
  EXPECT_TRUE(fs_.Exists(kPath + ".tmp"));
  EXPECT_EQ(fs_.Contents(kPath), old);
  fs_.SetFaults({.fail_open = true});
  EXPECT_EQ(p.WriteSnapshot(c.index, c.pool, kPath, nullptr, nullptr, nullptr), Status::io_error);
  EXPECT_EQ(p.last_error(), "Failed to open temporary file: " + kPath + ".tmp");
}

// After a successful write a power cut keeps the new file: it was synced and
// so was the folder entry that names it.
TEST_F(SnapshotTest, WrittenFileSurvivesACrash) {
  // An earlier snapshot has to exist, or a replacement lost in the crash could not show up as old
  // contents.
  Sample();
  Content c;
  c.Put("new", 1, "n");
  const std::string f = Write(c);
  fs_.Crash();
  EXPECT_EQ(fs_.Contents(kPath), f);
  // The second argument sets the permissions that the written file ends up with.
  Persistence p(&fs_, 0600);
  ASSERT_EQ(p.WriteSnapshot(c.index, c.pool, "/s/user.fldb", nullptr, nullptr, nullptr),
            Status::ok);
  EXPECT_EQ(fs_.ModeOf("/s/user.fldb"), 0600u);
}

}  // namespace
}  // namespace vexa::fldb
