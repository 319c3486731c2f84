// Layout geometry, text estimates, scrolling and sliding of the containers,
// option groups bound to tabs. Text measurement needs the application
// object (offscreen).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ui_test_util.h"
#include "vexa/ui/ui_app.h"

namespace {

using vexa::ui::test::BuiltWindow;

// Groups the tests that need the application object and gives them one shared start-up. The tests
// keep no state in the fixture: each builds its windows from XML and reads the geometry back.
class LayoutTest : public ::testing::Test {
 protected:
  // GoogleTest runs this once, before the first test of the suite. ASSERT_TRUE may be used here
  // because the function returns void.
  static void SetUpTestSuite() { ASSERT_TRUE(CUIApp::Init(0, nullptr)); }
};

// One row of the geometry table. Rectangles are left, top, right, bottom in window coordinates,
// with right and bottom equal to left plus width and top plus height.
struct GeometryCase {
  const char* xml;
  tagSIZE window;
  // Keyed by control name. Only the names listed are checked, so a row can leave out controls
  // whose place follows from the others.
  std::map<std::string, CUIRect> expected;
};

// In the first row, 100 pixels less insets of 5 + 5, fixed heights of 20 + 30, two child paddings
// of 4 and c's own 3 + 5 leave 24 for b, hence 29 to 53. Then c starts at 53 + 4 + 3 = 60. In the
// tile without rows, u2 has no fixed height in its row and is expected to be 30 high, the same as
// its column width of 60 / 2.
TEST_F(LayoutTest, GeometryTable) {
  const GeometryCase cases[] = {
      // Insets, fixed heights, paddings, child padding; the rest is shared.
      {R"(<VerticalLayout inset="10,5,10,5" childpadding="4">
            <Control name="a" height="20"/><Control name="b"/>
            <Control name="c" height="30" width="50" padding="2,3,4,5"/></VerticalLayout>)",
       {200, 100},
       {{"a", {10, 5, 190, 25}}, {"b", {10, 29, 190, 53}}, {"c", {12, 60, 62, 90}}}},
      // Two shares split what the fixed width leaves.
      {R"(<HorizontalLayout inset="1,1,1,1"><Control name="a"/><Control name="b" width="38"/>
            <Control name="c" height="10"/></HorizontalLayout>)",
       {100, 20},
       {{"a", {1, 1, 31, 19}}, {"b", {31, 1, 69, 19}}, {"c", {69, 1, 99, 11}}}},
      // Tile: 3 columns over 100 - 2 * 2 pixels, 2 rows over 50 - 2.
      {R"(<TileLayout columns="3" rows="2" childpadding="2">
            <Control name="t0"/><Control name="t1"/><Control name="t2"/>
            <Control name="t3" padding="1,1,1,1"/></TileLayout>)",
       {100, 50},
       {{"t0", {0, 0, 32, 24}}, {"t2", {68, 0, 100, 24}}, {"t3", {1, 27, 31, 49}}}},
      // Tile without rows: the row's tallest fixed height.
      {R"(<TileLayout columns="2"><Control name="u0" height="15"/><Control name="u1"/>
            <Control name="u2"/></TileLayout>)",
       {60, 100},
       {{"u1", {30, 0, 60, 15}}, {"u2", {0, 15, 30, 45}}}},
      // Hidden children take no room; floating ones sit at their position.
      {R"(<VerticalLayout inset="5,5,5,5"><Control name="h" height="30" visible="false"/>
            <Control name="v" height="30"/>
            <Control name="f" float="true" pos="10,20,30,25"/></VerticalLayout>)",
       {100, 100},
       {{"v", {5, 5, 95, 35}}, {"f", {15, 25, 35, 30}}}},
      // A plain control places its floating children (an icon in a button).
      {R"(<HorizontalLayout inset="3,3,3,3"><Control width="10"/>
            <Button name="btn" width="60"><Option name="icon" float="true" pos="4,6,24,26"/>
            </Button></HorizontalLayout>)",
       {100, 40},
       {{"btn", {13, 3, 73, 37}}, {"icon", {17, 9, 37, 29}}}},
  };
  // Each row gets a window of its own. The positions are read with no UpdateLayout call, so a
  // freshly built window must already be laid out.
  for (const GeometryCase& c : cases) {
    BuiltWindow w(c.xml, c.window);
    for (const auto& [name, rect] : c.expected) {
      CUIControl* control = w.FindControl(name.c_str());
      // A missing name has to end the test here, as the next line dereferences the pointer. A
      // wrong rectangle only records a failure and the loop goes on.
      ASSERT_NE(control, nullptr) << name;
      EXPECT_EQ(control->GetPos(), rect) << name << " in " << c.xml;
    }
  }
  // A floating tip moved by code keeps its size.
  BuiltWindow w(R"(<Container inset="3,4,0,0"><Control name="tip" float="true" width="20"
                     height="10"/></Container>)",
                {100, 100});
  // The point counts from inside the container's inset: 3 + 40 = 43 and 4 + 50 = 54. The fixed
  // size of 20 by 10 then gives 63 and 64. The new position is read after the UpdateLayout that
  // follows.
  w.FindControl("tip")->SetFixedXYCurrent(tagPOINT{40, 50});
  w.UpdateLayout();
  EXPECT_EQ(w.FindControl("tip")->GetPos(), CUIRect(43, 54, 63, 64));
}

