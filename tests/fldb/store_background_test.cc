/*
 * Tests the work a lexicon store does beside its callers: snapshot writers on their own threads,
 * automatic snapshots, bulk imports, prefix rebuilds and checksum checks. Many of the tests follow
 * one path: fill a store, let a snapshot or import run, then open a second store on the same
 * in-memory file system and compare what it answers. Results of background work are read after
 * something has joined the thread, such as the store's destructor or the next writer, or after a
 * flag was seen. Two helpers go lower: BulkBuilder is tested on its own, and WithoutPrefixSegment
 * rewrites a snapshot's bytes by hand.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "bulk_builder_state.h"
#include "crc32c.h"
#include "mem_file_system.h"
#include "store_model.h"

namespace vexa::fldb {
namespace {

using testing::MemFileSystem;
using testing::StoreItems;

const std::string kPath = "/u/lex.fldb";

std::vector<std::string> V(std::initializer_list<const char*> v) { return {v.begin(), v.end()}; }

TEST(BulkBuilder, States) {
  BulkBuilder b;
  EXPECT_EQ(b.Add("a", ExtraView::Number(1), "p"), Status::not_initialized);
  EXPECT_EQ(b.Finish(), Status::not_initialized);
  ASSERT_EQ(b.Init({}), Status::ok);  // sized for 1024 entries
  EXPECT_EQ(b.Init({}), Status::invalid_param);
  std::string extra = "ext";
  ASSERT_EQ(b.Add("a", ExtraView::String(extra), "p1"), Status::ok);
  extra[0] = 'X';  // the stored extra is the pool's copy
  // A failed Build leaves the builder open: p1 is still there, and the next Build adds p2 to it.
  EXPECT_EQ(b.Build([](BulkBuilder::Writer&) { return Status::corrupted; }), Status::corrupted);
  ASSERT_EQ(
      b.Build([](BulkBuilder::Writer& w) { return w.Upsert("a", ExtraView::Number(2), "p2"); }),
      Status::ok);
  // The successful Build closed the builder, so Add and Init are refused from here on, while its
  // content can still be read and written to a snapshot.
  EXPECT_EQ(b.Add("b", ExtraView::Number(1), "p"), Status::invalid_param);
  EXPECT_EQ(b.Init({}), Status::invalid_param);
  EXPECT_EQ(BulkBuilderAccess::index(b).GetStats().bucket_count, 2048u);
  auto items = BulkBuilderAccess::index(b).Lookup("a", 0, 9).value;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].extra.text().str(), "ext");
  unsigned int id = 0;
  EXPECT_TRUE(BulkBuilderAccess::pool(b).FindOffset("a", &id));
  MemFileSystem fs;
  (void)fs.CreateDir("/u", 0700);
  ASSERT_EQ(b.WriteSnapshot(kPath, nullptr, nullptr, nullptr, &fs), Status::ok);
  const std::string first = fs.Contents(kPath);
  // The second write must give the same bytes, so writing neither uses up the builder nor puts
  // anything into the file that differs between runs.
  ASSERT_EQ(b.WriteSnapshot(kPath, nullptr, nullptr, nullptr, &fs), Status::ok);
  EXPECT_EQ(fs.Contents(kPath), first);
}

class StoreBackgroundTest : public ::testing::Test {
 protected:
  StoreBackgroundTest() { (void)fs_.CreateDir("/u", 0700); }
  // Stores made from these options share fs_ and one path, so a second store reads what an earlier
  // one left behind. The path pointer refers to the global kPath and stays valid.
  InitOptions Options() {
    InitOptions o;
    o.snapshot_path = kPath.c_str();
    o.index_mode = vexa::fldb::kIndexModeExactAndPrefix;
    o.file_system = &fs_;
    return o;
  }
  MemFileSystem fs_;
};

// One writer at a time: a second start either finds it running (busy) or
// joins the finished one.
TEST_F(StoreBackgroundTest, AsyncWriter) {
  LexiconStore s;
  ASSERT_EQ(s.Init(Options()), Status::ok);
  ASSERT_EQ(s.Upsert("c", ExtraView::Number(1), "p"), Status::ok);
  EXPECT_EQ(s.WriteSnapshotAsync("", nullptr, nullptr), Status::invalid_param);
  std::atomic<int> done{-1};
  auto on_done = [](Status st, void* u) { static_cast<std::atomic<int>*>(u)->store(int(st)); };
  ASSERT_EQ(s.WriteSnapshotAsync(kPath, on_done, &done), Status::ok);
  Status second = Status::busy_mutating;
  // Tries again until the first writer is done. The start that succeeds has joined that writer, so
  // its callback has run and done can be read without waiting.
  while (second == Status::busy_mutating)
    second = s.WriteSnapshotAsync("/u/copy.fldb", nullptr, nullptr);
  EXPECT_EQ(second, Status::ok);
  EXPECT_EQ(done.load(), int(Status::ok));
  EXPECT_EQ(StoreItems(s, "c"), V({"n:1=p"}));
  LexiconStore never;
  EXPECT_EQ(never.WriteSnapshotAsync(kPath, nullptr, nullptr), Status::not_initialized);
}

// The done callback runs on the writer thread and may use the store, even to
// import or to start the next writer (which then finds the handle of the
// thread it runs on).
TEST_F(StoreBackgroundTest, DoneCallbackMayCallTheStore) {
  struct Chain {
    LexiconStore* store;
    // The statuses start as failures, so a step that never ran cannot pass for ok.
    Status import = Status::io_error, second = Status::io_error;
    std::atomic<bool> first_ended{false}, ended{false};
  };
  LexiconStore s;
  ASSERT_EQ(s.Init(Options()), Status::ok);
  ASSERT_EQ(s.Upsert("c", ExtraView::Number(1), "p"), Status::ok);
  Chain chain{&s};
  auto on_first = [](Status, void* u) {
    Chain* c = static_cast<Chain*>(u);
    c->import = c->store->BulkImportSnapshot(
        {}, [](BulkBuilder::Writer& w) { return w.Upsert("x", ExtraView::Number(1), "new"); });
    c->second = c->store->WriteSnapshotAsync(
        kPath, [](Status, void* v) { static_cast<Chain*>(v)->ended = true; }, u);
    // If the second writer did not start, its callback will not come, and the test would wait in
    // vain for ended.
    if (c->second != Status::ok) c->ended = true;
    // Set last, after import and second have been written, because the test reads those once it
    // has seen this flag. ended alone would not do, as the second writer can finish while this
    // callback still runs.
    c->first_ended = true;
  };
  ASSERT_EQ(s.WriteSnapshotAsync(kPath, on_first, &chain), Status::ok);
  // Waits about ten seconds at most (10000 rounds of a millisecond or a little more), so a lost
  // callback ends in a failure and not in a hang.
  for (int i = 0; i < 10000 && !(chain.ended && chain.first_ended); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(chain.ended && chain.first_ended);
  EXPECT_EQ(chain.import, Status::ok);
  EXPECT_EQ(chain.second, Status::ok);
  EXPECT_EQ(StoreItems(s, "x"), V({"n:1=new"}));
  EXPECT_TRUE(StoreItems(s, "c").empty());
}

TEST_F(StoreBackgroundTest, DestructorWaitsForTheWriter) {
  // Declared outside the block, since the writer may set it as late as during the store's
  // destructor.
  std::atomic<bool> finished{false};
  {
    LexiconStore s;
    ASSERT_EQ(s.Init(Options()), Status::ok);
    ASSERT_EQ(s.Upsert("c", ExtraView::Number(1), "p"), Status::ok);
    ASSERT_EQ(s.WriteSnapshotAsync(
                  kPath, [](Status, void* u) { static_cast<std::atomic<bool>*>(u)->store(true); },
                  &finished),
              Status::ok);
  }
  EXPECT_TRUE(finished.load());
  LexiconStore again;
  ASSERT_EQ(again.Init(Options()), Status::ok);
  EXPECT_EQ(StoreItems(again, "c"), V({"n:1=p"}));
}

// A change that reaches a threshold starts a writer; changes made while it
// runs start none, so six upserts over a threshold of three start one or two.
TEST_F(StoreBackgroundTest, AutomaticSnapshots) {
  struct Case {
    uint32_t entries, tombstones;
    bool erase;
    int min_writers, max_writers;
  };
  // Zero switches a threshold off. With 3 entries, the third upsert starts a writer and the
  // remaining three can start one more, giving one or two. With 2 tombstones, six erases can start
  // three at most, one for each pair.
  for (const Case& c : {Case{3, 0, false, 1, 2}, Case{0, 2, true, 1, 3}, Case{0, 0, false, 0, 0}}) {
    SCOPED_TRACE(c.entries * 10 + c.tombstones);
    MemFileSystem fs;
    (void)fs.CreateDir("/u", 0700);
    InitOptions o = Options();
    o.file_system = &fs;
    o.auto_snapshot_entry_threshold = c.entries;
    o.auto_snapshot_tombstone_threshold = c.tombstones;
    o.auto_snapshot_memory_threshold = 0;
    std::atomic<int> writers{0};
    {
      LexiconStore s;
      ASSERT_EQ(s.Init(o), Status::ok);
      if (c.erase) {
        // The entries have to be in a snapshot first; erasing them then leaves tombstones to
        // count.
        for (int i = 0; i < 6; ++i)
          (void)s.Upsert("b" + std::to_string(i), ExtraView::Number(1), "p");
        ASSERT_EQ(s.WriteSnapshot(kPath, nullptr, nullptr), Status::ok);
      }
      MemFileSystem::Faults f;
      // A writer is the snapshot's own temporary file; the previous
      // generation's log copy it keeps has a temporary file of its own.
      f.on_open = [&](const std::string& path) {
        if (path == kPath + ".tmp") ++writers;
      };
      // Set after the manual snapshot, which would otherwise be counted as a writer.
      fs.SetFaults(f);
      for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(c.erase ? s.Erase("b" + std::to_string(i), ExtraView::Number(1))
                          : s.Upsert("k" + std::to_string(i), ExtraView::Number(1), "p"),
                  Status::ok);
      }
    }
    // Read after the block, because the destructor has by then waited for a writer that was still
    // running.
    EXPECT_GE(writers.load(), c.min_writers);
    EXPECT_LE(writers.load(), c.max_writers);
    // Whether a change went into a snapshot or stayed in the log, a new store must show it.
    LexiconStore s;
    ASSERT_EQ(s.Init(o), Status::ok);
    if (c.erase) {
      EXPECT_TRUE(StoreItems(s, "b0").empty());
      EXPECT_TRUE(StoreItems(s, "b5").empty());
    } else {
      EXPECT_EQ(StoreItems(s, "k5"), V({"n:1=p"}));
    }
  }
}

TEST_F(StoreBackgroundTest, BulkImportReplacesEverything) {
  LexiconStore s;
  ASSERT_EQ(s.Init(Options()), Status::ok);
  ASSERT_EQ(s.Upsert("old", ExtraView::Number(1), "p"), Status::ok);
  ASSERT_EQ(s.WriteSnapshot(kPath, nullptr, nullptr), Status::ok);
  ASSERT_EQ(s.Erase("old", ExtraView::Number(1)), Status::ok);
  ASSERT_EQ(s.Upsert("mine", ExtraView::Number(1), "p"), Status::ok);
  EXPECT_EQ(s.BulkImportSnapshot({},
                                 [](BulkBuilder::Writer& w) {
                                   (void)w.Upsert("x", ExtraView::Number(1), "new");
                                   return Status::io_error;
                                 }),
            Status::io_error);
  // The failed import changed nothing, although its callback had already added x.
  EXPECT_EQ(StoreItems(s, "mine"), V({"n:1=p"}));
  EXPECT_TRUE(StoreItems(s, "x").empty());
  ASSERT_EQ(s.BulkImportSnapshot({},
                                 [](BulkBuilder::Writer& w) {
                                   Status st = w.Upsert("x", ExtraView::Number(1), "new");
                                   return st == Status::ok
                                              ? w.Upsert("y", ExtraView::Number(2), "new")
                                              : st;
                                 }),
            Status::ok);
  for (LexiconStore* view : {&s}) {
    EXPECT_TRUE(StoreItems(*view, "old").empty());
    EXPECT_TRUE(StoreItems(*view, "mine").empty());
    EXPECT_EQ(StoreItems(*view, "x"), V({"n:1=new"}));
  }
  EXPECT_EQ(s.GetWalStats().tombstone_count, 0u);
  EXPECT_EQ(s.GetWalStats().overlay_entry_count, 0u);
  // With no overlay entries or tombstones left, the log has exactly 23 bytes. A log that kept its
  // records would bring mine back when the store is opened again below.
  EXPECT_EQ(fs_.Contents(kPath + ".wal").size(), 23u);
  // The offset comes before the limit here, the reverse of PrefixIndex::LookupPrefix.
  auto page = s.LookupPrefix("", 0, 10, false);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page.value.items.size(), 2u);
  LexiconStore again;
  ASSERT_EQ(again.Init(Options()), Status::ok);
  EXPECT_EQ(StoreItems(again, "y"), V({"n:2=new"}));
  EXPECT_TRUE(StoreItems(again, "mine").empty());
}

// A snapshot without the prefix segment (as older writers made them), and one
// whose code record lost its string id, so that the rebuild cannot find it.
std::string WithoutPrefixSegment(std::string f, bool lose_code_id) {
  uint64_t table;
  std::memcpy(&table, f.data() + 16, 8);
  uint64_t index_at;
  std::memcpy(&index_at, f.data() + table + 4 + 32 + 8, 8);
  // Keeps the entries of the pool and the index, 64 bytes, and writes the new table where the old
  // one began, so the table offset at byte 16 stays right. The trie bytes remain in the file, but
  // no entry points to them.
  std::string entries = f.substr(table + 4, 64);
  f.resize(table);
  const uint32_t two = 2, flags = 0x0A;
  f.append(reinterpret_cast<const char*>(&two), 4);
  f += entries;
  std::memcpy(f.data() + 32, &flags, 4);
  std::memcpy(f.data() + 36, &two, 4);
  // Bytes 41 to 71 are zero in a file without metadata; left as they were, they would still
  // describe the trie.
  std::memset(f.data() + 41, 0, 31);
  if (lose_code_id) {
    uint32_t code_off;
    std::memcpy(&code_off, f.data() + index_at + 24, 4);
    // Offsets inside the index segment count from its start, hence index_at is added. The first
    // word of a code record is its string id.
    const uint32_t none = 0xFFFFFFFF;
    std::memcpy(f.data() + index_at + code_off, &none, 4);
    // Written that way, not damaged later: the checksum matches.
    const size_t entry = table + 4 + 32;
    uint64_t size;
    std::memcpy(&size, f.data() + entry + 16, 8);
    // Has to follow the edit above and cover the full size given in the table entry; a stale
    // checksum would make the file count as damaged.
    const uint32_t crc = Crc32c(f.data() + index_at, size);
    std::memcpy(f.data() + entry + 24, &crc, 4);
  }
  return f;
}

TEST_F(StoreBackgroundTest, PrefixRebuildOnAWorker) {
  {
    LexiconStore s;
    ASSERT_EQ(s.Init(Options()), Status::ok);
    for (int i = 0; i < 3000; ++i)
      (void)s.Upsert("c" + std::to_string(i), ExtraView::Number(1), "p");
    ASSERT_EQ(s.WriteSnapshot(kPath, nullptr, nullptr), Status::ok);
  }
  const std::string good = fs_.Contents(kPath);
  for (bool broken : {false, true}) {
    SCOPED_TRACE(broken);
    fs_.SetContents(kPath, WithoutPrefixSegment(good, broken));
    InitOptions o = Options();
    o.async_prefix_rebuild = true;
    LexiconStore s;
    ASSERT_EQ(s.Init(o), Status::ok);
    // Prefix lookups answer busy until the worker has finished. The starting value is busy as
    // well, so at least one lookup is made.
    StatusOr<PrefixPageResult> page = Status::busy_mutating;
    while (page.status == Status::busy_mutating) page = s.LookupPrefix("c1", 0, 5, true);
    if (!broken) {
      ASSERT_EQ(page.status, Status::ok);
      EXPECT_EQ(page.value.codes[0].str(), "c1");
      // The codes run from c0 to c2999; those with the prefix c1 are c1 itself, 10 with two
      // digits, 100 with three and 1000 with four, 1111 together. The total ignores the limit of
      // 5.
      EXPECT_EQ(page.value.total, 1111u);
      continue;
    }
    // The failure is kept, not answered as an empty success.
    EXPECT_EQ(page.status, Status::invalid_param);
    EXPECT_EQ(s.LookupPrefix("c", 0, 5, true).status, Status::invalid_param);
    EXPECT_EQ(s.RebuildPrefix(nullptr, nullptr, nullptr), Status::invalid_param);
    EXPECT_EQ(s.LookupExact("c7", 0, 5).value.size(), 1u);
  }
}

TEST_F(StoreBackgroundTest, BackgroundChecksReportAndAreJoined) {
  {
    LexiconStore s;
    ASSERT_EQ(s.Init(Options()), Status::ok);
    (void)s.Upsert("c", ExtraView::Number(1), "p");
    ASSERT_EQ(s.WriteSnapshot(kPath, nullptr, nullptr), Status::ok);
  }
  struct Seen {
    std::atomic<int> calls{0};
    std::atomic<int> status{-1};
  };
  for (bool with_map : {false, true}) {
    Seen seen;
    {
      InitOptions o = Options();
      o.verify_crc_in_background = true;
      o.build_offset_map_in_background = with_map;
      o.crc_callback = [](Status st, const char*, void* u) {
        static_cast<Seen*>(u)->status = int(st);
        ++static_cast<Seen*>(u)->calls;
      };
      o.crc_callback_user = &seen;
      LexiconStore s;
      ::testing::internal::CaptureStderr();
      ASSERT_EQ(s.Init(o), Status::ok);
      // A second check beside the one Init started, which is why two calls are expected below.
      EXPECT_EQ(s.VerifySnapshotCrc(true, o.crc_callback, &seen), Status::ok);
      EXPECT_EQ(s.RebuildOffsetMap(), Status::ok);
    }  // the destructor joins every check before `seen` goes
    // Taken after the store is gone, so the messages of its threads are complete.
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(seen.calls.load(), 2);
    EXPECT_EQ(seen.status.load(), int(Status::ok));
    EXPECT_NE(err.find("[FLDB] CRC verify OK: " + kPath), std::string::npos);
  }
}

// A snapshot too large to have its checksums checked at Init is checked
// segment by segment, by the first lookup that reads a segment or by a
// thread, whichever comes first: once the damage is found the store answers
// corrupted, and no snapshot write copies the damage on under fresh
// checksums (a write checks the base itself first). The file stays as it was.
TEST_F(StoreBackgroundTest, DamagedLargeSnapshotStopsAnswering) {
  InitOptions o = Options();
  o.primary_key_mode = PrimaryKeyMode::keep_all;
  o.auto_snapshot = false;
  // 2300 phrases of more than 4096 bytes come to over 9.4 million bytes, past the 8 MiB (8388608)
  // asserted below. The number appended to each phrase keeps them distinct, so a mixed-up answer
  // shows.
  const std::string big(4096, 'p');
  {
    LexiconStore s;
    ASSERT_EQ(s.Init(o), Status::ok);
    ASSERT_EQ(s.BulkImportSnapshot({},
                                   [&](BulkBuilder::Writer& w) {
                                     for (int i = 0; i < 2300; ++i) {
                                       const Status st =
                                           w.Upsert("c" + std::to_string(i), ExtraView::Number(1),
                                                    big + std::to_string(i));
                                       if (st != Status::ok) return st;
                                     }
                                     return Status::ok;
                                   }),
              Status::ok);
  }
  const std::string good = fs_.Contents(kPath);
  ASSERT_GT(good.size(), size_t(8) << 20);
  std::string bad = good;
  bad[good.size() / 2] ^= 0x10;  // inside the phrases of the pool
  for (bool write_first : {true, false}) {
    SCOPED_TRACE(write_first);
    fs_.SetContents(kPath, bad);
    LexiconStore s;
    ::testing::internal::CaptureStderr();
    // Init succeeds, as the checksums are left for later; the damage must come out at the first
    // write or lookup that meets it.
    ASSERT_EQ(s.Init(o), Status::ok);
    if (write_first) {
      EXPECT_EQ(s.WriteSnapshot(kPath, nullptr, nullptr), Status::corrupted);
    } else {
      // No answer from unchecked bytes at any time after Init: a lookup
      // checks what it reads first, so every answer, from the first on, is
      // corrupted or right (the damaged phrase is among them).
      for (int i = 0; i < 2300; ++i) {
        const auto r = s.LookupExact("c" + std::to_string(i), 0, 5);
        if (!r.ok()) {
          EXPECT_EQ(r.status, Status::corrupted);
          continue;
        }
        ASSERT_EQ(r.value.size(), 1u);
        EXPECT_EQ(r.value[0].phrase.str(), big + std::to_string(i)) << i;
      }
    }
    // By now the damage has been met on either path, and it closes the whole store, not just the
    // damaged phrase.
    EXPECT_EQ(s.LookupExact("c1", 0, 5).status, Status::corrupted);
    EXPECT_EQ(s.LookupPrefix("c", 0, 5, false).status, Status::corrupted);
    EXPECT_EQ(s.WriteSnapshot(kPath, nullptr, nullptr), Status::corrupted);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("[FLDB] snapshot damaged: " + kPath),
              std::string::npos);
    EXPECT_EQ(fs_.Contents(kPath), bad);
  }
  // With the whole file the same options let a write and a lookup succeed, so the refusals above
  // came from the flipped bit.
  fs_.SetContents(kPath, good);
  LexiconStore s;
  ASSERT_EQ(s.Init(o), Status::ok);
  ASSERT_EQ(s.WriteSnapshot(kPath, nullptr, nullptr), Status::ok);
  EXPECT_EQ(StoreItems(s, "c7"), V({("n:1=" + big + "7").c_str()}));
}

// Lookups and changes from several threads while writers, automatic snapshots
// and imports run (the point of the test is a clean ThreadSanitizer run).
// Readers only count results: views may go with the next snapshot.
TEST_F(StoreBackgroundTest, ThreadsDuringWriters) {
  InitOptions o = Options();
  o.auto_snapshot_entry_threshold = 40;
  o.build_offset_map_in_background = true;
  o.verify_crc_in_background = true;
  LexiconStore s;
  {
    LexiconStore seed;
    ASSERT_EQ(seed.Init(o), Status::ok);
    (void)seed.Upsert("seed", ExtraView::Number(1), "p");
    ASSERT_EQ(seed.WriteSnapshot(kPath, nullptr, nullptr), Status::ok);
  }
  ASSERT_EQ(s.Init(o), Status::ok);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      // Keys and extras repeat, so changes meet existing entries; the erase may meet a missing
      // one, and that must be ok too.
      if (s.Upsert("k" + std::to_string(i % 300), ExtraView::Number(i % 3), "p") != Status::ok)
        ++failures;
      if (i % 7 == 0 && s.Erase("k" + std::to_string(i % 50), ExtraView::Number(1)) != Status::ok)
        ++failures;
    }
  });
  std::thread reader([&] {
    while (!stop) {
      auto e = s.LookupExact("k1", 0, 10);
      auto p = s.LookupPrefix("k", 0, 10, true);
      // Exact lookups have to succeed at any moment; a prefix lookup may also report busy.
      if (!e.ok() || (!p.ok() && p.status != Status::busy_mutating)) ++failures;
    }
  });
  std::thread snapshots([&] {
    for (int i = 0; i < 20; ++i) {
      const Status st = s.WriteSnapshotAsync(kPath, nullptr, nullptr);
      if (st != Status::ok && st != Status::busy_mutating) ++failures;
      // Rounds 4, 9, 14 and 19 import, so the whole content can be swapped while the other threads
      // run.
      if (i % 5 == 4) {
        (void)s.BulkImportSnapshot({}, [](BulkBuilder::Writer& w) {
          return w.Upsert("imported", ExtraView::Number(1), "p");
        });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // This thread ends by itself after 20 rounds, while the other two run until stop is set. Joining
  // one of them before that would wait forever.
  snapshots.join();
  stop = true;
  writer.join();
  reader.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vexa::fldb
