// Candidates of several engine pages laid out one after another, paging,
// selection by click and slide, and the more-candidates grid.
#include "ime_fixture.h"

namespace {

using vexa::ime_ui::test::ImeFixture;

class CandsTest : public ImeFixture {
 protected:
  // Builds the expected items as text/tag/index, where the tag is the engine page and the index
  // counts from that page's start. Expect(5, 5, 1, 0) gives c5/1/0 up to c9/1/4.
  std::vector<std::string> Expect(int first, int count, int tag, int index) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
      out.push_back("c" + std::to_string(first + i) + "/" + std::to_string(tag) + "/" +
                    std::to_string(index + i));
    }
    return out;
  }
  static std::vector<std::string> Concat(std::vector<std::string> a,
                                         const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  CUIOption* Item(CUIContainer* view, int i) {
    return static_cast<CUIOption*>(view->GetItemAt(i)->GetInterface("Option"));
  }
  // Hands the click notification straight to DoCandClick, so the option's own handling of a click,
  // such as flipping its selected state, does not take part. The test that needs it calls Activate
  // instead.
  bool Click(CUIControl* item) {
    tagTNotifyUI msg;
    msg.nType = DUI_MSGTYPE_CLICK;
    msg.pSender = item;
    return ime_->DoCandClick(msg);
  }
};

TEST_F(CandsTest, AResetLaysOutTheWholeResult) {
  callback_.SetCandidates(12, 5);
  callback_.look_ahead = 12;
  ime_->UpdateUI(true, nullptr);
  // All twelve keep tag 0 although the page size is 5: a reset tags everything it lays out with
  // the first page, and the index simply runs on to 11.
  EXPECT_EQ(Items(Bar()), Expect(0, 12, 0, 0));
  EXPECT_EQ(Items(Grid()), Expect(0, 12, 0, 0));
  EXPECT_EQ(ime_->m_nCandRealCnts, 12);
  EXPECT_EQ(ime_->m_nCandCount, 12);
}

TEST_F(CandsTest, APageDownAppendsTheNewCandidatesWithTheNextTag) {
  callback_.SetCandidates(10, 5);
  callback_.look_ahead = 5;
  ime_->UpdateUI(true, nullptr);
  ASSERT_TRUE(ime_->DoPageDown());
  // With a look-ahead equal to the page size nothing overlaps, so the first five items keep their
  // tags and c5 starts again at index 0 under tag 1.
  EXPECT_EQ(Items(Bar()), Concat(Expect(0, 5, 0, 0), Expect(5, 5, 1, 0)));
  EXPECT_EQ(ime_->m_nCurPage, 1);
  EXPECT_EQ(ime_->m_nMaxPage, 1);
}

TEST_F(CandsTest, WithALookAheadTheOverlapIsRetaggedForTheNewPage) {
  callback_.SetCandidates(20, 5);  // the key flow publishes 9 from the page start
  ime_->UpdateUI(true, nullptr);
  EXPECT_EQ(Items(Bar()), Expect(0, 9, 0, 0));
  ASSERT_TRUE(ime_->DoPageDown());
  // Page 1 starts at c5 and again brings 9 candidates, c5 to c13. The overlap c5 to c8 changes
  // from 0/5 to 0/8 into 1/0 to 1/3 instead of appearing twice, which leaves 5 + 9 = 14 items.
  EXPECT_EQ(Items(Bar()), Concat(Expect(0, 5, 0, 0), Expect(5, 9, 1, 0)));
  EXPECT_EQ(ime_->m_nCandRealCnts, 14);
}

TEST_F(CandsTest, AnEmptyPageDownEndsPagingUntilTheNextReset) {
  callback_.SetCandidates(5, 5);
  callback_.look_ahead = 5;
  ime_->UpdateUI(true, nullptr);
  callback_.calls.clear();
  EXPECT_FALSE(ime_->DoPageDown());
  // All five candidates fit on page 0, so the page down brings nothing and the page up returns the
  // engine to where the bar still stands.
  EXPECT_EQ(callback_.calls, (std::vector<std::string>{"page_down", "page_up"}));
  EXPECT_EQ(Items(Bar()), Expect(0, 5, 0, 0));
  EXPECT_EQ(ime_->m_nCurPage, 0);
  callback_.calls.clear();
  EXPECT_FALSE(ime_->DoPageDown());
  EXPECT_TRUE(callback_.calls.empty()) << "the engine is not asked again";
  ime_->UpdateUI(true, nullptr);
  EXPECT_TRUE(ime_->m_bCanPageDown);
}

