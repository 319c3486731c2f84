// The soft keyboard's pages and clicks: page switches and their reports,
// going back, symbol keys, text commits and the buttons that reset or hide.
#include "ime_fixture.h"

namespace {

using vexa::ime_ui::test::ImeFixture;

// Helpers shared by the page tests: Notify plays a control's message, Page reads the result back
// from the keyboard, and KeyCalls narrows the engine's call log to key events.
class PagesTest : public ImeFixture {
 protected:
  // A null sender stands for the window's root, so a test can send an input action without looking
  // up the control that would raise it.
  void Notify(unsigned int type, CUIControl* sender, WPARAM w = 0) {
    ime_->SendNotify(sender ? sender : ime_->GetRoot(), type, w, 0);
  }
  std::string Page() { return ime_->GetCurrentPage("softkeyboard"); }
  // Keeps the put_char entries of the shared log in their order; a test that wants the keys of one
  // action clears callback_.calls before it.
  std::vector<std::string> KeyCalls() {
    std::vector<std::string> out;
    for (const std::string& c : callback_.calls) {
      if (c.rfind("put_char", 0) == 0) out.push_back(c);
    }
    return out;
  }
};

// Each row gives the full press and release sequence of a symbol. The same '5' becomes key 101 in
// the nine-key mode and 53 in the 26-key mode, so the mode has a part in the mapping, and '^' must
// yield no key at all.
TEST_F(PagesTest, SymbolKeysBecomeKeyPresses) {
  const struct {
    const char* mode;
    char ch;
    std::vector<std::string> calls;
  } cases[] = {
      {"kb_zh_cn_pc_pinyin_26key",
       '!',
       {"put_char:16:down:1", "put_char:49:down:1", "put_char:49:up:1", "put_char:16:up:1"}},
      {"kb_zh_cn_pinyin_9key_v3", '5', {"put_char:101:down:1", "put_char:101:up:1"}},
      {"kb_zh_cn_pc_pinyin_26key", '5', {"put_char:53:down:1", "put_char:53:up:1"}},
      {"kb_zh_cn_pc_pinyin_26key", 'q', {"put_char:81:down:1", "put_char:81:up:1"}},
      {"kb_zh_cn_pc_pinyin_26key", '^', {}},
  };
  for (const auto& c : cases) {
    ime_->SetCurMode(c.mode, "zh_cn");
    // Cleared after the mode switch, so that calls made by the switch itself do not count as keys.
    callback_.calls.clear();
    // The cast to unsigned char keeps a character above 127 from being sign-extended into a huge
    // WPARAM.
    Notify(NOTIFY_IME_INPUT_ASCII, nullptr, static_cast<unsigned char>(c.ch));
    // Only the key flow's part of each key: put_char (on-screen keys reach
    // it on press only, so the releases are the window's own bookkeeping).
    std::vector<std::string> downs;
    // Reduces the row to its presses: the four entries for '!' leave 16 down and then 49 down, the
    // modifier before the key it modifies.
    for (const std::string& k : c.calls) {
      if (k.find(":down:") != std::string::npos) downs.push_back(k);
    }
    EXPECT_EQ(KeyCalls(), downs) << c.ch;
  }
  std::vector<int> keys;
  EXPECT_TRUE(CWindowIme::SymbolToVkey('!', keys, false));
  EXPECT_EQ(keys, (std::vector<int>{16, 49}));
  // Emptied so that the next comparison holds whether the call appends to the vector or replaces
  // it.
  keys.clear();
  // The capital needs key 16 in front of it, while the table's lowercase 'q' is key 81 alone; 'Q'
  // as a number is that same 81.
  EXPECT_TRUE(CWindowIme::SymbolToVkey('Q', keys, false));
  EXPECT_EQ(keys, (std::vector<int>{16, 'Q'}));
}

// With no usable mode there is no key to map to, so the character must leave through the notify
// side as a commit and the engine must see no key press.
TEST_F(PagesTest, WithoutAModeAsciiKeysAreCommittedAsText) {
  ime_->SetCurMode("invalid", "invalid");
  Notify(NOTIFY_IME_INPUT_ASCII, nullptr, 'x');
  EXPECT_EQ(notify_.Only({"Commit"}), std::vector<std::string>{"Commit:x"});
  EXPECT_TRUE(KeyCalls().empty());
}

// Both halves send the same key with the same composition, so the mode alone decides whether the
// key reaches the engine.
TEST_F(PagesTest, TheApostropheNeedsAComposition) {
  callback_.composition = "";
  ime_->SetCurMode("kb_zh_cn_pc_pinyin_26key", "zh_cn");
  // This message carries a key code, which arrives in put_char unchanged; NOTIFY_IME_INPUT_ASCII
  // carries a character that is mapped first.
  Notify(NOTIFY_IME_INPUT_CHAR, nullptr, 222);
  EXPECT_TRUE(KeyCalls().empty());
  ime_->SetCurMode("kb_direct", "en");
  Notify(NOTIFY_IME_INPUT_CHAR, nullptr, 222);
  EXPECT_EQ(KeyCalls(), std::vector<std::string>{"put_char:222:down:1"});
}

TEST_F(PagesTest, PageSwitchesClearReportAndRemember) {
  ime_->UpdatePage();  // reads the current mode
  notify_.Clear();
  // Zeroed after UpdatePage, so the counts below come from the explicit switches alone; they add
  // up, 1 after the first and 2 after the second.
  callback_.clears = 0;
  EXPECT_TRUE(ime_->DoSetPage("shuzi"));
  EXPECT_EQ(Page(), "shuzi");
  EXPECT_EQ(callback_.clears, 1) << "the number page clears the input";
  // A report reads "Page:previous>new@mode", with nothing before the '>' when there is no previous
  // page.
  EXPECT_EQ(notify_.Only({"Page"}).front(), "Page:>shuzi@kb_zh_cn_pc_pinyin_26key")
      << "the first switch has no previous page";
  EXPECT_TRUE(ime_->DoSetPage("page_symbols"));
  EXPECT_EQ(callback_.clears, 2);
  EXPECT_EQ(notify_.Only({"Page"}).back(), "Page:shuzi>page_symbols@kb_zh_cn_pc_pinyin_26key");
  // Neither this call nor the next may move the keyboard, although only the second returns false;
  // the check of Page() after them covers both.
  EXPECT_TRUE(ime_->DoSetPage(""));
  EXPECT_FALSE(ime_->DoSetPage("nosuchpage"));
  EXPECT_EQ(Page(), "page_symbols");
  EXPECT_EQ(ime_->SetPage("softkeyboard", "shuzi"), 1);
}

// The report names the page on both sides of the '>' because only the mode after the '@' has
// changed. Comparing the whole vector also proves that exactly one report is sent.
TEST_F(PagesTest, AModeChangeOnTheSamePageReportsThePageTwice) {
  ime_->UpdatePage();
  notify_.Clear();
  callback_.mode = "kb_en_26key_other";
  ime_->UpdatePage();
  EXPECT_EQ(notify_.Only({"Page"}),
            std::vector<std::string>{"Page:26keyZhong>26keyZhong@kb_en_26key_other"});
  // The qualified name reaches the page name in FakeCallback; plain callback_.page is a different,
  // numeric member, the one compared with 0 in the next test.
  callback_.FakeCallback::page = "shuzi";
  ime_->UpdatePage();
  EXPECT_EQ(Page(), "shuzi") << "the keyboard follows the mode's page";
}

TEST_F(PagesTest, LeavingTheGridStartsTheCandidatesOver) {
  callback_.SetCandidates(20, 5);
  ime_->UpdateUI(true, nullptr);
  ASSERT_TRUE(ime_->DoSetPage("page_morecand"));
  // Without this check the test could pass for nothing, as the page counters below would be 0 if
  // the grid had never moved them.
  ASSERT_GT(ime_->m_nMaxPage, 0) << "the grid fetched pages";
  callback_.calls.clear();
  ASSERT_TRUE(ime_->DoSetPage("26keyZhong"));
  // Two positions must agree: the window's own current page and the engine's, or the next row
  // would show candidates from the wrong page.
  EXPECT_EQ(ime_->m_nCurPage, 0);
  EXPECT_EQ(callback_.page, 0) << "the engine was paged back to the start";
}

// The candidate row's more button opens the grid; its back button, and a
// pick in the grid that commits, close it.
TEST_F(PagesTest, TheMoreButtonOpensTheGridAndItsBackButtonOrACommitCloseIt) {
  callback_.SetCandidates(8, 5);
  ime_->UpdateUI(true, nullptr);
  Notify(DUI_MSGTYPE_CLICK, ime_->FindControl("btn_morecand_show"));
  EXPECT_EQ(Page(), "page_morecand");
  Notify(DUI_MSGTYPE_CLICK, ime_->FindControl("btn_morecand_hide"));
  EXPECT_EQ(Page(), "26keyZhong");
  Notify(DUI_MSGTYPE_CLICK, ime_->FindControl("btn_morecand_show"));
  ASSERT_EQ(Page(), "page_morecand");
  // Makes a pick produce a commit, whichever index is chosen; it is set only now, so the earlier
  // open and close by buttons run without one.
  callback_.on_select = [this](int) { callback_.result.commit = "c1"; };
  auto* grid = static_cast<CUIContainer*>(ime_->FindControl("morecand")->GetInterface("Container"));
  // Guards the GetItemAt(1) below, which needs at least two items.
  ASSERT_GT(grid->GetCount(), 1);
  Notify(DUI_MSGTYPE_CLICK, grid->GetItemAt(1));
  EXPECT_EQ(notify_.Only({"Commit"}), std::vector<std::string>{"Commit:c1"});
  EXPECT_EQ(Page(), "26keyZhong");
}

// Runs one commit three ways: unlocked it returns to the home page, locked it stays, and with a
// composition pending the candidate is selected first.
TEST_F(PagesTest, ATextCommitOnAnUnlockedSymbolPageGoesBack) {
  callback_.composition = "";
  ASSERT_TRUE(ime_->DoSetPage("page_symbols"));
  const char* text = "，";
  // The WPARAM carries the address of the text, so the string must stay alive while the message is
  // handled.
  Notify(NOTIFY_IME_COMMIT_TEXT, nullptr, reinterpret_cast<WPARAM>(text));
  EXPECT_EQ(notify_.Only({"Commit"}), std::vector<std::string>{"Commit:，"});
  EXPECT_EQ(Page(), "26keyZhong");
  // Opened again because the unlocked commit above has just left this page.
  ASSERT_TRUE(ime_->DoSetPage("page_symbols"));
  static_cast<CUIOption*>(ime_->FindControl("btn_sym_lock")->GetInterface("Option"))
      ->Selected(true, false);
  Notify(NOTIFY_IME_COMMIT_TEXT, nullptr, reinterpret_cast<WPARAM>(text));
  EXPECT_EQ(Page(), "page_symbols") << "locked: it stays";
  // A text commit with a composition commits the first candidate first.
  callback_.composition = "ni";
  callback_.SetCandidates(3, 5);
  // Cleared so that front() below is the very first call this commit causes; anything made before
  // the selection would fail the test.
  callback_.calls.clear();
  Notify(NOTIFY_IME_COMMIT_TEXT, nullptr, reinterpret_cast<WPARAM>(text));
  EXPECT_EQ(callback_.calls.front(), "select_cand:0");
}

TEST_F(PagesTest, ResetButtonsClearAndLeaveTheGrid) {
  ASSERT_TRUE(ime_->DoSetPage("page_morecand"));
  // Opening the grid may itself clear the input, so the count restarts here and the button must
  // add exactly one.
  callback_.clears = 0;
  Notify(DUI_MSGTYPE_CLICK, ime_->FindControl("btn_close_cand"));
  EXPECT_EQ(callback_.clears, 1);
  EXPECT_EQ(Page(), "26keyZhong");
}

// The hide button reports both a close and a hide, yet the window must only be hidden: it can be
// shown again and still counts as created.
TEST_F(PagesTest, HideKeepsTheKeyboardUsable) {
  Notify(DUI_MSGTYPE_CLICK, ime_->FindControl("btn_hide"));
  EXPECT_FALSE(ime_->IsWindowShow("softkeyboard"));
  EXPECT_EQ(notify_.Count("Close"), 1);
  EXPECT_EQ(notify_.Count("Show:softkeyboard:0"), 1);
  ime_->Show("softkeyboard", true);
  EXPECT_TRUE(ime_->IsWindowShow("softkeyboard")) << "it shows again";
  EXPECT_TRUE(ime_->IsCreated());
}

TEST_F(PagesTest, SymbolPageButtonsFollowItsScrolling) {
  // A page whose symbols all fit (the skin's own pages overflow).
  ime_->FindControl("常用")->RemoveAll();
  ASSERT_TRUE(ime_->DoSetPage("page_symbols"));
  ime_->UpdateLayout();
  // Runs after the layout, so the buttons are judged by the emptied list as it is now laid out.
  ime_->UpdatePageBtn(nullptr);
  EXPECT_FALSE(ime_->FindControl("btn_sym_pagedown")->IsEnabled()) << "an empty page cannot scroll";
  EXPECT_FALSE(ime_->FindControl("btn_sym_pageup")->IsEnabled());
  auto* options = ime_->FindControl("opt_symbols_page");
  EXPECT_EQ(options->GetCount(), 2);
  // The tab's text is its position counted from 1, a dot and the name of the list, here the one
  // emptied above.
  EXPECT_EQ(options->GetItemAt(0)->GetText(), "1.常用");
}

TEST_F(PagesTest, GoingBackWalksThePageHistory) {
  ASSERT_TRUE(ime_->DoSetPage("shuzi"));
  ASSERT_TRUE(ime_->DoSetPage("page_symbols"));
  ime_->DoGoBack();
  EXPECT_EQ(Page(), "shuzi");
  ime_->DoGoBack();  // a home page: the history starts over there
  EXPECT_EQ(Page(), "26keyZhong");
  // The history holds page numbers, and a single entry is left: shuzi and page_symbols are gone,
  // so a later step back cannot return to them.
  EXPECT_EQ(ime_->GetPageHistory(), std::vector<int>{0});
}

}  // namespace

