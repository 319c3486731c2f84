// What people, backup tools and other processes do to an open store's files
// on a real file system: snapshots rewritten in place, lock files removed,
// read-only opens while a writer swaps snapshots, dangling links.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "forwarding_file_system.h"
#include "persistence.h"
#include "store_model.h"
#include "test_util.h"
#include "vexa/fldb/bulk_builder.h"

namespace vexa::fldb {
namespace {

using testing::ReadOnlyWithPrefixes;
using testing::StoreItems;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes `bytes` over the file at `path` the way `cp` does: same inode,
// truncated, then written.
void OverwriteInPlace(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  ASSERT_EQ(::close(fd), 0);
}

std::string Code(size_t i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%07zu", i);
  return buf;
}

// A snapshot of `n` entries whose phrases start with `letter` (so that two
// files of one count have the same size), built by the library.
std::string BuildSnapshot(const std::string& path, size_t n, char letter) {
  BulkBuilder b;
  EXPECT_EQ(b.Init({}), Status::ok);
  const std::string pad(200, letter);
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(b.Add(Code(i), ExtraView::Number(1), pad + Code(i)), Status::ok);
  }
  SnapshotMetadata md;
  md.present = true;
  EXPECT_EQ(b.WriteSnapshot(path, nullptr, nullptr, &md), Status::ok);
  return ReadFile(path);
}

// A copy over an open store's snapshot (same inode) never kills the process
// and never makes it answer "ok" with what it does not hold. A user store
// (up to 8 MiB) holds its bytes in memory and keeps answering them; a large
// mapped one answers corrupted, with one line, once its file changed.
TEST(StoreFiles, SnapshotRewrittenInPlaceWhileOpen) {
  const std::string dir = testing::ScratchDir("inplace");
  struct Size {
    const char* name;
    size_t entries;  // 40,000 entries make a file above 8 MiB
  };
  struct Rewrite {
    const char* name;
    long delta;  // entries of the copy against the open file
    char letter;
  };
  for (const Size& size : {Size{"user store", 60}, Size{"mapped lexicon", 40000}}) {
    const bool large = size.entries > 1000;
    for (const Rewrite& rw :
         {Rewrite{"smaller", -1, 'a'}, Rewrite{"same size", 0, 'b'}, Rewrite{"larger", 1, 'a'}}) {
      SCOPED_TRACE(std::string(size.name) + ", " + rw.name);
      const std::string path = dir + "/live.fldb";
      std::filesystem::remove(path);
      std::filesystem::remove(path + ".wal");
      const std::string live = BuildSnapshot(path, size.entries, 'a');
      ASSERT_EQ(large, live.size() > (uint64_t(8) << 20));
      const size_t other_n = rw.delta < 0   ? size.entries / 2
                             : rw.delta > 0 ? size.entries * 3 / 2
                                            : size.entries;
      const std::string backup = BuildSnapshot(dir + "/backup.fldb", other_n, rw.letter);
      if (rw.delta == 0) {
        ASSERT_EQ(backup.size(), live.size());
      }
      // A time long past, so that the copy surely moves it.
      const timespec old[2] = {{1000000, 0}, {1000000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);

      InitOptions o;
      o.snapshot_path = path.c_str();
      o.index_mode = kIndexModeExactAndPrefix;
      o.read_only = large;  // large files are system lexicons
      LexiconStore store;
      ASSERT_EQ(store.Init(o), Status::ok);
      const std::string want = std::string(200, 'a') + Code(1);
      EXPECT_EQ(StoreItems(store, Code(1)), std::vector<std::string>{"n:1=" + want});
      // Every segment checked before the copy: no check reads the file while
      // it changes.
      ASSERT_EQ(store.LookupPrefix("k", 0, 1, true).status, Status::ok);

      OverwriteInPlace(path, backup);
      ::testing::internal::CaptureStderr();
      const auto exact = store.LookupExact(Code(1), 0, 10);
      const auto prefix = store.LookupPrefix("k000000", 0, 10, true);
      const std::string err = ::testing::internal::GetCapturedStderr();
      if (large) {
        EXPECT_EQ(exact.status, Status::corrupted);
        EXPECT_EQ(prefix.status, Status::corrupted);
        EXPECT_NE(err.find("changed in place"), std::string::npos) << err;
        EXPECT_NE(err.find(path), std::string::npos) << err;
      } else {
        ASSERT_EQ(exact.status, Status::ok);
        EXPECT_EQ(StoreItems(store, Code(1)), std::vector<std::string>{"n:1=" + want});
        EXPECT_EQ(prefix.status, Status::ok);
        EXPECT_EQ(prefix.value.items.size(), std::min<size_t>(10, size.entries));
      }
      // Opened again, the store answers the copy.
      InitOptions ro = o;
      ro.read_only = true;
      LexiconStore again;
      ASSERT_EQ(again.Init(ro), Status::ok);
      EXPECT_EQ(StoreItems(again, Code(1)),
                std::vector<std::string>{"n:1=" + std::string(200, rw.letter) + Code(1)});
    }
  }
}

// A power cut in fsync modes 1 and 2 can leave the log's last appends as
// zeros from any byte of them to the end of the file (the size reached the
// disk, the data did not). A strict open answers ok with every record before
// the cut and nothing after it, cuts the tail off, and takes changes again;
// zeros with an intact record behind them, or a damaged record in the
// middle, answer corrupted with one line naming the log.
TEST(StoreFiles, PowerCutZerosInTheLogOnRealFiles) {
  // The log of a store opened on `path` after a snapshot holding "s":
  // a marker, then one upsert per code.
  const std::vector<std::string> codes = {"c0", "c1", "c2", "c3", "c4"};
  auto write_store = [&](const std::string& path, uint8_t mode) {
    InitOptions o;
    o.snapshot_path = path.c_str();
    o.fsync_mode = mode;
    LexiconStore s;
    ASSERT_EQ(s.Init(o), Status::ok);
    ASSERT_EQ(s.Upsert("s", ExtraView::Number(1), "snapshot"), Status::ok);
    ASSERT_EQ(s.WriteSnapshot(path, nullptr, nullptr), Status::ok);
    for (const std::string& c : codes) {
      ASSERT_EQ(s.Upsert(c, ExtraView::Number(1), "phrase of " + c), Status::ok);
    }
  };
  // What a strict open must show of `codes` after the log became `cut`: the
  // records before the first one the cut changed.
  auto intact_before_cut = [&](const std::string& log, const std::string& cut) {
    const std::vector<size_t> starts = testing::RecordStarts(log);
    std::vector<std::string> want;
    for (size_t r = 1; r < starts.size(); ++r) {  // record 0 is the marker
      const size_t end = r + 1 < starts.size() ? starts[r + 1] : log.size();
      if (cut.compare(starts[r], end - starts[r], log, starts[r], end - starts[r]) != 0) break;
      want.push_back(codes[r - 1]);
    }
    return want;
  };
  auto visible = [&](LexiconStore& s) {
    std::vector<std::string> seen;
    for (const std::string& c : codes) {
      if (!StoreItems(s, c).empty()) seen.push_back(c);
    }
    return seen;
  };

  struct Case {
    const char* name;
    // Where the zeros start, from the log's record starts and size.
    std::function<size_t(const std::vector<size_t>& at, size_t size)> zero_from;
    bool to_end;       // false: the zeros end where the last record starts
    size_t extension;  // zeros the cut added past the log's end
    Status strict;
  };
  const Case cases[] = {
      {"record boundary", [](const auto& at, size_t) { return at.back(); }, true, 0, Status::ok},
      {"record boundary, file extended", [](const auto& at, size_t) { return at.back(); }, true,
       4096, Status::ok},
      {"length word", [](const auto& at, size_t) { return at.back() + 1; }, true, 512, Status::ok},
      {"mid-payload", [](const auto& at, size_t) { return at.back() + 9; }, true, 0, Status::ok},
      {"mid-payload, file extended", [](const auto& at, size_t) { return at.back() + 9; }, true,
       4096, Status::ok},
      {"mid-checksum", [](const auto&, size_t size) { return size - 3; }, true, 0, Status::ok},
      {"mid-checksum, file extended", [](const auto&, size_t size) { return size - 3; }, true, 300,
       Status::ok},
      {"spanning the last two records",
       [](const auto& at, size_t) { return at[at.size() - 2] + 9; }, true, 0, Status::ok},
      {"spanning the last two records, file extended",
       [](const auto& at, size_t) { return at[at.size() - 2] + 9; }, true, 4096, Status::ok},
      {"zeros before an intact record",
       [](const auto& at, size_t) { return at[at.size() - 2] + 9; }, false, 0, Status::corrupted},
  };
  for (const uint8_t mode : {kFsyncByThresholds, kFsyncNever}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", fsync mode " + std::to_string(mode));
      const std::string dir = testing::ScratchDir("powercut");
      const std::string path = dir + "/lex.fldb";
      const std::string log_path = path + ".wal";
      write_store(path, mode);
      if (::testing::Test::HasFatalFailure()) return;
      const std::string log = ReadFile(log_path);
      const std::vector<size_t> starts = testing::RecordStarts(log);
      ASSERT_EQ(starts.size(), codes.size() + 1);
      std::string cut = log + std::string(c.extension, '\0');
      const size_t from = c.zero_from(starts, log.size());
      const size_t to = c.to_end ? cut.size() : starts.back();
      // The cut changes the record it starts in.
      ASSERT_NE(log.substr(from, std::min(to, log.size()) - from).find_first_not_of('\0'),
                std::string::npos);
      std::fill(cut.begin() + long(from), cut.begin() + long(to), '\0');
      OverwriteInPlace(log_path, cut);

      InitOptions o;
      o.snapshot_path = path.c_str();
      o.fsync_mode = mode;
      auto s = std::make_unique<LexiconStore>();
      ::testing::internal::CaptureStderr();
      const Status init = s->Init(o);
      const std::string err = ::testing::internal::GetCapturedStderr();
      ASSERT_EQ(init, c.strict) << err;
      if (init != Status::ok) {
        const std::string line = "[FLDB] WAL damaged: " + log_path + " (";
        EXPECT_NE(err.find(line), std::string::npos) << err;
        EXPECT_EQ(err.find(line), err.rfind(line)) << err;
        EXPECT_EQ(ReadFile(log_path), cut);  // a damaged log is never cut
        continue;
      }
      EXPECT_EQ(err.find("damaged"), std::string::npos) << err;
      const std::vector<std::string> want = intact_before_cut(log, cut);
      EXPECT_EQ(visible(*s), want);
      EXPECT_EQ(StoreItems(*s, "s").size(), 1u);
      // The tail is cut off: a change made now is found by the next open,
      // behind every record the cut left.
      ASSERT_EQ(s->Upsert("after", ExtraView::Number(1), "p"), Status::ok);
      s.reset();
      LexiconStore again;
      ASSERT_EQ(again.Init(o), Status::ok);
      EXPECT_EQ(visible(again), want);
      EXPECT_EQ(StoreItems(again, "after").size(), 1u);
    }
    // Damage in the middle (one flipped byte in a record with intact ones
    // behind it) is no power cut: corrupted, one line naming the log, and
    // the log left as it is.
    for (const size_t into : {size_t(2), size_t(9)}) {  // length word, payload
      SCOPED_TRACE("damaged middle at +" + std::to_string(into) + ", fsync mode " +
                   std::to_string(mode));
      const std::string path = testing::ScratchDir("logmiddle") + "/lex.fldb";
      const std::string log_path = path + ".wal";
      write_store(path, mode);
      if (::testing::Test::HasFatalFailure()) return;
      const std::string log = ReadFile(log_path);
      const std::vector<size_t> starts = testing::RecordStarts(log);
      ASSERT_EQ(starts.size(), codes.size() + 1);
      const std::string damaged = testing::Flipped(log, starts[3] + into);
      OverwriteInPlace(log_path, damaged);
      InitOptions o;
      o.snapshot_path = path.c_str();
      o.fsync_mode = mode;
      LexiconStore s;
      ::testing::internal::CaptureStderr();
      EXPECT_EQ(s.Init(o), Status::corrupted);
      const std::string err = ::testing::internal::GetCapturedStderr();
      const std::string line = "[FLDB] WAL damaged: " + log_path + " (";
      EXPECT_NE(err.find(line), std::string::npos) << err;
      EXPECT_EQ(err.find(line), err.rfind(line)) << err;
      EXPECT_EQ(ReadFile(log_path), damaged);
    }
  }
}

