/*
 * Checks the functions that keep double-pinyin schemes as .ini files in per-user folders, using
 * real files in scratch directories. A scheme is addressed as "type/file.ini" below a base
 * directory, and the type also decides how the text is read. The folder is first prepared by
 * copying the shipped schemes, and a keep file records that the copy was made. After that, schemes
 * are listed, loaded, saved and removed by name. Bad names, mismatched types and symbolic links
 * are covered as well as the normal path.
 */
#include "shuangpin/scheme_store.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "test_util.h"
#include "vexa/keyflow/features/shuangpin_map.h"

namespace vexa::keyflow {
namespace {

using testing::ReadFile;
using testing::ScratchDir;
using testing::WriteFile;

// A valid name is one folder, one slash and a file ending in ".ini". Single dots inside the file
// name are accepted, as in "a.b.ini", but two in a row are refused, which is why "default/.ini"
// passes and "default/..ini" does not. Blanks, backslashes and non-ASCII bytes are refused too.
TEST(SchemeStoreTest, NameRule) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"default/GuoBiao.ini", true},
      {"default/.ini", true},
      {"sogou/a.b.ini", true},
      {"GuoBiao.ini", false},
      {"/a.ini", false},
      {"default/", false},
      {"default/x.txt", false},
      {"../x.ini", false},
      {"default/..ini", false},
      {"default/a/b.ini", false},
      {"./a.ini", false},
      {"a b/x.ini", false},
      {"default/a\\b.ini", false},
      {"default/\xE5\x8F\x8C.ini", false},
      {"", false},
  };
  for (const auto& c : cases) {
    std::string type, file;
    EXPECT_EQ(SplitShuangPinSchemaName(c.name, type, file), c.valid) << c.name;
  }
  std::string type, file;
  ASSERT_TRUE(SplitShuangPinSchemaName("default/GuoBiao.ini", type, file));
  EXPECT_EQ(type, "default");
  EXPECT_EQ(file, "GuoBiao.ini");
}

// A slash is added only when the directory does not already end in a slash or backslash. An empty
// directory leaves the name as it is and does not turn it into an absolute path.
TEST(SchemeStoreTest, JoinRule) {
  EXPECT_EQ(JoinSchemaPath("", "a/b.ini"), "a/b.ini");
  EXPECT_EQ(JoinSchemaPath("/d/", "a/b.ini"), "/d/a/b.ini");
  EXPECT_EQ(JoinSchemaPath("/d\\", "a/b.ini"), "/d\\a/b.ini");
  EXPECT_EQ(JoinSchemaPath("/d", "a/b.ini"), "/d/a/b.ini");
}