// The estimate adds up along the layout's direction and takes the largest child across it. The
// hidden third child must add neither its height nor a child padding: counting it would make the
// content 41 high instead of 28. The nested row estimates itself in the same way, with its
// children's paddings included, and its 53 beats the 40 of its sibling.
TEST_F(LayoutTest, AdaptToChildSizeEstimatesContent) {
  BuiltWindow w(R"(<VerticalLayout name="root" adapttochildsize="true" inset="2,3,4,5"
                     childpadding="6">
                     <Control width="40" height="10"/>
                     <HorizontalLayout adapttochildsize="true" childpadding="1">
                       <Control width="30" height="12" padding="1,0,1,0"/>
                       <Control width="20" height="8"/></HorizontalLayout>
                     <Control height="7" visible="false"/></VerticalLayout>)",
                {300, 300});
  // Width: max(40, 1 + 30 + 1 + 1 + 20) + insets; height: 10 + 6 + 12 + insets.
  EXPECT_EQ(w.GetRoot()->EstimateSize({0, 0}), (tagSIZE{53 + 6, 28 + 8}));
  // Without adapttochildsize an unfixed dimension is left to the parent.
  BuiltWindow plain(R"(<VerticalLayout name="root" width="9"><Control width="40" height="10"/>
                       </VerticalLayout>)",
                    {100, 100});
  // The fixed width of 9 is reported even though the child is 40 wide, and the height that nobody
  // fixed comes back as 0 rather than as the child's 10.
  EXPECT_EQ(plain.GetRoot()->EstimateSize({0, 0}), (tagSIZE{9, 0}));
}

