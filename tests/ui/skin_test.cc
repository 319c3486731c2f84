// Skin forms (folder, ".ssf" package, zip), archive safety and the
// process-wide resource store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ui_test_util.h"
#include "vexa/ui/ui_app.h"
#include "zip_writer.h"

namespace {

using namespace vexa::ui::test;

// Builds window_test.xml with the resources as set and dumps the tree.
std::string BuildFixtureTree() {
  // Failures come back as short texts that look like no tree, so a failed comparison prints its
  // cause. The styles are declared before the window and so outlive it, as the window is given a
  // pointer to them.
  StyleManager styles;
  if (!CDialogBuilder::ParseStyle("global.xml", &styles)) return "no styles";
  TestWindow w("window_test.xml");
  w.SetStyleCustom(&styles);
  if (!w.Create(nullptr, "t", 0, 0, 0, 0)) return "no window";
  return DumpTree(w.GetRoot());
}

// The resource store is process-wide, so it is emptied on both sides of each test; an archive left
// by one would otherwise serve the next one's reads.
class SkinTest : public ::testing::Test {
 protected:
  void SetUp() override { CResourceMgr::ClearResourceMemory(); }
  void TearDown() override { CResourceMgr::ClearResourceMemory(); }
  std::string scratch_ = ScratchDir();
};

TEST_F(SkinTest, FolderPackageAndZipSkinsBuildTheSameTree) {
  CResourceMgr::SetResourePath(FixtureSkin().c_str());
  const std::string from_folder = BuildFixtureTree();
  // Guards the comparisons below: if this build failed, later ones could fail with the same text
  // and compare equal.
  ASSERT_NE(from_folder.find("LabelUI#composition'你好'"), std::string::npos) << from_folder;

  // Package: the skin's files at the root of the archive.
  const std::string package = scratch_ + "/blue.ssf";
  ASSERT_TRUE(WriteZip(package, FolderEntries(FixtureSkin(), "")));
  SkinData data;
  std::string error;
  // The fallback folder does not exist, so whatever the tree needs has to come from the package
  // itself.
  ASSERT_TRUE(CSSFParser::ParseSsfFile(package.c_str(), "/nonexistent/default", data, error))
      << error;
  CResourceMgr::SetResourceMemory(data);
  // The path moves away from the fixture folder, so an equal tree now comes from the package in
  // memory.
  CResourceMgr::SetResourePath(scratch_.c_str());
  EXPECT_EQ(BuildFixtureTree(), from_folder);

  // Zip: the skin inside one top folder, named relative to the resource path.
  CResourceMgr::ClearResourceMemory();
  // Every entry gets the prefix "green/", yet the build asks for plain names such as
  // window_test.xml, so the top folder has to be looked through.
  ASSERT_TRUE(WriteZip(scratch_ + "/green.zip", FolderEntries(FixtureSkin(), "green/")));
  CResourceMgr::SetResourePath(scratch_.c_str());
  ASSERT_TRUE(CResourceMgr::SetResourceZip("green.zip", true, ""));
  EXPECT_EQ(BuildFixtureTree(), from_folder);
}

TEST_F(SkinTest, ResourcesUnderTheResourcePathResolveInsideTheArchive) {
  ASSERT_TRUE(WriteZip(scratch_ + "/s.zip", FolderEntries(FixtureSkin(), "")));
  CResourceMgr::SetResourePath(scratch_.c_str());
  ASSERT_TRUE(CResourceMgr::SetResourceZip("s.zip", true, ""));
  std::string text;
  // A full path under the resource path is cut down to the entry name, here symbol/symbol.json,
  // though no such file lies on disk at that place.
  const std::string absolute = CResourceMgr::GetResourePath() + "/symbol/symbol.json";
  ASSERT_TRUE(CResourceMgr::ReadResourceTextFile(absolute.c_str(), text));
  EXPECT_NE(text.find("comma"), std::string::npos);
  EXPECT_TRUE(CResourceMgr::ReadResourceTextFile("./symbol//symbol.json", text));
  // Dots and doubled slashes are tidied away, but ".." is refused even where the result,
  // global.xml, is an entry of the archive.
  EXPECT_FALSE(CResourceMgr::ReadResourceTextFile("symbol/../global.xml", text));
  EXPECT_FALSE(CResourceMgr::ReadResourceTextFile("missing.xml", text));
}

TEST_F(SkinTest, PackageFallsBackToTheDefaultSkinForMissingFiles) {
  // The fixture has a global.xml too, so the exact text read below shows that the package's own
  // copy wins; window_test.xml can come only from the fallback.
  ASSERT_TRUE(WriteZip(scratch_ + "/thin.ssf", {{"global.xml", "<Global/>"}}));
  SkinData data;
  std::string error;
  ASSERT_TRUE(CSSFParser::ParseSsfFile((scratch_ + "/thin.ssf").c_str(), FixtureSkin().c_str(),
                                       data, error));
  CResourceMgr::SetResourceMemory(data);
  std::string text;
  ASSERT_TRUE(CResourceMgr::ReadResourceTextFile("global.xml", text));
  EXPECT_EQ(text, "<Global/>");
  EXPECT_TRUE(CResourceMgr::ReadResourceTextFile("window_test.xml", text));
}

TEST_F(SkinTest, UnsafeOrOversizedPackagesAreRefusedWhole) {
  const std::string ok_global = "<Global/>";
  // Each path case pairs a good global.xml with one bad entry, so the refusal is due to that
  // entry. "img/../../evil.xml" goes down one level and up two, ending above the root. The true in
  // the symlink case marks the entry as a link, with its target as content.
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
  } cases[] = {
      {"parent escape", {{"global.xml", ok_global}, {"../evil.xml", "x"}}},
      {"nested escape", {{"global.xml", ok_global}, {"img/../../evil.xml", "x"}}},
      {"absolute", {{"global.xml", ok_global}, {"/etc/evil", "x"}}},
      {"backslash escape", {{"global.xml", ok_global}, {"..\\evil.xml", "x"}}},
      {"symlink", {{"global.xml", ok_global}, {"img/link.png", "/etc/passwd", true}}},
      {"no global.xml", {{"window.xml", "<Window/>"}}},
      {"entry too large", {{"global.xml", std::string(2048, 'a')}}},
      {"too many entries", {{"global.xml", ok_global}, {"a", ""}, {"b", ""}, {"c", ""}}},
  };
  ArchiveLimits limits;
  // Low limits let tiny archives cross them: four entries against 3, and 2048 bytes against 1024.
  // The path cases hold two short entries and stay within both.
  limits.max_entries = 3;
  limits.max_entry_bytes = 1024;
  for (const Case& c : cases) {
    const std::string path = scratch_ + "/case.ssf";
    ASSERT_TRUE(WriteZip(path, c.entries)) << c.what;
    // Fresh for each case, so files or an error text from one cannot pass for the result of the
    // next.
    SkinData data;
    std::string error;
    EXPECT_FALSE(CSSFParser::ParseSsfBuffer(ReadAll(path), data, error, limits)) << c.what;
    // Nothing may stay behind from a refused package, not even the good global.xml that came
    // before the bad entry.
    EXPECT_TRUE(data.files.empty()) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
  SkinData data;
  std::string error;
  EXPECT_FALSE(CSSFParser::ParseSsfBuffer("not a zip at all", data, error));
  EXPECT_FALSE(CSSFParser::ParseSsfFile((scratch_ + "/absent.ssf").c_str(), "", data, error));
}

TEST_F(SkinTest, ClearResourceKeepsTheArchiveWhileAnyWindowLives) {
  ASSERT_TRUE(WriteZip(scratch_ + "/s.zip", FolderEntries(FixtureSkin(), "")));
  CResourceMgr::SetResourePath(scratch_.c_str());
  ASSERT_TRUE(CResourceMgr::SetResourceZip("s.zip", true, ""));
  auto first = std::make_unique<TestWindow>("window_test.xml");
  auto second = std::make_unique<TestWindow>("window_test.xml");
  ASSERT_TRUE(first->Create(nullptr, "a", 0, 0, 0, 0));
  ASSERT_TRUE(second->Create(nullptr, "b", 0, 0, 0, 0));
  first.reset();  // one window set goes away ...
  GlobalManager::ClearResource();
  EXPECT_TRUE(CResourceMgr::HasResourceMemory());  // ... the other still reads its skin
  // Reloading reads the skin again, which would fail had the archive been dropped.
  EXPECT_TRUE(second->ReloadSkin());
  // ClearResource keeps the archive while a window lives, so a caller who wants it gone must
  // destroy the last window and then call it again.
  second.reset();
  GlobalManager::ClearResource();
  EXPECT_FALSE(CResourceMgr::HasResourceMemory());
}

TEST_F(SkinTest, ImageSearchPriorityPicksTheFirstExistingFormat) {
  ASSERT_TRUE(WriteZip(
      scratch_ + "/i.zip",
      {{"global.xml", "<Global/>"}, {"img/a.png", "p"}, {"img/a.jpg", "j"}, {"img/b.png", "p"}}));
  CResourceMgr::SetResourePath(scratch_.c_str());
  ASSERT_TRUE(CResourceMgr::SetResourceZip("i.zip", true, ""));
  // The asked-for extension does not decide: for img/a.png, svg is missing and jpg exists, so
  // img/a.jpg is returned although a.png exists too. For b the search goes on to png.
  CResourceMgr::SetImageSearchPriority({"svg", "jpg", "png"});
  EXPECT_EQ(CResourceMgr::FindImage("img/a.png"), "img/a.jpg");
  EXPECT_EQ(CResourceMgr::FindImage("img/b.png"), "img/b.png");
  EXPECT_EQ(CResourceMgr::FindImage("img/c.png"), "");
  EXPECT_EQ(CResourceMgr::FindImage("img/.png"), "") << "a name made from an empty one";
  EXPECT_EQ(CResourceMgr::FindImage("img/"), "");

  // The same from a folder, where only regular files count.
  CResourceMgr::ClearResourceMemory();
  const std::string folder = scratch_ + "/folder";
  // Creates a folder named a.jpg. In the order svg, jpg, png it comes up before a.png, so a plain
  // existence check would pick it.
  std::filesystem::create_directories(folder + "/img/a.jpg");
  std::filesystem::create_directories(folder + "/img/b");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // search looks for it.
  std::ofstream(folder + "/img/a.png").put('p');
  std::ofstream(folder + "/img/b.jpg").put('j');
  CResourceMgr::SetResourePath(folder.c_str());
  EXPECT_EQ(CResourceMgr::FindImage("img/a.png"), "img/a.png") << "a.jpg is a folder";
  EXPECT_EQ(CResourceMgr::FindImage("img/b.png"), "img/b.jpg");
  EXPECT_TRUE(CResourceMgr::ResourceExists((folder + "/img/b.jpg").c_str()));
  EXPECT_FALSE(CResourceMgr::ResourceExists("img/b"));
  CResourceMgr::SetImageSearchPriority({});
}

// The whole order (every image plug-in loaded) is asked for only when a name
// is not found in the formats known to lead it, and then once.
TEST_F(SkinTest, ImageSearchPriorityCompletesOnlyOnAMiss) {
  const std::string folder = scratch_ + "/lazy";
  std::filesystem::create_directories(folder + "/img");
  std::ofstream(folder + "/img/a.png").put('p');
  std::ofstream(folder + "/img/b.webp").put('w');
  CResourceMgr::ClearResourceMemory();
  CResourceMgr::SetResourePath(folder.c_str());
  int completed = 0;
  // The list holds the formats known to come first; the callback supplies the whole order on
  // demand. It captures a local by reference, so the order is set anew before the test returns.
  CResourceMgr::SetImageSearchPriority({"png"}, [&completed] {
    ++completed;
    return std::vector<std::string>{"png", "webp", "jpg"};
  });
  EXPECT_EQ(CResourceMgr::FindImage("img/a.svg"), "img/a.png");
  EXPECT_EQ(completed, 0);
  // There is no b.png, so this miss calls the callback and webp is found in the full order. The
  // miss on c that follows must reuse that order, which keeps the count at 1.
  EXPECT_EQ(CResourceMgr::FindImage("img/b.png"), "img/b.webp");
  EXPECT_EQ(CResourceMgr::FindImage("img/c.png"), "");
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(CResourceMgr::GetImageSearchPriority(),
            (std::vector<std::string>{"png", "webp", "jpg"}));
  EXPECT_EQ(completed, 1);
  CResourceMgr::SetImageSearchPriority({});
}

}  // namespace