// Zeros from every byte of the last two records to the end of the file, in
// fsync modes 1 and 2: no strict open answers corrupted, and each shows the
// records before the cut and nothing after.
TEST(StoreFiles, PowerCutFromEveryByteOfTheLastTwoRecordsOpensStrictly) {
  for (const uint8_t mode : {kFsyncByThresholds, kFsyncNever}) {
    SCOPED_TRACE("fsync mode " + std::to_string(mode));
    const std::string path = testing::ScratchDir("powersweep") + "/lex.fldb";
    const std::string log_path = path + ".wal";
    InitOptions o;
    o.snapshot_path = path.c_str();
    o.fsync_mode = mode;
    const std::vector<std::string> codes = {"c0", "c1", "c2", "c3"};
    {
      LexiconStore s;
      ASSERT_EQ(s.Init(o), Status::ok);
      for (const std::string& c : codes) {
        ASSERT_EQ(s.Upsert(c, ExtraView::Number(7), "phrase of " + c), Status::ok);
      }
    }
    const std::string log = ReadFile(log_path);
    const std::vector<size_t> starts = testing::RecordStarts(log);
    ASSERT_EQ(starts.size(), codes.size() + 1);
    size_t opens = 0, failed = 0, wrong = 0;
    for (size_t from = starts[starts.size() - 2]; from < log.size(); ++from) {
      for (const size_t extension : {size_t(0), size_t(700)}) {
        std::string cut = log + std::string(extension, '\0');
        std::fill(cut.begin() + long(from), cut.end(), '\0');
        OverwriteInPlace(log_path, cut);
        // Every record that starts before the cut and that it leaves whole.
        std::vector<std::string> want;
        for (size_t r = 1; r < starts.size(); ++r) {
          const size_t end = r + 1 < starts.size() ? starts[r + 1] : log.size();
          if (cut.compare(starts[r], end - starts[r], log, starts[r], end - starts[r]) != 0) break;
          want.push_back(codes[r - 1]);
        }
        LexiconStore s;
        ++opens;
        ::testing::internal::CaptureStderr();
        const Status init = s.Init(o);
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (init != Status::ok) {
          ++failed;
          ADD_FAILURE() << "zeros from byte " << from << " (+" << extension
                        << "): " << StatusToString(init) << "\n"
                        << err;
          continue;
        }
        std::vector<std::string> seen;
        for (const std::string& c : codes) {
          if (!StoreItems(s, c).empty()) seen.push_back(c);
        }
        if (seen != want) {
          ++wrong;
          ADD_FAILURE() << "zeros from byte " << from << " (+" << extension << ")";
          EXPECT_EQ(seen, want);
        }
      }
    }
    EXPECT_GT(opens, 80u);  // two records of more than 20 bytes, two sizes
    EXPECT_EQ(failed, 0u);
    EXPECT_EQ(wrong, 0u);
  }
}

