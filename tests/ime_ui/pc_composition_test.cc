// The desktop composition window: labels, window-local paging, the pinyin
// bar, focus, font sizes and its size.
#include "ime_fixture.h"

namespace {

using vexa::ime_ui::test::ImeFixture;

// Drives the composition window directly with hand-made results and reads back its row of
// candidates; the switches it obeys are set in callback_.states, which it consults while updating.
class PcCompositionTest : public ImeFixture {
 protected:
  // The base SetUp runs first because ime_, which hands out the window, is prepared there. The
  // candidate size of 18 matches the skin font "18", so an update leaves that font's size as it is
  // unless a test changes the setting.
  void SetUp() override {
    ImeFixture::SetUp();
    win_ = ime_->GetPcCompWnd();
    callback_.states[eInputState::pc_composition_show_predict] = 1;
    callback_.states[eInputState::pc_cands_size] = 18;
    callback_.states[eInputState::pc_comps_size] = 14;
  }
  // The count may exceed the page size: Result("ni", 7, 5) holds c0 to c6, of which five fit a
  // page and two are left over for paging inside the window.
  tagResult Result(const char* composition, int count, int page_size) {
    tagResult r;
    r.composition = composition;
    for (int i = 0; i < count; ++i) r.candidates.push_back("c" + std::to_string(i));
    r.page_size = page_size;
    return r;
  }
  // "text" of each item, "(text)" when hidden.
  std::vector<std::string> Row() {
    std::vector<std::string> out;
    CUIHorizontalLayout* row = win_->GetCandRow();
    for (int i = 0; i < row->GetCount(); ++i) {
      CUIControl* c = row->GetItemAt(i);
      out.push_back(c->IsVisibleSelf() ? c->GetText() : "(" + c->GetText() + ")");
    }
    return out;
  }
  // Fetched from ime_ in SetUp and not freed here.
  CWindowPcComposition* win_ = nullptr;
};

// Seven candidates at five a page make two runs, and the second starts its labels over: c5 is "1."
// or "a.", not "6." or "f.". Hidden items are labelled in advance, and click-only mode drops the
// labels from both runs.
TEST_F(PcCompositionTest, LabelsNumberEachRunFromItsStart) {
  const struct {
    int alphabet, click_only;
    std::vector<std::string> row;
  } cases[] = {
      {0, 0, {"1.c0", "2.c1", "3.c2", "4.c3", "5.c4", "(1.c5)", "(2.c6)"}},
      {1, 0, {"a.c0", "b.c1", "c.c2", "d.c3", "e.c4", "(a.c5)", "(b.c6)"}},
      {0, 1, {"c0", "c1", "c2", "c3", "c4", "(c5)", "(c6)"}},
  };
  for (const auto& c : cases) {
    // Both switches are set before UpdateUi, which builds the labels from them.
    callback_.states[eInputState::alphabet_select_candidate] = c.alphabet;
    callback_.states[eInputState::click_only_select_candidate] = c.click_only;
    win_->UpdateUi(Result("ni", 7, 5));
    EXPECT_TRUE(win_->IsShow());
    EXPECT_EQ(Row(), c.row);
    EXPECT_TRUE(win_->HasMoreInWindow());
  }
}

// The page size is held within 1 to 9. Asked for 12, the window shows c0 to c8 and the tenth
// candidate, c9, starts a new run as a hidden "1."; asked for 0, it still shows one.
TEST_F(PcCompositionTest, PageSizesOutsideTheLabelsAreClamped) {
  win_->UpdateUi(Result("ni", 12, 12));
  EXPECT_EQ(win_->GetPageSize(), 9);
  EXPECT_EQ(Row()[8], "9.c8");
  EXPECT_EQ(Row()[9], "(1.c9)");
  win_->UpdateUi(Result("ni", 3, 0));
  EXPECT_EQ(win_->GetPageSize(), 1);
  EXPECT_EQ(Row()[0], "1.c0");
  EXPECT_EQ(Row()[1], "(1.c1)");
  callback_.states[eInputState::alphabet_select_candidate] = 1;
  // With letters, 40 is cut to the same nine, so the last label of the run is 'i', the ninth
  // letter.
  win_->UpdateUi(Result("ni", 12, 40));
  EXPECT_EQ(Row()[8], "i.c8") << "no label past the table";
}

TEST_F(PcCompositionTest, PredictionsShowOnlyWhenAskedFor) {
  callback_.states[eInputState::pc_composition_show_predict] = 0;
  win_->UpdateUi(Result("", 3, 5));
  EXPECT_FALSE(win_->IsShow());
  callback_.states[eInputState::pc_composition_show_predict] = 1;
  win_->UpdateUi(Result("", 3, 5));
  EXPECT_TRUE(win_->IsShow());
  // The setting is still on here, so it is the missing candidates that keep the window hidden.
  win_->UpdateUi(Result("", 0, 5));
  EXPECT_FALSE(win_->IsShow());
}

// Items are reused, not destroyed: after seven candidates and then three, the row still has seven
// items. The four left over, 3 to 6, are hidden and carry index -1, and paging must not show their
// stale text.
TEST_F(PcCompositionTest, SurplusItemsHideAndNeverComeBackByPaging) {
  win_->UpdateUi(Result("ni", 7, 5));
  win_->UpdateUi(Result("ni", 3, 5));
  EXPECT_EQ(Row().size(), 7u);
  CUIHorizontalLayout* row = win_->GetCandRow();
  for (int i = 3; i < row->GetCount(); ++i) {
    EXPECT_FALSE(row->GetItemAt(i)->IsVisibleSelf()) << i;
    EXPECT_EQ(row->GetItemAt(i)->GetIndex(), -1) << i;
  }
  win_->UpdatePage(true);
  for (int i = 3; i < row->GetCount(); ++i) EXPECT_FALSE(row->GetItemAt(i)->IsVisibleSelf()) << i;
}

TEST_F(PcCompositionTest, LocalPagingWhenTheEngineHasNoFurtherPage) {
  callback_.SetCandidates(7, 5);
  callback_.look_ahead = 7;
  ime_->Show("softkeyboard", false);
  ime_->Show("composition", true);
  ime_->UpdateUI(true, nullptr);
  ASSERT_TRUE(win_->IsShow());
  // The engine has no page after this one: page down stays in the window.
  callback_.SetCandidates(7, 5);
  callback_.look_ahead = 7;
  CUIControl* down = win_->FindControl("btn_pagedown");
  callback_.all.resize(7);
  // Set by hand so that the window takes its own paging path instead of asking the engine for
  // another page.
  ime_->m_bCanPageDown = false;
  // The window moves from c0 to c4 on to c5 and c6, which become visible with the labels 1 and 2
  // they already had. Nothing lies beyond the seventh candidate, so page down must be disabled and
  // page up enabled.
  win_->SendNotify(down, DUI_MSGTYPE_CLICK);
  EXPECT_EQ(Row(), (std::vector<std::string>{"(1.c0)", "(2.c1)", "(3.c2)", "(4.c3)", "(5.c4)",
                                             "1.c5", "2.c6"}));
  EXPECT_FALSE(win_->HasMoreInWindow());
  EXPECT_FALSE(down->IsEnabled());
  EXPECT_TRUE(win_->FindControl("btn_pageup")->IsEnabled());
  win_->SendNotify(win_->FindControl("btn_pageup"), DUI_MSGTYPE_CLICK);
  EXPECT_EQ(Row(),
            (std::vector<std::string>{"1.c0", "2.c1", "3.c2", "4.c3", "5.c4", "(1.c5)", "(2.c6)"}));
}

// The same three pinyins are offered twice, and only the page name decides whether the bar shows.
TEST_F(PcCompositionTest, ThePinyinBarOnlyOnTheNineKeyPage) {
  tagResult r = Result("ni", 3, 5);
  r.pinyins = {"ni", "mi", "yi"};
  callback_.page = 0;
  callback_.FakeCallback::page = "26keyZhong";
  win_->UpdateUi(r);
  EXPECT_FALSE(win_->FindControl("pinyin")->IsVisibleSelf());
  callback_.FakeCallback::page = "9key";
  // The focus counts from 0, so 1 selects "pinyin1", which holds the second entry, "mi".
  callback_.states[eInputState::pinyin_focus] = 1;
  win_->UpdateUi(r);
  EXPECT_TRUE(win_->FindControl("pinyin")->IsVisibleSelf());
  EXPECT_EQ(win_->FindControl("pinyin1")->GetText(), "mi");
  // Three entries fill pinyin0 to pinyin2, so the fourth slot must hide.
  EXPECT_FALSE(win_->FindControl("pinyin3")->IsVisibleSelf());
  EXPECT_TRUE(
      static_cast<CUIOption*>(win_->FindControl("pinyin1")->GetInterface("Option"))->IsSelected());
}

TEST_F(PcCompositionTest, FocusSelectsOneItem) {
  callback_.states[eInputState::candidate_focus] = 2;
  win_->UpdateUi(Result("ni", 5, 5));
  CUIHorizontalLayout* row = win_->GetCandRow();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(static_cast<CUIOption*>(row->GetItemAt(i)->GetInterface("Option"))->IsSelected(),
              i == 2);
  }
  // -1 means no focus. The row still holds the item selected by the first update, so the second
  // must clear that selection and not merely skip setting a new one.
  callback_.states[eInputState::candidate_focus] = -1;
  win_->UpdateUi(Result("ni", 5, 5));
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(static_cast<CUIOption*>(row->GetItemAt(i)->GetInterface("Option"))->IsSelected());
  }
}