// Checks text estimates mostly against each other, so that they don't depend on the exact metrics
// of the installed font; only the first width is held to a pixel range.
TEST_F(LayoutTest, CjkTextEstimateUsesTheSkinFont) {
  EXPECT_EQ(ResolveFontFamily("Microsoft YaHei"), "WenQuanYi Micro Hei");
  // Declared before the window that receives its address, so it is destroyed after the window.
  StyleManager styles;
  ASSERT_TRUE(CDialogBuilder::ParseStyleText(R"(<Global>
      <Font id="14" name="Microsoft YaHei" size="14"/>
      <Font id="18" name="Microsoft YaHei" size="18"/></Global>)",
                                             &styles, nullptr));
  BuiltWindow w(R"(<HorizontalLayout><Label name="two" text="你好" font="18"/>
                     <Label name="four" text="你好世界" font="18"/>
                     <Label name="small" text="你好" font="14"/>
                     <Label name="padded" text="你好" font="18" textpadding="3,4,5,6"/>
                     <Label name="fixed" text="你好世界" font="18" width="11"/>
                     <Label name="empty" font="18"/></HorizontalLayout>)",
                {400, 100}, &styles);
  // Looks the control up and estimates it anew on each call, which is why the last check of this
  // test sees the resized font.
  auto est = [&](const char* name) { return w.FindControl(name)->EstimateSize({400, 100}); };
  const tagSIZE two = est("two");
  EXPECT_GE(two.cx, 2 * 16);  // two ideographs of an 18-pixel CJK face
  EXPECT_LE(two.cx, 2 * 20);
  // Ideographs share one advance width, so twice the characters must give exactly twice the width,
  // with nothing added per label.
  EXPECT_EQ(est("four").cx, 2 * two.cx);
  EXPECT_LT(est("small").cx, two.cx);
  // Text padding is added on both sides: 3 + 5 across and 4 + 6 down.
  EXPECT_EQ(est("padded"), (tagSIZE{two.cx + 8, two.cy + 10}));
  // A fixed width replaces the text width, but the height still comes from the text. It stays that
  // of a single line although four ideographs don't fit into 11 pixels, so the estimate does not
  // wrap.
  EXPECT_EQ(est("fixed"), (tagSIZE{11, two.cy}));
  // Without text there is no line to measure: the height is 0 too, even though a font is set.
  EXPECT_EQ(est("empty"), (tagSIZE{0, 0}));
  // The horizontal layout places labels at their text widths.
  EXPECT_EQ(w.FindControl("four")->GetPos().left, two.cx);

  // Fonts by id are shared by the window's labels: resizing one resizes
  // their text.
  CUIFont* font = w.GetResourceMgr().GetFont("18");
  ASSERT_NE(font, nullptr);
  // The font record keeps the face named by the skin. The substitute family checked at the top of
  // this test is not written into it.
  EXPECT_EQ(font->face, "Microsoft YaHei");
  EXPECT_EQ(w.GetResourceMgr().GetFont("nope"), nullptr);
  // The scale applies to the size passed in: 18 * 2.0 = 36. The object behind the id is changed in
  // place, so the labels need no new font assignment.
  font->ReSize(18, 2.0);
  EXPECT_EQ(font->size, 36);
  // The slack of 2 pixels allows for rounding, since glyph widths at 36 need not be exactly double
  // those at 18.
  EXPECT_GE(est("two").cx, 2 * two.cx - 2);
}

// Font a gets its face through the skin's FontFace entry and font b through the ini map. Both
// entries are keyed in lower case while the fonts spell their faces with capitals, so the lookup
// must not depend on the case of the font's name.
TEST_F(LayoutTest, FontFacesMapThroughTheIniThenTheSkin) {
  StyleManager styles;
  ASSERT_TRUE(CDialogBuilder::ParseStyleText(R"(<Global>
      <Font id="a" name="Skin Face" size="10" default="true"/>
      <Font id="b" name="Other Face" size="10"/>
      <FontFace from="skin face" to="Mapped By Skin"/></Global>)",
                                             &styles, nullptr));
  BuiltWindow w("<Control/>", {10, 10}, &styles);
  FontFaceMap ini;
  ini["other face"] = "Mapped By Ini";
  // The map is handed over after the window was built with its skin, and the faces read below must
  // still reflect it.
  w.GetResourceMgr().SetConfigFontFaceNameMap(ini);
  EXPECT_EQ(w.GetResourceMgr().GetFont("a")->face, "Mapped By Skin");
  EXPECT_EQ(w.GetResourceMgr().GetFont("b")->face, "Mapped By Ini");
  // An empty id selects the font marked default="true", not a font whose id is empty.
  EXPECT_EQ(w.GetResourceMgr().GetFont("")->id, "a") << "the default font";
  // A pop-up without styles of its own uses its parent's fonts.
  CUIWindow popup;
  // The pop-up gets no styles, so finding b proves that the lookup goes on to the parent. It is
  // declared after w and thus destroyed first, which keeps the parent pointer valid for its whole
  // life.
  popup.SetParent(&w);
  ASSERT_NE(popup.GetResourceMgr().GetFont("b"), nullptr);
}

