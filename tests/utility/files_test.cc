/*
 * Tests the file helpers against a real temporary folder and the scale factor lookup against
 * environment variables. The Files fixture makes a fresh folder for each test and deletes it
 * afterwards, and its small helpers write, read and count entries there without using the
 * functions under test. The copy tests look at leftovers as well as results, because a failed copy
 * must leave neither a changed target nor a stray file. The ScaleFactor tests walk tables of
 * variable settings and unset the variables at the end.
 */
#include "vexa/utility/files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vexa::helper {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = fs::temp_directory_path().string() + "/vexa-files.XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable buffer. root_ is
    // assigned only after it succeeds, so TearDown never works on the unexpanded pattern.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string Path(const std::string& name) const { return root_ + "/" + name; }
  static void Write(const std::string& path, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the caller goes on.
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    // The mask drops the file type and keeps permission and special bits, at most 07777. The
    // fallback 0xFFFF lies above that, so a missing file cannot match an expected mode.
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFu;
  }
  size_t EntryCount(const std::string& dir) const {
    // Counts direct entries only, hidden ones included: a subfolder counts as one whatever it
    // holds.
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }

  std::string root_;
};

TEST_F(Files, MakeDirectoryRecursive) {
  EXPECT_EQ(make_directory_recursive(Path("a/b/c")), 0);
  EXPECT_TRUE(fs::is_directory(Path("a/b/c")));
  EXPECT_EQ(Mode(Path("a")), 0700u);
  EXPECT_EQ(Mode(Path("a/b/c")), 0700u);
  EXPECT_EQ(make_directory_recursive(Path("a/b/c/")), 0);  // exists already
  Write(Path("file"), "x");
  EXPECT_EQ(make_directory_recursive(Path("file")), -1);
  // A regular file in the middle of the path fails just as one at its end does.
  EXPECT_EQ(make_directory_recursive(Path("file/sub")), -1);
  EXPECT_EQ(make_directory_recursive(""), -1);
  EXPECT_EQ(check_file_exist(Path("a/b")), 0);
  EXPECT_EQ(check_file_exist(Path("file")), 0);
  EXPECT_NE(check_file_exist(Path("missing")), 0);
  EXPECT_NE(check_file_exist(""), 0);
}

TEST_F(Files, CopyFileReplacesWholeOrLeavesTargetAlone) {
  // Long enough to need several rounds of a buffered copy: with 64 KiB blocks, three carry 196608
  // bytes and a fourth the last 3392.
  const std::string data(200000, 'q');
  Write(Path("from"), data);
  ASSERT_EQ(chmod(Path("from").c_str(), 0640), 0);
  Write(Path("to"), "old");
  EXPECT_EQ(copy_file(Path("from"), Path("to")), 0);
  EXPECT_EQ(Read(Path("to")), data);
  EXPECT_EQ(Mode(Path("to")), 0640u);

  fs::create_directory(Path("dir"));
  const std::string failing[][2] = {
      {Path("missing"), Path("to")},       // no source
      {Path("dir"), Path("to")},           // source is a folder
      {Path("from"), Path("nowhere/to")},  // target folder missing
      {Path("from"), Path("dir")},         // target is a folder
  };
  for (const auto& [from, to] : failing) {
    EXPECT_EQ(copy_file(from, to), -1) << from << " -> " << to;
  }
  // Two of the failing pairs aim at this file, so one read after the loop shows that neither
  // truncated it.
  EXPECT_EQ(Read(Path("to")), data);
  EXPECT_EQ(EntryCount(root_), 3u);  // from, to, dir: no temporary file left
  EXPECT_EQ(EntryCount(Path("dir")), 0u);
}

TEST_F(Files, CopyFilesCopiesEachPairThatCanBeCopied) {
  Write(Path("a"), "alpha");
  Write(Path("b"), "beta");
  // An unusual mode, which a newly created file would hardly get by default, so the later check
  // shows that it came from the source.
  ASSERT_EQ(chmod(Path("b").c_str(), 0604), 0);
  fs::create_directory(Path("sub"));
  Write(Path("sub/b"), "old");
  EXPECT_EQ(copy_files({}), 0);
  std::vector<int> results;
  EXPECT_EQ(copy_files({{Path("a"), Path("sub/a")},
                        {Path("missing"), Path("sub/c")},
                        {Path("b"), Path("sub/b")},
                        {Path("a"), Path("nowhere/a")}},
                       &results),
            2);
  // Results stand in the order of the pairs, and the return value 2 is the number of failures. The
  // failure at index 1 does not stop the copy at index 2.
  EXPECT_EQ(results, (std::vector<int>{0, -1, 0, -1}));
  EXPECT_EQ(Read(Path("sub/a")), "alpha");
  EXPECT_EQ(Read(Path("sub/b")), "beta");
  EXPECT_EQ(Mode(Path("sub/b")), 0604u);
  EXPECT_EQ(EntryCount(Path("sub")), 2u);  // no temporary file, nothing for the failures
  // The entries are a, b and sub: the missing target folder "nowhere" was not created.
  EXPECT_EQ(EntryCount(root_), 3u);
}