TEST_F(PcCompositionTest, ACandidateFontSizeChangeResizesTheSkinFontOnce) {
  CUIFont* font = win_->GetResourceMgr().GetFont("18");
  ASSERT_NE(font, nullptr);
  win_->UpdateUi(Result("ni", 3, 5));
  EXPECT_EQ(font->size, 18);
  callback_.states[eInputState::pc_cands_size] = 20;
  win_->UpdateUi(Result("ni", 3, 5));
  EXPECT_EQ(font->size, 20);
  font->size = 99;  // a second update with the same setting leaves the font alone
  win_->UpdateUi(Result("ni", 3, 5));
  // 99 is a marker no setting asks for: had the update applied the size again, it would read 20.
  EXPECT_EQ(font->size, 99);
}

// Its first frame has its final size: the window is sized to its content
// before it shows, and the size shown stays.
TEST_F(PcCompositionTest, ItShowsAtTheSizeOfItsContent) {
  // Drops events from the setup, so the list below belongs to this one update.
  notify_.Clear();
  win_->UpdateUi(Result("nihao", 10, 9));
  const std::vector<std::string> events = notify_.Only({"Size:composition", "Show:composition"});
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "Show:composition:1");
  tagSIZE shown;
  win_->GetWindowSize(shown);
  const std::string final_size =
      "Size:composition:" + std::to_string(shown.cx) + "x" + std::to_string(shown.cy);
  // The index size() - 2 is unsigned and would wrap around with fewer than two events.
  ASSERT_GE(events.size(), 2u);
  // The last size reported before the show must equal the size the window has now, which rules out
  // both a late resize and a first frame at a stale size.
  EXPECT_EQ(events[events.size() - 2], final_size);
}

TEST_F(PcCompositionTest, TheWindowCoversEveryVisibleCandidate) {
  win_->UpdateUi(Result("nihao", 10, 9));
  // The qualified call picks CUIWindow's own GetSize, whatever the derived class declares under
  // that name.
  const tagSIZE size = win_->CUIWindow::GetSize();
  EXPECT_GT(size.cx, 200) << "sized by its content";
  // Item positions are read only after a layout pass, so that they match the current content.
  win_->UpdateLayout();
  CUIHorizontalLayout* row = win_->GetCandRow();
  for (int i = 0; i < row->GetCount(); ++i) {
    CUIControl* item = row->GetItemAt(i);
    // Ten candidates at nine a page leave the tenth hidden, and its position says nothing about
    // the window's width.
    if (!item->IsVisibleSelf()) continue;
    EXPECT_LE(item->GetPos().right, size.cx) << i;
    // A minimum width is needed as well, because an item collapsed to nothing would pass the
    // right-edge check.
    EXPECT_GE(item->GetPos().GetWidth(), 20) << i;
  }
  EXPECT_LE(win_->FindControl("btn_pagedown")->GetPos().right, size.cx);
}

}  // namespace