// The height is chosen for an exact fit: (101 - 3) / 2 = 49 per row, and 49 + 3 + 49 = 101. A
// fifth child opens a third row, making the content 3 * 49 + 2 * 3 = 153 high and the scroll range
// 153 - 101 = 52.
TEST_F(LayoutTest, TileCanPageDownOnlyWhenRowsOverflow) {
  BuiltWindow w(R"(<TileLayout name="grid" columns="2" rows="2" childpadding="3">
                     <Control/><Control/><Control/><Control/></TileLayout>)",
                {100, 101});
  auto* grid = static_cast<CUITileLayout*>(w.GetRoot());
  w.UpdateLayout();
  EXPECT_FALSE(grid->CanPageDown()) << "an exact fit has nothing below";
  EXPECT_EQ(grid->GetScrollRange(), (tagSIZE{0, 0}));
  grid->Add(new CUIControl());
  // Adding a child changes the content, and this layout pass brings the scroll range up to date
  // before paging is asked about.
  w.UpdateLayout();
  EXPECT_TRUE(grid->CanPageDown());
  grid->PageDown();
  EXPECT_FALSE(grid->CanPageDown());
  EXPECT_TRUE(grid->CanPageUp());
  // A full page would go past the end, so the position stops at the range. The last row's bottom
  // is then 153 - 52 = 101.
  EXPECT_EQ(grid->GetScrollPos().cy, grid->GetScrollRange().cy);
  EXPECT_EQ(grid->GetItemAt(4)->GetPos().bottom, 101) << "the last row ends at the bottom";
}

// Keeps what each scroll event reports in two parallel vectors: entry i of both comes from the
// same event, so the two must be filled together.
struct ScrollLog {
  std::vector<std::pair<long, long>> moves;
  std::vector<int> types;
  bool Record(void* p) {
    auto* e = static_cast<tagTEventUI*>(p);
    types.push_back(e->Type);
    // wParam carries the horizontal move and lParam the vertical one. wParam is unsigned, so it is
    // cast to the signed type first; otherwise a move to the left would be logged as a huge
    // number.
    moves.emplace_back(static_cast<LPARAM>(e->wParam), e->lParam);
    return true;
  }
};

// Five items of 30 make 150 pixels in a window of 100, so the range is 50. The log is compared
// only at the end, which makes the order of all the steps in between part of the test.
TEST_F(LayoutTest, ScrollRangeFollowsHiddenItemsAndEventsCarryTheMove) {
  BuiltWindow w(R"(<VerticalLayout name="list" vscrollbar="true">
                     <Control name="i0" height="30"/><Control name="i1" height="30"/>
                     <Control name="i2" height="30"/><Control name="i3" height="30"/>
                     <Control name="i4" height="30"/></VerticalLayout>)",
                {50, 100});
  auto* list = static_cast<CUIVerticalLayout*>(w.GetRoot());
  ScrollLog log;
  // One handler serves both sources, so the log shows how moves by the user's commands and
  // corrections by the layout interleave.
  list->OnScroll += MakeDelegate(&log, &ScrollLog::Record);
  list->OnScrollUpdate += MakeDelegate(&log, &ScrollLog::Record);
  w.UpdateLayout();
  EXPECT_EQ(list->GetScrollRange(), (tagSIZE{0, 50}));
  list->MoveDown(35);
  list->LineDown();  // clamped to the range
  EXPECT_EQ(list->GetScrollPos(), (tagSIZE{0, 50}));
  // i2 starts at 60 in the content, and 60 - 50 = 10. i0 now ends at 30 - 50 = -20, out of view,
  // while i3 runs from 40 to 70.
  EXPECT_EQ(w.FindControl("i2")->GetPos().top, 10);
  EXPECT_FALSE(w.FindControl("i0")->IsAreaVisible());
  EXPECT_TRUE(w.FindControl("i3")->IsAreaVisible());
  w.FindControl("i1")->SetVisible(false);
  w.FindControl("i3")->SetVisible(false);
  // With two items hidden the content is 90 high and fits. The range drops to 0, and the layout
  // must pull the old position of 50 back with it, which is the move of -50 in the log.
  w.UpdateLayout();
  EXPECT_EQ(list->GetScrollRange(), (tagSIZE{0, 0}));
  EXPECT_EQ(list->GetScrollPos(), (tagSIZE{0, 0}));
  // The index counts visible items only: i0, i2 and i4 are left, so index 1 is i2. Later, with i3
  // shown again, there are four, and index 4 is past the end and gives null.
  EXPECT_EQ(list->GetVisbledItemAt(1), w.FindControl("i2"));
  w.FindControl("i3")->SetVisible(true);
  // No UpdateLayout comes after i3 is shown, yet the wheel must work with the new content: 4 * 30
  // = 120, a range of 20, to which the step is cut.
  w.OnNativeWheel(10, 10, -120);  // towards the user: down
  EXPECT_EQ(list->GetScrollPos(), (tagSIZE{0, 20}));
  w.OnNativeWheel(10, 10, 120);
  EXPECT_EQ(list->GetScrollPos(), (tagSIZE{0, 0}));
  EXPECT_EQ(list->GetVisbledItemAt(4), nullptr);
  EXPECT_EQ(log.types, (std::vector<int>{UIEVENT_SCROLL, UIEVENT_SCROLL, UIEVENT_SCROLLUPDATE,
                                         UIEVENT_SCROLLUPDATE, UIEVENT_SCROLL, UIEVENT_SCROLL}));
  // Moves are the distances really covered, not those asked for: LineDown logs the 15 left after
  // 35. The fourth entry reports a range change from 0 to 20 that moved nothing, hence an update
  // with a zero move.
  EXPECT_EQ(log.moves, (std::vector<std::pair<long, long>>{
                           {0, 35}, {0, 15}, {0, -50}, {0, 0}, {0, 20}, {0, -20}}));
}