// Whether the kernel gives this process read leases on its files in `dir`
// (why not, when it does not).
bool LeasesGiven(const std::string& dir, std::string* why) {
  const std::string probe = dir + "/lease-probe";
  { std::ofstream(probe) << "x"; }
  const int fd = ::open(probe.c_str(), O_RDONLY | O_CLOEXEC);
  const bool given = fd >= 0 && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
  if (!given) *why = std::strerror(errno);
  if (fd >= 0) ::close(fd);
  std::filesystem::remove(probe);
  return given;
}

// A lookup of a mapped lexicon no longer asks the file system whether its
// file changed: where the kernel gives a read lease, another writer's open
// of the file is held until the store has marked the file changed. So a
// change in place is seen before the next answer, also one that leaves the
// file's size and time as they were (which no look at them could see).
TEST(StoreFiles, ChangeInPlaceSeenBeforeNextAnswer) {
  const std::string dir = testing::ScratchDir("leased");
  std::string why;
  if (!LeasesGiven(dir, &why)) {
    GTEST_SKIP() << "no read leases on " << dir << " (" << why
                 << "): lookups look at the file's size and time instead, which "
                    "SnapshotRewrittenInPlaceWhileOpen covers";
  }
  const std::string path = dir + "/lex.fldb";
  BuildSnapshot(path, 40000, 'a');
  const std::string other = BuildSnapshot(dir + "/other.fldb", 40000, 'b');
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_EQ(uint64_t(before.st_size), other.size());
  LexiconStore store;
  ASSERT_EQ(store.Init(ReadOnlyWithPrefixes(path)), Status::ok);
  ASSERT_EQ(StoreItems(store, Code(7)),
            std::vector<std::string>{"n:1=" + std::string(200, 'a') + Code(7)});
  ASSERT_EQ(store.LookupPrefix("k", 0, 1, true).status, Status::ok);

  OverwriteInPlace(path, other);
  const timespec times[2] = {before.st_mtim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(store.LookupExact(Code(7), 0, 10).status, Status::corrupted);
  EXPECT_EQ(store.LookupPrefix("k0000", 0, 10, true).status, Status::corrupted);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("changed in place"), std::string::npos) << err;
  // A store opened on it afterwards answers the new bytes.
  LexiconStore again;
  ASSERT_EQ(again.Init(ReadOnlyWithPrefixes(path)), Status::ok);
  EXPECT_EQ(StoreItems(again, Code(7)),
            std::vector<std::string>{"n:1=" + std::string(200, 'b') + Code(7)});
}

