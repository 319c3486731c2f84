// An open store on a real file system meeting what its host and the user do:
// failed opens, files touched or copied over, damaged snapshots opened with
// salvage, signals blocked by the host, files removed under a writer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "forwarding_file_system.h"
#include "persistence.h"
#include "store_model.h"
#include "test_util.h"
#include "vexa/fldb/bulk_builder.h"
#include "vexa/trace/site_limit.h"

namespace vexa::fldb {
namespace {

using testing::ReadOnlyWithPrefixes;
using testing::StoreItems;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A file system that is mounted read-only: nothing can be created.
class ReadOnlyFileSystem : public testing::ForwardingFileSystem {
 public:
  Status OpenWritable(const std::string&, OpenMode, uint32_t,
                      std::unique_ptr<WritableFile>*) override {
    errno = EROFS;
    return Status::io_error;
  }
  Status LockFile(const std::string&, bool, bool, std::unique_ptr<FileLock>* out,
                  int64_t* holder) override {
    out->reset();
    *holder = 0;
    errno = EROFS;
    return Status::io_error;
  }
  Status CreateDir(const std::string& path, uint32_t mode) override {
    return fs_->CreateDir(path, mode);  // the folders exist already
  }
};

// Every public call of a store that is not open answers not_initialized,
// and the statistics are empty, whichever way its open failed.
TEST(StoreFaults, CallsAfterAFailedOpen) {
  const std::string dir = testing::ScratchDir("failedinit");
  const std::string path = dir + "/lex.fldb";
  const std::string under_file = dir + "/plain/lex.fldb";
  WriteFile(dir + "/plain", "x");
  const std::string damaged = dir + "/damaged.fldb";
  WriteFile(damaged, std::string(50, 'z'));
  ReadOnlyFileSystem ro_fs;
  InitOptions writer;
  writer.snapshot_path = path.c_str();
  LexiconStore holder;
  ASSERT_EQ(holder.Init(writer), Status::ok);

  struct Case {
    const char* name;
    const char* path;  // null: Init is never called
    FileSystem* fs;
    Status init;
  };
  for (const Case& c :
       {Case{"never opened", nullptr, nullptr, Status::ok},
        Case{"empty path", "", nullptr, Status::invalid_param},
        Case{"store in use", path.c_str(), nullptr, Status::permission_denied},
        Case{"read-only file system", path.c_str(), &ro_fs, Status::io_error},
        Case{"folder path is a file", under_file.c_str(), nullptr, Status::io_error},
        Case{"damaged snapshot", damaged.c_str(), nullptr, Status::corrupted}}) {
    SCOPED_TRACE(c.name);
    LexiconStore s;
    if (c.path != nullptr) {
      InitOptions o;
      o.snapshot_path = c.path;
      o.index_mode = kIndexModeExactAndPrefix;
      o.file_system = c.fs;
      ::testing::internal::CaptureStderr();
      EXPECT_EQ(s.Init(o), c.init);
      (void)::testing::internal::GetCapturedStderr();
    }
    const LexiconStats st = s.GetStats();
    EXPECT_EQ(st.entry_count, 0u);
    EXPECT_EQ(st.bucket_count, 0u);
    EXPECT_EQ(st.pool_memory_bytes, 0u);
    EXPECT_EQ(st.overlay_memory_bytes, 0u);
    const LexiconStore::WalStats w = s.GetWalStats();
    EXPECT_EQ(w.overlay_entry_count, 0u);
    EXPECT_EQ(w.overlay_memory_bytes, 0u);
    EXPECT_FALSE(w.has_overlay);
    const Status no = Status::not_initialized;
    EXPECT_EQ(s.LookupExact("a", 0, 1).status, no);
    EXPECT_EQ(s.LookupPrefix("a", 0, 1, true).status, no);
    EXPECT_EQ(s.Upsert("a", ExtraView::Number(1), "p"), no);
    EXPECT_EQ(s.Erase("a", ExtraView::Number(1)), no);
    EXPECT_EQ(s.WriteWal(true), no);
    EXPECT_EQ(s.ReplayWal(), no);
    EXPECT_EQ(s.LoadSnapshot(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, true), no);
    EXPECT_EQ(s.WriteSnapshot(dir + "/out.fldb", nullptr, nullptr), no);
    EXPECT_EQ(s.WriteSnapshotAsync(dir + "/out.fldb", nullptr, nullptr), no);
    EXPECT_EQ(s.RebuildPrefix(nullptr, nullptr, nullptr), no);
    EXPECT_EQ(s.BulkImportSnapshot({}, [](BulkBuilder::Writer&) { return Status::ok; }), no);
    EXPECT_EQ(s.VerifySnapshotCrc(false, nullptr, nullptr), no);
    EXPECT_EQ(s.RebuildOffsetMap(), no);
    EXPECT_FALSE(std::filesystem::exists(dir + "/out.fldb"));
  }
}

std::string Code(size_t i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%07zu", i);
  return buf;
}

// A snapshot of `n` entries whose phrases start with `letter` (two files of
// one count have the same size); 40,000 entries make a mapped file (8 MiB+).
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

std::string Phrase(char letter, size_t i) { return std::string(200, letter) + Code(i); }

// Writes `bytes` over the file at `path` the way `cp` does: same inode,
// truncated, then written.
void OverwriteInPlace(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  ASSERT_EQ(::close(fd), 0);
}

// A mapped lexicon whose file is opened for writing, touched or given its own
// size, with not a byte changed, keeps answering; a real change afterwards is
// still seen (the watch was set up again).
TEST(StoreFaults, UnchangedMappedFileKeepsAnswering) {
  const std::string dir = testing::ScratchDir("touched");
  const std::string path = dir + "/lex.fldb";
  const std::string good = BuildSnapshot(path, 40000, 'a');
  ASSERT_GT(good.size(), FileSystem::kCopiedMapBytes);
  const std::string other = BuildSnapshot(dir + "/other.fldb", 40000, 'b');
  ASSERT_EQ(other.size(), good.size());
  struct Case {
    const char* name;
    bool writer_at_open;  // a writer holds the file open at the open: no lease
    std::function<void()> act;
  };
  const std::vector<Case> cases = {
      {"touched", false,
       [&] {
         const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::futimens(fd, nullptr), 0);
         ASSERT_EQ(::close(fd), 0);
       }},
      {"opened for writing and closed", false,
       [&] {
         const int fd = ::open(path.c_str(), O_RDWR);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::close(fd), 0);
       }},
      {"truncated to its own size", false,
       [&] { ASSERT_EQ(::truncate(path.c_str(), off_t(good.size())), 0); }},
      {"the same bytes written over it in place (dd conv=notrunc)", false,
       [&] {
         const int fd = ::open(path.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, good.data(), good.size()), ssize_t(good.size()));
         ASSERT_EQ(::close(fd), 0);
       }},
      {"the same bytes copied over it (cat >, a backup restored)", false,
       [&] { OverwriteInPlace(path, good); }},
      {"touched without a lease", true,
       [&] {
         const timespec later[2] = {{0, UTIME_NOW}, {2000000000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OverwriteInPlace(path, good);
    const int writer = c.writer_at_open ? ::open(path.c_str(), O_RDWR) : -1;
    LexiconStore store;
    ASSERT_EQ(store.Init(ReadOnlyWithPrefixes(path)), Status::ok);
    if (writer >= 0) ::close(writer);
    ASSERT_EQ(StoreItems(store, Code(5)), std::vector<std::string>{"n:1=" + Phrase('a', 5)});
    ASSERT_EQ(store.LookupPrefix("k", 0, 1, true).status, Status::ok);

    ::testing::internal::CaptureStderr();
    c.act();
    EXPECT_EQ(StoreItems(store, Code(7)), std::vector<std::string>{"n:1=" + Phrase('a', 7)});
    const auto page = store.LookupPrefix("k003999", 0, 20, true);
    EXPECT_EQ(page.status, Status::ok);
    EXPECT_EQ(page.value.items.size(), 10u);
    c.act();  // once more: the watch was set up again
    EXPECT_EQ(StoreItems(store, Code(39999)),
              std::vector<std::string>{"n:1=" + Phrase('a', 39999)});
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("snapshot damaged"), std::string::npos) << err;

    // A copy with other bytes is still no answer.
    ::testing::internal::CaptureStderr();
    OverwriteInPlace(path, other);
    EXPECT_EQ(store.LookupExact(Code(7), 0, 10).status, Status::corrupted);
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("snapshot damaged: " + path + " (the file was changed in place"),
              std::string::npos)
        << err;
  }
}

// The same bytes written over a mapped lexicon (above 16 MiB) while a reader
// keeps looking up, the way dd conv=notrunc, cat > or a backup restore of an
// unchanged file write them, a piece at a time: written in place, no lookup
// is refused and no damage reported; once a truncating write is done the
// store answers right again (a lookup that met the file cut short in the
// middle of the write may answer corrupted), and a real change afterwards
// is still seen.
TEST(StoreFaults, SameBytesWrittenUnderAReader) {
  const std::string dir = testing::ScratchDir("same-bytes");
  const std::string path = dir + "/lex.fldb";
  const std::string good = BuildSnapshot(path, 80000, 'a');
  ASSERT_GT(good.size(), uint64_t(16) << 20);
  for (const bool truncate : {false, true}) {
    SCOPED_TRACE(truncate ? "cat >" : "dd conv=notrunc");
    WriteFile(path, good);
    LexiconStore store;
    ASSERT_EQ(store.Init(ReadOnlyWithPrefixes(path)), Status::ok);
    ASSERT_EQ(StoreItems(store, Code(5)), std::vector<std::string>{"n:1=" + Phrase('a', 5)});
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> wrong{0}, refused{0};
    ::testing::internal::CaptureStderr();
    std::thread reader([&] {
      for (size_t i = 0; !stop.load(); i = (i + 7919) % 80000) {
        const auto r = store.LookupExact(Code(i), 0, 4);
        if (r.status == Status::ok &&
            (r.value.size() != 1 || r.value[0].phrase.str() != Phrase('a', i))) {
          wrong.fetch_add(1);
        }
        if (r.status != Status::ok) refused.fetch_add(1);
      }
    });
    const int fd = ::open(path.c_str(), truncate ? O_WRONLY | O_TRUNC : O_WRONLY);
    ASSERT_GE(fd, 0);
    for (size_t at = 0; at < good.size(); at += 131072) {
      const size_t n = std::min<size_t>(131072, good.size() - at);
      ASSERT_EQ(::write(fd, good.data() + at, n), ssize_t(n));
    }
    ASSERT_EQ(::close(fd), 0);
    stop.store(true);
    reader.join();
    EXPECT_EQ(wrong.load(), 0u);
    if (!truncate) {
      // The file held the loaded bytes at every moment: no lookup refused.
      EXPECT_EQ(refused.load(), 0u);
    }
    for (size_t i : {size_t(0), size_t(41234), size_t(79999)}) {
      EXPECT_EQ(StoreItems(store, Code(i)), std::vector<std::string>{"n:1=" + Phrase('a', i)});
    }
    EXPECT_EQ(store.LookupPrefix("k007999", 0, 20, true).value.items.size(), 10u);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (!truncate) {
      EXPECT_EQ(err.find("no longer answering from it"), std::string::npos) << err;
    }
    if (err.find("no longer answering from it") != std::string::npos) {
      EXPECT_NE(err.find("snapshot " + path + " holds the bytes it was loaded from again"),
                std::string::npos)
          << err;
    }
    // Other bytes are still no answer.
    const std::string other = BuildSnapshot(dir + "/other.fldb", 80000, 'b');
    ::testing::internal::CaptureStderr();
    OverwriteInPlace(path, other);
    EXPECT_EQ(store.LookupExact(Code(7), 0, 10).status, Status::corrupted);
    EXPECT_EQ(store.LookupExact(Code(8), 0, 10).status, Status::corrupted);
    (void)::testing::internal::GetCapturedStderr();
  }
}

// Runs vexa-fldb with `args`; its standard output, one line per element.
std::vector<std::string> RunTool(std::vector<std::string> args, int* exit_code) {
  const char* bin = std::getenv("VEXA_BINARY_DIR");
  EXPECT_NE(bin, nullptr) << "VEXA_BINARY_DIR names the build tree (set by ctest)";
  if (bin == nullptr) return {};
  const std::string out = testing::ScratchDir("tool-out") + "/out.txt";
  std::string cmd = std::string(bin) + "/bin/vexa-fldb";
  for (const std::string& a : args) cmd += " '" + a + "'";
  cmd += " > '" + out + "' 2>/dev/null";
  const int rc = std::system(cmd.c_str());
  *exit_code = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  std::vector<std::string> lines;
  std::ifstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Every entry the store shows for `codes`, as vexa-fldb dump prints entries.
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

std::string CodeOf(const std::string& line) { return line.substr(0, line.find('\t')); }

// The custom-phrase store's options: one that salvages damage.
InitOptions Salvaging(const std::string& path) {
  InitOptions o;
  o.snapshot_path = path.c_str();
  o.index_mode = kIndexModeExact;
  o.auto_snapshot = false;
  o.salvage_damaged_log = true;
  return o;
}

// Damage in each part of a snapshot, or a cut: a salvaging open keeps exactly
// the entries vexa-fldb dump --salvage prints of the damaged file, with the
// changes of the log over them; says in one line how many it kept and lost;
// writes them as the new snapshot (a strict open then shows the same) and
// keeps the damaged file. What no checksum proves, dump --salvage --unproven
// still prints, marked.
TEST(StoreFaults, SalvageKeepsWhatCanBeRead) {
  const std::string dir = testing::ScratchDir("salvage");
  const std::string path = dir + "/phrases.fldb";
  constexpr size_t kEntries = 600;
  std::set<std::string> codes;
  std::multiset<std::string> logged;
  {
    LexiconStore s;
    ASSERT_EQ(s.Init(Salvaging(path)), Status::ok);
    for (size_t i = 0; i < kEntries; ++i) {
      const std::string phrase = "phrase-" + std::to_string(i);
      ASSERT_EQ(i % 3 ? s.Upsert(Code(i), ExtraView::Number(i), phrase)
                      : s.Upsert(Code(i), ExtraView::String("x" + std::to_string(i)), phrase),
                Status::ok);
      codes.insert(Code(i));
    }
    ASSERT_EQ(s.WriteSnapshot(path, nullptr, nullptr), Status::ok);
    for (size_t i = 0; i < 5; ++i) {  // in the log only
      ASSERT_EQ(s.Upsert("log" + std::to_string(i), ExtraView::Number(1), "late"), Status::ok);
      codes.insert("log" + std::to_string(i));
      logged.insert("log" + std::to_string(i) + "\tlate\t1");
    }
  }
  const std::string good = ReadFile(path), log = ReadFile(path + ".wal");
  const testing::SegmentAt pool = testing::FindSegment(good, 1);
  const testing::SegmentAt index = testing::FindSegment(good, 2);
  ASSERT_GT(pool.size, 8192u);
  ASSERT_GT(index.size, 64u);
  const testing::SegmentAt trie = testing::FindSegment(good, 3);
  ASSERT_GT(trie.size, 64u);
  const size_t table = good.size() - 32 * testing::U32At(good, 36);
  // One flipped bit (or byte) in a segment is located by its checksum and
  // mended when the segment shows that byte damaged (a string no longer
  // text, a record value out of range); damage that no single byte explains,
  // or that shows nothing, proves nothing of it (but still parses). A damaged table or segment
  // count loses nothing: the pool and the index are found by the writer's layout and proven by the
  // checksums the table holds. A cut before the table (inside the trie)
  // leaves the layout and the header's entry count as the proof.
  struct Case {
    const char* name;
    std::function<void(std::string*)> damage;
    size_t kept;            // entries read from the file
    size_t unproven = 0;    // entries printed as unproven
    bool set_aside = true;  // the file is kept as a damaged copy
  };
  auto flip = [](size_t at, char bits = 0x04) {
    return [at, bits](std::string* b) { (*b)[at] = static_cast<char>((*b)[at] ^ bits); };
  };
  auto cut = [](size_t to) { return [to](std::string* b) { b->resize(to); }; };
  const std::vector<Case> cases = {
      {"pool header", flip(pool.offset + 4), kEntries},
      {"pool offset table", flip(pool.offset + 24 + 4 * 100 + 1), kEntries},
      {"pool string bytes: no longer text", flip(pool.offset + pool.size - 5, char(0x80)),
       kEntries},
      // A byte that leaves text, or a number, shows nothing: the checksum
      // alone proves no mend (damage of more bytes may explain it by chance).
      {"pool string bytes: still text", flip(pool.offset + pool.size - 5), 0, kEntries},
      {"index header", flip(index.offset + 12), kEntries},
      {"index buckets", flip(index.offset + 32 + 8), kEntries},
      {"index code records", flip(index.offset + index.size / 3), kEntries},
      {"index entry records: a zero byte", flip(index.offset + index.size - 30), kEntries},
      {"index entry records: a number", flip(index.offset + index.size - 20), 0, kEntries},
      {"prefix trie", flip(trie.offset + trie.size / 2), kEntries, 0, false},
      {"two bytes of the pool",
       [&](std::string* b) {
         flip(pool.offset + pool.size - 900, 0x21)(b);
         flip(pool.offset + pool.size - 9, 0x21)(b);
       },
       0, kEntries},
      {"the pool's header zeroed",
       [&](std::string* b) { std::fill_n(b->begin() + pool.offset, 24, 0); }, 0, kEntries},
      {"4 KiB of the pool zeroed",
       [&](std::string* b) { std::fill_n(b->begin() + (pool.offset + pool.size - 4200), 4096, 0); },
       0, kEntries},
      {"table: the pool's offset", flip(table + 8), kEntries},
      {"table: the index's size", flip(table + 32 + 17, 0x01), kEntries},
      {"table: the pool's type", flip(table, 0x02), kEntries},
      {"table: its count word", flip(table - 4, 0x10), kEntries},
      {"header: the segment count", flip(36, 0x01), kEntries},
      {"cut by one byte", cut(good.size() - 1), kEntries},
      {"cut inside the trie", cut(trie.offset + trie.size / 2), kEntries},
      // A cut into the index proves nothing of it; its records still whole
      // parse (a code whose entries the cut reached reads as none).
      {"cut into the index", cut(index.offset + index.size - 1), 0, kEntries - 1},
      {"cut in half", cut(good.size() / 2), 0, 85},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::string bad = good;
    c.damage(&bad);
    WriteFile(path, bad);
    WriteFile(path + ".wal", log);
    int rc = 0;
    const std::vector<std::string> dumped = RunTool({"dump", "--salvage", path}, &rc);
    EXPECT_EQ(dumped.size(), c.kept);
    const std::vector<std::string> rough = RunTool({"dump", "--salvage", "--unproven", path}, &rc);
    const size_t marked = std::count_if(rough.begin(), rough.end(), [](const std::string& l) {
      return l.size() > 9 && l.compare(l.size() - 9, 9, "\tunproven") == 0;
    });
    EXPECT_EQ(marked, c.unproven);
    EXPECT_EQ(rough.size(), c.kept + c.unproven);
    std::multiset<std::string> want(dumped.begin(), dumped.end());
    std::set<std::string> all = codes;
    for (const std::string& line : dumped) all.insert(CodeOf(line));
    want.insert(logged.begin(), logged.end());
    {
      LexiconStore s;
      ::testing::internal::CaptureStderr();
      ASSERT_EQ(s.Init(Salvaging(path)), Status::ok);
      const std::string err = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      const std::string copy = s.GetWalStats().damaged_snapshot_copy;
      if (!c.set_aside) {
        // Derived from the pool and the index: built again, nothing set aside.
        EXPECT_NE(err.find("prefix trie of " + path + " damaged"), std::string::npos) << err;
        EXPECT_TRUE(copy.empty());
      } else if (c.kept > 0) {
        EXPECT_NE(err.find("snapshot damaged: " + path + " ("), std::string::npos) << err;
        EXPECT_NE(
            err.find("opened with " + std::to_string(c.kept) + " entries still readable in it (" +
                     std::to_string(kEntries - c.kept) + " lost"),
            std::string::npos)
            << err;
      } else {
        EXPECT_NE(err.find("snapshot damaged: " + path + " ("), std::string::npos) << err;
        EXPECT_NE(err.find("no entry of it readable ("), std::string::npos) << err;
        EXPECT_NE(err.find(std::to_string(kEntries) + " lost"), std::string::npos) << err;
        if (c.unproven) {
          EXPECT_NE(err.find(std::to_string(c.unproven) +
                             " entries can be read without proof: vexa-fldb dump --salvage "
                             "--unproven " +
                             copy),
                    std::string::npos)
              << err;
        }
      }
      const std::multiset<std::string> got = StoreLines(s, all);
      EXPECT_EQ(got, want);
      if (c.set_aside) {
        ASSERT_FALSE(copy.empty());
        EXPECT_EQ(ReadFile(copy), bad);
      }
    }
    InitOptions strict = Salvaging(path);
    strict.salvage_damaged_log = false;
    LexiconStore again;
    ASSERT_EQ(again.Init(strict), Status::ok);
    EXPECT_EQ(StoreLines(again, all), want);
  }
}

// A damaged mapped file (above 8 MiB) is checked at a salvaging open, so the
// salvage runs there instead of every lookup answering corrupted later.
TEST(StoreFaults, LargeDamagedFileIsSalvagedAtTheOpen) {
  const std::string dir = testing::ScratchDir("salvage-large");
  const std::string path = dir + "/lex.fldb";
  std::string bytes = BuildSnapshot(path, 80000, 'a');
  ASSERT_GT(bytes.size(), uint64_t(16) << 20);
  const testing::SegmentAt pool = testing::FindSegment(bytes, 1);
  // A byte of one phrase that no longer leaves text, at a place where it is
  // the one explanation of the pool's checksum (a segment of many megabytes
  // meets a second, chance one at about every other place).
  const uint32_t stored = Crc32c(bytes.data() + pool.offset, pool.size);
  for (size_t at = pool.offset + pool.size / 2;; at += 211) {
    bytes[at] = char(bytes[at] ^ 0x80);
    uint64_t byte = 0;
    uint8_t mask = 0;
    const uint32_t got = Crc32c(bytes.data() + pool.offset, pool.size);
    if (SingleByteExplanations(pool.size, got ^ stored, &byte, &mask) == 1) break;
    bytes[at] = char(bytes[at] ^ 0x80);
  }
  WriteFile(path, bytes);
  int rc = 0;
  const std::vector<std::string> dumped = RunTool({"dump", "--salvage", path}, &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(dumped.size(), 80000u);
  LexiconStore s;
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(s.Init(Salvaging(path)), Status::ok);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("opened with 80000 entries still readable in it (0 lost, one damaged byte "
                     "mended"),
            std::string::npos)
      << err;
  for (size_t i : {size_t(0), size_t(39999), size_t(79999)}) {
    EXPECT_EQ(StoreItems(s, Code(i)).size(), 1u) << i;
  }
  std::set<std::string> sample;
  for (size_t i = 0; i < dumped.size(); i += 997) sample.insert(CodeOf(dumped[i]));
  const std::multiset<std::string> got = StoreLines(s, sample);
  for (size_t i = 0; i < dumped.size(); i += 997) EXPECT_EQ(got.count(dumped[i]), 1u) << dumped[i];
}

// A lexicon of `n` entries as the store writes one (codes "a<i>", phrases
// "ph-<x>-<i>", every seventh of two lines, numbers 0-4), and its entries as
// vexa-fldb dump prints them.
std::set<std::string> BuildLexicon(const std::string& path, size_t n) {
  BulkBuilder b;
  EXPECT_EQ(b.Init({}), Status::ok);
  std::set<std::string> lines;
  for (size_t i = 0; i < n; ++i) {
    const std::string code = "a" + std::to_string(i);
    const std::string phrase = "ph-" + std::string(1, char('A' + i % 26)) + "-" +
                               std::to_string(i) + (i % 7 == 0 ? "\n\tmore" : "");
    EXPECT_EQ(b.Add(code, ExtraView::Number(i % 5), phrase), Status::ok);
    lines.insert(code + "\t" + phrase + "\t" + std::to_string(i % 5));
  }
  SnapshotMetadata md;
  md.present = true;
  EXPECT_EQ(b.WriteSnapshot(path, nullptr, nullptr, &md), Status::ok);
  return lines;
}

// What SalvageSnapshotEntries proves and leaves unproven of a file.
struct Salvaged {
  Status status = Status::ok;
  SalvageReport report;
  std::vector<std::string> proven, unproven;
};
Salvaged SalvageOf(const std::string& path) {
  Salvaged s;
  auto line = [](StringView code, const ExtraView& extra, StringView phrase) {
    return code.str() + "\t" + phrase.str() + "\t" +
           (extra.is_string ? extra.text().str() : std::to_string(extra.num));
  };
  s.status = SalvageSnapshotEntries(
      nullptr, path,
      [&](StringView code, const ExtraView& extra, StringView phrase) {
        s.proven.push_back(line(code, extra, phrase));
        return true;
      },
      nullptr, &s.report,
      [&](StringView code, const ExtraView& extra, StringView phrase) {
        s.unproven.push_back(line(code, extra, phrase));
      });
  return s;
}

// Damage of two bytes whose checksum one other byte happens to explain,
// found by trying places and changes in a fixed order (the changes of two
// bytes at one distance are explained by chance at about one place in
// 2^32 / (255 * size), whichever places: the distances and changes vary):
// bytes at `at` and `at + gap` in [from, to) of the segment, xored with
// changes up to `max_mask`; with `text`, both bytes stay printable ASCII.
// Answers false when none was found.
bool ChanceExplained(std::string* file, const testing::SegmentAt& seg, size_t from, size_t to,
                     unsigned max_mask, size_t max_gap, bool text, uint32_t seed) {
  const uint32_t stored = Crc32c(file->data() + seg.offset, seg.size);
  std::mt19937 rng(seed);
  for (int tries = 0; tries < 100000; ++tries) {
    const size_t gap = 1 + rng() % max_gap;
    const size_t at = seg.offset + from + rng() % (to - from - gap);
    const char m1 = char(1 + rng() % max_mask), m2 = char(1 + rng() % max_mask);
    char& a = (*file)[at];
    char& b = (*file)[at + gap];
    auto printable = [](char c) { return c >= 0x20 && c < 0x7F; };
    if (text && (!printable(char(a ^ m1)) || !printable(char(b ^ m2)))) continue;
    a = char(a ^ m1);
    b = char(b ^ m2);
    uint64_t byte = 0;
    uint8_t mask = 0;
    const uint32_t got = Crc32c(file->data() + seg.offset, seg.size);
    if (SingleByteExplanations(seg.size, got ^ stored, &byte, &mask) == 1 &&
        seg.offset + byte != at && seg.offset + byte != at + gap) {
      return true;
    }
    a = char(a ^ m1);
    b = char(b ^ m2);
  }
  return false;
}

// A damaged byte is mended only when it is the one explanation of its
// segment's checksum and shows itself (the bytes show damage without the
// mend and none with it). On a lexicon of 300 and one of 150,000 entries:
// one byte that breaks the text is mended, one that leaves text is not, and
// damage of two bytes that a third byte's change would explain by chance
// (the kind that "mended" wrong phrases into a proven dump) proves nothing.
// Never is an entry proven, returned by a salvaging open or written into its
// new snapshot that the lexicon did not hold; what no proof covers is still
// printed as unproven.
TEST(StoreFaults, SalvageTakesOnlyMendsItCanProve) {
  const std::string dir = testing::ScratchDir("salvage-proof");
  const std::string path = dir + "/phrases.fldb";
  for (const size_t n : {size_t(300), size_t(150000)}) {
    SCOPED_TRACE(std::to_string(n) + " entries");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::set<std::string> original = BuildLexicon(path, n);
    const std::string good = ReadFile(path);
    const testing::SegmentAt pool = testing::FindSegment(good, 1);
    const testing::SegmentAt index = testing::FindSegment(good, 2);
    // The pool's string bytes (the last 60% are phrases and codes alike),
    // and the index's entry records (their numbers: bytes 8-15 of each).
    const size_t strings_from = pool.size - pool.size / 2;
    const uint32_t buckets = testing::U32At(good, index.offset + 8);
    const size_t entries_from = index.size - 32 * n;
    ASSERT_GT(entries_from, 32u + 4 * buckets);
    struct Case {
      std::string name;
      std::string bytes;
      bool whole;  // every entry proven
    };
    std::vector<Case> cases;
    auto flipped = [&](size_t at, uint8_t mask) {
      std::string b = good;
      b[at] = char(b[at] ^ mask);
      return b;
    };
    // A byte of a phrase whose change is the only explanation of the pool's
    // checksum (long segments meet a second, chance one now and then).
    size_t at = pool.offset + pool.size - 3;
    for (;; at -= 7) {
      std::string b = flipped(at, 0x80);
      uint64_t byte = 0;
      uint8_t mask = 0;
      const uint32_t diff =
          Crc32c(b.data() + pool.offset, pool.size) ^ Crc32c(good.data() + pool.offset, pool.size);
      if (SingleByteExplanations(pool.size, diff, &byte, &mask) == 1) break;
    }
    cases.push_back({"one byte that leaves no text", flipped(at, 0x80), true});
    cases.push_back({"one byte that leaves text", flipped(at, 0x01), false});
    std::string two = good;
    ASSERT_TRUE(ChanceExplained(&two, pool, strings_from, pool.size, 255, 1, false, 1));
    cases.push_back({"two adjacent pool bytes", two, false});
    two = good;
    ASSERT_TRUE(ChanceExplained(&two, pool, strings_from, pool.size, 31, 200, true, 2));
    cases.push_back({"two pool bytes that leave text", two, false});
    two = good;
    ASSERT_TRUE(ChanceExplained(&two, index, entries_from, index.size, 255, 31, false, 3));
    cases.push_back({"two index bytes", two, false});
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      WriteFile(path, c.bytes);
      std::filesystem::remove(path + ".wal");
      const Salvaged s = SalvageOf(path);
      for (const std::string& l : s.proven) ASSERT_EQ(original.count(l), 1u) << l;
      EXPECT_EQ(s.proven.size(), c.whole ? n : 0u);
      EXPECT_EQ(s.report.mended, c.whole ? 1u : 0u);
      // What parses is still there to recover by hand (an entry whose string
      // number was hit names no string: left out).
      EXPECT_GE(s.proven.size() + s.unproven.size(), n - 1);
      // The open below at the larger size: for the damage that was taken for
      // a mend before.
      if (n > 300 && c.name != "two adjacent pool bytes") continue;
      // The salvaging open returns and writes only what was proven.
      {
        LexiconStore store;
        ::testing::internal::CaptureStderr();
        ASSERT_EQ(store.Init(Salvaging(path)), Status::ok);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find(c.whole ? "no entry of it readable" : "entries still readable"),
                  std::string::npos)
            << err;
        EXPECT_EQ(store.GetStats().entry_count, c.whole ? n : 0u);
        std::set<std::string> sample;
        for (size_t i = 0; i < n; i += n / 50) sample.insert("a" + std::to_string(i));
        for (const std::string& l : StoreLines(store, sample))
          EXPECT_EQ(original.count(l), 1u) << l;
      }
      std::string detail;
      EXPECT_EQ(VerifySnapshotFile(nullptr, path, &detail), Status::ok) << detail;
      const Salvaged written = SalvageOf(path);
      for (const std::string& l : written.proven) ASSERT_EQ(original.count(l), 1u) << l;
      EXPECT_EQ(written.proven.size(), c.whole ? n : 0u);
    }
  }
}

