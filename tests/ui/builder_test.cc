// Building windows from layouts: tags, the attribute order, styles, errors.
#include <gtest/gtest.h>

#include <fstream>

#include "ui_test_util.h"
#include "vexa/ui/ui_app.h"

namespace {

using vexa::ui::test::DumpTree;
using vexa::ui::test::Find;
using vexa::ui::test::FixtureSkin;
using vexa::ui::test::TestWindow;

// Every test gets its own styles_, parsed from the fixture skin. A window uses them only when the
// test hands them over with SetStyleCustom, and as a fixture member they outlive the windows that
// the test bodies declare.
class BuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These calls are static, so the state they change is shared by the whole test binary and is
    // set again before each test.
    CResourceMgr::ClearResourceMemory();
    CResourceMgr::SetResourePath(FixtureSkin().c_str());
    // A fatal failure in SetUp keeps the test body from running, so no test works with half-read
    // styles.
    ASSERT_TRUE(CDialogBuilder::ParseStyle("global.xml", &styles_));
  }
  StyleManager styles_;
};

TEST_F(BuilderTest, FixtureLayoutBuildsEveryBuiltInTagAndWindowTag) {
  TestWindow w("window_test.xml");
  w.SetStyleCustom(&styles_);
  ASSERT_TRUE(w.Create(nullptr, "test", 0, 0, 0, 0));
  EXPECT_EQ(w.init_count, 1);
  EXPECT_TRUE(w.IsCreated());
  // Create is given zeros only, so the 400 by 300 has to come from the layout.
  EXPECT_EQ(w.GetInitSize(), (tagSIZE{400, 300}));
  struct Case {
    const char* name;
    const char* interface_name;
  } cases[] = {
      {"root", "VerticalLayout"},    {"bar", "HorizontalLayout"}, {"composition", "Label"},
      {"btn_close", "Button"},       {"opt_a", "Option"},         {"search", "Edit"},
      {"tab_keyboard", "TabLayout"}, {"page0", "Container"},      {"morecand", "TileLayout"},
      {"cell0", "Control"},          {"list_menu_mode", "List"},  {"item0", "ListLabelElement"},
      {"scroll", "ScrollBar"},       {"local", "TabLayout"},
  };
  for (const Case& c : cases) {
    // The ASSERT on the next line ends the test before a missing control could be dereferenced.
    CUIControl* control = w.FindControl(c.name);
    ASSERT_NE(control, nullptr) << c.name;
    // GetInterface gives an untyped pointer. Comparing it with the control itself requires the
    // interface to sit at the same address as the CUIControl.
    EXPECT_EQ(control->GetInterface(c.interface_name), control) << c.name;
    EXPECT_EQ(control->GetOwnWindow(), &w) << c.name;
  }
  EXPECT_EQ(w.FindControl("composition")->GetText(), "你好");
  // Index 1 is selected, which is why page0, the page at index 0, must be hidden on the next line.
  EXPECT_EQ(Find<CUITabLayout>(w, "tab_keyboard")->GetCurSel(), 1);
  EXPECT_FALSE(w.FindControl("page0")->IsVisible());
  EXPECT_EQ(Find<CUITileLayout>(w, "morecand")->GetColumns(), 4);
  EXPECT_EQ(Find<CUITileLayout>(w, "morecand")->GetItemByName("cell1"), w.FindControl("cell1"));
  EXPECT_EQ(Find<CUIContainer>(w, "root")->GetInset(), CUIRect(1, 2, 3, 4));
  EXPECT_TRUE(Find<CUIOption>(w, "opt_a")->IsSelected());
}

// Style values are applied first and the element's own attributes then overwrite them. So the text
// ends as "own", while the width of 80 still comes from the style, as the pop-up test below also
// relies on.
TEST_F(BuilderTest, StyleAttributesComeBeforeTheElementsOwn) {
  TestWindow w("window_test.xml");
  w.SetStyleCustom(&styles_);
  ASSERT_TRUE(w.Create(nullptr, "test", 0, 0, 0, 0));
  CUIControl* styled = w.FindControl("styled");
  EXPECT_EQ(styled->GetText(), "own");  // the element's text overrides the style's
  EXPECT_EQ(styled->GetFixedWidth(), 80);
  EXPECT_EQ(styled->GetFixedHeight(), 40);
}