// Four buttons of 40 make 160 pixels in a window of 100, so the range is 60 and a single page to
// the right already reaches the end.
TEST_F(LayoutTest, HorizontalPagingAndSliding) {
  BuiltWindow w(R"(<HorizontalLayout name="bar" slider="true">
                     <Button name="b0" width="40"/><Button name="b1" width="40"/>
                     <Button name="b2" width="40"/><Button name="b3" width="40"/>
                     </HorizontalLayout>)",
                {100, 20});
  auto* bar = static_cast<CUIHorizontalLayout*>(w.GetRoot());
  w.UpdateLayout();
  EXPECT_FALSE(bar->CanPageLeft());
  EXPECT_TRUE(bar->CanPageRight());
  bar->PageRight();
  EXPECT_EQ(bar->GetScrollPos().cx, 60);
  EXPECT_FALSE(bar->CanPageRight());
  bar->PageLeft();
  // A short wobble is a press; a longer drag slides the content along.
  auto pointer = [&](int type, int x) {
    tagTEventUI e;
    e.ptMouse = tagPOINT{x, 10};
    if (type == UIEVENT_BUTTONDOWN) w.OnButtonPress(e);
    if (type == UIEVENT_MOUSEMOVE) w.OnMouseMove(e);
    if (type == UIEVENT_BUTTONUP) w.OnButtonRelease(e);
  };
  // At scroll position 0, x = 50 lies on b1, which covers 40 to 80. The first move covers 3 pixels
  // and must not start a slide.
  pointer(UIEVENT_BUTTONDOWN, 50);
  pointer(UIEVENT_MOUSEMOVE, 47);
  EXPECT_FALSE(w.FindControl("b1")->IsPressedSlider());
  pointer(UIEVENT_MOUSEMOVE, 20);
  pointer(UIEVENT_BUTTONUP, 20);
  // The mark outlasts the release, so the button can still be told apart from one that was simply
  // clicked.
  EXPECT_TRUE(w.FindControl("b1")->IsPressedSlider());
  // The slide is measured from the press: 50 - 20 = 30. The 3 pixels of the earlier wobble are not
  // lost.
  EXPECT_EQ(bar->GetScrollPos().cx, 30);
  pointer(UIEVENT_BUTTONDOWN, 50);
  EXPECT_FALSE(w.FindControl("b1")->IsPressedSlider()) << "a new press starts afresh";
  pointer(UIEVENT_BUTTONUP, 50);
}

// Follows a selection from an option through its group to the bound tab layout. Selecting o1 must
// clear o0, which shares its group, and bring up page 1, which hides p0.
TEST_F(LayoutTest, OptionGroupSelectsItsBoundTab) {
  BuiltWindow w(R"(<VerticalLayout>
                     <HorizontalLayout>
                       <Option name="o0" group="pages" bindtabindex="0" bindtablayoutname="tab"
                               selected="true"/>
                       <Option name="o1" group="pages" bindtabindex="1" bindtablayoutname="tab"/>
                       <Option name="free"/>
                     </HorizontalLayout>
                     <TabLayout name="tab"><Control name="p0"/><Control name="p1"/></TabLayout>
                   </VerticalLayout>)",
                {100, 100});
  auto* tab = static_cast<CUITabLayout*>(w.FindControl("tab"));
  auto* o0 = static_cast<CUIOption*>(w.FindControl("o0"));
  auto* o1 = static_cast<CUIOption*>(w.FindControl("o1"));
  o1->Selected(true, false);
  EXPECT_FALSE(o0->IsSelected());
  EXPECT_EQ(tab->GetCurSel(), 1);
  EXPECT_FALSE(w.FindControl("p0")->IsVisible());
  o1->Selected(false, false);
  EXPECT_EQ(tab->GetCurSel(), 1) << "unselecting leaves the page";
  auto* free = static_cast<CUIOption*>(w.FindControl("free"));
  // The first call selects the option and the second clears it again.
  free->Activate();
  free->Activate();
  EXPECT_FALSE(free->IsSelected()) << "an option without a group toggles";
  o0->BindTabIndex(1);
  // The tab still shows page 1, the new target of o0. Going back to page 0 first makes the switch
  // below a real one, and also makes 0 the last selection.
  tab->SelectItem(0, false);
  o0->Selected(true, true);
  EXPECT_EQ(tab->GetCurSel(), 1);
  EXPECT_EQ(tab->GetLastSel(), 0);
}

}  // namespace

