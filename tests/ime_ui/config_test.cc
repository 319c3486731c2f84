// The UI INI as the windows read it, page labels, per-user data, the image
// format order of InitApp and the small parsers of the window base.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "ime_test_util.h"
#include "ime_ui_impl.h"
#include "simple_windows.h"
#include "vexa/ui/ui_builder.h"
#include "vexa/utility/app_dir.h"
#include "window_config.h"

namespace {

using vexa::ime_ui::test::ScratchDir;

// Replaces any earlier file of that name. The stream is a temporary, so the text is flushed and
// the file closed before the path is returned. A folder within the name must already exist.
std::string Write(const std::string& name, const std::string& text) {
  const std::string path = ScratchDir() + "/" + name;
  std::ofstream(path) << text;
  return path;
}

// The result of mkdir is ignored because the folder may be left from an earlier test, which is
// fine.
std::string Folder(const std::string& name) {
  const std::string path = ScratchDir() + "/" + name;
  ::mkdir(path.c_str(), 0700);
  return path;
}

// Letter case does not matter and "y" counts as true, while a word that is no boolean, such as
// "maybe", reads as false.
TEST(WindowConfig, SharedMapSwitchFollowsSimpleIniBooleans) {
  const struct {
    const char* value;
    bool expected;
  } cases[] = {{"On", true}, {"0", false}, {"maybe", false}, {"y", true}};
  for (const auto& c : cases) {
    // The configuration is one object for the whole process, so each case has to drop what the
    // previous one left.
    WindowConfig::Instance().Reset();
    WindowConfig::Instance().SetPath(
        Write("shared.ini", std::string("[other]\nuse_sharedmap=") + c.value + "\n").c_str());
    EXPECT_EQ(WindowConfig::Instance().UseShareMap(), c.expected) << c.value;
  }
}

TEST(WindowConfig, ALaterFileChangesSwitchesButTheSkinFolderStaysCached) {
  WindowConfig& config = WindowConfig::Instance();
  config.Reset();
  config.SetPath(Write("first.ini",
                       "[skin.Default]\nskinname=blue\nskinfolder=/skins/\n"
                       "[other]\nuse_sharedmap=false\nhandinput_paintthreshold=7\n")
                     .c_str());
  // The folder and the name are joined as they stand, "/skins/" + "x", so the configured folder
  // has to bring its own final slash.
  EXPECT_EQ(config.GetSkinFolder("x"), "/skins/x");
  EXPECT_EQ(config.GetDefaultSkinPath(), "/skins/blue");
  EXPECT_EQ(config.GetHandinputPaintThreshold(), "7");
  config.SetPath(Write("second.ini",
                       "[SKIN.default]\nSkinFolder=/other/\n[other]\nuse_sharedmap=on\n"
                       "handinput_paintthreshold=9\n")
                     .c_str());
  EXPECT_TRUE(config.UseShareMap());
  EXPECT_EQ(config.GetHandinputPaintThreshold(), "9");
  // Still the first folder, although second.ini names /other/; the switch and the threshold above
  // did follow the new file.
  EXPECT_EQ(config.GetSkinFolder("x"), "/skins/x");
  config.SetPath(nullptr);  // changes nothing
  EXPECT_TRUE(config.UseShareMap());
  // A null argument here yields an empty string.
  EXPECT_EQ(config.GetValueA(nullptr, "x"), "");
}

TEST(WindowConfig, FaceNamesGoIntoTheStyleManager) {
  WindowConfig::Instance().Reset();
  WindowConfig::Instance().SetPath(
      Write("faces.ini", "[facename]\nSimSun=WenQuanYi Micro Hei\nArial=DejaVu Sans\n").c_str());
  // GetConfigFont hands back a style manager that the caller owns, hence the delete at the end.
  StyleManager* styles = nullptr;
  WindowConfig::Instance().GetConfigFont(&styles);
  ASSERT_NE(styles, nullptr);
  // Face names are stored under lower-case keys: "SimSun" in the INI is found as "simsun". at()
  // throws if the key is absent.
  EXPECT_EQ(styles->GetConfigFontFaceName().at("simsun"), "WenQuanYi Micro Hei");
  delete styles;
}

class PageConfigTest : public ::testing::Test {
 protected:
  // b.ini and c.ini.bak share the name zh_cn but differ in the text of key_q, which lets a test
  // tell which one was used.
  void SetUp() override {
    dir_ = Folder("labels");
    Write("labels/a.ini", "[language]\nname=english26\n[key_q]\ntext=q\nltoptext=1\n");
    Write("labels/b.ini", "[language]\nname=zh_cn\n[key_q]\ntext=first\n");
    Write("labels/c.ini.bak", "[language]\nname=zh_cn\n[key_q]\ntext=also\n");
    Write("labels/noname.ini", "[key_q]\ntext=x\n");
  }
  // The window configuration must point at the new INI before PageConfig::Init, which takes its
  // folder from there.
  void Init(const std::string& path) {
    WindowConfig::Instance().Reset();
    WindowConfig::Instance().SetPath(
        Write("pages.ini", "[pageconfig]\npath=" + path + "\n").c_str());
    PageConfig::Instance().Init();
  }
  std::string dir_;
};

TEST_F(PageConfigTest, LoadsFilesByTheirLanguageName) {
  Init(dir_ + "/");
  EXPECT_TRUE(PageConfig::Instance().Has("english26"));
  EXPECT_TRUE(PageConfig::Instance().Has("zh_cn"));
  EXPECT_EQ(PageConfig::Instance().GetPath(), dir_ + "/");
  // Without the final slash the names are appended to the path as they are.
  Write("labelsa.ini", "[language]\nname=joined\n");
  // The file name is now glued to the folder name: "labels" + "a.ini" gives "labelsa.ini" beside
  // the folder. english26 is gone as well, so a new Init does not keep the names loaded by the one
  // before.
  Init(dir_);
  EXPECT_FALSE(PageConfig::Instance().Has("english26"));
  // Load takes the full path of one file and adds its name to those already known.
  PageConfig::Instance().Load(ScratchDir() + "/labelsa.ini");
  EXPECT_TRUE(PageConfig::Instance().Has("joined"));
}

// The shipped UI INI names its folders relative to the application folder,
// so a staged tree (VEXA_APP_DIR) finds its own skins and labels.
TEST_F(PageConfigTest, RelativeFoldersLieUnderTheApplicationFolder) {
  const std::string app = vexa::helper::application_dir();  // the test's own
  ::mkdir(app.c_str(), 0700);
  ::mkdir((app + "/share").c_str(), 0700);
  ::mkdir((app + "/share/pageconfig").c_str(), 0700);
  std::ofstream(app + "/share/pageconfig/a.ini") << "[language]\nname=staged\n";
  WindowConfig::Instance().Reset();
  WindowConfig::Instance().SetPath(
      Write("relative.ini",
            "[skin.Default]\nskinfolder=share/skins/\n[pageconfig]\npath=share/pageconfig/\n")
          .c_str());
  PageConfig::Instance().Init();
  EXPECT_TRUE(PageConfig::Instance().Has("staged"));
  // The relative path is put behind the application folder and a slash, and keeps its own final
  // slash, which the file names need.
  EXPECT_EQ(PageConfig::Instance().GetPath(), app + "/share/pageconfig/");
  EXPECT_EQ(WindowConfig::Instance().GetSkinFolder("default"), app + "/share/skins/default");
}

TEST_F(PageConfigTest, TheFileLoadedLaterWinsAName) {
  Init("");
  // Loaded by hand to fix the order, since a folder listing promises none. Load also accepts a
  // file that does not end in .ini.
  PageConfig::Instance().Load(dir_ + "/b.ini");
  PageConfig::Instance().Load(dir_ + "/c.ini.bak");
  auto root = std::make_unique<CUIContainer>();
  auto* key = new CUILabel();
  key->SetName("key_q");
  root->Add(key);
  // zh_cn is a loaded name, so the fallback plays no part. Children are matched by control name
  // against the file's sections, and the container's user data then records which labels it
  // carries.
  PageConfig::Instance().SetPageConfig(root.get(), "zh_cn", "english26");
  EXPECT_EQ(key->GetText(), "also");
  EXPECT_EQ(root->GetUserData(), "zh_cn");
}

TEST_F(PageConfigTest, FallbackAppliesOnlyToARelabelledContainer) {
  Init(dir_ + "/");
  auto root = std::make_unique<CUIContainer>();
  auto* key = new CUILabel();
  key->SetName("key_q");
  key->SetText("skin");
  root->Add(key);
  // No label file is named english26_shift, so only the fallback could apply, and the container's
  // empty user data prevents that.
  PageConfig::Instance().SetPageConfig(root.get(), "english26_shift", "english26");
  EXPECT_EQ(key->GetText(), "skin") << "never relabelled: keeps its skin labels";
  // Stands for an earlier relabelling. The same call now takes q from the fallback file.
  root->SetUserData("english26_shift");
  PageConfig::Instance().SetPageConfig(root.get(), "english26_shift", "english26");
  EXPECT_EQ(key->GetText(), "q");
  // The name recorded is that of the labels really applied, not the one asked for.
  EXPECT_EQ(root->GetUserData(), "english26");
  PageConfig::Instance().SetPageConfig(nullptr, "english26", "english26");
}

TEST(CImeDataTest, ReadsAndWritesTheInputMode) {
  const std::string path = Write("imedata.xml",
                                 "<settings><inputmode>7</inputmode><usedskin>blue</usedskin>"
                                 "</settings>");
  CImeData data;
  data.Init(path);
  EXPECT_EQ(data.GetInputMode(), 7);
  EXPECT_EQ(data.GetSkinName(), "blue");
  data.Save();  // unchanged: nothing written
  data.SetInputMode(3);
  data.Save();
  // A second object reads the file again, so the value is known to have reached the disk and not
  // just the first object's memory.
  CImeData again;
  again.Init(path);
  EXPECT_EQ(again.GetInputMode(), 3);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask strips the file type bits. After Save the file may be read and written by its owner
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Removed first, so that Init meets a missing file; the input mode is then 2.
  const std::string fresh = ScratchDir() + "/fresh_imedata.xml";
  ::unlink(fresh.c_str());
  CImeData created;
  created.Init(fresh);
  EXPECT_EQ(created.GetInputMode(), 2);
  created.Save();
  CImeData reread;
  reread.Init(fresh);
  EXPECT_EQ(reread.GetInputMode(), 2);
}

TEST(PathHelpers, Table) {
  EXPECT_FALSE(isFolderExists("#ANDROID_APK_ASSETS#/skins"));
  EXPECT_TRUE(isFolderExists(ScratchDir()));
  EXPECT_FALSE(isRegularFileExists(""));
  // A folder exists but is not a regular file.
  EXPECT_FALSE(isRegularFileExists(ScratchDir()));
  EXPECT_TRUE(isAbsolutePath("/x"));
  EXPECT_FALSE(isAbsolutePath("x/"));
  EXPECT_EQ(getDirectoryPath("/x/red.ssf"), "/x/");
  // Both kinds of slash end a folder, and the result keeps the slash. A name without one has no
  // folder part and gives an empty string.
  EXPECT_EQ(getDirectoryPath("a\\b"), "a\\");
  EXPECT_EQ(getDirectoryPath("red"), "");
}

TEST(ImageSearchPriority, ConfiguredFormatsFirstWhenSupported) {
  using vexa::ime_ui::BuildImageSearchPriority;
  // Formats come first, then orders, then whatever else is supported. "*.PNG" becomes png and its
  // repeat is skipped; jpg is taken from the order list, gif is dropped as unsupported, and the
  // remaining jpeg goes last.
  EXPECT_EQ(BuildImageSearchPriority("png,jpeg,jpg", {"*.PNG", "png"}, {"jpg, gif"}),
            (std::vector<std::string>{"png", "jpg", "jpeg"}));
  // With a null supported list the configured names are not filtered by support. The empty item
  // and "b-d", which is not a plain name, are still dropped.
  EXPECT_EQ(BuildImageSearchPriority(nullptr, {".Svg"}, {"png,,b-d"}),
            (std::vector<std::string>{"svg", "png"}));
  // With nothing configured, the supported list sets the order, trimmed and in lower case.
  EXPECT_EQ(BuildImageSearchPriority(" PNG , bmp", {}, {}),
            (std::vector<std::string>{"png", "bmp"}));
}

// The configured formats up to the first one that needs a plug-in: the order
// starts with them whatever the plug-ins add.
TEST(ImageSearchPriority, LeadingFormatsNeedNoPlugIns) {
  using vexa::ime_ui::BuildImageSearchPriority;
  using vexa::ime_ui::LeadingImageSearchPriority;
  // In the second case png comes from formats and bmp from the order list, then svg, which is not
  // built in, ends the lead. In the third svg stands first, so the lead is empty although png
  // follows.
  const struct {
    std::vector<std::string> formats, orders, lead;
  } cases[] = {
      {{}, {"png"}, {"png"}},
      {{"*.PNG"}, {"bmp, svg, png"}, {"png", "bmp"}},
      {{}, {"svg,png"}, {}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> lead =
        LeadingImageSearchPriority("png,bmp", c.formats, c.orders);
    EXPECT_EQ(lead, c.lead);
    for (const char* supported : {"png,bmp", "jpg,svg,bmp,png", ""}) {
      const std::vector<std::string> all = BuildImageSearchPriority(supported, c.formats, c.orders);
      // std::equal reads as many elements of all as lead has, so the size must be checked first,
      // and a failure must stop the test.
      ASSERT_LE(lead.size(), all.size()) << supported;
      EXPECT_TRUE(std::equal(lead.begin(), lead.end(), all.begin())) << supported;
    }
  }
}

TEST(WindowBaseHelpers, SaveIdListsAndStringFormat) {
  const struct {
    const char* text;
    std::vector<int> expected;
  } cases[] = {{"1,,3", {1, 3}}, {"", {}}, {" 12abc,x,4", {12, 4}}, {"-2", {-2}}};
  for (const auto& c : cases) {
    std::vector<int> list;
    // Each item is read as a number up to the first character that does not fit: " 12abc" gives
    // 12. Items without a number, such as "x" or an empty one, are skipped and do not become 0.
    CUIKbdTabLayout::ParseArrarString(c.text, list);
    EXPECT_EQ(list, c.expected) << c.text;
  }
  CUIKbdTabLayout tab;
  tab.SetAttribute("saveid", "1,,3");
  tab.SetAttribute("homepageid", "");
  EXPECT_TRUE(tab.InSaveIdx(3));
  EXPECT_FALSE(tab.InSaveIdx(2));
  // An empty attribute means no ids at all, so 0 is not in the list.
  EXPECT_FALSE(tab.InHomepageIdx(0));
  EXPECT_EQ(stdex::string_format("%s-%d", "a", 5), "a-5");
  // Long results must come back whole, not cut to the size of some fixed buffer.
  EXPECT_EQ(stdex::string_format("%s", std::string(5000, 'x').c_str()).size(), 5000u);
}

}  // namespace