// Every bit of the segment table's entries of the pool and the index, and
// cuts inside the table (in its count word, in each entry): the pool and the
// index are found by the writer's layout and proven by a checksum the table
// still holds, or, when the cut took theirs, by the layout (the header's
// entry count, no sign of damage). On a lexicon of 300 and one of 150,000
// entries (there a few of them): every entry kept, none wrong, but where a
// stored checksum's bit was hit (proven by nothing here).
TEST(StoreFaults, SalvageByTheLayoutWhenTheTableIsDamaged) {
  const std::string dir = testing::ScratchDir("salvage-table");
  const std::string path = dir + "/phrases.fldb";
  for (const size_t n : {size_t(300), size_t(150000)}) {
    SCOPED_TRACE(std::to_string(n) + " entries");
    const std::set<std::string> original = BuildLexicon(path, n);
    const std::string good = ReadFile(path);
    const size_t table = good.size() - 32 * testing::U32At(good, 36);
    auto check = [&](const std::string& what, const std::string& bytes, bool checksum_bit) {
      SCOPED_TRACE(what);
      WriteFile(path, bytes);
      const Salvaged s = SalvageOf(path);
      for (const std::string& l : s.proven) ASSERT_EQ(original.count(l), 1u) << l;
      if (checksum_bit) {
        // A stored checksum one bit off proves nothing (three damaged bytes
        // make that difference too); without a previous generation the
        // entries are only printed unproven.
        EXPECT_TRUE(s.proven.empty());
        EXPECT_EQ(s.unproven.size(), n);
        return;
      }
      EXPECT_EQ(s.status, Status::ok) << s.report.reason;
      EXPECT_EQ(s.proven.size(), n);
    };
    std::vector<size_t> bits;
    for (size_t bit = 0; bit < 2 * 32 * 8; ++bit) {
      // At the larger size: the pool's type and size, the index's offset and
      // checksum.
      if (n == 300 || bit == 1 || bit == 16 * 8 + 21 || bit == 256 + 8 * 8 + 3 ||
          bit == 256 + 24 * 8 + 5) {
        bits.push_back(bit);
      }
    }
    for (const size_t bit : bits) {
      std::string bad = good;
      bad[table + bit / 8] = char(bad[table + bit / 8] ^ (1 << (bit % 8)));
      const size_t in_entry = bit / 8 % 32;
      check("bit " + std::to_string(bit) + " of the table", bad, in_entry >= 24 && in_entry < 28);
    }
    for (const size_t to : {table - 2, table + 10, table + 32 + 20, table + 64 + 8}) {
      if (n > 300 && (to == table - 2 || to == table + 64 + 8)) continue;
      check("cut at " + std::to_string(to - table) + " of the table", good.substr(0, to), false);
    }
  }
}

