#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "mem_file_system.h"
#include "persistence.h"
#include "store_model.h"
#include "test_util.h"

namespace vexa::fldb {
namespace {

using testing::MemFileSystem;
using testing::StoreItems;

const char* kPath = "/u/lex.fldb";
const std::string kLog = std::string(kPath) + ".wal";

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() { (void)fs_.CreateDir("/u", 0700); }
  InitOptions Options(PrimaryKeyMode mode = PrimaryKeyMode::unique_code_extra, bool flag = true) {
    InitOptions o;
    o.snapshot_path = kPath;
    o.index_mode = vexa::fldb::kIndexModeExactAndPrefix;
    o.fsync_mode = vexa::fldb::kFsyncEveryChange;
    o.primary_key_mode = mode;
    o.primary_key_flag = flag;
    o.file_system = &fs_;
    return o;
  }
  // A store whose base holds the given entries (written as a snapshot).
  std::unique_ptr<LexiconStore> WithBase(
      const InitOptions& o,
      const std::vector<std::tuple<std::string, uint64_t, std::string>>& base) {
    auto s = std::make_unique<LexiconStore>();
    EXPECT_EQ(s->Init(o), Status::ok);
    for (const auto& [c, e, p] : base) EXPECT_EQ(s->Upsert(c, ExtraView::Number(e), p), Status::ok);
    EXPECT_EQ(s->WriteSnapshot(kPath, nullptr, nullptr), Status::ok);
    EXPECT_EQ(s->GetWalStats().overlay_entry_count, 0u);
    return s;
  }
  std::unique_ptr<LexiconStore> Reopen(const InitOptions& o) {
    auto s = std::make_unique<LexiconStore>();
    EXPECT_EQ(s->Init(o), Status::ok);
    return s;
  }
  MemFileSystem fs_;
};

std::vector<std::string> V(std::initializer_list<const char*> v) { return {v.begin(), v.end()}; }

TEST_F(StoreTest, InitArguments) {
  LexiconStore s;
  InitOptions o = Options();
  o.snapshot_path = "";
  EXPECT_EQ(s.Init(o), Status::invalid_param);
  o.snapshot_path = nullptr;
  EXPECT_EQ(s.Init(o), Status::invalid_param);
  EXPECT_EQ(s.Upsert("a", ExtraView::Number(1), "p"), Status::not_initialized);
  EXPECT_EQ(s.LookupExact("a", 0, 1).status, Status::not_initialized);
  o = Options();
  o.index_mode = vexa::fldb::kIndexModeExact;
  ASSERT_EQ(s.Init(o), Status::ok);
  EXPECT_EQ(s.LookupPrefix("a", 0, 1, false).status, Status::unsupported);
  EXPECT_TRUE(s.LookupExact("none", 0, 5).value.empty());
}

TEST(StorePosix, CreatesPrivateFoldersAndFiles) {
  const std::string dir = testing::ScratchDir("store") + "/a/b";
  LexiconStore s;
  InitOptions o;
  const std::string path = dir + "/lex.fldb";
  o.snapshot_path = path.c_str();
  ASSERT_EQ(s.Init(o), Status::ok);
  ASSERT_EQ(s.Upsert("a", ExtraView::Number(1), "p"), Status::ok);
  ASSERT_EQ(s.WriteSnapshot(path, nullptr, nullptr), Status::ok);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((path + ".wal").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Links planted where the store writes: at the temporary name and at the
// log. Their targets are never written; a snapshot path that is a link is
// replaced by the new file (with a line that says so), a dangling one beside
// a log that holds changes is damage.
TEST(StorePosix, PlantedLinksAreNeverFollowed) {
  const std::string dir = testing::ScratchDir("links");
  const std::string path = dir + "/lex.fldb";
  const std::string victim = dir + "/victim";
  auto read = [](const std::string& p) {
    std::string s;
    if (FILE* f = std::fopen(p.c_str(), "rb")) {
      char buf[256];
      for (size_t n; (n = std::fread(buf, 1, sizeof(buf), f)) > 0;) s.append(buf, n);
      std::fclose(f);
    }
    return s;
  };
  auto plant = [&](const std::string& at) {
    std::remove(at.c_str());
    ASSERT_EQ(::symlink(victim.c_str(), at.c_str()), 0);
  };
  {
    FILE* f = std::fopen(victim.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("keep", f);
    std::fclose(f);
  }
  InitOptions o;
  o.snapshot_path = path.c_str();
  {
    LexiconStore s;
    ASSERT_EQ(s.Init(o), Status::ok);
    ASSERT_EQ(s.Upsert("a", ExtraView::Number(1), "p"), Status::ok);
    plant(path + ".tmp");
    ASSERT_EQ(s.WriteSnapshot(path, nullptr, nullptr), Status::ok);
    EXPECT_EQ(read(victim), "keep");
    plant(path);
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(s.WriteSnapshot(path, nullptr, nullptr), Status::ok);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("symbolic link: " + path),
              std::string::npos);
    EXPECT_EQ(read(victim), "keep");
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(StoreItems(s, "a"), V({"n:1=p"}));
  }
  plant(path + ".wal");
  {
    LexiconStore s;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(s.Init(o), Status::io_error);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(path + ".wal"), std::string::npos);
  }
  EXPECT_EQ(read(victim), "keep");
  // A dangling link in the snapshot's place beside a log with changes.
  std::remove((path + ".wal").c_str());
  {
    LexiconStore s;
    ASSERT_EQ(s.Init(o), Status::ok);
    ASSERT_EQ(s.Upsert("b", ExtraView::Number(1), "q"), Status::ok);
  }
  std::remove(path.c_str());
  ASSERT_EQ(::symlink((dir + "/missing").c_str(), path.c_str()), 0);
  LexiconStore s;
  EXPECT_EQ(s.Init(o), Status::corrupted);
}

// One writer per store: a second one, in this process or another, is refused
// (the other process's case is in store_crash_test.cc); read-only stores open
// beside a writer, and writes to them are refused.
TEST(StorePosix, OneWriterPerStore) {
  const std::string path = testing::ScratchDir("lock") + "/lex.fldb";
  InitOptions o;
  o.snapshot_path = path.c_str();
  LexiconStore first;
  ASSERT_EQ(first.Init(o), Status::ok);
  ASSERT_EQ(first.Upsert("a", ExtraView::Number(1), "p"), Status::ok);
  {
    LexiconStore second;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(second.Init(o), Status::permission_denied);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("store in use: " + path +
                                                            " is open for writing in process " +
                                                            std::to_string(::getpid())),
              std::string::npos);
    EXPECT_EQ(second.Upsert("b", ExtraView::Number(1), "p"), Status::not_initialized);
  }
  InitOptions ro = o;
  ro.read_only = true;
  LexiconStore reader;
  ASSERT_EQ(reader.Init(ro), Status::ok);
  EXPECT_EQ(StoreItems(reader, "a"), V({"n:1=p"}));
  EXPECT_EQ(reader.Upsert("b", ExtraView::Number(1), "p"), Status::permission_denied);
  ASSERT_EQ(first.Upsert("b", ExtraView::Number(1), "q"), Status::ok);
  EXPECT_EQ(StoreItems(first, "b"), V({"n:1=q"}));
}

// A store opened and closed without a change leaves its folder as it was:
// no file made, none written (the lock file and the log included), whatever
// the last session left there.
TEST(StorePosix, OpenWithoutChangesWritesNothing) {
  enum class Left { nothing, log_only, snapshot_only, snapshot_and_log };
  for (const Left left :
       {Left::nothing, Left::log_only, Left::snapshot_only, Left::snapshot_and_log}) {
    SCOPED_TRACE(static_cast<int>(left));
    const std::string dir = testing::ScratchDir("quiet");
    const std::string path = dir + "/lex.fldb";
    InitOptions o;
    o.snapshot_path = path.c_str();
    {
      LexiconStore s;
      ASSERT_EQ(s.Init(o), Status::ok);
      if (left != Left::nothing) {
        ASSERT_EQ(s.Upsert("a", ExtraView::Number(1), "p"), Status::ok);
      }
      if (left == Left::snapshot_only || left == Left::snapshot_and_log) {
        ASSERT_EQ(s.WriteSnapshot(path, nullptr, nullptr), Status::ok);
      }
      if (left == Left::snapshot_and_log) {
        ASSERT_EQ(s.Upsert("b", ExtraView::Number(1), "q"), Status::ok);
      }
    }
    // Times far in the past: any write, however soon, moves them.
    const auto listing = [&] {
      std::map<std::string, int64_t> files;
      for (const auto& e : std::filesystem::directory_iterator(dir)) {
        struct stat st {};
        EXPECT_EQ(::lstat(e.path().c_str(), &st), 0);
        files[e.path().filename().string()] = st.st_mtim.tv_sec;
      }
      return files;
    };
    for (const auto& [name, mtime] : listing()) {
      const timespec old[2] = {{1000000, 0}, {1000000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/" + name).c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
    }
    const auto before = listing();
    for (int round = 0; round < 2; ++round) {
      LexiconStore s;
      ASSERT_EQ(s.Init(o), Status::ok);
      EXPECT_EQ(StoreItems(s, "a").size(), left == Left::nothing ? 0u : 1u);
    }
    EXPECT_EQ(listing(), before);
    // The next change still goes into a named log generation and survives.
    {
      LexiconStore s;
      ASSERT_EQ(s.Init(o), Status::ok);
      ASSERT_EQ(s.Upsert("c", ExtraView::Number(1), "r"), Status::ok);
    }
    LexiconStore s;
    ASSERT_EQ(s.Init(o), Status::ok);
    EXPECT_EQ(StoreItems(s, "c"), V({"n:1=r"}));
  }
}

// Init where the store's files cannot be made (its folder is a file: no
// rights get past that): io_error and one line that names the file and the
// reason.
TEST(StorePosix, ErrorsNameTheFileAndTheReason) {
  const std::string file = testing::ScratchDir("notdir") + "/file";
  FILE* f = std::fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  const std::string path = file + "/lex.fldb";
  InitOptions o;
  o.snapshot_path = path.c_str();
  LexiconStore s;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(s.Init(o), Status::io_error);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[FLDB] "), std::string::npos);
  EXPECT_NE(err.find(path), std::string::npos);
  EXPECT_NE(err.find(std::strerror(ENOTDIR)), std::string::npos) << err;
}

// Every flipped bit of a log (each byte, each bit: the low bits of a middle
// record's length among them): a strict open either refuses or shows every
// change; a salvaging one shows them all or says what it kept aside.
TEST_F(StoreTest, LogBitFlipsNeverOpenWithChangesCut) {
  {
    LexiconStore s;
    ASSERT_EQ(s.Init(Options()), Status::ok);
    for (const char* k : {"a", "b", "c"}) {
      ASSERT_EQ(s.Upsert(k, ExtraView::Number(1), k), Status::ok);
    }
    ASSERT_EQ(s.WriteWal(true), Status::ok);  // the last record carries no change
  }
  const std::string log = fs_.Contents(kLog);
  for (size_t at = 0; at < log.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      SCOPED_TRACE(::testing::Message() << "byte " << at << " bit " << bit);
      std::string bad = log;
      bad[at] = static_cast<char>(bad[at] ^ (1 << bit));
      for (bool salvage : {false, true}) {
        fs_.SetContents(kLog, bad);
        InitOptions o = Options();
        o.salvage_damaged_log = salvage;
        LexiconStore s;
        ::testing::internal::CaptureStderr();
        const Status st = s.Init(o);
        (void)::testing::internal::GetCapturedStderr();
        if (st != Status::ok) {
          EXPECT_FALSE(salvage);
          EXPECT_EQ(st, Status::corrupted);
          continue;
        }
        bool all = true;
        for (const char* k : {"a", "b", "c"}) {
          const auto items = StoreItems(s, k);
          all = all && items == V({(std::string("n:1=") + k).c_str()});
        }
        if (!all) {
          EXPECT_FALSE(s.GetWalStats().damaged_log_copy.empty());
        }
        EXPECT_TRUE(all || salvage);
      }
    }
  }
}

// Damaged logs salvaged within one second: each copy is kept.
TEST_F(StoreTest, DamagedLogsWithinOneSecondAreKeptApart) {
  InitOptions o = Options();
  o.salvage_damaged_log = true;
  std::set<std::string> kept;
  for (const char* k : {"a", "b"}) {
    {
      LexiconStore s;
      ASSERT_EQ(s.Init(o), Status::ok);
      ASSERT_EQ(s.Upsert(k, ExtraView::Number(1), k), Status::ok);
      ASSERT_EQ(s.Upsert("z", ExtraView::Number(1), k), Status::ok);
    }
    std::string log = fs_.Contents(kLog);
    const auto starts = testing::RecordStarts(log);
    log = testing::Flipped(log, starts[starts.size() - 2] + 10);
    fs_.SetContents(kLog, log);
    kept.insert(log);
    LexiconStore s;
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(s.Init(o), Status::ok);
    (void)::testing::internal::GetCapturedStderr();
  }
  std::set<std::string> copies;
  for (const std::string& f : fs_.Files(kLog + ".damaged-")) copies.insert(fs_.Contents(f));
  EXPECT_EQ(copies, kept);
}

// Changes that arrive while a snapshot is written stay in the log, and only
// they: the part the snapshot holds is dropped, so the log empties however
// busy the store is.
TEST_F(StoreTest, SnapshotDuringChangesEmptiesTheFoldedLog) {
  LexiconStore s;
  ASSERT_EQ(s.Init(Options()), Status::ok);
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(s.Upsert("k" + std::to_string(i), ExtraView::Number(1), "p"), Status::ok);
  }
  struct During {
    LexiconStore* s;
    bool done = false;
  } during{&s};
  auto progress = [](size_t, size_t, void* user) {
    auto* d = static_cast<During*>(user);
    if (d->done) return;
    d->done = true;
    EXPECT_EQ(d->s->Upsert("late", ExtraView::Number(1), "q"), Status::ok);
  };
  ASSERT_EQ(s.WriteSnapshot(kPath, progress, &during), Status::ok);
  ASSERT_TRUE(during.done);
  // The marker of the new log and the one change made during the write.
  const std::string log = fs_.Contents(kLog);
  EXPECT_EQ(testing::RecordStarts(log).size(), 2u);
  EXPECT_LT(log.size(), 80u);
  EXPECT_EQ(StoreItems(s, "late"), V({"n:1=q"}));
  ASSERT_EQ(s.Upsert("after", ExtraView::Number(1), "r"), Status::ok);
  fs_.Crash();  // every record is synced: nothing of it may go
  LexiconStore again;
  ASSERT_EQ(again.Init(Options()), Status::ok);
  for (const char* k : {"k0", "k49", "late", "after"}) {
    EXPECT_EQ(StoreItems(again, k).size(), 1u) << k;
  }
}

TEST_F(StoreTest, OverlayOverBaseByMode) {
  struct Case {
    PrimaryKeyMode mode;
    bool flag;
    std::vector<std::tuple<std::string, uint64_t, std::string>> base;
    std::vector<std::tuple<bool, uint64_t, std::string>> ops;  // upsert?, extra, phrase
    std::vector<std::string> expect;
  };
  const Case cases[] = {
      // An overlay entry shadows the base entry with an equal extra.
      {PrimaryKeyMode::unique_code_extra, true, {{"c", 7, "p1"}}, {{true, 7, "p2"}}, V({"n:7=p2"})},
      // One entry per code: the overlay hides the base's code whole.
      {PrimaryKeyMode::one_per_code, false, {{"c", 1, "p1"}}, {{true, 3, "p2"}}, V({"n:3=p2"})},
      // An erase hides every base entry of the pair; a later upsert does not
      // bring them back.
      {PrimaryKeyMode::keep_all,
       true,
       {{"c", 5, "p1"}, {"c", 5, "p2"}},
       {{false, 5, ""}, {true, 5, "p3"}},
       V({"n:5=p3"})},
      // Erasing an overlay entry also hides the equal base entry.
      {PrimaryKeyMode::unique_code_extra,
       true,
       {{"c", 7, "p1"}},
       {{true, 7, "p2"}, {false, 7, ""}},
       V({})},
      {PrimaryKeyMode::keep_all,
       true,
       {{"c", 7, "p1"}, {"c", 8, "q"}},
       {{true, 7, "p2"}, {true, 7, "p3"}, {false, 7, ""}},
       V({"n:8=q"})},
      {PrimaryKeyMode::one_per_code,
       false,
       {{"c", 1, "p1"}},
       {{true, 3, "p2"}, {false, 9, ""}},
       V({})},
      // One entry per code: an erase with another extra still removes the code.
      {PrimaryKeyMode::one_per_code, false, {{"c", 1, "p1"}}, {{false, 9, ""}}, V({})},
      {PrimaryKeyMode::one_per_code,
       true,
       {{"c", 1, "p1"}},
       {{true, 1, "p2"}},
       V({"n:1=p1", "n:1=p2"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.mode) * 10 + c.flag);
    (void)fs_.Remove(kPath);
    (void)fs_.Remove(kLog);
    const InitOptions o = Options(c.mode, c.flag);
    auto s = WithBase(o, c.base);
    for (const auto& [up, e, p] : c.ops) {
      ASSERT_EQ(up ? s->Upsert("c", ExtraView::Number(e), p) : s->Erase("c", ExtraView::Number(e)),
                Status::ok);
    }
    EXPECT_EQ(StoreItems(*s, "c"), c.expect);
    ASSERT_EQ(s->ReplayWal(), Status::ok);
    EXPECT_EQ(StoreItems(*s, "c"), c.expect) << "replayed";
    EXPECT_EQ(StoreItems(*Reopen(o), "c"), c.expect) << "reopened";
    ASSERT_EQ(s->WriteSnapshot(kPath, nullptr, nullptr), Status::ok);
    EXPECT_EQ(StoreItems(*s, "c"), c.expect) << "folded";
  }
}

TEST_F(StoreTest, EraseOfInvisiblePairLogsNothing) {
  auto s = WithBase(Options(), {{"c", 1, "p"}});
  const std::string log = fs_.Contents(kLog);
  EXPECT_EQ(s->Erase("c", ExtraView::Number(2)), Status::ok);
  EXPECT_EQ(s->Erase("zz", ExtraView::Number(1)), Status::ok);
  EXPECT_EQ(fs_.Contents(kLog), log);
  ASSERT_EQ(s->Erase("c", ExtraView::Number(1)), Status::ok);
  const std::string after = fs_.Contents(kLog);
  EXPECT_GT(after.size(), log.size());
  EXPECT_EQ(s->Erase("c", ExtraView::Number(1)), Status::ok);
  EXPECT_EQ(fs_.Contents(kLog), after);
  EXPECT_EQ(s->GetWalStats().tombstone_count, 1u);
}

TEST_F(StoreTest, LookupWindows) {
  InitOptions o = Options(PrimaryKeyMode::keep_all);
  LexiconStore s;
  ASSERT_EQ(s.Init(o), Status::ok);
  for (int i = 0; i < 5; ++i) (void)s.Upsert("c", ExtraView::Number(i), "p");
  const std::tuple<size_t, size_t, size_t> table[] = {
      {3, SIZE_MAX, 2}, {0, 0, 0}, {5, 2, 0}, {1, 2, 2}};
  for (const auto& [offset, limit, n] : table) {
    EXPECT_EQ(s.LookupExact("c", offset, limit).value.size(), n) << offset << "," << limit;
  }
}

TEST_F(StoreTest, PrefixPages) {
  auto s = WithBase(Options(PrimaryKeyMode::keep_all), {{"ab", 1, "a1"},
                                                        {"ab", 2, "a2"},
                                                        {"ab", 3, "a3"},
                                                        {"ab", 4, "a4"},
                                                        {"ab", 5, "a5"},
                                                        {"abc", 1, "c"},
                                                        {"abd", 1, "d"},
                                                        {"abe", 1, "e"}});
  auto first = s->LookupPrefix("ab", 0, 2, true);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value.items.size(), 5u);
  EXPECT_EQ(first.value.codes.size(), 5u);
  EXPECT_EQ(first.value.next_offset, 1u);
  EXPECT_TRUE(first.value.has_more);
  EXPECT_EQ(first.value.next_prefix, "ab");
  EXPECT_EQ(first.value.total, 4u);
  // A code whose entries are all erased still counts, but shows nothing.
  ASSERT_EQ(s->Erase("abc", ExtraView::Number(1)), Status::ok);
  ASSERT_EQ(s->Upsert("abf", ExtraView::Number(1), "f"), Status::ok);
  auto next = s->LookupPrefix("ab", 1, 2, false);
  ASSERT_TRUE(next.ok());
  std::vector<std::string> codes;
  for (StringView c : next.value.codes) codes.push_back(c.str());
  EXPECT_EQ(codes, V({"abd", "abe"}));
  EXPECT_EQ(next.value.total, 5u);
  auto last = s->LookupPrefix("ab", next.value.next_offset, 2, false);
  ASSERT_EQ(last.value.codes.size(), 1u);
  EXPECT_EQ(last.value.codes[0].str(), "abf");
  EXPECT_FALSE(last.value.has_more);
}

TEST_F(StoreTest, FsyncPolicy) {
  struct Case {
    uint8_t mode;
    uint32_t records, bytes;
    uint64_t syncs_for_four_upserts;
  };
  const Case cases[] = {{0, 0, 0, 4}, {1, 0, 0, 0}, {1, 2, 0, 2}, {1, 0, 60, 1}, {2, 1, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.mode) * 1000 + c.records * 10 + c.bytes);
    InitOptions o = Options();
    o.fsync_mode = c.mode;
    o.fsync_record_threshold = c.records;
    o.fsync_byte_threshold = c.bytes;
    LexiconStore s;
    ASSERT_EQ(s.Init(o), Status::ok);
    fs_.SetFaults({});
    for (int i = 0; i < 4; ++i)
      ASSERT_EQ(s.Upsert("k" + std::to_string(i), ExtraView::Number(1), "p"), Status::ok);
    EXPECT_EQ(fs_.syncs(), c.syncs_for_four_upserts);
    ASSERT_EQ(s.WriteWal(true), Status::ok);
    EXPECT_EQ(fs_.syncs(), c.syncs_for_four_upserts + 1);
  }
}