// A mapped lexicon's file cut shorter under it never kills the process, not
// even where the lookup already answered and the caller reads the phrases
// it returned: pages the cut took away read as zeros. From then on the store
// answers corrupted, with one line, until the file gets its old bytes back:
// the file is then mapped again over the zeros, and the store (and the view
// it returned) reads the file again.
TEST(StoreFiles, MappedLexiconCutUnderReadsNeverKills) {
  const std::string path = testing::ScratchDir("cut") + "/lex.fldb";
  const std::string good = BuildSnapshot(path, 40000, 'a');
  ASSERT_GT(good.size(), uint64_t(8) << 20);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  struct Cut {
    const char* name;
    off_t to;
    bool restored;
  };
  for (const Cut& cut : {Cut{"to nothing", 0, false}, Cut{"to one page", 4096, false},
                         Cut{"and restored", 4096, true}}) {
    SCOPED_TRACE(cut.name);
    OverwriteInPlace(path, good);
    const timespec times[2] = {before.st_mtim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    LexiconStore store;
    ASSERT_EQ(store.Init(ReadOnlyWithPrefixes(path)), Status::ok);
    const std::string want = std::string(200, 'a') + Code(39999);
    const auto exact = store.LookupExact(Code(39999), 0, 10);
    ASSERT_EQ(exact.status, Status::ok);
    ASSERT_EQ(exact.value.size(), 1u);
    ASSERT_EQ(testing::Str(exact.value[0].phrase), want);

    // The background check may be the first to meet the cut.
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(::truncate(path.c_str(), cut.to), 0);
    // The view points past the new end: the page reads as zeros.
    EXPECT_EQ(testing::Str(exact.value[0].phrase), std::string(want.size(), '\0'));
    if (cut.restored) {
      OverwriteInPlace(path, good);
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    const Status answer = cut.restored ? Status::ok : Status::corrupted;
    EXPECT_EQ(store.LookupExact(Code(39999), 0, 10).status, answer);
    EXPECT_EQ(store.LookupExact(Code(1), 0, 10).status, answer);
    EXPECT_EQ(store.LookupPrefix("k0039", 0, 10, true).status, answer);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (cut.restored) {
      EXPECT_EQ(testing::Str(exact.value[0].phrase), want);
      EXPECT_EQ(StoreItems(store, Code(1)),
                std::vector<std::string>{"n:1=" + std::string(200, 'a') + Code(1)});
      if (err.find("snapshot damaged: " + path) != std::string::npos) {
        EXPECT_NE(err.find("holds the bytes it was loaded from again"), std::string::npos) << err;
      }
    } else {
      EXPECT_NE(err.find("snapshot damaged: " + path), std::string::npos) << err;
    }
  }
}

// The prefix trie of a mapped lexicon (above 8 MiB) is checked after the
// open, by the first prefix lookup or the background check. It is derived
// from the pool and the index: one damaged bit there is built again, with
// one line naming the file, and every entry answers, exact and by prefix.
TEST(StoreFiles, DamagedTrieOfMappedLexiconIsBuiltAgain) {
  const std::string path = testing::ScratchDir("mappedtrie") + "/lex.fldb";
  const std::string good = BuildSnapshot(path, 40000, 'a');
  ASSERT_GT(good.size(), uint64_t(8) << 20);
  const testing::SegmentAt trie = testing::FindSegment(good, 3);
  ASSERT_GT(trie.size, 16u);
  for (const testing::BitFlip& c : testing::TrieBitFlips(trie)) {
    SCOPED_TRACE(c.name);
    std::string bad = good;
    bad[c.byte] = static_cast<char>(bad[c.byte] ^ c.mask);
    OverwriteInPlace(path, bad);
    InitOptions o;
    o.snapshot_path = path.c_str();
    o.index_mode = kIndexModeExactAndPrefix;
    {
      LexiconStore store;
      ::testing::internal::CaptureStderr();
      ASSERT_EQ(store.Init(o), Status::ok);
      EXPECT_EQ(StoreItems(store, Code(7)),
                std::vector<std::string>{"n:1=" + std::string(200, 'a') + Code(7)});
      const auto page = store.LookupPrefix("k00000", 0, 10, true);
      const std::string err = ::testing::internal::GetCapturedStderr();
      ASSERT_EQ(page.status, Status::ok);
      std::vector<std::string> codes, want;
      for (StringView code : page.value.codes) codes.push_back(code.str());
      for (size_t i = 0; i < 10; ++i) want.push_back(Code(i));
      EXPECT_EQ(codes, want);
      const std::string line = "prefix trie of " + path + " damaged";
      EXPECT_NE(err.find(line), std::string::npos) << err;
      EXPECT_EQ(err.find(line), err.rfind(line)) << err;
      EXPECT_EQ(err.find("no longer answering"), std::string::npos) << err;
      // The next snapshot writes a whole trie again.
      ASSERT_EQ(store.WriteSnapshot(path, nullptr, nullptr), Status::ok);
    }
    std::string detail;
    EXPECT_EQ(VerifySnapshotFile(nullptr, path, &detail), Status::ok) << detail;
  }
}

// A lock file removed (or replaced by another file) under a running writer
// lets no second writer in: the writer's log lock refuses it, with a line
// naming the holder. The first writer's next snapshot takes the lock file
// again, and every change it acknowledged stays.
TEST(StoreFiles, RemovedLockFileLetsNoSecondWriterIn) {
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "removed");
    const std::string path = testing::ScratchDir("lockgone") + "/lex.fldb";
    const std::string lock = path + ".lock";
    InitOptions o;
    o.snapshot_path = path.c_str();
    o.fsync_mode = kFsyncEveryChange;
    auto first = std::make_unique<LexiconStore>();
    ASSERT_EQ(first->Init(o), Status::ok);
    for (int i = 0; i < 150; ++i) {
      ASSERT_EQ(first->Upsert(Code(i), ExtraView::Number(1), "p"), Status::ok);
    }
    ASSERT_EQ(::unlink(lock.c_str()), 0);
    if (replaced) std::ofstream(lock) << "";
    {
      LexiconStore second;
      ::testing::internal::CaptureStderr();
      EXPECT_EQ(second.Init(o), Status::permission_denied);
      EXPECT_NE(::testing::internal::GetCapturedStderr().find("store in use: " + path +
                                                              " is open for writing in process " +
                                                              std::to_string(::getpid())),
                std::string::npos);
    }
    for (int i = 150; i < 300; ++i) {
      ASSERT_EQ(first->Upsert(Code(i), ExtraView::Number(1), "p"), Status::ok);
    }
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(first->WriteSnapshot(path, nullptr, nullptr), Status::ok);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("lock file of " + path),
              std::string::npos);
    {
      LexiconStore second;
      EXPECT_EQ(second.Init(o), Status::permission_denied);
    }
    ASSERT_EQ(first->Upsert("last", ExtraView::Number(1), "p"), Status::ok);
    first.reset();
    LexiconStore after;
    ASSERT_EQ(after.Init(o), Status::ok);
    size_t seen = 0;
    for (int i = 0; i < 300; ++i) seen += StoreItems(after, Code(i)).size();
    EXPECT_EQ(seen, 300u);
    EXPECT_EQ(StoreItems(after, "last").size(), 1u);
  }
}