// A file cut anywhere inside its prefix trie (or in the padding before it)
// keeps every entry: the pool and the index are whole, and a table that the
// trie's bytes seem to hold at the new end proves nothing, so the writer's
// layout decides. A cut inside the pool or the index says which it cut.
TEST(StoreFaults, EveryCutInsideTheTrieKeepsAllEntries) {
  const std::string dir = testing::ScratchDir("salvage-cuts");
  const std::string path = dir + "/phrases.fldb";
  const std::set<std::string> original = BuildLexicon(path, 300);
  const std::string good = ReadFile(path);
  const testing::SegmentAt index = testing::FindSegment(good, 2);
  const testing::SegmentAt trie = testing::FindSegment(good, 3);
  const size_t table = good.size() - 32 * testing::U32At(good, 36) - 4;
  size_t failed = 0;
  for (size_t to = index.offset + index.size; to <= table; ++to) {
    WriteFile(path, good.substr(0, to));
    const Salvaged s = SalvageOf(path);
    for (const std::string& l : s.proven) ASSERT_EQ(original.count(l), 1u) << l;
    if (s.proven.size() != 300 && failed++ < 5) {
      ADD_FAILURE() << "cut at " << to << " (" << to - trie.offset
                    << " into the trie): " << s.proven.size() << " kept, " << s.report.reason;
    }
  }
  EXPECT_EQ(failed, 0u);
  const testing::SegmentAt pool = testing::FindSegment(good, 1);
  for (const auto& [to, says] :
       {std::pair(size_t(1000), "the pool is cut short"),
        std::pair(pool.offset + pool.size / 2, "the pool is cut short"),
        std::pair(index.offset + index.size / 2, "the index is cut short")}) {
    WriteFile(path, good.substr(0, to));
    const Salvaged s = SalvageOf(path);
    EXPECT_TRUE(s.proven.empty());
    EXPECT_EQ(s.report.claimed, 300u) << to;  // also below 8 bytes an entry
    EXPECT_NE(s.report.reason.find(says), std::string::npos) << to << ": " << s.report.reason;
  }
}

