// vexa-fldb round trip: text -> snapshot -> dump gives the same entries.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "persistence.h"
#include "test_util.h"
#include "vexa/fldb/bulk_builder.h"

extern char** environ;

namespace vexa::fldb {
namespace {

std::string Tool() { return std::string(std::getenv("VEXA_BINARY_DIR")) + "/bin/vexa-fldb"; }

int RunTool(std::vector<std::string> args, const std::string& out_file) {
  args.insert(args.begin(), Tool());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> v;
  for (std::string l; std::getline(in, l);) v.push_back(l);
  std::sort(v.begin(), v.end());
  return v;
}

TEST(VexaFldbTool, RoundTrip) {
  const std::string dir = testing::ScratchDir("tool");
  const std::vector<std::string> entries = {"ni\t你\t10", "ni\t泥\t3",     "nihao\t你好\t7",
                                            "a\t啊\t1",   "zhong\t中\t99", "zhong\t种\t2"};
  {
    std::ofstream out(dir + "/in.txt");
    out << "# comment\n";
    for (const auto& e : entries) out << e << "\n";
  }
  const std::string fldb = dir + "/out.fldb";
  ASSERT_EQ(RunTool({"build", dir + "/in.txt", fldb}, dir + "/build.out"), 0);
  ASSERT_EQ(RunTool({"dump", fldb}, dir + "/dump.txt"), 0);
  std::vector<std::string> want = entries;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Lines(dir + "/dump.txt"), want);
  EXPECT_EQ(RunTool({"verify", fldb}, dir + "/verify.txt"), 0);
  EXPECT_EQ(Lines(dir + "/verify.txt"), std::vector<std::string>{fldb + ": CRC check OK"});
  ASSERT_EQ(RunTool({"stats", fldb}, dir + "/stats.txt"), 0);
  const auto stats = Lines(dir + "/stats.txt");
  EXPECT_NE(std::find(stats.begin(), stats.end(), "entries\t6"), stats.end());
  EXPECT_NE(std::find(stats.begin(), stats.end(), "codes\t4"), stats.end());
  // A damaged file is reported.
  std::string bytes;
  {
    std::ifstream in(fldb, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    bytes = testing::Flipped(ss.str(), 140);
  }
  std::ofstream(fldb, std::ios::binary) << bytes;
  EXPECT_EQ(RunTool({"verify", fldb}, dir + "/verify.txt"), 1);
  EXPECT_NE(RunTool({"dump", fldb}, dir + "/dump.txt"), 0);
  // A primary-key mode byte that names no mode (under no checksum) fails
  // the check too, as a store's open refuses it.
  bytes = testing::Flipped(bytes, 140);
  bytes[46] = 7;
  std::ofstream(fldb, std::ios::binary | std::ios::trunc) << bytes;
  EXPECT_EQ(RunTool({"verify", fldb}, dir + "/verify.txt"), 1);
  EXPECT_EQ(Lines(dir + "/verify.txt"),
            std::vector<std::string>{fldb + ": its primary-key mode byte holds 7, no mode"});
  EXPECT_EQ(RunTool({"nonsense"}, dir + "/x.txt"), 2);
}

// A damaged file still gives its phrases back: a damaged prefix trie (derived
// from the entries) costs nothing, and dump --salvage prints what the rest
// still holds, a damaged byte-order byte or a failed checksum notwithstanding.
TEST(VexaFldbTool, DumpOfDamagedFiles) {
  const std::string dir = testing::ScratchDir("tool-damage");
  const std::vector<std::string> entries = {"ni\t你\t10", "ni\t泥\t3", "nihao\t你好\t7",
                                            "zhong\t中\t99"};
  {
    std::ofstream out(dir + "/in.txt");
    for (const auto& e : entries) out << e << "\n";
  }
  const std::string fldb = dir + "/good.fldb";
  ASSERT_EQ(RunTool({"build", dir + "/in.txt", fldb}, dir + "/build.out"), 0);
  std::string good;
  {
    std::ifstream in(fldb, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    good = ss.str();
  }
  // The prefix trie: the third entry of the segment table at the end.
  const uint32_t k = testing::U32At(good, 36);
  ASSERT_EQ(k, 3u);
  const size_t trie_entry = good.size() - 32 * 3 + 64;
  uint64_t trie_at = 0, pool_at = 0, pool_size = 0;
  std::memcpy(&trie_at, good.data() + trie_entry + 8, 8);
  std::memcpy(&pool_at, good.data() + trie_entry - 64 + 8, 8);
  std::memcpy(&pool_size, good.data() + trie_entry - 64 + 16, 8);
  std::vector<std::string> want = entries;
  std::sort(want.begin(), want.end());
  struct Case {
    const char* name;
    size_t byte;
    int dump;          // exit status of a plain dump
    bool all_entries;  // --salvage prints exactly the entries
  };
  const Case cases[] = {
      {"prefix trie", size_t(trie_at) + 9, 0, true},
      {"byte-order byte", 40, 1, true},
      {"a phrase's bytes", size_t(pool_at + pool_size) - 1, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bad = dir + "/bad.fldb";
    std::ofstream(bad, std::ios::binary) << testing::Flipped(good, c.byte);
    EXPECT_EQ(RunTool({"dump", bad}, dir + "/dump.txt"), c.dump);
    if (c.dump == 0) {
      EXPECT_EQ(Lines(dir + "/dump.txt"), want);
    }
    ASSERT_EQ(RunTool({"dump", "--salvage", bad}, dir + "/salvage.txt"), 0);
    const auto got = Lines(dir + "/salvage.txt");
    if (c.all_entries) {
      EXPECT_EQ(got, want);
    } else {
      EXPECT_EQ(got.size(), want.size());
    }
  }
}

// dump --salvage --unproven of a pool whose damaged bytes became a line
// end, a tab, a zero byte and a backslash: every row stays one row of four
// columns with its mark, the bytes escaped; build refuses the rows.
TEST(VexaFldbTool, UnprovenRowsAreEscaped) {
  const std::string dir = testing::ScratchDir("tool-unproven");
  {
    std::ofstream out(dir + "/in.txt");
    out << "a\talpha\t1\nb\tbeta\t2\nc\tgamma\t3\nd\tdelta\t4\ne\tepsilon\t5\n";
  }
  const std::string fldb = dir + "/bad.fldb";
  ASSERT_EQ(RunTool({"build", dir + "/in.txt", fldb}, dir + "/build.out"), 0);
  std::string bytes;
  {
    std::ifstream in(fldb, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    bytes = ss.str();
  }
  const struct {
    const char* phrase;
    size_t at;
    char to;
  } damage[] = {{"alpha", 1, '\n'}, {"beta", 1, '\t'}, {"gamma", 2, '\0'}, {"delta", 1, '\\'}};
  for (const auto& d : damage) {
    const size_t at = bytes.find(d.phrase);
    ASSERT_NE(at, std::string::npos) << d.phrase;
    bytes[at + d.at] = d.to;
  }
  std::ofstream(fldb, std::ios::binary | std::ios::trunc) << bytes;
  ASSERT_EQ(RunTool({"dump", "--salvage", "--unproven", fldb}, dir + "/rough.txt"), 0);
  const std::vector<std::string> want = {"a\ta\\npha\t1\tunproven", "b\tb\\tta\t2\tunproven",
                                         "c\tga\\x00ma\t3\tunproven", "d\td\\\\lta\t4\tunproven",
                                         "e\tepsilon\t5\tunproven"};
  EXPECT_EQ(Lines(dir + "/rough.txt"), want);
  EXPECT_EQ(RunTool({"build", dir + "/rough.txt", dir + "/rebuilt.fldb"}, dir + "/build.out"), 1);
  EXPECT_FALSE(std::ifstream(dir + "/rebuilt.fldb").good());
}

// The entries of a snapshot, one line each (code, phrase, number) with the
// bytes as they are.
std::multiset<std::string> EntriesOf(const std::string& path) {
  std::multiset<std::string> got;
  SalvageReport report;
  EXPECT_EQ(SalvageSnapshotEntries(
                nullptr, path,
                [&](StringView code, const ExtraView& extra, StringView phrase) {
                  got.insert(code.str() + '|' + phrase.str() + '|' + std::to_string(extra.num));
                  return true;
                },
                nullptr, &report),
            Status::ok)
      << report.reason;
  return got;
}

// A dump, plain or salvaging, that build reads back gives the same entries,
// whatever bytes the codes and phrases hold: tabs, line ends, CR-LF,
// backslashes (also before letters the escapes use), NUL, other control
// bytes, bytes that are no UTF-8, a code that starts like a comment.
TEST(VexaFldbTool, DumpThenBuildKeepsEveryEntry) {
  const std::string dir = testing::ScratchDir("tool-round");
  using namespace std::string_literals;
  const struct {
    std::string code, phrase;
  } rows[] = {
      {"tab", "one\ttwo"},
      {"nl", "line one\nline two"},
      {"crlf", "Me\r\nline two\r\n"},
      {"back", "C:\\new\\x41\\\\t"},
      {"nul", "a\0b"s},
      {"ctl", "\x01\x1f\x7f"},
      {"bytes", "\xff\xfe\x80 \xe4\xbd"},
      {"#hash", "# not a comment"},
      {"co\tde\n", "x"},
      {"\\x41", "\\"},
      {"", "empty code"},
      {"empty", ""},
  };
  BulkBuilder b;
  ASSERT_EQ(b.Init({}), Status::ok);
  uint64_t n = 0;
  for (const auto& r : rows) ASSERT_EQ(b.Add(r.code, ExtraView::Number(n++), r.phrase), Status::ok);
  const std::string fldb = dir + "/in.fldb";
  ASSERT_EQ(b.WriteSnapshot(fldb, nullptr, nullptr, nullptr), Status::ok);
  const std::multiset<std::string> want = EntriesOf(fldb);
  ASSERT_EQ(want.size(), std::size(rows));
  for (const std::vector<std::string>& dump :
       {std::vector<std::string>{"dump"}, std::vector<std::string>{"dump", "--salvage"}}) {
    SCOPED_TRACE(dump.back());
    std::vector<std::string> args = dump;
    args.push_back(fldb);
    ASSERT_EQ(RunTool(args, dir + "/dump.txt"), 0);
    EXPECT_EQ(Lines(dir + "/dump.txt").size(), std::size(rows));
    std::filesystem::remove(dir + "/out.fldb");
    ASSERT_EQ(RunTool({"build", dir + "/dump.txt", dir + "/out.fldb"}, dir + "/build.out"), 0);
    EXPECT_EQ(EntriesOf(dir + "/out.fldb"), want);
  }
}

// The pinyin engine's own lexicon files are named, not reported as damaged
// snapshots.
TEST(VexaFldbTool, NamesThePinyinLexiconForms) {
  const std::string dir = testing::ScratchDir("tool-pinyin");
  const struct {
    const char* name;
    std::string bytes;
    const char* says;
  } cases[] = {
      {"pinyin_simp.lex", std::string("VXPYLEX1\x04\x03\x02\x01", 12) + std::string(20, '\0'),
       "a pinyin lexicon image (VXPYLEX1)"},
      {"pinyin_simp.dict", "# vexa pinyin dictionary 1\n你\tni\t9\n",
       "a pinyin dictionary in text form"},
  };
  for (const auto& c : cases) {
    const std::string path = dir + "/" + c.name;
    std::ofstream(path, std::ios::binary) << c.bytes;
    for (const char* cmd : {"verify", "dump", "stats"}) {
      EXPECT_EQ(RunTool({cmd, path}, dir + "/out.txt"), 3) << cmd << " " << c.name;
      const auto lines = Lines(dir + "/out.txt");
      ASSERT_EQ(lines.size(), 1u) << cmd << " " << c.name;
      EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
    }
  }
}

}  // namespace
}  // namespace vexa::fldb