TEST_F(CandsTest, ClickingAnItemOfALaterPagePagesTheEngineFirst) {
  callback_.SetCandidates(15, 5);
  callback_.look_ahead = 5;
  ime_->UpdateUI(true, nullptr);
  ASSERT_TRUE(ime_->DoPageDown());
  ASSERT_TRUE(ime_->DoPageDown());
  // Goes back to page 0 while the bar keeps its fifteen items, so the clicked item lies two pages
  // ahead of the engine.
  ime_->ResetPageToStart();
  ASSERT_EQ(ime_->m_nCurPage, 0);
  callback_.calls.clear();
  CUIControl* item = Bar()->GetItemAt(12);  // c12: page 2, index 2
  ASSERT_EQ(item->GetTag(), 2u);
  EXPECT_TRUE(Click(item));
  // Selecting by index 2 alone would take c2, so two page downs must come first. Only the first
  // three calls are compared, because the selection may lead to more.
  EXPECT_EQ(std::vector<std::string>(callback_.calls.begin(), callback_.calls.begin() + 3),
            (std::vector<std::string>{"page_down", "page_down", "select_cand:2"}));
}

TEST_F(CandsTest, ASlideMovesTheFocusAndSelectsNothing) {
  callback_.SetCandidates(9, 5);
  ime_->UpdateUI(true, nullptr);
  CUIContainer* bar = Bar();
  ASSERT_TRUE(bar->IsVisible());
  // The item positions read next are only meaningful once the layout has been computed.
  ime_->UpdateLayout();
  const CUIRect rc = bar->GetItemAt(2)->GetPos();
  auto at = [](int type, long x, long y) {
    tagTEventUI e;
    e.Type = type;
    e.ptMouse = tagPOINT{x, y};
    return e;
  };
  const long y = (rc.top + rc.bottom) / 2;
  ime_->OnButtonPress(at(UIEVENT_BUTTONDOWN, rc.left + 5, y));
  // The pointer goes from 5 pixels inside the item to 30 pixels left of it, a travel of 35, which
  // the bar must take as a slide and not as a click.
  ime_->OnMouseMove(at(UIEVENT_MOUSEMOVE, rc.left - 30, y));
  ime_->OnButtonRelease(at(UIEVENT_BUTTONUP, rc.left - 30, y));
  ASSERT_TRUE(bar->GetItemAt(2)->IsPressedSlider());
  callback_.calls.clear();
  // The click that follows the slide still counts as handled, yet it only moves the focus to item
  // 2 and sends the engine nothing.
  EXPECT_TRUE(Click(bar->GetItemAt(2)));
  EXPECT_TRUE(callback_.calls.empty()) << "nothing selected";
  EXPECT_EQ(callback_.states[eInputState::candidate_focus], 2);
}