namespace {

// Where a press starts a move drag: the background (containers, labels,
// plain controls) but no control that takes the press itself.
TEST_F(LayoutTest, APressOnTheBackgroundOnly) {
  BuiltWindow w(R"(<HorizontalLayout inset="10,10,10,10">
      <Label name="label" width="40" text="x"/><Control name="spacer" width="20"/>
      <Button name="button" width="40"/><Option name="option" width="40"/>
      <Edit name="edit" width="40"/>
      <HorizontalLayout name="slider" width="60" slider="true"><Label width="60"/>
      </HorizontalLayout><Control name="handled" width="20"/></HorizontalLayout>)",
                {400, 60});
  // This control is declared like the spacer apart from its name. The subscriber on OnEvent is
  // what makes a press on it count as taken.
  w.FindControl("handled")->OnEvent += [](void*) { return true; };
  w.UpdateLayout();
  const struct {
    const char* name;  // the control pressed in its middle; null: the inset
    bool background;
  } cases[] = {{nullptr, true},   {"label", true}, {"spacer", true},  {"button", false},
               {"option", false}, {"edit", false}, {"slider", false}, {"handled", false}};
  for (const auto& c : cases) {
    // Used as it stands for the row without a name: (3, 3) lies within the layout's inset of 10,
    // where no child is.
    tagPOINT pt{3, 3};
    if (c.name) {
      const CUIRect r = w.FindControl(c.name)->GetPos();
      pt = tagPOINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    }
    // For the slider the point falls on the label that fills it. A label alone is background, so
    // the answer must also consider the sliding layout around it.
    EXPECT_EQ(w.IsBackgroundAt(pt), c.background) << (c.name ? c.name : "the inset");
  }
}

// A row with "wholechildren" neither draws nor hits an item it shows only
// in part.
TEST_F(LayoutTest, WholeChildrenOnly) {
  // a covers 0 to 60 and b 60 to 120 in a row 100 wide, so b is cut off and a point at 80 finds
  // the row itself.
  BuiltWindow w(R"(<HorizontalLayout name="row" wholechildren="true">
      <Button name="a" width="60"/><Button name="b" width="60"/></HorizontalLayout>)",
                {100, 30});
  w.UpdateLayout();
  // GetInterface returns an untyped pointer, so the cast must match the interface name asked for.
  auto* row = static_cast<CUIContainer*>(w.FindControl("row")->GetInterface("Container"));
  EXPECT_TRUE(row->ShowsChild(w.FindControl("a")));
  EXPECT_FALSE(row->ShowsChild(w.FindControl("b")));
  EXPECT_EQ(w.FindControl(tagPOINT{80, 15}), row) << "the cut item is not there";
  row->SetScrollPos(tagSIZE{60, 0});  // as far as it goes: 20
  // Scrolled by 20, a runs from -20 to 40 and is the cut one, while b runs from 40 to 100 and fits
  // exactly. An item that ends right at the edge counts as whole.
  w.UpdateLayout();
  EXPECT_FALSE(row->ShowsChild(w.FindControl("a")));
  EXPECT_TRUE(row->ShowsChild(w.FindControl("b")));
  EXPECT_EQ(w.FindControl(tagPOINT{20, 15}), row);
  EXPECT_EQ(w.FindControl(tagPOINT{70, 15}), w.FindControl("b"));
}

}  // namespace