TEST(SchemeStoreTest, DirectoryByIdentity) {
  std::string user = getpwuid(getuid())->pw_name;
  std::string home = testing::Env("HOME");
  EXPECT_EQ(ShuangPinSchemeDirectory(user, "im.module=fcitx5|im.name=vexa"),
            home + "/.config/vexa/module/im/fcitx5/vexa/ShuangPinSchemes/");
  std::string tmp = "/tmp/vexa-" + std::to_string(getuid()) + "/ShuangPinSchemes/";
  // Each of these three calls breaks one condition for the home folder: another user's name, a
  // missing im.name, and a module value that would climb out of the path.
  EXPECT_EQ(ShuangPinSchemeDirectory("someone-else", "im.module=fcitx5|im.name=vexa"), tmp);
  EXPECT_EQ(ShuangPinSchemeDirectory(user, "im.module=fcitx5"), tmp);
  EXPECT_EQ(ShuangPinSchemeDirectory(user, "im.module=..|im.name=vexa"), tmp);
  // lstat looks at the entry itself, so a symbolic link in this place would not pass with the mode
  // of its target.
  struct stat st;
  ASSERT_EQ(lstat(("/tmp/vexa-" + std::to_string(getuid())).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

class SchemeFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ScratchDir("schemes") + "/";
    shipped_ = testing::SourcePath("data/shuangpin/");
  }
  std::string dir_, shipped_;
};

TEST_F(SchemeFolderTest, ShippedCopyAndKeepFile) {
  ASSERT_EQ(PrepareShuangPinSchemeFolder(dir_, "default", shipped_), 0);
  for (const char* name : kShippedShuangPinSchemes) {
    EXPECT_EQ(ReadFile(dir_ + "default/" + name), ReadFile(shipped_ + name)) << name;
  }
  // A user's own file with a shipped name is never overwritten.
  WriteFile(dir_ + "default/ABC.ini", "[Metadata]\ntype=default\n");
  for (const char* name : kShippedShuangPinSchemes) unlink((dir_ + "default/" + name).c_str());
  // The keep file from the first call is still there and the folder holds one .ini file, so
  // preparing it again must not bring back the shipped ABC.ini.
  WriteFile(dir_ + "default/ABC.ini", "[Metadata]\ntype=default\n");
  ASSERT_EQ(PrepareShuangPinSchemeFolder(dir_, "default", shipped_), 0);
  EXPECT_EQ(ReadFile(dir_ + "default/ABC.ini"), "[Metadata]\ntype=default\n");
  // Every .ini gone: the keep file goes and the shipped files come back.
  for (const char* name : kShippedShuangPinSchemes) unlink((dir_ + "default/" + name).c_str());
  ASSERT_EQ(PrepareShuangPinSchemeFolder(dir_, "default", shipped_), 0);
  EXPECT_EQ(ReadFile(dir_ + "default/XiaoHe.ini"), ReadFile(shipped_ + "XiaoHe.ini"));
  // A missing shipped folder leaves no keep file, so the copy is retried later.
  EXPECT_EQ(PrepareShuangPinSchemeFolder(dir_, "sogou", dir_ + "nowhere/"), -1);
  EXPECT_NE(access((dir_ + "sogou/exist.touch").c_str(), F_OK), 0);
}

TEST_F(SchemeFolderTest, ListLoadSaveRemove) {
  ASSERT_EQ(PrepareShuangPinSchemeFolder(dir_, "default", shipped_), 0);
  // This file has no type in its text, so it is left out of the list, which holds eight names and
  // not nine, and it cannot be loaded below.
  WriteFile(dir_ + "default/untyped.ini", "[ShengMu]\nzh=V\n");
  std::vector<std::string> names;
  ASSERT_EQ(ListShuangPinSchemes(dir_, "default", names), 0);
  // Sorting makes the index check below independent of the order in which the directory is read.
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 8u);
  EXPECT_EQ(names[1], "default/GuoBiao.ini");

  std::string text;
  ASSERT_EQ(LoadShuangPinScheme(dir_, "default/GuoBiao.ini", text), 0);
  EXPECT_EQ(LoadShuangPinMapByString("default", text.c_str()),
            LoadShuangPinMapByString("default", kBuiltinShuangPinScheme));
  // A failed load also empties the output, which still held the GuoBiao text from the load above.
  EXPECT_EQ(LoadShuangPinScheme(dir_, "default/untyped.ini", text), -1);
  EXPECT_EQ(text, "");

  ASSERT_EQ(SaveShuangPinScheme(dir_, "sogou/mine.ini", "[metadata]\ntitle=M\n[声母]\nzh=V\n"), 0);
  ASSERT_EQ(LoadShuangPinScheme(dir_, "sogou/mine.ini", text), 0);
  // Loaded text has to be accepted by a save again, which is the round trip of editing a scheme.
  ASSERT_EQ(SaveShuangPinScheme(dir_, "sogou/mine.ini", text), 0);
  EXPECT_EQ(LoadShuangPinMapByFilePath("sogou", (dir_ + "sogou/mine.ini").c_str()).ShengMu.at('V'),
            "zh");
  // The type in the text says "sogou" while the folder says "default", and such a conflict is
  // refused.
  EXPECT_EQ(SaveShuangPinScheme(dir_, "default/bad.ini", "[Metadata]\ntype=sogou\n"), -1);
  EXPECT_EQ(SaveShuangPinScheme(dir_, "../evil.ini", kBuiltinShuangPinScheme), -1);

  EXPECT_EQ(RemoveShuangPinScheme(dir_, "sogou/mine.ini"), 0);
  EXPECT_EQ(RemoveShuangPinScheme(dir_, "sogou/mine.ini"), -1);
  EXPECT_EQ(ListShuangPinSchemes("", "default", names), -1);
  EXPECT_EQ(ListShuangPinSchemes(dir_, "", names), -1);
  EXPECT_EQ(ListShuangPinSchemes(dir_, "nothere", names), -1);
  EXPECT_EQ(LoadShuangPinScheme("", "default/GuoBiao.ini", text), -1);
}

TEST_F(SchemeFolderTest, SaveReplacesSymlinkInsteadOfFollowingIt) {
  std::string victim = dir_ + "victim.txt";
  WriteFile(victim, "keep me");
  mkdir((dir_ + "default").c_str(), 0700);
  ASSERT_EQ(symlink(victim.c_str(), (dir_ + "default/link.ini").c_str()), 0);
  // The save puts a regular file in place of the link, so the link's target keeps its content.
  ASSERT_EQ(SaveShuangPinScheme(dir_, "default/link.ini", kBuiltinShuangPinScheme), 0);
  EXPECT_EQ(ReadFile(victim), "keep me");
  EXPECT_EQ(ReadFile(dir_ + "default/link.ini"), kBuiltinShuangPinScheme);
  // A type folder that is a link is refused.
  mkdir((dir_ + "elsewhere").c_str(), 0700);
  ASSERT_EQ(symlink((dir_ + "elsewhere").c_str(), (dir_ + "sogou").c_str()), 0);
  EXPECT_EQ(SaveShuangPinScheme(dir_, "sogou/x.ini", "[metadata]\ntitle=x\n"), -1);
  EXPECT_NE(access((dir_ + "elsewhere/x.ini").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace vexa::keyflow
