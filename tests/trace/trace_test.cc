// The logging function and the diagnostic switches read their environment once
// per process, so every case runs in a child process of its own (a death-test
// style fork: this parent never calls them itself).
#include "vexa/trace/trace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "vexa/trace/site_limit.h"

namespace {

namespace fs = std::filesystem;

// Ends the child with a message the parent's EXPECT_EXIT shows.
#define CHILD_CHECK(condition)                                      \
  do {                                                              \
    if (!(condition)) {                                             \
      std::fprintf(stderr, "child check failed: %s\n", #condition); \
      std::_Exit(3);                                                \
    }                                                               \
  } while (0)

// Runs `body` in a fresh child process that must exit with 0.
template <typename Body>
void InChild(Body body) {
  EXPECT_EXIT(
      {
        body();
        std::fflush(nullptr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

class Trace : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing::FLAGS_gtest_death_test_style = "fast";
    const char* scratch = getenv("VEXA_TEST_SCRATCH");
    std::string pattern = std::string(scratch ? scratch : "/tmp") + "/trace.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  static std::vector<std::string> Lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::string dir_;
};

// spdlog's default pattern around the message, from the named logger.
std::regex LinePattern(const std::string& logger, const std::string& level,
                       const std::string& message) {
  return std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[)" + logger + R"(\] \[)" +
                    level + R"(\] )" + message);
}

TEST_F(Trace, FileLoggerWritesEveryLineWithThePrefix) {
  const std::string log = Path("trace.log");
  InChild([&] {
    setenv("ZELVORN_GLOBAL_LOG_FILENAME", log.c_str(), 1);
    unsetenv("SPDLOG_LEVEL");
    _trace("will load modules by dir: [%s] ", "/opt");
    CHILD_CHECK(fs::exists(log));  // flushed before _trace returns
    _trace("%s", std::string(20000, 'a').c_str());
    _trace("ab%cde", 0);
    // Changes after the first call have no effect.
    setenv("ZELVORN_GLOBAL_LOG_FILENAME", (log + ".other").c_str(), 1);
    setenv("SPDLOG_LEVEL", "off", 1);
    _trace("after the change ");
  });
  const std::vector<std::string> lines = Lines(log);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(std::regex_match(
      lines[0],
      LinePattern("file_logger", "debug", R"(Zelvorn: will load modules by dir: \[/opt\] )")))
      << lines[0];
  const std::string cut = "Zelvorn: " + std::string(16383, 'a');
  EXPECT_EQ(lines[1].substr(lines[1].size() - cut.size()), cut);
  EXPECT_EQ(lines[1][lines[1].size() - cut.size() - 1], ' ');
  EXPECT_TRUE(std::regex_match(lines[2], LinePattern("file_logger", "debug", "Zelvorn: ab")))
      << lines[2];
  EXPECT_TRUE(std::regex_search(lines[3], std::regex("Zelvorn: after the change $")));
  EXPECT_FALSE(fs::exists(log + ".other"));
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(Trace, SpdlogLevelFiltersButKeepsErrorLinesAtInfo) {
  struct Case {
    const char* levels;
    bool trace_kept;
    bool error_kept;
  };
  const Case cases[] = {
      {"info", false, true},
      {"warn,file_logger=debug", true, true},
      {"trace", true, true},
      {"off", false, false},
  };
  for (const Case& c : cases) {
    const std::string log = Path(std::string("level-") + c.levels + ".log");
    std::ofstream(log) << "previous line\n";
    InChild([&] {
      setenv("ZELVORN_GLOBAL_LOG_FILENAME", log.c_str(), 1);
      setenv("SPDLOG_LEVEL", c.levels, 1);
      _trace("[%s,%d@%lu|%lu] trace line ", "f.cc", 1, 2ul, 3ul);
      VEXA_ERROR("load ini file error, code: [%d] ", -3);
    });
    const std::vector<std::string> lines = Lines(log);
    ASSERT_FALSE(lines.empty()) << c.levels;
    EXPECT_EQ(lines[0], "previous line") << c.levels;  // appended, never truncated
    size_t at = 1;
    if (c.trace_kept) {
      ASSERT_GT(lines.size(), at) << c.levels;
      EXPECT_TRUE(std::regex_match(
          lines[at++],
          LinePattern("file_logger", "debug", R"(Zelvorn: \[f\.cc,1@2\|3\] trace line )")))
          << c.levels;
    }
    if (c.error_kept) {
      ASSERT_GT(lines.size(), at) << c.levels;
      EXPECT_TRUE(std::regex_match(
          lines[at++],
          LinePattern(
              "file_logger", "error",
              R"(Zelvorn: \[tests/trace/trace_test\.cc,\d+@\d+\] ERROR: load ini file error, code: \[-3\] )")))
          << c.levels << ": " << lines[at - 1];
    }
    EXPECT_EQ(lines.size(), at) << c.levels;
  }
}

TEST_F(Trace, BadFileNamesFallBackToStandardError) {
  fs::create_directory(Path("a-folder"));
  for (const std::string& name : {std::string(), Path("missing/x.log"), Path("a-folder")}) {
    InChild([&] {
      setenv("ZELVORN_GLOBAL_LOG_FILENAME", name.c_str(), 1);
      unsetenv("SPDLOG_LEVEL");
      CHILD_CHECK(freopen((dir_ + "/stderr").c_str(), "w", stderr) != nullptr);
      _trace("still written %d ", 1);
      std::fflush(stderr);
      std::ifstream in(dir_ + "/stderr");
      const std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      CHILD_CHECK(text.find("Zelvorn: still written 1 ") != std::string::npos);
    });
  }
}

TEST_F(Trace, SecondRegistrationReusesTheRegisteredLogger) {
  const std::string first = Path("first.log");
  const std::string second = Path("second.log");
  InChild([&] {
    // Another copy of the function in this process set up "file_logger" first.
    spdlog::basic_logger_mt("file_logger", first);
    setenv("ZELVORN_GLOBAL_LOG_FILENAME", second.c_str(), 1);
    unsetenv("SPDLOG_LEVEL");
    _trace("to the registered logger ");
    spdlog::get("file_logger")->flush();
  });
  const std::vector<std::string> lines = Lines(first);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_search(lines[0], std::regex("Zelvorn: to the registered logger $")));
  EXPECT_FALSE(fs::exists(second));
}

TEST_F(Trace, WithoutFileLinesGoToSpdlogsDefaultLogger) {
  const std::string out = Path("stdout");
  InChild([&] {
    unsetenv("ZELVORN_GLOBAL_LOG_FILENAME");
    unsetenv("SPDLOG_LEVEL");
    CHILD_CHECK(freopen(out.c_str(), "w", stdout) != nullptr);
    _trace("to the console ");
  });
  const std::vector<std::string> lines = Lines(out);
  ASSERT_EQ(lines.size(), 1u);
  // The console logger colours the level; strip the escape sequences.
  const std::string plain = std::regex_replace(lines[0], std::regex("\x1b\\[[0-9;]*m"), "");
  // spdlog's own default logger has no name, so its lines carry none.
  EXPECT_TRUE(std::regex_match(
      plain,
      std::regex(
          R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[debug\] Zelvorn: to the console )")))
      << plain;
}

TEST_F(Trace, ConcurrentFirstCallsSetUpOnce) {
  const std::string log = Path("threads.log");
  InChild([&] {
    setenv("ZELVORN_GLOBAL_LOG_FILENAME", log.c_str(), 1);
    unsetenv("SPDLOG_LEVEL");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 50; ++i) _trace("thread %d line %d ", t, i);
      });
    }
    for (auto& thread : threads) thread.join();
  });
  const std::vector<std::string> lines = Lines(log);
  EXPECT_EQ(lines.size(), 400u);
  const std::regex line = LinePattern("file_logger", "debug", R"(Zelvorn: thread \d line \d+ )");
  for (const std::string& text : lines) EXPECT_TRUE(std::regex_match(text, line)) << text;
}

// A process that ends with exit() while its threads still log (a library
// thread that gives up on a broken display does so): logging stops before
// spdlog goes, nothing crashes, and what was written before is in the file.
void LateLine() { _trace("after spdlog went "); }

TEST_F(Trace, LoggingStopsBeforeTheProcessExits) {
  const std::string log = Path("exit.log");
  EXPECT_EXIT(
      {
        setenv("ZELVORN_GLOBAL_LOG_FILENAME", log.c_str(), 1);
        unsetenv("SPDLOG_LEVEL");
        // Registered before the logging set-up, so it runs after spdlog's
        // registry is taken apart.
        CHILD_CHECK(std::atexit(LateLine) == 0);
        _trace("before the exit ");
        std::thread([] {
          for (;;) _trace("from a thread that keeps logging ");
        }).detach();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const std::vector<std::string> lines = Lines(log);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::regex_search(lines.front(), std::regex("Zelvorn: before the exit $")));
  for (const std::string& line : lines)
    EXPECT_EQ(line.find("after spdlog went"), std::string::npos);
}

int g_evaluations = 0;
int Evaluated() { return ++g_evaluations; }

TEST_F(Trace, DebugSwitchesReadTheEnvironmentOnce) {
  struct Case {
    const char* debug;
    const char* logging;
    bool debugging_on;
    bool logging_on;
  };
  const Case cases[] = {
      {nullptr, nullptr, false, false}, {"1", nullptr, true, true},   {"TRUE", nullptr, true, true},
      {"on", nullptr, true, true},      {"yes", nullptr, true, true}, {"0", nullptr, false, false},
      {"", nullptr, false, false},      {"2", nullptr, false, false}, {nullptr, "1", false, true},
  };
  for (const Case& c : cases) {
    const std::string log = Path("switch.log");
    fs::remove(log);
    InChild([&] {
      c.debug ? setenv("VEXA_DEBUG", c.debug, 1) : unsetenv("VEXA_DEBUG");
      c.logging ? setenv("VEXA_LOGGING", c.logging, 1) : unsetenv("VEXA_LOGGING");
      setenv("ZELVORN_GLOBAL_LOG_FILENAME", log.c_str(), 1);
      unsetenv("SPDLOG_LEVEL");
      CHILD_CHECK(_debugging_enabled() == c.debugging_on);
      CHILD_CHECK(_logging_enabled() == c.logging_on);
      setenv("VEXA_DEBUG", c.debugging_on ? "0" : "1", 1);
      setenv("VEXA_LOGGING", c.logging_on ? "0" : "1", 1);
      CHILD_CHECK(_debugging_enabled() == c.debugging_on);
      CHILD_CHECK(_logging_enabled() == c.logging_on);
      // A disabled trace evaluates none of its arguments.
      VEXA_TRACE("value: [%d] ", Evaluated());
      VEXA_TRACE_SHORT("short: [%d] ", Evaluated());
      CHILD_CHECK(g_evaluations == (c.debugging_on ? 2 : 0));
      VEXA_ERROR("always ");
    });
    const std::vector<std::string> lines = Lines(log);
    ASSERT_EQ(lines.size(), c.debugging_on ? 3u : 1u) << (c.debug ? c.debug : "-");
    if (c.debugging_on) {
      EXPECT_TRUE(std::regex_search(
          lines[0],
          std::regex(R"(Zelvorn: \[tests/trace/trace_test\.cc,\d+@\d+\|\d+\] value: \[1\] $)")));
      EXPECT_TRUE(std::regex_search(
          lines[1], std::regex(R"(Zelvorn: \[tests/trace/trace_test\.cc,\d+\] short: \[2\] $)")));
    }
    EXPECT_TRUE(std::regex_search(lines.back(), std::regex(R"(\] ERROR: always $)")));
  }
}

// A site's lines at given clock readings: written, turned into the one note,
// or dropped; a line after the interval carries the count held back.
TEST(SiteLimit, WritesItsLinesThenOneNoteThenNothingUntilTheNextInterval) {
  using V = vexa::trace::SiteLimit::eVerdict;
  vexa::trace::SiteLimit limit(2, 10);
  struct Step {
    int64_t now;
    V verdict;
    uint64_t held_back;  // reported with a written line
  } steps[] = {
      {100, V::Write, 0},
      {100, V::Write, 0},
      {105, V::WriteSuppressedNote, 0},
      {109, V::Drop, 0},
      {109, V::Drop, 0},
      {110, V::Write, 3},  // a new interval
      {111, V::Write, 0},
      {111, V::WriteSuppressedNote, 0},  // its own note
      {50, V::Write, 1},                 // a clock that went back
  };
  for (const Step& step : steps) {
    uint64_t held_back = 99;
    EXPECT_EQ(limit.admit(step.now, held_back), step.verdict) << step.now;
    if (step.verdict == V::Write) {
      EXPECT_EQ(held_back, step.held_back) << step.now;
    }
  }
}

// A peer that makes one site fail again and again leaves that site's limit
// of lines and one note in the log, its text escaped; another site still
// writes, and the site's next line a minute later says how many were held.
TEST_F(Trace, ALimitedSiteWritesItsLimitAndOneNote) {
  const std::string log = Path("limited.log");
  constexpr int kLimit = vexa::trace::SiteLimit::kLinesPerInterval;
  InChild([&] {
    setenv("ZELVORN_GLOBAL_LOG_FILENAME", log.c_str(), 1);
    unsetenv("SPDLOG_LEVEL");
    for (int i = 0; i < 10 * kLimit; ++i) VEXA_ERROR_LIMITED("refused: [%s] ", "a\nforged");
    vexa::trace::SiteLimit limit(3, 60);
    for (int i = 0; i < 10; ++i)
      _trace_limited_at(limit, 1000, "f.cc", 7, "[f.cc,7@1] ERROR: %d ", i);
    VEXA_ERROR("another site ");
    _trace_limited_at(limit, 1060, "f.cc", 7, "[f.cc,7@1] ERROR: later ");
  });
  const std::vector<std::string> lines = Lines(log);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kLimit + 1 + 3 + 1 + 1 + 2));
  for (int i = 0; i < kLimit; ++i) {
    EXPECT_TRUE(std::regex_search(lines[i], std::regex(R"(\] ERROR: refused: \[a\\nforged\] $)")))
        << lines[i];
  }
  EXPECT_TRUE(std::regex_search(
      lines[kLimit],
      std::regex(R"(Zelvorn: \[tests/trace/trace_test\.cc,\d+@\d+\] ERROR: \.\.\. further lines )"
                 R"(from here suppressed for up to 60 s $)")))
      << lines[kLimit];
  const std::vector<std::string> rest(lines.begin() + kLimit + 1, lines.end());
  const char* expected[] = {
      R"(\[f\.cc,7@1\] ERROR: 0 $)",
      R"(\[f\.cc,7@1\] ERROR: 1 $)",
      R"(\[f\.cc,7@1\] ERROR: 2 $)",
      R"(\[f\.cc,7@\d+\] ERROR: \.\.\. further lines from here suppressed for up to 60 s $)",
      R"(ERROR: another site $)",
      R"(\[f\.cc,7@\d+\] ERROR: \.\.\. 7 lines from here were suppressed $)",
      R"(\[f\.cc,7@1\] ERROR: later $)",
  };
  ASSERT_EQ(rest.size(), std::size(expected));
  for (size_t i = 0; i < rest.size(); ++i)
    EXPECT_TRUE(std::regex_search(rest[i], std::regex(expected[i]))) << rest[i];
}

}  // namespace