TEST_F(Files, TouchFileCreatesPrivateFileAndKeepsExistingOnes) {
  EXPECT_EQ(touch_file(Path("new")), 0);
  EXPECT_EQ(Mode(Path("new")), 0600u);
  EXPECT_EQ(fs::file_size(Path("new")), 0u);
  Write(Path("kept"), "content");
  EXPECT_EQ(touch_file(Path("kept")), 0);
  EXPECT_EQ(Read(Path("kept")), "content");
  fs::create_directory(Path("dir"));
  EXPECT_EQ(touch_file(Path("dir")), -1);
  EXPECT_EQ(touch_file(Path("missing/file")), -1);
}

TEST(ScaleFactor, ReadsDesktopVariables) {
  struct Case {
    const char* qt;
    const char* gdk;
    double factor;
  };
  // A valid QT_SCALE_FACTOR wins over GDK_SCALE, so "1.25" with "2" gives 1.25. A zero is not
  // usable and falls through to GDK_SCALE, giving 2. Trailing text spoils the whole number: "2x"
  // gives 1, not 2.
  const Case cases[] = {
      {nullptr, nullptr, 1.0}, {"1.5", nullptr, 1.5}, {nullptr, "2", 2.0},  {"1.25", "2", 1.25},
      {"0", "2", 2.0},         {"abc", nullptr, 1.0}, {"-2", nullptr, 1.0}, {"2x", nullptr, 1.0},
  };
  // Cleared first because a value inherited from the desktop session would change the expected
  // factors.
  unsetenv("QT_SCREEN_SCALE_FACTORS");
  for (const Case& c : cases) {
    // Each round sets or unsets both variables, so nothing carries over from the case before.
    c.qt ? setenv("QT_SCALE_FACTOR", c.qt, 1) : unsetenv("QT_SCALE_FACTOR");
    c.gdk ? setenv("GDK_SCALE", c.gdk, 1) : unsetenv("GDK_SCALE");
    EXPECT_DOUBLE_EQ(acquire_system_scale_factor(), c.factor)
        << (c.qt ? c.qt : "-") << " " << (c.gdk ? c.gdk : "-");
  }
  unsetenv("QT_SCALE_FACTOR");
  unsetenv("GDK_SCALE");
}

// QT_SCREEN_SCALE_FACTORS as Qt reads it, for the primary (first) screen,
// and multiplied by QT_SCALE_FACTOR. A name the display has no monitor of
// (or no display) sets no screen of ours.
TEST(ScaleFactor, ReadsQtScreenFactorsForThePrimaryScreen) {
  struct Case {
    const char* screens;
    const char* qt;
    const char* gdk;
    double factor;
  };
  // GDK_SCALE counts only when the screen list is empty: "2x;3" with GDK_SCALE 2 gives 1, while ""
  // with the same gives 2.
  const Case cases[] = {
      {"2", nullptr, nullptr, 2.0},
      {"2;1", nullptr, nullptr, 2.0},
      {"1;2", nullptr, nullptr, 1.0},      // the second screen's 2 is not ours
      {"1.5;", nullptr, nullptr, 1.5},     // an empty last entry, as desktops write it
      {" 1.25 ", nullptr, nullptr, 1.25},  // Qt trims the number
      {"2", "1.5", nullptr, 3.0},          // the factors multiply
      {"2", "bad", nullptr, 2.0},          // an invalid global factor counts as 1
      {"1", "2", nullptr, 2.0},
      {"bad;2", nullptr, nullptr, 1.0},   // an invalid entry still takes its screen's place
      {"0;-1;x", nullptr, nullptr, 1.0},  // no positive number: no screen factor
      {"2;NO-SUCH-SCREEN=3", nullptr, nullptr, 2.0},
      {"NO-SUCH-SCREEN=3", "1.5", nullptr, 1.5},
      {"=3", nullptr, nullptr, 1.0},  // no name, and no number either
      {"2x;3", nullptr, "2", 1.0},    // Qt scales by itself: GDK_SCALE is not ours
      {"", nullptr, "2", 2.0},        // set empty: as unset
      {"", "1.5", nullptr, 1.5},
  };
  for (const Case& c : cases) {
    setenv("QT_SCREEN_SCALE_FACTORS", c.screens, 1);
    c.qt ? setenv("QT_SCALE_FACTOR", c.qt, 1) : unsetenv("QT_SCALE_FACTOR");
    c.gdk ? setenv("GDK_SCALE", c.gdk, 1) : unsetenv("GDK_SCALE");
    EXPECT_DOUBLE_EQ(acquire_system_scale_factor(), c.factor)
        << "'" << c.screens << "' " << (c.qt ? c.qt : "-") << " " << (c.gdk ? c.gdk : "-");
  }
  unsetenv("QT_SCREEN_SCALE_FACTORS");
  unsetenv("QT_SCALE_FACTOR");
  unsetenv("GDK_SCALE");
}

}  // namespace
}  // namespace vexa::helper