// A file that skips its syncs (durability is not what the tests below look
// at, and a thousand synced snapshots would take most of a minute).
class UnsyncedFile : public WritableFile {
 public:
  explicit UnsyncedFile(std::unique_ptr<WritableFile> f) : f_(std::move(f)) {}
  Status Append(const void* data, size_t len) override { return f_->Append(data, len); }
  Status WriteAt(uint64_t offset, const void* data, size_t len) override {
    return f_->WriteAt(offset, data, len);
  }
  Status Sync() override { return Status::ok; }
  Status Truncate(uint64_t size) override { return f_->Truncate(size); }
  Status Close() override { return f_->Close(); }

 private:
  std::unique_ptr<WritableFile> f_;
};

// The POSIX file system without syncs, with a hook that runs when a store
// first reads the log after reading its snapshot: the moment where a
// writer's snapshot swap makes an old snapshot and a new log meet.
class SwapBetweenReads : public testing::ForwardingFileSystem {
 public:
  std::function<void()> between;
  Status Map(const std::string& path, SnapshotMapping* out) override {
    const bool log = path.size() > 4 && path.compare(path.size() - 4, 4, ".wal") == 0;
    if (!log) {
      armed_ = fired_ == 0;
    } else if (armed_ && between) {
      armed_ = false;
      ++fired_;
      between();
    }
    return fs_->Map(path, out);
  }
  void NextOpen() { fired_ = 0; }
  Status OpenWritable(const std::string& path, OpenMode m, uint32_t mode,
                      std::unique_ptr<WritableFile>* out) override {
    std::unique_ptr<WritableFile> f;
    const Status s = fs_->OpenWritable(path, m, mode, &f);
    if (s == Status::ok) *out = std::make_unique<UnsyncedFile>(std::move(f));
    return s;
  }
  Status SyncDir(const std::string&) override { return Status::ok; }