TEST_F(StoreTest, ReplayStopsAtADamagedRecord) {
  LexiconStore s;
  ASSERT_EQ(s.Init(Options()), Status::ok);
  for (const char* c : {"a", "b", "c"}) ASSERT_EQ(s.Upsert(c, ExtraView::Number(1), c), Status::ok);
  const std::string log = fs_.Contents(kLog);
  const auto starts = testing::RecordStarts(log);
  ASSERT_EQ(starts.size(), 4u);  // the opening marker, then three upserts
  fs_.SetContents(kLog, testing::Flipped(log, starts[2] + 10));
  EXPECT_EQ(s.ReplayWal(), Status::corrupted);
  EXPECT_EQ(StoreItems(s, "a"), V({"n:1=a"}));
  EXPECT_TRUE(StoreItems(s, "b").empty());
}

// What an open keeps of a damaged or torn log, strict and with salvage.
TEST_F(StoreTest, DamagedAndTornLogsStrictAndSalvaged) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& log, const std::vector<size_t>& starts)> damage;
    bool salvage;
    Status init;
    std::vector<std::string> visible;  // of a, b, c after the open
    bool copy_kept;
  };
  auto middle = [](const std::string& log, const std::vector<size_t>& at) {
    return testing::Flipped(log, at[2] + 10);
  };
  auto huge_length = [](const std::string& log, const std::vector<size_t>& at) {
    std::string b = log;
    testing::PutU32(&b, at[2], 0x7FFFFFFF);
    return b;
  };
  const Case cases[] = {
      {"damaged middle, strict", middle, false, Status::corrupted, {}, false},
      {"damaged middle, salvaged", middle, true, Status::ok, {"a"}, true},
      {"impossible length, salvaged", huge_length, true, Status::ok, {"a"}, true},
      {"zero-filled tail",
       [](const std::string& log, const std::vector<size_t>&) {
         return log + std::string(512, '\0');
       },
       false,
       Status::ok,
       {"a", "b", "c"},
       false},
      {"torn last record",
       [](const std::string& log, const std::vector<size_t>& at) {
         return testing::Flipped(log, at[3] + 9);
       },
       false,
       Status::ok,
       {"a", "b"},
       false},
      {"cut last record",
       [](const std::string& log, const std::vector<size_t>& at) {
         return log.substr(0, at[3] + 7);
       },
       false,
       Status::ok,
       {"a", "b"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemFileSystem fs;
    (void)fs.CreateDir("/u", 0700);
    InitOptions o = Options();
    o.file_system = &fs;
    {
      LexiconStore s;
      ASSERT_EQ(s.Init(o), Status::ok);
      for (const char* k : {"a", "b", "c"}) {
        ASSERT_EQ(s.Upsert(k, ExtraView::Number(1), k), Status::ok);
      }
    }
    const std::string log = fs.Contents(kLog);
    const std::string damaged = c.damage(log, testing::RecordStarts(log));
    fs.SetContents(kLog, damaged);
    o.salvage_damaged_log = c.salvage;
    LexiconStore s;
    ASSERT_EQ(s.Init(o), c.init);
    if (c.init != Status::ok) continue;
    std::vector<std::string> visible;
    for (const char* k : {"a", "b", "c"}) {
      if (!StoreItems(s, k).empty()) visible.push_back(k);
    }
    EXPECT_EQ(visible, c.visible);
    const std::string copy = s.GetWalStats().damaged_log_copy;
    EXPECT_EQ(!copy.empty(), c.copy_kept);
    if (!c.copy_kept) continue;
    EXPECT_EQ(fs.Contents(copy), damaged);  // kept byte for byte
    // The recovered content no longer depends on the damaged file.
    ASSERT_EQ(s.Upsert("d", ExtraView::Number(1), "d"), Status::ok);
    o.salvage_damaged_log = false;
    LexiconStore again;
    ASSERT_EQ(again.Init(o), Status::ok);
    EXPECT_EQ(StoreItems(again, "a"), V({"n:1=a"}));
    EXPECT_EQ(StoreItems(again, "d"), V({"n:1=d"}));
  }
}

// The log alone must bring back changes made over a missing base. The store
// never writes an empty snapshot: one beside a log that is not empty is
// damage (what it held is lost), refused strictly, kept aside by a salvage.
TEST_F(StoreTest, LogIsReplayedWithoutASnapshotAndAnEmptyOneIsDamage) {
  {
    LexiconStore s;
    ASSERT_EQ(s.Init(Options()), Status::ok);
    ASSERT_EQ(s.Upsert("a", ExtraView::Number(1), "p"), Status::ok);
  }
  EXPECT_EQ(StoreItems(*Reopen(Options()), "a"), V({"n:1=p"}));
  fs_.SetContents(kPath, "");
  LexiconStore strict;
  EXPECT_EQ(strict.Init(Options()), Status::corrupted);
  EXPECT_EQ(fs_.Contents(kPath), "");
  InitOptions o = Options();
  o.salvage_damaged_log = true;
  LexiconStore salvaged;
  ASSERT_EQ(salvaged.Init(o), Status::ok);
  EXPECT_EQ(StoreItems(salvaged, "a"), V({"n:1=p"}));
  const std::string copy = salvaged.GetWalStats().damaged_snapshot_copy;
  EXPECT_EQ(fs_.Files(std::string(kPath) + ".damaged-"), std::vector<std::string>{copy});
  EXPECT_GT(fs_.Contents(kPath).size(), 0u);
}

TEST_F(StoreTest, OversizedFieldsAreRefused) {
  LexiconStore s;
  ASSERT_EQ(s.Init(Options()), Status::ok);
  const std::string log = fs_.Contents(kLog);
  const std::string big(65536, 'x');
  EXPECT_EQ(s.Upsert(big, ExtraView::Number(1), "p"), Status::invalid_param);
  EXPECT_EQ(s.Upsert("c", ExtraView::String(big), "p"), Status::invalid_param);
  EXPECT_EQ(s.Upsert("c", ExtraView::Number(1), big), Status::invalid_param);
  EXPECT_EQ(s.Erase(big, ExtraView::Number(1)), Status::invalid_param);
  EXPECT_EQ(fs_.Contents(kLog), log);
  EXPECT_EQ(s.GetWalStats().overlay_entry_count, 0u);
}

// A change whose log write fails leaves the log and the lookups as before; a
// failed sync is reported while the change stays.
TEST_F(StoreTest, FailedLogWrites) {
  auto s = WithBase(Options(), {{"c", 1, "base"}});
  const std::string log = fs_.Contents(kLog);
  for (size_t torn : {size_t(0), size_t(7)}) {
    fs_.SetFaults({.fail_write_at = 0, .torn_bytes = torn});
    EXPECT_EQ(s->Upsert("c", ExtraView::Number(1), "new"), Status::io_error);
    EXPECT_EQ(s->Erase("c", ExtraView::Number(1)), Status::ok) << "the next write works";
    ASSERT_EQ(s->Upsert("c", ExtraView::Number(1), "base"), Status::ok);
  }
  fs_.SetFaults({.fail_write_at = 0});
  EXPECT_EQ(s->Erase("c", ExtraView::Number(1)), Status::io_error);
  EXPECT_EQ(StoreItems(*s, "c"), V({"n:1=base"}));
  fs_.SetFaults({.capacity = fs_.Contents(kLog).size() + fs_.Contents(kPath).size() + 10});
  EXPECT_EQ(s->Upsert("d", ExtraView::Number(1), "a long phrase"), Status::io_error);
  EXPECT_TRUE(StoreItems(*s, "d").empty());
  fs_.SetFaults({.fail_sync_at = 0});
  EXPECT_EQ(s->Upsert("e", ExtraView::Number(1), "p"), Status::io_error);
  EXPECT_EQ(StoreItems(*s, "e"), V({"n:1=p"}));
  fs_.SetFaults({});
  auto again = Reopen(Options());
  EXPECT_EQ(StoreItems(*again, "c"), V({"n:1=base"}));
  EXPECT_TRUE(StoreItems(*again, "d").empty());
  EXPECT_EQ(StoreItems(*again, "e"), V({"n:1=p"}));
}

// A snapshot write that runs out of space or fails a sync leaves the old
// snapshot and the log valid: the store keeps working and reopens equal.
TEST_F(StoreTest, FailedSnapshotWrites) {
  auto s = WithBase(Options(), {{"c", 1, "base"}});
  ASSERT_EQ(s->Upsert("d", ExtraView::Number(1), "logged"), Status::ok);
  const std::string snap = fs_.Contents(kPath);
  const uint64_t used = snap.size() + fs_.Contents(kLog).size();
  for (uint64_t room : {uint64_t(0), uint64_t(100), uint64_t(5000)}) {
    fs_.SetFaults({.capacity = used + room});
    EXPECT_EQ(s->WriteSnapshot(kPath, nullptr, nullptr), Status::io_error) << room;
    (void)fs_.Remove(std::string(kPath) + ".tmp");
  }
  fs_.SetFaults({.fail_sync_at = 1});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(s->WriteSnapshot(kPath, nullptr, nullptr), Status::io_error);
  EXPECT_NE(
      ::testing::internal::GetCapturedStderr().find(std::string("snapshot write failed: ") + kPath),
      std::string::npos);
  fs_.SetFaults({});
  EXPECT_EQ(fs_.Contents(kPath), snap);
  EXPECT_EQ(StoreItems(*s, "d"), V({"n:1=logged"}));
  ASSERT_EQ(s->Upsert("e", ExtraView::Number(1), "later"), Status::ok);
  auto again = Reopen(Options());
  EXPECT_EQ(StoreItems(*again, "c"), V({"n:1=base"}));
  EXPECT_EQ(StoreItems(*again, "d"), V({"n:1=logged"}));
  EXPECT_EQ(StoreItems(*again, "e"), V({"n:1=later"}));
}

// A snapshot write that fills the disk gives its space back: the changes
// that follow still fit.
TEST_F(StoreTest, FailedSnapshotWriteFreesItsSpace) {
  auto s = WithBase(Options(), {{"c", 1, "base"}});
  ASSERT_EQ(s->Upsert("d", ExtraView::Number(1), "logged"), Status::ok);
  const uint64_t used = fs_.Contents(kPath).size() + fs_.Contents(kLog).size();
  fs_.SetFaults({.capacity = used + 200});
  EXPECT_EQ(s->WriteSnapshot(kPath, nullptr, nullptr), Status::io_error);
  EXPECT_FALSE(fs_.Exists(std::string(kPath) + ".tmp"));
  EXPECT_EQ(s->Upsert("e", ExtraView::Number(1), "later"), Status::ok);
}

TEST_F(StoreTest, SnapshotToOwnPathTruncatesTheLog) {
  LexiconStore s;
  ASSERT_EQ(s.Init(Options()), Status::ok);
  ASSERT_EQ(s.Upsert("c", ExtraView::Number(1), "p"), Status::ok);
  ASSERT_EQ(s.WriteSnapshot(kPath, nullptr, nullptr), Status::ok);
  EXPECT_EQ(s.GetWalStats().overlay_entry_count, 0u);
  EXPECT_EQ(s.GetWalStats().tombstone_count, 0u);
  EXPECT_EQ(fs_.Contents(kLog).size(), 23u);  // only the marker that opens the new log
  EXPECT_EQ(StoreItems(s, "c"), V({"n:1=p"}));
  EXPECT_TRUE(s.GetLastSnapshotMetadata().present);
  // The same snapshot again from an unchanged store.
  ASSERT_EQ(s.WriteSnapshot(kPath, nullptr, nullptr), Status::ok);
  EXPECT_EQ(StoreItems(s, "c"), V({"n:1=p"}));
}

// A power cut at any write or sync of a sequence with snapshot writes (the
// failing step is where the power goes): the reopened store shows exactly the
// acknowledged changes, since every record is synced.
TEST_F(StoreTest, PowerCutAtEveryWriteAndSync) {
  for (bool at_sync : {false, true}) {
    for (int64_t cut = 0;; ++cut) {
      SCOPED_TRACE((at_sync ? "sync " : "write ") + std::to_string(cut));
      MemFileSystem fs;
      (void)fs.CreateDir("/u", 0700);
      InitOptions opts = Options(PrimaryKeyMode::keep_all);
      opts.file_system = &fs;
      testing::Model model(opts.primary_key_mode, opts.primary_key_flag);
      bool failed = false;
      {
        LexiconStore s;
        ASSERT_EQ(s.Init(opts), Status::ok);
        MemFileSystem::Faults f;
        (at_sync ? f.fail_sync_at : f.fail_write_at) = cut;
        f.torn_bytes = 9;
        fs.SetFaults(f);
        for (uint64_t i = 90; i < 130 && !failed; ++i) {
          const testing::Op op = testing::MakeOp(5, i, 13);
          if (testing::ApplyToStore(&s, op, kPath) == Status::ok) {
            model.Apply(op);
          } else {
            failed = true;
          }
        }
        failed = failed || (at_sync ? fs.syncs() : fs.writes()) > uint64_t(cut);
      }
      fs.Crash();
      LexiconStore s;
      ASSERT_EQ(s.Init(opts), Status::ok);
      EXPECT_TRUE(testing::SameContent(s, model));
      if (!failed) break;
    }
  }
}

// A power cut at any write or sync of a bulk import over unsynced log
// records: the reopened store shows the old content or the imported one, and
// it keeps every change made after the reopen.
TEST_F(StoreTest, PowerCutDuringBulkImportKeepsLaterChanges) {
  for (bool at_sync : {false, true}) {
    for (int64_t cut = 0;; ++cut) {
      SCOPED_TRACE((at_sync ? "sync " : "write ") + std::to_string(cut));
      MemFileSystem fs;
      (void)fs.CreateDir("/u", 0700);
      InitOptions opts = Options();
      opts.fsync_mode = vexa::fldb::kFsyncNever;
      opts.file_system = &fs;
      bool failed = false;
      {
        LexiconStore s;
        ASSERT_EQ(s.Init(opts), Status::ok);
        ASSERT_EQ(s.WriteWal(true), Status::ok);  // the log's start is on disk, not what follows
        ASSERT_EQ(s.Upsert("old", ExtraView::Number(1), "p"), Status::ok);
        MemFileSystem::Faults f;
        (at_sync ? f.fail_sync_at : f.fail_write_at) = cut;
        fs.SetFaults(f);
        (void)s.BulkImportSnapshot(
            {}, [](BulkBuilder::Writer& w) { return w.Upsert("new", ExtraView::Number(1), "p"); });
        failed = (at_sync ? fs.syncs() : fs.writes()) > uint64_t(cut);
      }
      fs.Crash();
      fs.SetFaults({});
      {
        LexiconStore s;
        ASSERT_EQ(s.Init(opts), Status::ok);
        EXPECT_FALSE(!StoreItems(s, "old").empty() && !StoreItems(s, "new").empty());
        ASSERT_EQ(s.Upsert("later", ExtraView::Number(1), "p"), Status::ok);
        ASSERT_EQ(s.WriteWal(true), Status::ok);
      }
      fs.Crash();
      LexiconStore s;
      ASSERT_EQ(s.Init(opts), Status::ok);
      EXPECT_EQ(StoreItems(s, "later"), V({"n:1=p"}));
      if (!failed) break;
    }
  }
}

// When the marker that opens a fresh log cannot be written, the changes that
// follow still open a log generation of their own: a snapshot that folded an
// earlier log must not pass over them after a restart.
TEST_F(StoreTest, FailedLogMarkersNeverHideLaterChanges) {
  LexiconStore s;
  ASSERT_EQ(s.Init(Options()), Status::ok);
  auto fail_marker_after_truncation = [this] {
    MemFileSystem::Faults f;
    f.on_open = [this](const std::string& path) {
      if (path == kLog) fs_.SetFaults({.fail_write_at = 0});
    };
    fs_.SetFaults(f);
  };
  for (const char* code : {"a", "b"}) {
    ASSERT_EQ(s.Upsert(code, ExtraView::Number(1), "p"), Status::ok);
    fail_marker_after_truncation();
    ASSERT_EQ(s.WriteSnapshot(kPath, nullptr, nullptr), Status::ok);
    fs_.SetFaults({});
  }
  ASSERT_EQ(s.Upsert("c", ExtraView::Number(1), "p"), Status::ok);
  fs_.Crash();
  auto again = Reopen(Options());
  for (const char* code : {"a", "b", "c"}) EXPECT_EQ(StoreItems(*again, code), V({"n:1=p"}));
}

// A failed append whose bytes cannot be cut off again closes the log. A
// snapshot or an import acknowledged after that must still be what a restart
// shows: the log's records neither come back twice nor over the import.
TEST_F(StoreTest, SnapshotAndImportAfterTheLogWasClosed) {
  for (bool import : {false, true}) {
    SCOPED_TRACE(import ? "import" : "snapshot");
    MemFileSystem fs;
    (void)fs.CreateDir("/u", 0700);
    InitOptions o = Options(PrimaryKeyMode::keep_all);
    o.file_system = &fs;
    Status done = Status::ok;
    {
      LexiconStore s;
      ASSERT_EQ(s.Init(o), Status::ok);
      ASSERT_EQ(s.Upsert("a", ExtraView::Number(1), "p"), Status::ok);
      fs.SetFaults({.fail_write_at = 0, .torn_bytes = 5, .fail_truncate = true});
      EXPECT_EQ(s.Upsert("b", ExtraView::Number(1), "p"), Status::io_error);
      fs.SetFaults({});
      done = import ? s.BulkImportSnapshot({},
                                           [](BulkBuilder::Writer& w) {
                                             return w.Upsert("x", ExtraView::Number(1), "new");
                                           })
                    : s.WriteSnapshot(kPath, nullptr, nullptr);
    }
    LexiconStore s;
    ASSERT_EQ(s.Init(o), Status::ok);
    EXPECT_TRUE(StoreItems(s, "b").empty());
    if (import && done == Status::ok) {
      EXPECT_TRUE(StoreItems(s, "a").empty());
      EXPECT_EQ(StoreItems(s, "x"), V({"n:1=new"}));
    } else {
      EXPECT_EQ(StoreItems(s, "a"), V({"n:1=p"}));
    }
  }
}

TEST_F(StoreTest, SnapshotOfAnotherModeIsRefused) {
  WithBase(Options(PrimaryKeyMode::one_per_code, true), {{"c", 1, "p"}});
  LexiconStore s;
  // The mode byte is under no checksum: another mode than the store keeps
  // may be a damaged byte as well, and is refused as damage.
  EXPECT_EQ(s.Init(Options(PrimaryKeyMode::unique_code_extra)), Status::corrupted);
}

TEST_F(StoreTest, ReadOnlyStoreReadsButDoesNotWrite) {
  WithBase(Options(), {{"c", 1, "p"}});
  InitOptions o = Options();
  o.read_only = true;
  LexiconStore s;
  ASSERT_EQ(s.Init(o), Status::ok);
  EXPECT_EQ(StoreItems(s, "c"), V({"n:1=p"}));
  EXPECT_EQ(s.Upsert("d", ExtraView::Number(1), "p"), Status::permission_denied);
  EXPECT_EQ(s.Erase("c", ExtraView::Number(1)), Status::permission_denied);
  EXPECT_EQ(s.WriteWal(true), Status::permission_denied);
  EXPECT_EQ(s.WriteSnapshot(kPath, nullptr, nullptr), Status::permission_denied);
  EXPECT_TRUE(StoreItems(s, "d").empty());
  EXPECT_EQ(StoreItems(s, "c"), V({"n:1=p"}));
}

}  // namespace
}  // namespace vexa::fldb