// A disk that is full for new files: every write to a temporary file fails as
// write(2) does there.
class FullDiskFileSystem : public testing::ForwardingFileSystem {
 public:
  class FullFile : public WritableFile {
   public:
    explicit FullFile(std::unique_ptr<WritableFile> f) : f_(std::move(f)) {}
    Status Append(const void*, size_t) override {
      errno = ENOSPC;
      return Status::io_error;
    }
    Status WriteAt(uint64_t, const void*, size_t) override {
      errno = ENOSPC;
      return Status::io_error;
    }
    Status Sync() override { return f_->Sync(); }
    Status Truncate(uint64_t size) override { return f_->Truncate(size); }
    Status Close() override { return f_->Close(); }

   private:
    std::unique_ptr<WritableFile> f_;
  };
  // Files whose names end so meet the full disk.
  explicit FullDiskFileSystem(std::string suffix = ".tmp") : suffix_(std::move(suffix)) {}
  Status OpenWritable(const std::string& path, OpenMode m, uint32_t mode,
                      std::unique_ptr<WritableFile>* out) override {
    const Status s = fs_->OpenWritable(path, m, mode, out);
    if (s == Status::ok && path.size() > suffix_.size() &&
        path.compare(path.size() - suffix_.size(), suffix_.size(), suffix_) == 0) {
      *out = std::make_unique<FullFile>(std::move(*out));
    }
    return s;
  }