// A real click (the framework flips the clicked option after its click
// notification) on the third candidate of "nihao", a partial choice: the
// rest of the composition comes back with its first candidate in focus, and
// that is the only one that looks selected, on the soft keyboard's bar and
// in the desktop candidate window.
TEST_F(CandsTest, AClickedPartialChoiceLeavesOneSelection) {
  const struct {
    const char* where;
    bool keyboard;
  } cases[] = {{"soft keyboard", true}, {"desktop candidates", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    callback_.SetCandidates(8, 8);
    callback_.composition = "nihao";
    callback_.states[eInputState::candidate_focus] = 0;
    // The second round would otherwise begin with the handler left by the first, which swaps in
    // the shorter result.
    callback_.on_select = nullptr;
    ime_->Show("softkeyboard", c.keyboard);
    ime_->Show("composition", !c.keyboard);
    ime_->UpdateUI(true, nullptr);
    CUIContainer* view = c.keyboard ? Bar() : ime_->GetPcCompWnd()->GetCandRow();
    ASSERT_TRUE(view->IsVisible());
    // Plays the engine's side of a partial choice: the selection itself replaces the 8 candidates
    // with 6 and shortens the composition while the click is still being handled.
    callback_.on_select = [&](int) {
      callback_.SetCandidates(6, 8);
      callback_.composition = "hao";
    };
    callback_.calls.clear();
    // Activate takes the full path of a real click, so the flip of the clicked option happens
    // after the new result is already laid out. Calling DoCandClick directly would miss a second
    // selection caused by that flip.
    ASSERT_TRUE(Item(view, 2)->Activate());
    EXPECT_EQ(callback_.calls, std::vector<std::string>{"select_cand:2"});
    std::vector<int> selected;
    for (int i = 0; i < view->GetCount(); ++i) {
      CUIOption* item = Item(view, i);
      // The new result is shorter than the old one, so entries that are hidden or are no options
      // are skipped; only what the user can see counts.
      if (item && item->IsVisibleSelf() && item->IsSelected()) selected.push_back(i);
    }
    EXPECT_EQ(selected, std::vector<int>{0});
  }
}

TEST_F(CandsTest, TheFocusCountsFromThePageStart) {
  callback_.SetCandidates(20, 5);
  callback_.states[eInputState::candidate_focus] = 0;
  ime_->UpdateUI(true, nullptr);
  EXPECT_TRUE(Item(Bar(), 0)->IsSelected());
  ASSERT_TRUE(ime_->DoPageDown());
  // Page 1 begins at bar position 5, so an engine focus of 0 selects position 5 + 0, and the
  // earlier selection at position 0 must go.
  EXPECT_TRUE(Item(Bar(), 5)->IsSelected()) << "the first candidate of page 1";
  EXPECT_FALSE(Item(Bar(), 0)->IsSelected());
  // Focus -1 unselects; a focus past the items in use selects nothing.
  callback_.states[eInputState::candidate_focus] = -1;
  ime_->UpdateUI(true, nullptr);
  for (int i = 0; i < Bar()->GetCount(); ++i) EXPECT_FALSE(Item(Bar(), i)->IsSelected()) << i;
  callback_.states[eInputState::candidate_focus] = 9;  // 9 items in use: positions 0 to 8
  ime_->UpdateUI(true, nullptr);
  for (int i = 0; i < Bar()->GetCount(); ++i) EXPECT_FALSE(Item(Bar(), i)->IsSelected()) << i;
}

// One selected look per view, after a click and after a new result.
TEST_F(CandsTest, AtMostOneCandidateIsSelectedAfterAClickAndANewResult) {
  auto selected = [&] {
    std::vector<int> out;
    for (int i = 0; i < Bar()->GetCount(); ++i) {
      if (Item(Bar(), i)->IsSelected()) out.push_back(i);
    }
    return out;
  };
  callback_.SetCandidates(9, 5);
  callback_.states[eInputState::candidate_focus] = 0;
  ime_->UpdateUI(true, nullptr);
  ASSERT_EQ(selected(), std::vector<int>{0});
  // The pick brings the engine's next result, whose focus is still 0.
  EXPECT_TRUE(Click(Bar()->GetItemAt(3)));
  // Having none selected is accepted at this point; only a second selection fails. The next result
  // then has to select exactly the focused one.
  EXPECT_LE(selected().size(), 1u) << "after a click";
  callback_.states[eInputState::candidate_focus] = 1;
  ime_->UpdateUI(true, nullptr);
  EXPECT_EQ(selected(), std::vector<int>{1}) << "after a new result";
}

TEST_F(CandsTest, OpeningTheGridFillsMoreThanAScreenful) {
  // Four columns by three rows make a screen of 12 cells, the limit the cases are measured
  // against.
  ime_->GetMoreCandGrid()->SetColumns(4);
  ime_->GetMoreCandGrid()->SetRows(3);
  auto* page =
      static_cast<CUIContainer*>(ime_->FindControl("page_morecand")->GetInterface("Container"));
  auto* down = ime_->FindControl("btn_more_cand_pagedown");
  const struct {
    int total;
    bool more_than_a_screen;
  } cases[] = {{30, true}, {10, false}, {13, true}};
  for (const auto& c : cases) {
    callback_.SetCandidates(c.total, 5);
    ime_->UpdateUI(true, nullptr);
    ime_->UpdateMoreCandPageBtn(page);
    // A reset lays out 9 candidates when the engine looks ahead as in the overlap test, so passing
    // 12 takes further pages. With a total of 13, page 1 adds c5 to c12 after the first five,
    // which gives 13 and enables the page-down button.
    EXPECT_EQ(ime_->m_nCandRealCnts > 12, c.more_than_a_screen) << c.total;
    EXPECT_EQ(down->IsEnabled(), c.more_than_a_screen) << c.total;
    EXPECT_FALSE(ime_->FindControl("btn_more_cand_pageup")->IsEnabled());
  }
}

// Opening the grid fetches pages to fill it; afterwards exactly one
// candidate is highlighted in each view, the one a commit takes: the focus of
// the first page, where the engine stands again.
TEST_F(CandsTest, TheGridHighlightsTheCandidateACommitTakes) {
  auto selected = [this](CUIContainer* view) {
    // Collects texts, not positions, so the bar and the grid can be compared with the same
    // candidate name.
    std::vector<std::string> out;
    for (int i = 0; i < view->GetCount(); ++i) {
      if (Item(view, i)->IsSelected()) out.push_back(Item(view, i)->GetText());
    }
    return out;
  };
  for (int focus : {0, 2}) {
    SCOPED_TRACE(focus);
    callback_.SetCandidates(40, 5);
    callback_.states[eInputState::candidate_focus] = focus;
    ime_->UpdateUI(true, nullptr);
    ASSERT_TRUE(ime_->DoSetPage("page_morecand"));
    // Without fetched pages the engine would never have left page 0, and the next check would
    // prove nothing.
    ASSERT_GT(ime_->m_nMaxPage, 0) << "the grid fetched pages";
    EXPECT_EQ(callback_.page, 0) << "the engine is back on the first page";
    const std::string focused = "c" + std::to_string(focus);
    EXPECT_EQ(selected(Grid()), std::vector<std::string>{focused});
    EXPECT_EQ(selected(Bar()), std::vector<std::string>{focused});
    // Leaves the grid, so the round with the other focus opens it afresh.
    ASSERT_TRUE(ime_->DoSetPage("26keyZhong"));
  }
}

TEST_F(CandsTest, ThePinyinListOnlyOnNineKeyModes) {
  callback_.result.pinyins = {"ni", "mi"};
  ime_->UpdateUI(true, nullptr);
  auto* list =
      static_cast<CUITabLayout*>(ime_->FindControl("tab_pinyinlist")->GetInterface("TabLayout"));
  // The engine offers pinyins here as well, but outside the nine-key mode the list must stay on
  // its first tab.
  EXPECT_EQ(list->GetCurSel(), 0);
  // Mode, page and keyboard tab are all switched by hand, and the list is checked after another
  // UpdateUI.
  ime_->SetCurMode("kb_zh_cn_touch_pinyin_9key", "zh_cn");
  ime_->SetPage("softkeyboard", "9key");
  static_cast<CUITabLayout*>(ime_->FindControl("tab_keyboard")->GetInterface("TabLayout"))
      ->SelectItem(2, false);
  ime_->UpdateUI(true, nullptr);
  EXPECT_EQ(list->GetCurSel(), 1);
  EXPECT_EQ(ime_->FindControl("py0")->GetText(), "ni");
  // Two pinyins fill py0 and py1, so the third entry has to be hidden.
  EXPECT_FALSE(ime_->FindControl("py2")->IsVisibleSelf());
  // The check below reads the first recorded call, which would otherwise be one left from the
  // updates above.
  callback_.calls.clear();
  tagTNotifyUI msg;
  msg.pSender = ime_->FindControl("py1");
  EXPECT_TRUE(ime_->DonPinyinClick(msg));
  EXPECT_EQ(callback_.calls.front(), "select_py:1");
}

}  // namespace