TEST_F(BuilderTest, PluginControlSeesCreateOwnWindowStyleOwnAttributesThenEndxmlstyle) {
  ASSERT_TRUE(GlobalManager::LoadPlugin(VEXA_TEST_PLUGIN));
  TestWindow w("window_keys.xml");
  w.SetStyleCustom(&styles_);
  ASSERT_TRUE(w.Create(nullptr, "keys", 0, 0, 0, 0));
  CUIControl* key = w.FindControl("key_a");
  ASSERT_NE(key, nullptr);
  // The cast from an untyped pointer is unchecked: the plug-in and this test must agree that
  // "RecordingLog" is a vector of std::string.
  auto* log = static_cast<std::vector<std::string>*>(key->GetInterface("RecordingLog"));
  ASSERT_NE(log, nullptr);
  std::vector<std::string> expected = {
      "SetOwnWindow:window",                              // create, then attach to the window
      "textcolor=#ff333333", "font=14",                   // style "key_ltop"
      "name=key_a",          "text=a",  "enginecode=65",  // own attributes in document order
      "endxmlstyle=",                                     // last
  };
  // Only the first seven entries are compared here. The min keeps the range inside a shorter log,
  // so that five entries, say, give a readable mismatch instead of a read past the end.
  std::vector<std::string> head(log->begin(),
                                log->begin() + std::min(log->size(), expected.size()));
  EXPECT_EQ(head, expected);
  // The count runs over the whole log and the last entry must be Init too, so nothing may be
  // recorded after it.
  EXPECT_EQ(std::count(log->begin(), log->end(), "Init"), 1) << "Init once, after the build";
  EXPECT_EQ(log->back(), "Init");
}

TEST_F(BuilderTest, WindowTagsComeFirstThenPluginsInLoadOrder) {
  ASSERT_TRUE(GlobalManager::LoadPlugin(VEXA_TEST_PLUGIN));
  ASSERT_TRUE(GlobalManager::LoadPlugin(VEXA_TEST_PLUGIN2));
  // This control is never added to a window, so the test owns it and deletes it through the
  // unique_ptr.
  std::unique_ptr<CUIControl> shared(GlobalManager::CreatePluginControl("SharedKey"));
  ASSERT_NE(shared, nullptr);
  EXPECT_STREQ(shared->GetClass(), "RecordingKeyUI");  // the first loaded answers
  TestWindow w("window_test.xml");
  ASSERT_TRUE(w.Create(nullptr, "test", 0, 0, 0, 0));
  EXPECT_NE(w.FindControl("local")->GetInterface("TabLayout"), nullptr)
      << "the window's own CreateControl is asked before the plug-ins";
}

// An unknown tag below the root is no error: Create succeeds, the tag and its child are dropped,
// and building goes on with the control that follows. As the root it is an error, see
// MalformedTextsGiveAnErrorNotATree.
TEST_F(BuilderTest, UnknownTagIsSkippedWithItsSubtree) {
  ASSERT_TRUE(GlobalManager::LoadPlugin(VEXA_TEST_PLUGIN));
  TestWindow w("window_keys.xml");
  ASSERT_TRUE(w.Create(nullptr, "keys", 0, 0, 0, 0));
  EXPECT_EQ(w.FindControl("ghost"), nullptr);
  EXPECT_EQ(w.FindControl("ghost_child"), nullptr);
  EXPECT_NE(w.FindControl("after_ghost"), nullptr);
}