namespace vexa::fldb {
namespace {

TEST_F(StoreTest, LoadReportsProgressPerSegment) {
  auto s = WithBase(Options(), {{"a", 1, "x"}, {"b", 2, "y"}});
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  auto record = [](uint64_t done, uint64_t total, void* user) {
    static_cast<std::vector<std::pair<uint64_t, uint64_t>>*>(user)->emplace_back(done, total);
  };
  ASSERT_EQ(s->LoadSnapshot(record, &seen, nullptr, nullptr, nullptr, nullptr, true), Status::ok);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front().first, 0u);
  EXPECT_EQ(seen.back().first, seen.back().second);
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].first, seen[i - 1].first);
}

}  // namespace
}  // namespace vexa::fldb

namespace vexa::fldb {
namespace {

// Every visible (code, item) of a store, or nullopt-like empty with ok false
// when any lookup answered an error.
struct Seen {
  bool ok = true;
  std::multiset<std::string> items;
};

Seen AllItems(const LexiconStore& s, const std::vector<std::string>& codes) {
  Seen seen;
  for (const std::string& code : codes) {
    auto r = s.LookupExact(code, 0, SIZE_MAX);
    if (!r.ok()) {
      seen.ok = false;
      continue;
    }
    for (const LexItem& it : r.value) seen.items.insert(code + "/" + testing::ItemText(it));
  }
  auto page = s.LookupPrefix("", 0, 1000, false);
  if (!page.ok()) seen.ok = false;
  return seen;
}

// A flipped bit anywhere in a snapshot: the store opens with the truth (the
// bit lay where nothing reads it), or refuses (strict), or sets the file
// aside and opens with what the log holds (salvage); it never answers a
// phrase the store did not hold, nor one twice.
TEST_F(StoreTest, SnapshotBitFlipsNeverAnswerWrongOrDuplicatePhrases) {
  for (PrimaryKeyMode mode : {PrimaryKeyMode::keep_all, PrimaryKeyMode::unique_code_extra}) {
    SCOPED_TRACE(int(mode));
    MemFileSystem fs;
    (void)fs.CreateDir("/u", 0700);
    InitOptions o = Options(mode);
    o.file_system = &fs;
    std::vector<std::string> codes;
    std::multiset<std::string> truth;
    {
      LexiconStore s;
      ASSERT_EQ(s.Init(o), Status::ok);
      for (int i = 0; i < 40; ++i) {
        const std::string code = "c" + std::to_string(i % 13);
        const std::string phrase = "p" + std::to_string(i);
        ASSERT_EQ(s.Upsert(code, ExtraView::Number(i % 3), phrase), Status::ok);
      }
      ASSERT_EQ(s.WriteSnapshot(kPath, nullptr, nullptr), Status::ok);
      for (int i = 0; i < 13; ++i) codes.push_back("c" + std::to_string(i));
      truth = AllItems(s, codes).items;
    }
    const std::string good = fs.Contents(kPath), log = fs.Contents(kLog);
    for (size_t pos = 0; pos < good.size(); ++pos) {
      // Every byte but the long, alike arrays of the prefix trie in between.
      if (pos >= 4096 && pos + 256 < good.size() && pos % 41) continue;
      for (int bit : {int(pos % 8)}) {
        std::string bad = good;
        bad[pos] = static_cast<char>(bad[pos] ^ (1 << bit));
        for (bool salvage : {false, true}) {
          SCOPED_TRACE(::testing::Message()
                       << "byte " << pos << " bit " << bit << " salvage " << salvage);
          fs.SetContents(kPath, bad);
          fs.SetContents(kLog, log);
          InitOptions so = o;
          so.salvage_damaged_log = salvage;
          LexiconStore s;
          const Status st = s.Init(so);
          if (st != Status::ok) {
            // A readable file of another byte order is refused as such,
            // not set aside.
            EXPECT_TRUE(!salvage || st == Status::unsupported) << int(st);
            continue;
          }
          const Seen seen = AllItems(s, codes);
          ASSERT_TRUE(seen.ok);
          const std::string copy = s.GetWalStats().damaged_snapshot_copy;
          if (copy.empty()) {
            EXPECT_EQ(seen.items, truth);
          } else {
            EXPECT_TRUE(
                std::includes(truth.begin(), truth.end(), seen.items.begin(), seen.items.end()));
            EXPECT_EQ(fs.Contents(copy), bad);  // kept byte for byte
            (void)fs.Remove(copy);              // thousands of copies would slow the file system
          }
        }
      }
    }
  }
}

// The prefix trie is derived from the pool and the index: one damaged bit in
// it (or a header flag that hides its range table) costs nothing. A strict
// open answers every entry, exact and by prefix, with one line naming the
// file; the next snapshot writes a whole trie again.
TEST_F(StoreTest, DamagedDerivedSegmentIsBuiltAgain) {
  auto s = WithBase(Options(),
                    {{"ni", 1, "你"}, {"nihao", 2, "你好"}, {"nin", 3, "您"}, {"wo", 4, "我"}});
  s.reset();
  const std::string good = fs_.Contents(kPath);
  const testing::SegmentAt trie = testing::FindSegment(good, 3);
  ASSERT_GT(trie.size, 16u);
  std::vector<testing::BitFlip> cases = testing::TrieBitFlips(trie);
  cases.push_back({"header flag of the range table", 32, 0x20});
  for (const testing::BitFlip& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = good;
    bad[c.byte] = static_cast<char>(bad[c.byte] ^ c.mask);
    fs_.SetContents(kPath, bad);
    for (bool rebuild_on_load : {true, false}) {
      InitOptions o = Options();
      o.rebuild_prefix_on_load = rebuild_on_load;
      LexiconStore store;
      ::testing::internal::CaptureStderr();
      ASSERT_EQ(store.Init(o), Status::ok);
      const std::string err = ::testing::internal::GetCapturedStderr();
      EXPECT_NE(err.find(std::string("prefix trie of ") + kPath + " damaged"), std::string::npos)
          << err;
      EXPECT_EQ(StoreItems(store, "nihao"), V({"n:2=你好"}));
      auto page = store.LookupPrefix("ni", 0, 10, true);
      ASSERT_EQ(page.status, Status::ok);
      std::vector<std::string> codes;
      for (StringView code : page.value.codes) codes.push_back(code.str());
      EXPECT_EQ(codes, (std::vector<std::string>{"ni", "nihao", "nin"}));
      EXPECT_EQ(store.GetWalStats().damaged_snapshot_copy, "");
    }
    LexiconStore store;
    ASSERT_EQ(store.Init(Options()), Status::ok);
    ASSERT_EQ(store.WriteSnapshot(kPath, nullptr, nullptr), Status::ok);
    std::string detail;
    EXPECT_EQ(VerifySnapshotFile(&fs_, kPath, &detail), Status::ok) << detail;
  }
}

// The byte-order byte is not under a checksum, and only 1 (or 0) was ever
// written: another value is damage. A strict open refuses with a line naming
// the file; a salvaging one keeps the file aside and, its checksums being
// intact, opens with all of its content and the log.
TEST_F(StoreTest, DamagedByteOrderByte) {
  auto s = WithBase(Options(), {{"a", 1, "base"}, {"b", 2, "base2"}});
  ASSERT_EQ(s->Upsert("c", ExtraView::Number(3), "logged"), Status::ok);
  s.reset();
  const std::string good = fs_.Contents(kPath), log = fs_.Contents(kLog);
  struct Case {
    uint8_t value;
    Status strict;
  };
  for (const Case& c : {Case{0, Status::ok}, Case{1, Status::ok}, Case{2, Status::corrupted},
                        Case{0xFF, Status::corrupted}}) {
    SCOPED_TRACE(int(c.value));
    std::string bad = good;
    bad[40] = static_cast<char>(c.value);
    for (bool salvage : {false, true}) {
      SCOPED_TRACE(salvage);
      fs_.SetContents(kPath, bad);
      fs_.SetContents(kLog, log);
      InitOptions o = Options();
      o.salvage_damaged_log = salvage;
      LexiconStore store;
      ::testing::internal::CaptureStderr();
      const Status st = store.Init(o);
      const std::string err = ::testing::internal::GetCapturedStderr();
      const bool damaged = c.strict != Status::ok;
      EXPECT_EQ(st, salvage ? Status::ok : c.strict);
      if (damaged) {
        EXPECT_NE(err.find(std::string("snapshot damaged: ") + kPath), std::string::npos);
      }
      if (st != Status::ok) continue;
      EXPECT_EQ(StoreItems(store, "a"), V({"n:1=base"}));
      EXPECT_EQ(StoreItems(store, "b"), V({"n:2=base2"}));
      EXPECT_EQ(StoreItems(store, "c"), V({"n:3=logged"}));
      const std::string copy = store.GetWalStats().damaged_snapshot_copy;
      EXPECT_EQ(copy.empty(), !damaged);
      if (damaged) {
        EXPECT_EQ(fs_.Contents(copy), bad);
        (void)fs_.Remove(copy);
      }
    }
  }
}

// A reload of a store already open answers corrupted for a damaged file as
// its open does: with a line naming the file, the base it had kept.
TEST_F(StoreTest, AReloadOfADamagedSnapshotSaysSo) {
  auto s = WithBase(Options(), {{"a", 1, "base"}});
  std::string bad = fs_.Contents(kPath);
  bad[40] = static_cast<char>(0xFF);  // the byte-order byte: never written so
  fs_.SetContents(kPath, bad);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(s->LoadSnapshot(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, true),
            Status::corrupted);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(std::string("[FLDB] snapshot damaged: ") + kPath), std::string::npos) << err;
  EXPECT_EQ(StoreItems(*s, "a"), V({"n:1=base"}));
}

}  // namespace
}  // namespace vexa::fldb