namespace {

// Records the handwriting pad's finish requests (wParam 1 before another
// input action, 0 after a candidate click) and the selections between them.
class PadRecorder {
 public:
  explicit PadRecorder(std::vector<std::string>* log) : log_(log) {}
  // Records nothing but finish requests; other notifications of the pad pass through without a
  // trace in the log.
  bool OnNotify(void* param) {
    auto* msg = static_cast<tagTNotifyUI*>(param);
    if (msg->nType == NOTIFY_IME_INK_FINISH)
      log_->push_back("finish:" + std::to_string(msg->wParam));
    return true;
  }

 private:
  // Borrowed, not owned: the log must outlive the recorder.
  std::vector<std::string>* log_;
};

// Pending ink has to be finished before the selection reaches the engine, and the pad is told
// again once the click is done; the shared log makes that order visible.
TEST_F(PagesTest, ACandidateClickFinishesPendingInkFirst) {
  ASSERT_TRUE(ime_->DoSetPage("handinputHalf"));
  callback_.SetCandidates(3, 5);
  ime_->UpdateUI(true, nullptr);
  CUIControl* pad = ime_->FindControl("handinput_panel");
  ASSERT_TRUE(pad->IsVisible());
  // Must come before the click, since the setup above writes to the same log.
  callback_.calls.clear();
  PadRecorder recorder(&callback_.calls);  // one log for the pad and the engine
  pad->OnNotify += MakeDelegate(&recorder, &PadRecorder::OnNotify);
  ime_->SendNotify(ime_->GetCandLayout()->GetItemAt(1), DUI_MSGTYPE_CLICK);
  std::vector<std::string> order;
  // Other engine calls may fall between these, so only the two kinds whose order matters are kept.
  for (const std::string& c : callback_.calls) {
    if (c.rfind("finish", 0) == 0 || c.rfind("select_cand", 0) == 0) order.push_back(c);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"finish:1", "select_cand:1", "finish:0"}));
}

}  // namespace