 private:
  bool armed_ = false;
  int fired_ = 0;
};

// Read-only opens that meet a writer's snapshot swap between reading the
// snapshot and reading the log, every one of them: the swap empties the log
// (the batch acknowledged just before it now only in the new snapshot), or
// rewrites it behind a batch acknowledged after it. No open misses a batch
// acknowledged before it read the log, nor one below a batch it shows.
TEST(StoreFiles, ReadOnlyOpensBesideSnapshotSwapsAreConsistent) {
  const std::string path = testing::ScratchDir("roswap") + "/lex.fldb";
  SwapBetweenReads writer_fs;  // no hook
  InitOptions o;
  o.snapshot_path = path.c_str();
  o.file_system = &writer_fs;
  LexiconStore writer;
  ASSERT_EQ(writer.Init(o), Status::ok);
  int acked = 0, writer_failures = 0;
  auto batch = [&] {
    for (int j = 0; j < 3; ++j) {
      const std::string code = "b" + std::to_string(acked) + "-" + std::to_string(j);
      if (writer.Upsert(code, ExtraView::Number(1), "p") != Status::ok) ++writer_failures;
    }
    if (writer.WriteWal(true) != Status::ok) ++writer_failures;
    ++acked;
  };
  auto swap = [&] {
    if (writer.WriteSnapshot(path, nullptr, nullptr) != Status::ok) ++writer_failures;
  };
  batch();
  swap();
  SwapBetweenReads fs;
  InitOptions ro = o;
  ro.read_only = true;
  ro.file_system = &fs;
  int missing_below_later = 0, missing_acknowledged = 0, failed_opens = 0;
  for (int open = 0; open < 1000; ++open) {
    const bool batch_first = open % 2 == 0;
    fs.between = [&] {
      if (batch_first) batch();
      swap();
      if (!batch_first) batch();
    };
    fs.NextOpen();
    LexiconStore reader;
    if (reader.Init(ro) != Status::ok) {
      ++failed_opens;
      continue;
    }
    int highest = -1;
    std::vector<bool> visible(size_t(acked), false);
    for (int b = 0; b < acked; ++b) {
      visible[size_t(b)] = !StoreItems(reader, "b" + std::to_string(b) + "-0").empty();
      if (visible[size_t(b)]) highest = b;
    }
    for (int b = 0; b < acked; ++b) {
      if (visible[size_t(b)]) continue;
      if (b < highest) ++missing_below_later;
      // Every batch but the one acknowledged after the swap was on disk
      // before the open read the log.
      if (b + 1 < acked || batch_first) ++missing_acknowledged;
    }
  }
  EXPECT_EQ(writer_failures, 0);
  EXPECT_EQ(failed_opens, 0);
  EXPECT_EQ(missing_below_later, 0);
  EXPECT_EQ(missing_acknowledged, 0);
}

// A dangling link (or an empty file) in the snapshot's place with no log
// opens empty; the changes made then are found by every later open.
TEST(StoreFiles, DanglingSnapshotLinkWithoutLogOpensAgainAndAgain) {
  for (bool link : {true, false}) {
    SCOPED_TRACE(link ? "dangling link" : "empty file");
    const std::string dir = testing::ScratchDir("dangling");
    const std::string path = dir + "/lex.fldb";
    if (link) {
      ASSERT_EQ(::symlink((dir + "/gone.fldb").c_str(), path.c_str()), 0);
    } else {
      std::ofstream(path) << "";
    }
    InitOptions o;
    o.snapshot_path = path.c_str();
    {
      LexiconStore s;
      ASSERT_EQ(s.Init(o), Status::ok);
      ASSERT_EQ(s.Upsert("a", ExtraView::Number(1), "p"), Status::ok);
    }
    for (int round = 0; round < 2; ++round) {
      LexiconStore s;
      ASSERT_EQ(s.Init(o), Status::ok);
      EXPECT_EQ(StoreItems(s, "a"), std::vector<std::string>{"n:1=p"});
    }
  }
}

}  // namespace
}  // namespace vexa::fldb
