// The connection-event log file: place, modes, escaping, numbering, links
// refused, rotation.
#include "event_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
namespace log = vexa::engine_log;

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test an empty runtime folder named after the test, with the path override unset, so
// no log file from an earlier run or test is seen.
class EventLog : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::string(getenv("VEXA_TEST_SCRATCH")) + "/" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    unsetenv("VEXA_THRIFT_CONN_EVENT_LOG");
    // The tests may share one process, and several expect their first line to carry seq=1.
    log::ResetForTesting();
  }
  std::string dir_;
};

TEST_F(EventLog, PrivateFileUnderTheRuntimeFolderNumberedFromOne) {
  ASSERT_TRUE(log::WriteLine("t", "thrift_server", "conn_open", "r", "a=1"));
  ASSERT_TRUE(log::WriteLine("t", "thrift_server", "conn_close", "r", ""));
  const std::string path = dir_ + "/vexa/thrift_conn_events.log";
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/vexa").c_str(), &st), 0);
  // st_mode also holds the file type, so the mask keeps just the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = read_text(path);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("seq=1 ts_ms=", 0), 0u) << text;
  EXPECT_NE(text.find(" pid=" + std::to_string(getpid()) + " tid="), std::string::npos);
  // The match runs across the line break: the first line must end right after a=1, and the next
  // must carry number 2.
  EXPECT_NE(text.find(" role=thrift_server event=conn_open reason=r a=1\nseq=2 "),
            std::string::npos)
      << text;
}

TEST_F(EventLog, EnvironmentWinsAndEmptyMeansDefault) {
  const std::string own = dir_ + "/own.log";
  setenv("VEXA_THRIFT_CONN_EVENT_LOG", own.c_str(), 1);
  ASSERT_TRUE(log::WriteLine("t", "r", "e", "x", ""));
  EXPECT_FALSE(read_text(own).empty());
  // Set but empty, unlike the unset variable of SetUp; both have to lead to the default path.
  setenv("VEXA_THRIFT_CONN_EVENT_LOG", "", 1);
  EXPECT_EQ(log::LogPath(), dir_ + "/vexa/thrift_conn_events.log");
}

TEST_F(EventLog, QuotedValuesAreEscaped) {
  EXPECT_EQ(log::Quote("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\x01\"");
  ASSERT_TRUE(log::WriteLine("t", "r", "e", "x", "detail=" + log::Quote("one\ntwo")));
  const std::string text = read_text(log::LogPath());
  // The one newline is the end of the line itself; a raw one from the quoted value would make the
  // count 2.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST_F(EventLog, LinkRefusedWithoutUsingANumber) {
  fs::create_directories(dir_ + "/vexa");
  const std::string target = dir_ + "/target";
  // The target does not exist, so a writer that followed the link would create it; its absence
  // afterwards shows that nothing was written through the link.
  fs::create_symlink(target, dir_ + "/vexa/thrift_conn_events.log");
  EXPECT_FALSE(log::WriteLine("thrift conn event", "r", "e", "x", ""));
  EXPECT_FALSE(fs::exists(target));
  fs::remove(dir_ + "/vexa/thrift_conn_events.log");
  ASSERT_TRUE(log::WriteLine("t", "r", "e", "x", ""));
  // The refused write came first, so seq=1 here shows that it took no number.
  EXPECT_EQ(read_text(log::LogPath()).rfind("seq=1 ", 0), 0u);
}

TEST_F(EventLog, RotatesPastTheBound) {
  const std::string path = log::LogPath();
  ASSERT_TRUE(log::WriteLine("t", "r", "e", "x", "first"));
  // Growing the file with truncate puts it one byte past the bound without writing that much;
  // "first" stays at its start, before the zero bytes. The next write then has to move this file
  // to ".1" and begin a new one.
  ASSERT_EQ(truncate(path.c_str(), log::kRotateBytes + 1), 0);
  ASSERT_TRUE(log::WriteLine("t", "r", "e", "x", "second"));
  EXPECT_TRUE(fs::exists(path + ".1"));
  EXPECT_NE(read_text(path + ".1").find("first"), std::string::npos);
  const std::string text = read_text(path);
  EXPECT_NE(text.find("second"), std::string::npos);
  EXPECT_EQ(text.find("first"), std::string::npos);
}

}  // namespace