// The trace log of this test binary (set by its ctest environment).
std::string TraceLog() {
  // Without the variable the path is empty, the stream does not open and the result is an empty
  // string.
  const char* path = std::getenv("ZELVORN_GLOBAL_LOG_FILENAME");
  std::ifstream in(path ? path : "");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(BuilderTest, BrokenOrMissingLayoutFailsCleanlyWithAnErrorLine) {
  // One file is broken, one is missing and one is reached through "..". All three must fail alike,
  // leaving no root, no init call and no created window.
  for (const char* file : {"window_broken.xml", "window_missing.xml", "../basic/global.xml"}) {
    TestWindow w(file);
    EXPECT_FALSE(w.Create(nullptr, "bad", 0, 0, 0, 0)) << file;
    EXPECT_EQ(w.GetRoot(), nullptr) << file;
    EXPECT_EQ(w.init_count, 0) << file;
    EXPECT_FALSE(w.IsCreated()) << file;
    // The log is checked only where the variable is set, so the test can also be started by hand.
    // The error line must carry the file name just as it was passed in.
    if (std::getenv("ZELVORN_GLOBAL_LOG_FILENAME")) {
      EXPECT_NE(TraceLog().find(std::string("ERROR: layout ") + file), std::string::npos) << file;
    }
  }
}

// The pop-up gets no styles of its own, only the parent as the first argument of Create, so a
// width of 80 proves that the parent's styles were used. The parent is declared first and is
// therefore destroyed last.
TEST_F(BuilderTest, PopUpWithoutStylesUsesItsParentWindowsStyles) {
  TestWindow parent("window_test.xml");
  parent.SetStyleCustom(&styles_);
  ASSERT_TRUE(parent.Create(nullptr, "parent", 0, 0, 0, 0));
  TestWindow pop("window_test.xml");
  ASSERT_TRUE(pop.Create(&parent, "pop", 0, 0, 0, 0));
  EXPECT_EQ(pop.FindControl("styled")->GetFixedWidth(), 80);
}

TEST_F(BuilderTest, MalformedTextsGiveAnErrorNotATree) {
  const char* texts[] = {
      "",
      "<Window>",
      "<Window size='1,1'></Window>",    // no control
      "<Window><Unknown/></Window>",     // root is not a control
      "<Label name='x'><Label></Label",  // truncated
  };
  for (const char* text : texts) {
    // A new builder for each text keeps the error of one text from passing as the error of the
    // next.
    CDialogBuilder b;
    EXPECT_EQ(b.CreateFromText(text, nullptr, nullptr), nullptr) << text;
    EXPECT_FALSE(b.GetError().empty()) << text;
  }
}

TEST_F(BuilderTest, NestingBeyondTheLimitIsRefused) {
  std::string deep;
  // The loop includes its bound, so it opens kMaxDepth + 1 containers, one more than the limit.
  // The tags are closed in equal number, which leaves the depth as the only thing to complain
  // about.
  for (int i = 0; i <= CDialogBuilder::kMaxDepth; ++i) deep += "<Container>";
  for (int i = 0; i <= CDialogBuilder::kMaxDepth; ++i) deep += "</Container>";
  CDialogBuilder b;
  EXPECT_EQ(b.CreateFromText(deep, nullptr, nullptr), nullptr);
  // Looking for "deep" tells this refusal from an ordinary syntax error.
  EXPECT_NE(b.GetError().find("deep"), std::string::npos);
}

TEST_F(BuilderTest, GlobalStylesFontsAndFaceMap) {
  const CUIFont* f18 = styles_.GetFont("18");
  ASSERT_NE(f18, nullptr);
  EXPECT_EQ(f18->size, 18);
  EXPECT_TRUE(f18->bold);
  // The same pointer is expected, not just an equal font: the default is the stored font "18".
  EXPECT_EQ(styles_.GetDefaultFont(), f18);
  ASSERT_NE(styles_.GetStyle("key_ltop"), nullptr);
  // The two attributes are the textcolor and font that the plug-in test finds in its log.
  EXPECT_EQ(styles_.GetStyle("key_ltop")->size(), 2u);
  CResourceMgr mgr;
  mgr.SetConfigFontFaceNameMap(styles_.GetConfigFontFaceName());
  EXPECT_EQ(mgr.MapFontFace("microsoft yahei"), "WenQuanYi Micro Hei");  // names without case
  // A face without an entry in the map comes back unchanged.
  EXPECT_EQ(mgr.MapFontFace("Other"), "Other");
}

TEST_F(BuilderTest, ReloadSkinRebuildsTheTreeAndRunsInitWindowAgain) {
  TestWindow w("window_test.xml");
  ASSERT_TRUE(w.Create(nullptr, "test", 0, 0, 0, 0));
  // The change is made on the live control only. After the reload the control is looked up again,
  // since the tree it belonged to has been rebuilt from the layout.
  w.FindControl("composition")->SetText("changed");
  ASSERT_TRUE(w.ReloadSkin());
  EXPECT_EQ(w.FindControl("composition")->GetText(), "你好");
  EXPECT_EQ(w.init_count, 2);
}

}  // namespace