 private:
  std::string suffix_;
};

// Every line the store writes names the file and why: a snapshot too short
// for its header, opened strictly or with salvage, and a snapshot write on a
// full disk.
TEST(StoreFaults, EveryLineGivesItsReason) {
  const std::string dir = testing::ScratchDir("reasons");
  const std::string path = dir + "/lex.fldb";
  FullDiskFileSystem full;
  struct Case {
    const char* name;
    bool salvage;
    bool full_disk;
    std::vector<std::string> says;
  };
  const std::vector<Case> cases = {
      {"short snapshot",
       false,
       false,
       {"snapshot damaged: " + path + " (shorter than its 72-byte header (50 bytes)); not opened"}},
      {"short snapshot, salvaged",
       true,
       false,
       {"snapshot damaged: " + path + " (shorter than its 72-byte header (50 bytes)); kept as",
        "no entry of it readable (shorter than the 72-byte header)"}},
      {"full disk",
       false,
       true,
       {"snapshot write failed: " + path + " (Failed to write temporary file: " + path +
        ".tmp: " + std::strerror(ENOSPC) + "); the file is unchanged"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    if (!c.full_disk) WriteFile(path, std::string(50, 'x'));
    if (!c.full_disk) WriteFile(path + ".wal", "");
    InitOptions o = Salvaging(path);
    o.salvage_damaged_log = c.salvage;
    if (c.full_disk) o.file_system = &full;
    LexiconStore s;
    ::testing::internal::CaptureStderr();
    const Status init = s.Init(o);
    if (c.full_disk) {
      ASSERT_EQ(init, Status::ok);
      ASSERT_EQ(s.Upsert("a", ExtraView::Number(1), "p"), Status::ok);
      EXPECT_EQ(s.WriteSnapshot(path, nullptr, nullptr), Status::io_error);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    for (const std::string& want : c.says) EXPECT_NE(err.find(want), std::string::npos) << err;
    EXPECT_EQ(err.find("()"), std::string::npos) << err;
    EXPECT_EQ(err.find("io_error"), std::string::npos) << err;
  }
}

// The lock file and the log removed under a running writer: a second writer
// opens and acknowledges changes. While it is open, the first writer refuses
// every change and snapshot with a line naming the holder; once it closed,
// the first takes the files back and logs its own unsaved changes over the
// second's (whose snapshot, if it wrote one, it loads). Nothing acknowledged
// by either is lost.
TEST(StoreFaults, LockFileAndLogRemovedUnderAWriter) {
  struct Case {
    const char* name;
    bool second_snapshots;  // the second writer writes a snapshot
    bool second_open;       // the first writer's next change meets it open
  };
  for (const Case& c :
       {Case{"second closed", false, false}, Case{"second closed after a snapshot", true, false},
        Case{"second still open", false, true}}) {
    SCOPED_TRACE(c.name);
    const std::string path = testing::ScratchDir("logs-gone") + "/lex.fldb";
    InitOptions o;
    o.snapshot_path = path.c_str();
    o.fsync_mode = kFsyncEveryChange;
    auto first = std::make_unique<LexiconStore>();
    ASSERT_EQ(first->Init(o), Status::ok);
    for (int i = 0; i < 40; ++i)
      ASSERT_EQ(first->Upsert(Code(i), ExtraView::Number(1), "a"), Status::ok);
    ASSERT_EQ(first->WriteSnapshot(path, nullptr, nullptr), Status::ok);
    for (int i = 40; i < 100; ++i) {
      ASSERT_EQ(first->Upsert(Code(i), ExtraView::Number(1), "a"), Status::ok);
    }
    ASSERT_EQ(first->Erase(Code(0), ExtraView::Number(1)), Status::ok);
    ASSERT_EQ(::unlink((path + ".lock").c_str()), 0);
    ASSERT_EQ(::unlink((path + ".wal").c_str()), 0);

    auto second = std::make_unique<LexiconStore>();
    ASSERT_EQ(second->Init(o), Status::ok);
    for (int i = 100; i < 150; ++i) {
      ASSERT_EQ(second->Upsert(Code(i), ExtraView::Number(2), "b"), Status::ok);
    }
    if (c.second_snapshots) {
      ASSERT_EQ(second->WriteSnapshot(path, nullptr, nullptr), Status::ok);
    }
    if (c.second_open) {
      ::testing::internal::CaptureStderr();
      EXPECT_EQ(first->Upsert("refused", ExtraView::Number(1), "x"), Status::permission_denied);
      EXPECT_EQ(first->WriteSnapshot(path, nullptr, nullptr), Status::permission_denied);
      const std::string err = ::testing::internal::GetCapturedStderr();
      EXPECT_NE(err.find("log of " + path + " was removed or replaced"), std::string::npos) << err;
      EXPECT_NE(err.find("store in use: " + path + " is open for writing in process " +
                         std::to_string(::getpid())),
                std::string::npos)
          << err;
      ASSERT_EQ(second->Upsert(Code(150), ExtraView::Number(2), "b"), Status::ok);
    }
    second.reset();

    ::testing::internal::CaptureStderr();
    ASSERT_EQ(first->Upsert("last", ExtraView::Number(1), "a"), Status::ok);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("files of " + path + " taken again"), std::string::npos) << err;
    ASSERT_EQ(first->WriteSnapshot(path, nullptr, nullptr), Status::ok);
    first.reset();

    LexiconStore after;
    ASSERT_EQ(after.Init(o), Status::ok);
    EXPECT_TRUE(StoreItems(after, Code(0)).empty());
    for (int i = 1; i < 100; ++i) EXPECT_EQ(StoreItems(after, Code(i)).size(), 1u) << i;
    const int second_last = c.second_open ? 151 : 150;
    for (int i = 100; i < second_last; ++i) {
      EXPECT_EQ(StoreItems(after, Code(i)), std::vector<std::string>{"n:2=b"}) << i;
    }
    EXPECT_EQ(StoreItems(after, "last").size(), 1u);
    EXPECT_TRUE(StoreItems(after, "refused").empty());
  }
}

// Runs a shell command; its standard error.
std::string StderrOf(const std::string& cmd, int* exit_code) {
  const std::string err = testing::ScratchDir("cmd-err") + "/err.txt";
  const int rc = std::system((cmd + " > /dev/null 2> '" + err + "'").c_str());
  *exit_code = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return ReadFile(err);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// vexa-fldb build over a store that a writer holds is refused with a line
// (the writer's content and its next snapshot would replace each other);
// a reader alone holding it is named as a reader; once they closed, the
// build goes through, and a store of another primary-key mode refuses the
// built file as damage, with a line naming both modes.
TEST(StoreFaults, BuildOverAHeldStoreIsRefused) {
  const char* bin = std::getenv("VEXA_BINARY_DIR");
  ASSERT_NE(bin, nullptr) << "VEXA_BINARY_DIR names the build tree (set by ctest)";
  const std::string dir = testing::ScratchDir("build-held");
  const std::string path = dir + "/lex.fldb";
  WriteFile(dir + "/in.txt", "ni\tyou\t1\nhao\tgood\t2\n");
  const std::string build =
      std::string(bin) + "/bin/vexa-fldb build '" + dir + "/in.txt' '" + path + "'";
  InitOptions o;
  o.snapshot_path = path.c_str();
  {
    LexiconStore writer;
    ASSERT_EQ(writer.Init(o), Status::ok);
    ASSERT_EQ(writer.Upsert("a", ExtraView::Number(1), "p"), Status::ok);
    ASSERT_EQ(writer.WriteSnapshot(path, nullptr, nullptr), Status::ok);
    const std::string before = ReadFile(path);
    int rc = 0;
    const std::string err = StderrOf(build, &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_NE(err.find(path + " is open for writing in process " + std::to_string(::getpid()) +
                       "; not built"),
              std::string::npos)
        << err;
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_EQ(StoreItems(writer, "a"), std::vector<std::string>{"n:1=p"});
  }
  {
    // Only a reader holds it: the line names a reader.
    InitOptions ro = o;
    ro.read_only = true;
    LexiconStore reader;
    ASSERT_EQ(reader.Init(ro), Status::ok);
    const std::string before = ReadFile(path);
    int rc = 0;
    const std::string err = StderrOf(build, &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_NE(err.find(path + " is open for reading in process " + std::to_string(::getpid()) +
                       "; not built"),
              std::string::npos)
        << err;
    EXPECT_EQ(ReadFile(path), before);
  }
  {
    // A reader beside no lock file (a lexicon made by build) is named too.
    ASSERT_EQ(::unlink((path + ".lock").c_str()), 0);
    InitOptions ro = o;
    ro.read_only = true;
    LexiconStore reader;
    ASSERT_EQ(reader.Init(ro), Status::ok);
    const std::string before = ReadFile(path);
    int rc = 0;
    const std::string err = StderrOf(build, &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_NE(err.find(path + " is open for reading in process " + std::to_string(::getpid()) +
                       "; not built"),
              std::string::npos)
        << err;
    EXPECT_EQ(ReadFile(path), before);
  }
  int rc = 0;
  const std::string err = StderrOf(build, &rc);
  ASSERT_EQ(rc, 0) << err;
  LexiconStore other_mode;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(other_mode.Init(o), Status::corrupted);
  const std::string line = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(line.find("snapshot damaged: " + path + " (its primary-key mode byte says mode 0"),
            std::string::npos)
      << line;
  o.primary_key_mode = PrimaryKeyMode::keep_all;
  LexiconStore same_mode;
  ASSERT_EQ(same_mode.Init(o), Status::ok);
  EXPECT_EQ(StoreItems(same_mode, "ni"), std::vector<std::string>{"n:1=you"});
}

// A writer whose log and lock file were removed while it sat idle, while a
// second writer opened and holds the store: its synced changes outlive it
// (kept in a log of their own, which the next writer applies, or logged
// again when it takes the files back), whether it first meets the second
// writer's refusals (whose line is limited per call site) or simply closes.
// Its changes are older than every change of the second writer: where the
// second updated or erased the same key, the second's change stays; one
// copy of each change in every key mode; a read-only open is told that
// kept changes wait for a writer.
TEST(StoreFaults, IdleWriterKeepsWhatItAcknowledged) {
  enum Ending { kCloses, kRefusedThenCloses, kTakesFilesBack };
  // The key modes: entries appended (keep all; one per code with its flag,
  // the default), one entry per (code, extra), one entry per code.
  enum Keys { kAppend, kPerExtra, kPerCode };
  struct Mode {
    const char* name;
    PrimaryKeyMode mode;
    bool flag;
    Keys keys;
  };
  struct Case {
    std::string name;
    Mode mode;
    Ending ending;
  };
  std::vector<Case> cases;
  for (const Mode& mode :
       {Mode{"keep all", PrimaryKeyMode::keep_all, true, kAppend},
        Mode{"one per code, flag", PrimaryKeyMode::one_per_code, true, kAppend},
        Mode{"one per code", PrimaryKeyMode::one_per_code, false, kPerCode},
        Mode{"unique code and extra", PrimaryKeyMode::unique_code_extra, true, kPerExtra}}) {
    for (const auto& [ending_name, ending] :
         {std::pair("closes", kCloses), std::pair("refused, then closes", kRefusedThenCloses),
          std::pair("takes the files back", kTakesFilesBack)}) {
      cases.push_back({std::string(mode.name) + ", " + ending_name, mode, ending});
    }
  }
  bool first_refusals = true;  // the refusal line is limited per minute
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = testing::ScratchDir("idle-writer") + "/lex.fldb";
    InitOptions o;
    o.snapshot_path = path.c_str();
    o.fsync_mode = kFsyncEveryChange;
    o.primary_key_mode = c.mode.mode;
    o.primary_key_flag = c.mode.flag;
    const bool keep_all = c.mode.keys == kAppend;
    auto first = std::make_unique<LexiconStore>();
    ASSERT_EQ(first->Init(o), Status::ok);
    for (int i = 0; i < 22; ++i) {
      ASSERT_EQ(first->Upsert(Code(i), ExtraView::Number(1), "base"), Status::ok);
    }
    ASSERT_EQ(first->WriteSnapshot(path, nullptr, nullptr), Status::ok);
    for (int i = 0; i < 20; ++i) {  // acknowledged, in the log only
      ASSERT_EQ(first->Upsert(Code(i), ExtraView::Number(1), "first"), Status::ok);
    }
    for (int i : {20, 21}) ASSERT_EQ(first->Erase(Code(i), ExtraView::Number(1)), Status::ok);
    ASSERT_EQ(::unlink((path + ".lock").c_str()), 0);
    ASSERT_EQ(::unlink((path + ".wal").c_str()), 0);
    // The second writer sees the snapshot: it updates keys 0-9, erases
    // 10-14 and leaves 15-19, all after the first writer's changes.
    auto second = std::make_unique<LexiconStore>();
    ASSERT_EQ(second->Init(o), Status::ok);
    for (int i = 0; i < 10; ++i) {
      ASSERT_EQ(second->Upsert(Code(i), ExtraView::Number(1), "second"), Status::ok);
    }
    for (int i = 10; i < 15; ++i)
      ASSERT_EQ(second->Erase(Code(i), ExtraView::Number(1)), Status::ok);
    // Beside (or over) an entry the first writer erased.
    ASSERT_EQ(second->Upsert(Code(20), ExtraView::Number(1), "second"), Status::ok);
    ASSERT_EQ(second->Upsert(Code(100), ExtraView::Number(2), "second"), Status::ok);

    ::testing::internal::CaptureStderr();
    const int refused_calls = c.ending == kRefusedThenCloses ? 31 : c.ending == kTakesFilesBack;
    for (int i = 0; i < refused_calls; ++i) {
      EXPECT_EQ(first->Upsert("refused", ExtraView::Number(1), "x"), Status::permission_denied);
    }
    if (c.ending != kTakesFilesBack) first.reset();  // while the second still holds the store
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("another writer holds " + path +
                       ": this writer's 22 changes that no snapshot holds are kept in " + path +
                       ".wal.kept; the next writer to open the store applies them"),
              std::string::npos)
        << err;
    EXPECT_EQ(Count(err, "are kept in"), 1u) << err;
    EXPECT_LE(Count(err, "store in use: "), size_t(vexa::trace::SiteLimit::kLinesPerInterval))
        << err;
    if (refused_calls > 0 && first_refusals) {
      EXPECT_GE(Count(err, "store in use: "), 1u) << err;
      first_refusals = false;
    }
    second.reset();

    ::testing::internal::CaptureStderr();
    {
      InitOptions ro = o;
      ro.read_only = true;
      LexiconStore reader;
      ASSERT_EQ(reader.Init(ro), Status::ok);
      EXPECT_EQ(StoreItems(reader, Code(100)), std::vector<std::string>{"n:2=second"});
    }
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("changes another writer kept in " + path +
                       ".wal.kept wait for the next "
                       "writer to open " +
                       path),
              std::string::npos)
        << err;

    ::testing::internal::CaptureStderr();
    if (c.ending == kTakesFilesBack) {
      ASSERT_EQ(first->Upsert("last", ExtraView::Number(1), "a"), Status::ok);
      first.reset();
    }
    auto check = [&](const LexiconStore& s) {
      for (int i = 0; i < 20; ++i) {
        std::vector<std::string> want;
        // Where upserts append, the first writer's append stands beside the
        // second's; an erase of the second wins.
        if (keep_all && i < 10) want = {"n:1=base", "n:1=first"};
        if (i < 10) want.push_back("n:1=second");
        if (i >= 15)
          want = keep_all ? std::vector<std::string>{"n:1=base", "n:1=first"}
                          : std::vector<std::string>{"n:1=first"};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(StoreItems(s, Code(i)), want) << i;
      }
      // The first writer's erases stand; the second's later entry too.
      EXPECT_EQ(StoreItems(s, Code(20)), std::vector<std::string>{"n:1=second"});
      EXPECT_TRUE(StoreItems(s, Code(21)).empty());
      EXPECT_EQ(StoreItems(s, Code(100)), std::vector<std::string>{"n:2=second"});
      EXPECT_TRUE(StoreItems(s, "refused").empty());
    };
    {
      LexiconStore next;
      ASSERT_EQ(next.Init(o), Status::ok);
      check(next);
    }
    const std::string applied = ::testing::internal::GetCapturedStderr();
    const std::string counts = keep_all ? "17" : "6";
    const std::string left = keep_all ? "5" : "16";
    if (c.ending == kTakesFilesBack) {
      EXPECT_NE(applied.find("files of " + path + " taken again"), std::string::npos) << applied;
      EXPECT_NE(applied.find(counts + " changes of this writer logged again over them, " + left +
                             " left out: another writer changed their keys later"),
                std::string::npos)
          << applied;
      // Its kept copy went when they were logged again.
      EXPECT_EQ(applied.find("kept in " + path + ".wal.kept applied"), std::string::npos)
          << applied;
    } else {
      EXPECT_NE(applied.find(counts + " changes another writer kept in " + path +
                             ".wal.kept applied to " + path + ", " + left +
                             " left out: a later change of their keys came first"),
                std::string::npos)
          << applied;
    }
    EXPECT_FALSE(std::filesystem::exists(path + ".wal.kept"));
    LexiconStore again;  // applied once: the changes are the store's own now
    ASSERT_EQ(again.Init(o), Status::ok);
    check(again);
  }
}

// A second writer that took the first one's log over (a copy of it put at
// the log's name, the lock file gone) replays its changes and changes on
// over them: erases and updates of keys that only the first writer's log
// held, appends beside its appends. The first writer, whether it meets the
// second still open or takes the files back once it closed, applies none of
// its changes again: each acknowledged append is there once, and every
// later change and erase of the second writer stands, in every key mode.
TEST(StoreFaults, WriterWhoseLogAnotherTookAppliesNothingTwice) {
  struct Mode {
    const char* name;
    PrimaryKeyMode mode;
    bool flag;
  };
  for (const Mode& m : {Mode{"keep all", PrimaryKeyMode::keep_all, true},
                        Mode{"one per code, flag", PrimaryKeyMode::one_per_code, true},
                        Mode{"one per code", PrimaryKeyMode::one_per_code, false},
                        Mode{"unique code and extra", PrimaryKeyMode::unique_code_extra, true}}) {
    for (const bool second_open : {true, false}) {
      for (const bool snapshot : {false, true}) {
        SCOPED_TRACE(std::string(m.name) +
                     (second_open ? ", second still open" : ", second closed") +
                     (snapshot ? ", second wrote a snapshot" : ""));
        const std::string path = testing::ScratchDir("taken-log") + "/lex.fldb";
        InitOptions o;
        o.snapshot_path = path.c_str();
        o.fsync_mode = kFsyncEveryChange;
        o.auto_snapshot = false;
        o.primary_key_mode = m.mode;
        o.primary_key_flag = m.flag;
        std::set<std::string> codes;
        auto first = std::make_unique<LexiconStore>();
        ASSERT_EQ(first->Init(o), Status::ok);
        for (int i = 0; i < 6; ++i) {
          codes.insert(Code(i));
          ASSERT_EQ(first->Upsert(Code(i), ExtraView::Number(1), "base"), Status::ok);
        }
        ASSERT_EQ(first->WriteSnapshot(path, nullptr, nullptr), Status::ok);
        for (int i = 0; i < 12; ++i) {  // keys 6-11 only in this log
          codes.insert(Code(i));
          ASSERT_EQ(first->Upsert(Code(i), ExtraView::Number(1), "first"), Status::ok);
        }
        // The log is taken over: a copy of it under its name.
        const std::string log = ReadFile(path + ".wal");
        WriteFile(path + ".wal.copy", log);
        ASSERT_EQ(::rename((path + ".wal.copy").c_str(), (path + ".wal").c_str()), 0);
        ASSERT_EQ(::unlink((path + ".lock").c_str()), 0);
        auto second = std::make_unique<LexiconStore>();
        ASSERT_EQ(second->Init(o), Status::ok);
        ASSERT_EQ(StoreItems(*second, Code(7)), std::vector<std::string>{"n:1=first"});
        for (int i : {0, 6, 7}) ASSERT_EQ(second->Erase(Code(i), ExtraView::Number(1)), Status::ok);
        for (int i : {1, 8}) {
          ASSERT_EQ(second->Upsert(Code(i), ExtraView::Number(1), "second"), Status::ok);
        }
        if (snapshot) {
          ASSERT_EQ(second->WriteSnapshot(path, nullptr, nullptr), Status::ok);
        }
        const std::multiset<std::string> want = StoreLines(*second, codes);
        ::testing::internal::CaptureStderr();
        if (second_open) {
          EXPECT_EQ(first->Upsert("refused", ExtraView::Number(1), "x"), Status::permission_denied);
          first.reset();
          second.reset();
        } else {
          second.reset();
          ASSERT_EQ(first->Upsert("last", ExtraView::Number(1), "x"), Status::ok);
          first.reset();
        }
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(std::filesystem::exists(path + ".wal.kept")) << err;
        for (int round = 0; round < 2; ++round) {
          LexiconStore next;
          ASSERT_EQ(next.Init(o), Status::ok);
          EXPECT_EQ(StoreLines(next, codes), want) << err;
          EXPECT_EQ(StoreItems(next, "last").size(), second_open ? 0u : 1u);
        }
      }
    }
  }
}

// Lines for what used to fail silently: a damaged primary-key mode byte of
// the header (under no checksum), a temporary snapshot a killed write left
// behind, and a full disk under a log append.
TEST(StoreFaults, ModeByteStaleTemporaryAndFullLogHaveLines) {
  const std::string dir = testing::ScratchDir("more-lines");
  const std::string path = dir + "/lex.fldb";
  {
    LexiconStore s;
    ASSERT_EQ(s.Init(Salvaging(path)), Status::ok);
    for (size_t i = 0; i < 300; ++i) {
      ASSERT_EQ(s.Upsert(Code(i), ExtraView::Number(i), "p"), Status::ok);
    }
    ASSERT_EQ(s.WriteSnapshot(path, nullptr, nullptr), Status::ok);
  }
  const std::string good = ReadFile(path);
  ASSERT_EQ(static_cast<uint8_t>(good[46]), 2u);  // unique_code_extra
  struct Case {
    const char* name;
    uint8_t bit;
    bool salvage;
    Status status;
    std::string says;
    size_t entries;
  };
  const std::vector<Case> cases = {
      {"no mode, strict", 0x04, false, Status::corrupted,
       "snapshot damaged: " + path + " (its primary-key mode byte holds 6, no mode); not opened",
       0},
      {"no mode, salvaged", 0x04, true, Status::ok,
       "snapshot damaged: " + path + " (its primary-key mode byte holds 6, no mode); kept as", 300},
      // Another mode (2 became 0): a damaged byte, or the file of another
      // store; the salvage reads its entries into the store's own mode.
      {"another mode, strict", 0x02, false, Status::corrupted,
       "snapshot damaged: " + path +
           " (its primary-key mode byte says mode 0 (flag 1), this store keeps mode 2 (flag 1): a "
           "damaged byte, or the file of another store); not opened (a store opened with "
           "salvage_damaged_log keeps it aside and opens with what it still proves: vexa-fldb "
           "dump --salvage " +
           path + " prints that)",
       0},
      {"another mode, salvaged", 0x02, true, Status::ok,
       "snapshot damaged: " + path +
           " (its primary-key mode byte says mode 0 (flag 1), this store keeps mode 2 (flag 1): a "
           "damaged byte, or the file of another store); kept as",
       300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = good;
    bad[46] = static_cast<char>(bad[46] ^ c.bit);
    WriteFile(path, bad);
    std::filesystem::remove(path + ".wal");
    InitOptions o = Salvaging(path);
    o.salvage_damaged_log = c.salvage;
    LexiconStore s;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(s.Init(o), c.status);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    if (c.entries) {
      EXPECT_EQ(s.GetStats().entry_count, c.entries);
      EXPECT_EQ(StoreItems(s, Code(299)), std::vector<std::string>{"n:299=p"});
    }
  }

  // One per code: a flipped flag bit beside the mode byte is named as the
  // flag.
  {
    const std::string flagged = dir + "/flag.fldb";
    InitOptions o = Salvaging(flagged);
    o.primary_key_mode = PrimaryKeyMode::one_per_code;
    o.primary_key_flag = false;
    {
      LexiconStore s;
      ASSERT_EQ(s.Init(o), Status::ok);
      ASSERT_EQ(s.Upsert("a", ExtraView::Number(1), "p"), Status::ok);
      ASSERT_EQ(s.WriteSnapshot(flagged, nullptr, nullptr), Status::ok);
    }
    std::string bad = ReadFile(flagged);
    bad[47] = static_cast<char>(bad[47] ^ 0x01);
    WriteFile(flagged, bad);
    o.salvage_damaged_log = false;
    LexiconStore s;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(s.Init(o), Status::corrupted);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("(its primary-key flag says 1, this store keeps mode 1 with flag 0: a "
                       "damaged byte, or the file of another store)"),
              std::string::npos)
        << err;
  }

  // A stale temporary file goes at a writer's open (the lock file held),
  // never at a read-only one's.
  WriteFile(path, good);
  WriteFile(path + ".tmp", "half a snapshot");
  {
    InitOptions ro = Salvaging(path);
    ro.read_only = true;
    LexiconStore reader;
    ASSERT_EQ(reader.Init(ro), Status::ok);
    EXPECT_TRUE(std::filesystem::exists(path + ".tmp"));
  }
  {
    LexiconStore writer;
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(writer.Init(Salvaging(path)), Status::ok);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("temporary file " + path + ".tmp of an unfinished write removed"),
              std::string::npos)
        << err;
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  }

  // The log's disk is full: the change is refused with the system's reason.
  FullDiskFileSystem full(".wal");
  InitOptions o = Salvaging(path);
  o.file_system = &full;
  LexiconStore s;
  ASSERT_EQ(s.Init(o), Status::ok);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(s.Upsert("new", ExtraView::Number(1), "p"), Status::io_error);
  EXPECT_EQ(s.Erase(Code(1), ExtraView::Number(1)), Status::io_error);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("cannot append to the log " + path + ".wal: " + std::strerror(ENOSPC) +
                     "; the change is refused"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("cannot append to the log " + path + ".wal: " + std::strerror(ENOSPC) +
                     "; the erase is refused"),
            std::string::npos)
      << err;
  EXPECT_TRUE(StoreItems(s, "new").empty());
  EXPECT_EQ(StoreItems(s, Code(1)), std::vector<std::string>{"n:1=p"});
}

std::atomic<int> g_host_sigio{0};
void HostSigio(int) { g_host_sigio.fetch_add(1); }

// The host blocks SIGIO, ignores it or takes it with its own handler after
// the store opened its mapped lexicon; then another process copies a backup
// of the same size over the file. The copy goes through at once (no process
// is held for the kernel's lease-break time) and the store answers corrupted
// with a line, never the new bytes as if nothing happened.
TEST(StoreFaults, HostTakesSigioAfterTheOpen) {
  const std::string dir = testing::ScratchDir("sigio");
  const std::string path = dir + "/lex.fldb";
  const std::string good = BuildSnapshot(path, 40000, 'a');
  const std::string backup = BuildSnapshot(dir + "/backup.fldb", 40000, 'b');
  ASSERT_EQ(backup.size(), good.size());
  enum class Host { blocks, ignores, handles };
  for (const Host host : {Host::blocks, Host::ignores, Host::handles}) {
    SCOPED_TRACE(host == Host::blocks ? "blocked" : host == Host::ignores ? "ignored" : "handled");
    OverwriteInPlace(path, good);
    InitOptions o;
    o.snapshot_path = path.c_str();
    o.read_only = true;
    LexiconStore store;
    ASSERT_EQ(store.Init(o), Status::ok);
    ASSERT_EQ(StoreItems(store, Code(3)), std::vector<std::string>{"n:1=" + Phrase('a', 3)});

    sigset_t io, old_mask;
    sigemptyset(&io);
    sigaddset(&io, SIGIO);
    struct sigaction old_action {
    }, action{};
    sigemptyset(&action.sa_mask);
    action.sa_handler = host == Host::ignores ? SIG_IGN : HostSigio;
    ASSERT_EQ(::pthread_sigmask(host == Host::blocks ? SIG_BLOCK : SIG_UNBLOCK, &io, &old_mask), 0);
    if (host != Host::blocks) {
      ASSERT_EQ(::sigaction(SIGIO, &action, &old_action), 0);
    }

    // The store's background check may be the first to see the copy.
    ::testing::internal::CaptureStderr();
    const pid_t cp = ::fork();
    ASSERT_GE(cp, 0);
    if (cp == 0) {  // a copy the way cp makes it
      const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
      const bool ok =
          fd >= 0 && ::write(fd, backup.data(), backup.size()) == ssize_t(backup.size());
      ::_exit(ok && ::close(fd) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(cp, &status, 0), cp);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(store.LookupExact(Code(3), 0, 10).status, Status::corrupted);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("snapshot damaged: " + path + " (the file was changed in place"),
              std::string::npos)
        << err;

    if (host != Host::blocks) {
      ASSERT_EQ(::sigaction(SIGIO, &old_action, nullptr), 0);
    }
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr), 0);
    EXPECT_EQ(g_host_sigio.load(), 0);  // the lease's signal never reached the host
  }
}

}  // namespace
}  // namespace vexa::fldb
