#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "mem_file_system.h"
#include "test_util.h"
#include "vexa/fldb/hot_ranker.h"

namespace vexa::fldb {
namespace {

using testing::MemFileSystem;
using testing::U32At;

const std::string kSnap = "/h/url_mail.hotsnap";
const std::string kLog = "/h/url_mail.hotwal";

class HotFilesTest : public ::testing::Test {
 protected:
  HotFilesTest() { (void)fs_.CreateDir("/h", 0700); }
  HotRankerOptions Options() {
    HotRankerOptions o;
    o.enabled = true;
    o.snapshot_path = kSnap;
    o.wal_path = kLog;
    o.file_system = &fs_;
    return o;
  }
  // Ranks items p0..p(n-1) (extras 0..n-1) for the code.
  std::string Rank(HotRanker& r, const std::string& code, int n = 4) {
    std::vector<std::string> phrases;
    for (int i = 0; i < n; ++i) phrases.push_back("p" + std::to_string(i));
    std::vector<LexItem> items;
    for (int i = 0; i < n; ++i) items.push_back({ExtraView::Number(i), phrases[i]});
    auto page = r.PostProcess(code, {items.data(), items.size()}, nullptr, 0, items.size());
    std::string s;
    for (const LexItem& it : page.value.items) s += std::to_string(it.extra.num);
    return s;
  }
  Status Choose(HotRanker& r, const std::string& code, int i, uint32_t delta = 1) {
    const std::string phrase = "p" + std::to_string(i);
    return r.OnCandidateChosen(code, ExtraView::Number(i), phrase, delta);
  }
  MemFileSystem fs_;
};

// Every log generation opens with a 17-byte marker record.
constexpr size_t kMarker = 17;

TEST_F(HotFilesTest, SnapshotLayouts) {
  HotRanker r;
  ASSERT_EQ(r.Init(Options()), Status::ok);
  ASSERT_EQ(r.FlushHotness(), Status::ok);
  const std::string empty = fs_.Contents(kSnap);
  ASSERT_EQ(empty.size(), 32u + 64 + 16);  // entries (none) and the log fold
  EXPECT_EQ(empty.substr(0, 4), "HOT1");
  EXPECT_EQ(U32At(empty, 4), 1u);
  EXPECT_EQ(U32At(empty, 8), 0u);
  EXPECT_EQ(U32At(empty, 16), 0u);
  EXPECT_EQ(U32At(empty, 24), 2u);
  EXPECT_EQ(U32At(empty, 28), Crc32c(empty.data() + 32, 64));
  EXPECT_EQ(testing::Hex(empty.substr(32, 32)),
            "0100000000000000"
            "6000000000000000"
            "0000000000000000"
            "0000000000000000");
  EXPECT_EQ(U32At(empty, 64), 3u);  // the fold: generation and bytes of the log
  EXPECT_EQ(U32At(empty, 64 + 8), 96u);
  EXPECT_EQ(U32At(empty, 64 + 16), 16u);
  ASSERT_EQ(r.UpdateAssocMap({{"url", {"link", "href"}}}), Status::ok);
  ASSERT_EQ(r.FlushHotness(), Status::ok);
  const std::string with = fs_.Contents(kSnap);
  EXPECT_EQ(U32At(with, 8), 1u);
  EXPECT_EQ(U32At(with, 24), 3u);
  EXPECT_EQ(U32At(with, 32 + 8), 128u);
  EXPECT_EQ(U32At(with, 64 + 8), 128u);  // right behind the empty entries section
  const size_t assoc = 4 + 2 + 3 + 2 + 2 + 4 + 2 + 4;
  EXPECT_EQ(U32At(with, 96 + 8), 128u + assoc);
  EXPECT_EQ(with.size(), 128u + assoc + 16);
}

TEST_F(HotFilesTest, LogRecordBytes) {
  HotRanker r;
  ASSERT_EQ(r.Init(Options()), Status::ok);
  ASSERT_EQ(r.OnCandidateChosen("ab", ExtraView::Number(1), "x", 1), Status::ok);
  const std::string file = fs_.Contents(kLog);
  ASSERT_EQ(file.size(), kMarker + 34u);
  EXPECT_EQ(U32At(file, 0), 13u);  // the generation marker: type 1, a u64
  EXPECT_EQ(file[4], 1);
  const std::string log = file.substr(kMarker);
  EXPECT_EQ(U32At(log, 0), 30u);
  EXPECT_EQ(log[4], 0);
  EXPECT_EQ(U32At(log, 5), Crc32c(log.data() + 9, 25));
  const uint64_t h = HotRanker::HashPhrase("x");
  std::string payload(
      "\x02\x00"
      "ab"
      "\x00"
      "\x01\0\0\0\0\0\0\0",
      13);
  payload.append(reinterpret_cast<const char*>(&h), 8);
  payload.append("\x01\0\0\0", 4);
  EXPECT_EQ(log.substr(9), payload);
}

TEST_F(HotFilesTest, LearnedOrderSurvivesRestarts) {
  HotRankerOptions o = Options();
  o.wal_fsync_mode = 0;  // every record synced: a power cut keeps it
  {
    HotRanker r;
    ASSERT_EQ(r.Init(o), Status::ok);
    ASSERT_EQ(Choose(r, "c", 3, 2), Status::ok);
    ASSERT_EQ(Choose(r, "c", 1, 1), Status::ok);
  }
  {
    HotRanker r;
    ASSERT_EQ(r.Init(o), Status::ok);  // from the log
    EXPECT_EQ(Rank(r, "c"), "3102");
    ASSERT_EQ(r.FlushHotness(), Status::ok);
    EXPECT_EQ(fs_.Contents(kLog).size(), kMarker);  // a new generation, no records
    ASSERT_EQ(Choose(r, "c", 1, 5), Status::ok);
  }
  fs_.Crash();  // the flushed snapshot and the synced log stay
  HotRanker r;
  ASSERT_EQ(r.Init(o), Status::ok);
  EXPECT_EQ(Rank(r, "c"), "1302");
}

TEST_F(HotFilesTest, DamagedLogs) {
  {
    HotRanker r;
    HotRankerOptions o = Options();
    o.wal_fsync_mode = 0;
    ASSERT_EQ(r.Init(o), Status::ok);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Choose(r, "c", i, uint32_t(3 - i)), Status::ok);
  }
  const std::string file = fs_.Contents(kLog);
  ASSERT_EQ(file.size(), kMarker + 3 * 33u);
  const std::string head = file.substr(0, kMarker), log = file.substr(kMarker);
  struct Case {
    const char* name;
    std::string bytes;
    bool strict;
    Status status;
    const char* order;
  };
  const Case cases[] = {
      {"torn tail", log.substr(0, 2 * 33 + 20), true, Status::ok, "0123"},
      {"crc in the middle, strict", testing::Flipped(log, 33 + 20), true, Status::corrupted,
       "0123"},
      {"crc in the middle, lenient", testing::Flipped(log, 33 + 20), false, Status::ok, "0213"},
      {"length 4", log.substr(0, 33) + std::string("\x04\0\0\0", 4) + log.substr(33 + 4), true,
       Status::corrupted, "0123"},
      {"huge length", log.substr(0, 33) + std::string("\xff\xff\xff\xff", 4) + log.substr(38), true,
       Status::corrupted, "0123"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs_.SetContents(kLog, head + c.bytes);
    HotRankerOptions o = Options();
    o.strict_wal_replay = c.strict;
    HotRanker r;
    EXPECT_EQ(r.Init(o), c.status);
    EXPECT_EQ(Rank(r, "c"), c.order);
  }
}

// Torn tail versus damage: a tail of zeros or a last record that fails its
// checks is what a crash leaves, and is cut; a length no writer makes is
// damage, never cut: strict refuses, lenient keeps the log as a copy, folds
// the credits before the damage into the snapshot and starts a fresh log.
TEST_F(HotFilesTest, TornTailVersusDamage) {
  HotRankerOptions o = Options();
  o.wal_fsync_mode = 0;
  {
    HotRanker r;
    ASSERT_EQ(r.Init(o), Status::ok);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Choose(r, "c", i, uint32_t(i + 1)), Status::ok);
  }
  const std::string file = fs_.Contents(kLog);
  ASSERT_EQ(file.size(), kMarker + 3 * 33u);
  const std::string huge =
      file.substr(0, kMarker + 33) + std::string("\0\0\0\x7f", 4) + file.substr(kMarker + 37);
  struct Case {
    const char* name;
    std::string bytes;
    bool strict;
    Status status;
    const char* order;
    size_t kept;  // log bytes left after the open; 0: a fresh log, the old one copied aside
  };
  const Case cases[] = {
      {"zero tail", file + std::string(40, '\0'), true, Status::ok, "2103", file.size()},
      {"bad last record", testing::Flipped(file, file.size() - 3), true, Status::ok, "1023",
       kMarker + 2 * 33},
      {"huge length, strict", huge, true, Status::corrupted, "0123", huge.size()},
      {"huge length, lenient", huge, false, Status::ok, "0123", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs_.Remove(kSnap);
    fs_.SetContents(kLog, c.bytes);
    o.strict_wal_replay = c.strict;
    {
      HotRanker r;
      ::testing::internal::CaptureStderr();
      EXPECT_EQ(r.Init(o), c.status);
      const std::string err = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(Rank(r, "c"), c.order);
      if (c.kept) {
        EXPECT_EQ(fs_.Contents(kLog).size(), c.kept);
        continue;
      }
      EXPECT_EQ(fs_.Contents(kLog).size(), kMarker);
      const size_t at = err.find("kept as ");
      ASSERT_NE(at, std::string::npos) << err;
      const std::string copy = err.substr(at + 8, err.find(',', at) - at - 8);
      EXPECT_EQ(fs_.Contents(copy), c.bytes);
      ASSERT_EQ(Choose(r, "c", 3, 5), Status::ok);
    }
    HotRanker again;  // the recovered credit and the new one, each once
    ASSERT_EQ(again.Init(o), Status::ok);
    EXPECT_EQ(Rank(again, "c"), "3012");
  }
}

// A crash between the snapshot's rename and the log's truncation leaves both
// the snapshot and the log it folded: the records count once. Files written
// before the log had generations (no marker, no fold section) still load.
TEST_F(HotFilesTest, CrashBeforeTheLogIsEmptiedCountsOnce) {
  HotRankerOptions o = Options();
  o.wal_fsync_mode = 0;
  std::string folded_log;
  {
    HotRanker r;
    ASSERT_EQ(r.Init(o), Status::ok);
    ASSERT_EQ(Choose(r, "c", 1, 2), Status::ok);
    ASSERT_EQ(Choose(r, "c", 2, 3), Status::ok);
    folded_log = fs_.Contents(kLog);
    ASSERT_EQ(r.FlushHotness(), Status::ok);
  }
  fs_.SetContents(kLog, folded_log);  // as if the truncation never happened
  {
    HotRanker r;
    ASSERT_EQ(r.Init(o), Status::ok);
    EXPECT_EQ(Rank(r, "c"), "2103");
    // Counted once, 1 now ties 2 at 3 and comes first by position; counted
    // twice it would stay behind (5 against 6).
    ASSERT_EQ(Choose(r, "c", 1, 1), Status::ok);
    EXPECT_EQ(Rank(r, "c"), "1203");
  }
  {
    HotRanker r;
    ASSERT_EQ(r.Init(o), Status::ok);
    EXPECT_EQ(Rank(r, "c"), "1203");
  }
  // The old format: a log without its marker and no snapshot.
  fs_.SetContents(kLog, folded_log.substr(kMarker));
  ASSERT_EQ(fs_.Remove(kSnap), Status::ok);
  HotRanker r;
  ASSERT_EQ(r.Init(o), Status::ok);
  EXPECT_EQ(Rank(r, "c"), "2103");
}

// A record cut short by a crash is removed at open, so that the credits
// logged after the restart are read back instead of being swallowed by it.
TEST_F(HotFilesTest, TornTailIsCutBeforeNewRecords) {
  HotRankerOptions o = Options();
  o.wal_fsync_mode = 0;
  for (bool strict : {true, false}) {
    SCOPED_TRACE(strict ? "strict" : "lenient");
    o.strict_wal_replay = strict;
    fs_.SetContents(kLog, "");
    {
      HotRanker r;
      ASSERT_EQ(r.Init(o), Status::ok);
      for (int i = 0; i < 3; ++i) ASSERT_EQ(Choose(r, "c", i, uint32_t(3 - i)), Status::ok);
    }
    const std::string log = fs_.Contents(kLog);
    fs_.SetContents(kLog, log.substr(0, kMarker + 2 * 33 + 20));
    {
      HotRanker r;
      ASSERT_EQ(r.Init(o), Status::ok);
      EXPECT_EQ(fs_.Contents(kLog), log.substr(0, kMarker + 2 * 33));
      ASSERT_EQ(Choose(r, "c", 3, 5), Status::ok);
    }
    HotRanker r;
    ASSERT_EQ(r.Init(o), Status::ok);
    EXPECT_EQ(Rank(r, "c"), "3012");
  }
}

// A failed append whose partial bytes cannot be removed again must not be
// followed by further records: they would sit behind a torn length.
TEST_F(HotFilesTest, TornAppendThatCannotBeUndone) {
  HotRankerOptions o = Options();
  o.wal_fsync_mode = 0;
  Status later;
  {
    HotRanker r;
    ASSERT_EQ(r.Init(o), Status::ok);
    ASSERT_EQ(Choose(r, "c", 0), Status::ok);
    fs_.SetFaults({.fail_write_at = 0, .torn_bytes = 10, .fail_truncate = true});
    EXPECT_EQ(Choose(r, "c", 1), Status::io_error);
    fs_.SetFaults({});
    later = Choose(r, "c", 2, 5);
  }
  {
    HotRanker r;
    ASSERT_EQ(r.Init(o), Status::ok);
    EXPECT_EQ(Rank(r, "c"), later == Status::ok ? "2013" : "0123");
    // A flush writes everything counted and starts a fresh log.
    fs_.SetFaults({.fail_write_at = 0, .torn_bytes = 10, .fail_truncate = true});
    EXPECT_EQ(Choose(r, "c", 1), Status::io_error);
    fs_.SetFaults({});
    ASSERT_EQ(r.FlushHotness(), Status::ok);
    ASSERT_EQ(Choose(r, "c", 3, 9), Status::ok);
  }
  HotRanker r;
  ASSERT_EQ(r.Init(o), Status::ok);
  EXPECT_EQ(Rank(r, "c").substr(0, 1), "3");
}

TEST_F(HotFilesTest, SnapshotThatFillsTheDiskLeavesNoPartialFile) {
  HotRanker r;
  ASSERT_EQ(r.Init(Options()), Status::ok);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Choose(r, "c", i), Status::ok);
  fs_.SetFaults({.capacity = fs_.Contents(kLog).size() + 40});
  EXPECT_EQ(r.FlushHotness(), Status::io_error);
  EXPECT_FALSE(fs_.Exists(kSnap + ".tmp"));
  EXPECT_FALSE(fs_.Exists(kSnap + ".fold.tmp"));
  EXPECT_EQ(Choose(r, "c", 0), Status::ok);
}

// A fold writes its file without the ranker's lock: a choice made while the
// fold is held between copying the state and writing it goes through, and
// every credit counts once afterwards, whether or not the fold emptied the
// log and whether or not a power cut took the log's unsynced tail.
TEST_F(HotFilesTest, ChoiceDuringAFoldCountsOnce) {
  struct Case {
    const char* name;
    bool choose_during_fold;
    bool power_cut;
    const char* after_fold;    // the order the reopened ranker shows
    const char* after_credit;  // after it credits 0 with 10
  };
  const Case cases[] = {
      {"quiet fold", false, false, "2103", "0213"},
      {"choice during fold", true, false, "1203", "0123"},
      // Nothing of the log was synced: the choice made during the fold is
      // lost with it, the snapshot keeps the rest.
      {"choice during fold, power cut", true, true, "2103", "0213"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemFileSystem fs;
    (void)fs.CreateDir("/h", 0700);
    HotRankerOptions o = Options();
    o.file_system = &fs;
    o.wal_fsync_mode = 2;  // the log is never synced
    std::string log_after_fold;
    {
      HotRanker r;
      ASSERT_EQ(r.Init(o), Status::ok);
      ASSERT_EQ(Choose(r, "c", 1, 2), Status::ok);
      ASSERT_EQ(Choose(r, "c", 2, 3), Status::ok);
      int hook_runs = 0;
      r.SetFoldHookForTesting([&] {
        ++hook_runs;
        if (!c.choose_during_fold) return;
        // Waiting for the fold to finish would never end: the fold waits
        // for this hook. The time limit only keeps a failure from hanging.
        auto chosen = std::async(std::launch::async, [&] { return Choose(r, "c", 1, 2); });
        ASSERT_EQ(chosen.wait_for(std::chrono::minutes(2)), std::future_status::ready);
        EXPECT_EQ(chosen.get(), Status::ok);
      });
      ASSERT_EQ(r.FlushHotness(), Status::ok);
      EXPECT_EQ(hook_runs, 1);
      EXPECT_EQ(Rank(r, "c"), c.choose_during_fold ? "1203" : "2103");
      log_after_fold = fs.Contents(kLog);
      // Emptied only when nothing was logged while the file was written.
      EXPECT_EQ(log_after_fold.size() == kMarker, !c.choose_during_fold);
      EXPECT_FALSE(fs.Exists(kSnap + ".fold.tmp"));
    }
    if (c.power_cut) fs.Crash();
    {
      HotRanker r;
      ASSERT_EQ(r.Init(o), Status::ok);
      EXPECT_EQ(Rank(r, "c"), c.after_fold);
      ASSERT_EQ(Choose(r, "c", 0, 10), Status::ok);
    }
    for (bool fold : {false, true}) {
      HotRanker r;
      ASSERT_EQ(r.Init(o), Status::ok);
      EXPECT_EQ(Rank(r, "c"), c.after_credit);
      if (fold) {
        ASSERT_EQ(r.FlushHotness(), Status::ok);
      }
    }
    HotRanker r;
    ASSERT_EQ(r.Init(o), Status::ok);
    EXPECT_EQ(Rank(r, "c"), c.after_credit);
  }
}

// A power cut at any write or sync of a run with log rotations and decays
// (the failing step is where the power goes): the files always load again,
// strictly, and keep the credits given after the restart.
TEST_F(HotFilesTest, PowerCutAtEveryWriteAndSync) {
  for (bool at_sync : {false, true}) {
    for (int64_t cut = 0;; ++cut) {
      SCOPED_TRACE((at_sync ? "sync " : "write ") + std::to_string(cut));
      MemFileSystem fs;
      (void)fs.CreateDir("/h", 0700);
      HotRankerOptions o = Options();
      o.file_system = &fs;
      o.wal_fsync_mode = 0;
      o.max_wal_bytes = 34 * 3;
      o.decay_enabled = true;
      o.decay_interval = 7;
      bool failed = false;
      {
        HotRanker r;
        ASSERT_EQ(r.Init(o), Status::ok);
        MemFileSystem::Faults f;
        (at_sync ? f.fail_sync_at : f.fail_write_at) = cut;
        f.torn_bytes = 9;
        fs.SetFaults(f);
        for (int i = 0; i < 20 && !failed; ++i) failed = Choose(r, "c", i % 3) != Status::ok;
        failed = failed || (at_sync ? fs.syncs() : fs.writes()) > uint64_t(cut);
      }
      fs.Crash();
      fs.SetFaults({});
      HotRanker r;
      ASSERT_EQ(r.Init(o), Status::ok);
      ASSERT_EQ(Choose(r, "c", 3, 100), Status::ok);
      HotRanker again;
      ASSERT_EQ(again.Init(o), Status::ok);
      EXPECT_EQ(Rank(again, "c").substr(0, 1), "3");
      if (!failed) break;
    }
  }
}

TEST_F(HotFilesTest, DamagedSnapshots) {
  {
    HotRanker r;
    ASSERT_EQ(r.Init(Options()), Status::ok);
    ASSERT_EQ(Choose(r, "c", 2, 4), Status::ok);
    ASSERT_EQ(r.UpdateAssocMap({{"url", {"c"}}}), Status::ok);
    ASSERT_EQ(r.FlushHotness(), Status::ok);
  }
  const std::string good = fs_.Contents(kSnap);
  auto with = [&](size_t at, uint32_t v) {
    std::string b = good;
    testing::PutU32(&b, at, v);
    return b;
  };
  struct Case {
    const char* name;
    std::string bytes;
    Status lenient, strict;
    const char* order;  // after a lenient load
  };
  const Case cases[] = {
      {"good", good, Status::ok, Status::ok, "2013"},
      {"table crc", with(28, 0), Status::ok, Status::corrupted, "0123"},
      {"huge section count", with(24, 0xFFFFFFFF), Status::ok, Status::corrupted, "0123"},
      {"entries crc", testing::Flipped(good, 100), Status::ok, Status::corrupted, "0123"},
      {"magic", with(0, 0), Status::ok, Status::corrupted, "0123"},
      {"short", good.substr(0, 20), Status::ok, Status::ok, "0123"},
  };
  for (const Case& c : cases) {
    for (bool strict : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (strict ? " strict" : ""));
      fs_.SetContents(kSnap, c.bytes);
      fs_.SetContents(kLog, "");
      HotRankerOptions o = Options();
      o.strict_snapshot_load = strict;
      HotRanker r;
      EXPECT_EQ(r.Init(o), strict ? c.strict : c.lenient);
      if (!strict) {
        EXPECT_EQ(Rank(r, "c"), c.order);
      }
    }
  }
}

// Rotation: the append that would pass max_wal_bytes rewrites the snapshot
// and empties the log; a restart counts that credit once.
TEST_F(HotFilesTest, RotationAndLimits) {
  HotRankerOptions o = Options();
  o.max_wal_bytes = kMarker + 34 * 2;
  {
    HotRanker r;
    ASSERT_EQ(r.Init(o), Status::ok);
    for (int k = 0; k < 3; ++k) ASSERT_EQ(Choose(r, "ab", 1, 1), Status::ok);
    EXPECT_EQ(fs_.Contents(kLog).size(), kMarker);
    ASSERT_EQ(Choose(r, "ab", 2, 1), Status::ok);
    ASSERT_EQ(Choose(r, "ab", 2, 1), Status::ok);
    ASSERT_EQ(Choose(r, "ab", 2, 1), Status::ok);
  }
  {
    HotRanker r;
    ASSERT_EQ(r.Init(o), Status::ok);
    EXPECT_EQ(Rank(r, "ab"), "1203");  // 3 each: input order; no double count
    EXPECT_EQ(Choose(r, "ab", 2, 1), Status::ok);
    EXPECT_EQ(Rank(r, "ab"), "2103");
  }
  HotRankerOptions tiny = Options();
  tiny.max_record_bytes = 20;
  fs_.SetContents(kLog, "");  // its 33-byte records would now count as damage
  HotRanker r;
  ASSERT_EQ(r.Init(tiny), Status::ok);
  EXPECT_EQ(r.OnCandidateChosen("", ExtraView::Number(0), "", 1), Status::invalid_param);
  const std::string before = fs_.Contents(kSnap);
  HotRankerOptions small = Options();
  small.max_snapshot_bytes = 40;
  HotRanker s;
  ASSERT_EQ(s.Init(small), Status::ok);
  ASSERT_EQ(Choose(s, "ab", 1, 1), Status::ok);
  EXPECT_EQ(s.FlushHotness(), Status::io_error);
  EXPECT_EQ(fs_.Contents(kSnap), before);
  HotRankerOptions only = Options();
  only.snapshot_only = true;
  only.max_wal_bytes = 1;
  HotRanker t;
  ASSERT_EQ(t.Init(only), Status::ok);
  EXPECT_EQ(Choose(t, "ab", 3, 1), Status::ok);  // nothing is logged
  EXPECT_EQ(t.FlushHotness(), Status::ok);
}

TEST_F(HotFilesTest, DecayIsDurable) {
  HotRankerOptions o = Options();
  o.decay_enabled = true;
  o.decay_interval = 2;
  {
    HotRanker r;
    ASSERT_EQ(r.Init(o), Status::ok);
    ASSERT_EQ(Choose(r, "c", 1, 1), Status::ok);
    ASSERT_EQ(Choose(r, "c", 2, 4), Status::ok);  // decay: 1 -> gone, 4 -> 2
    EXPECT_EQ(fs_.Contents(kLog).size(), kMarker);
  }
  HotRanker r;
  ASSERT_EQ(r.Init(o), Status::ok);
  EXPECT_EQ(r.GetStats().entries, 1u);
  EXPECT_EQ(Rank(r, "c"), "2013");
}

}  // namespace
}  // namespace vexa::fldb
