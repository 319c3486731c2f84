// The symbol picker: its data file, the recent-symbols list and the window
// on a copy of the default skin with symbol data of the test's own.
#include <gtest/gtest.h>

#include "ime_fixture.h"
#include "lru_container.h"
#include "symbol_data.h"
#include "symbol_skin.h"
#include "window_symbol.h"

namespace vexa::ime_ui::test {
namespace {

using History = LRUContainer<std::pair<std::string, std::string>>;

// Keeps the order of getElements(), which the cases below read as newest first, and drops the
// names, so two elements with one symbol and different names would both be listed.
std::vector<std::string> Firsts(const History& h) {
  std::vector<std::string> out;
  for (const auto& [symbol, name] : h.getElements()) out.push_back(symbol);
  return out;
}

TEST(LRUContainer, KeepsTheMostRecentFirstUpToItsCapacity) {
  struct Case {
    std::vector<std::string> inserts;
    std::vector<std::string> expected;
  };
  // eighteen is s0 to s17 in the order of insertion; last17 is s17 down to s1. With 18 inserts
  // into a capacity of 17, s0 is the one value missing.
  std::vector<std::string> eighteen, last17;
  for (int i = 0; i < 18; ++i) eighteen.push_back("s" + std::to_string(i));
  for (int i = 17; i >= 1; --i) last17.push_back("s" + std::to_string(i));
  const Case cases[] = {
      {{}, {}},
      {{"a", "b", "c"}, {"c", "b", "a"}},
      {{"a", "b", "a"}, {"a", "b"}},  // a repeat moves to the front, same size
      {eighteen, last17},             // the 18th pushes out the oldest
  };
  for (const Case& c : cases) {
    History h(17);
    for (const std::string& s : c.inserts) h.insert({s, "name of " + s});
    EXPECT_EQ(Firsts(h), c.expected);
    EXPECT_EQ(h.size(), c.expected.size());
    EXPECT_EQ(h.getCapacity(), 17u);
  }
  // A repeat after an eviction: the evicted value is new again.
  History h(2);
  // With room for two the list goes a; b a; c b, where a drops out; then a c, where b drops out.
  // The second a must come in as a new value, not as a move to the front.
  for (const char* s : {"a", "b", "c", "a"}) h.insert({s, ""});
  EXPECT_EQ(Firsts(h), (std::vector<std::string>{"a", "c"}));
  EXPECT_FALSE(h.contains({"b", ""}));
  EXPECT_TRUE(h.contains({"c", ""}));
  // The pair is the element: the same symbol with another name is another one.
  h.insert({"a", "other"});
  // The container was full with a and c, so the new pair pushes out the older c and the size stays
  // at the capacity.
  EXPECT_EQ(h.size(), 2u);
  h.clear();
  EXPECT_EQ(h.size(), 0u);
  // This pair was still held just before clear(), so the check shows that lookups are emptied
  // along with the list.
  EXPECT_FALSE(h.contains({"a", ""}));
}

TEST(SymbolData, KeepsObjectsWithTextMembersAndSkipsTheRest) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {R"([{"name":"逗号","symbol":"，"},{"name":"句号","symbol":"。","x":1}])",
       true,
       {"逗号", "句号"}},
      {R"([1, "s", null, [], {"name":2,"symbol":"x"}, {"name":"a","symbol":["b"]},
          {"symbol":"no name"}, {"name":"no symbol"}, {"name":"ok","symbol":"o"}])",
       true,
       {"ok"}},
      {"[]", true, {}},
      {R"({"name":"a","symbol":"b"})", false, {}},  // not an array
      {"[{\"name\":", false, {}},                   // cut short
      {"", false, {}},
  };
  for (const Case& c : cases) {
    // The entry put in beforehand tells the two outcomes apart: a successful parse replaces what
    // the vector held, even for "[]", while a failed one leaves it untouched.
    std::vector<SymbolEntry> out{{"before", "b", {}}};
    EXPECT_EQ(ParseSymbolData(c.text, out), c.ok) << c.text;
    std::vector<std::string> names;
    for (const SymbolEntry& e : out) names.push_back(e.name);
    EXPECT_EQ(names, c.ok ? c.names : std::vector<std::string>{"before"}) << c.text;
  }
  // Of "keys" only text items count; keys that are no array are none.
  std::vector<SymbolEntry> out;
  // The number and the null are dropped and the other keys keep their order. A "keys" of the wrong
  // type does not cost the entry itself, unlike a bad name or symbol.
  ASSERT_TRUE(ParseSymbolData(R"([{"name":"逗号","symbol":"，","keys":["douhao",1,"dh",null]},
                                 {"name":"n","symbol":"s","keys":"k"}])",
                              out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].keys, (std::vector<std::string>{"douhao", "dh"}));
  EXPECT_TRUE(out[1].keys.empty());
}

TEST(SymbolData, MatchesNameAndKeysWithoutAsciiCase) {
  const SymbolEntry comma{"逗号", "，", {"douhao", "dh", "comma"}};
  const SymbolEntry bare{"Star", "*", {}};
  struct Case {
    const SymbolEntry& entry;
    const char* keyword;
    bool match;
  };
  // A keyword matches anywhere inside the name or a key: "ouha" lies within "douhao". An empty one
  // matches every entry, and "dhx" fails because it is longer than the key "dh" it starts with.
  const Case cases[] = {
      {comma, "逗号", true}, {comma, "逗", true},    {comma, "DH", true},   {comma, "Comma", true},
      {comma, "ouha", true}, {comma, "", true},      {comma, "句", false},  {comma, "dhx", false},
      {bare, "sTAR", true},  {bare, "star1", false}, {bare, "逗号", false},
  };
  for (const Case& c : cases) EXPECT_EQ(SymbolMatches(c.entry, c.keyword), c.match) << c.keyword;
}

// A copy of the default skin whose symbol data is the test's.
class SymbolWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(StartUi());
    ini_ = new std::string(MakeSymbolSkin("symbol_skins"));
  }
  void SetUp() override {
    // Set before any window exists, so that timers started while the windows are built already use
    // the test's clock.
    vexa::ui::SetTimerClock(&clock_);
    ime_ = std::make_unique<CWindowIme>(*ini_);
    ime_->Init(&callback_, &notify_);
    ASSERT_NE(ime_->CreateImeWindow(nullptr), 0);
    picker_ = ime_->GetSymbolWnd();
    ASSERT_NE(picker_, nullptr);
    // Drops whatever creating the windows reported, so each test counts only its own
    // notifications.
    notify_.Clear();
  }
  void TearDown() override {
    // The windows go first, while the clock is still in place. The clock is a member of the
    // fixture, so the global pointer to it must be cleared before the fixture dies.
    ime_.reset();
    vexa::ui::SetTimerClock(nullptr);
  }
  CUIControl* Ctl(const char* name) { return picker_->FindControl(name); }
  // Setting the text alone is not relied on to search; the click is handed straight to the
  // window's handler, and callers read the results as soon as this returns.
  void Search(const char* keyword) {
    Ctl("et_search")->SetText(keyword);
    picker_->SendNotify(Ctl("btn_search"), DUI_MSGTYPE_CLICK);
  }
  // Rows of the search result: the number of options in each.
  std::vector<int> Rows() {
    std::vector<int> out;
    auto* page = static_cast<CUIContainer*>(Ctl("page_search_result"));
    for (int i = 0; i < page->GetCount(); ++i) {
      out.push_back(static_cast<CUIContainer*>(page->GetItemAt(i))->GetCount());
    }
    return out;
  }
  // Row and column count from 0 and are not range checked. Fetch the control again after another
  // Search, since the rows are built from the results.
  CUIControl* Result(int row, int column) {
    auto* page = static_cast<CUIContainer*>(Ctl("page_search_result"));
    return static_cast<CUIContainer*>(page->GetItemAt(row))->GetItemAt(column);
  }
  // Lists the pages in the fixed order of the array below, so expected values must be written in
  // that order. Only a page's own visible flag counts, not its parent's.
  std::vector<std::string> Pages() {
    std::vector<std::string> out;
    for (const char* p :
         {"page_symbol", "page_search", "page_search_empty", "page_search_result"}) {
      if (Ctl(p)->IsVisibleSelf()) out.push_back(p);
    }
    return out;
  }
  // Calls the move handler directly, without a real pointer. The layout is brought up to date
  // first because finding the control under a point depends on current positions.
  void Pointer(CUIWindow* window, const tagPOINT& at) {
    window->UpdateLayout();
    tagTEventUI e;
    e.Type = UIEVENT_MOUSEMOVE;
    e.ptMouse = at;
    window->OnMouseMove(e);
  }
  // The result is in the window's client coordinates, as Pointer and FindControl take them; add
  // GetWindowPos() for a place on the screen.
  tagPOINT Centre(CUIControl* c) {
    picker_->UpdateLayout();
    const CUIRect rc = c->GetPos();
    return tagPOINT{(rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2};
  }

  static std::string* ini_;
  vexa::ui::ManualTimerClock clock_;
  FakeCallback callback_;
  FakeNotify notify_;
  std::unique_ptr<CWindowIme> ime_;
  CWindowSymbol* picker_ = nullptr;
};
std::string* SymbolWindowTest::ini_ = nullptr;

TEST_F(SymbolWindowTest, SearchBuildsRowsOfSixteen) {
  EXPECT_EQ(Pages(), (std::vector<std::string>{"page_symbol"}));
  struct Case {
    const char* keyword;
    std::vector<int> rows;
    const char* label;
    std::vector<std::string> pages;
  };
  // "star" finds star0 to star16 and "Star upper", 18 in all, so 16 and 2; "starbad" was skipped
  // on loading because its symbol is an array. The empty keyword adds "stamp" and "moon": 20, so
  // 16 and 4.
  const Case cases[] = {
      {"star", {16, 2}, "共找到18个结果", {"page_search", "page_search_result"}},
      {"STAR U", {1}, "共找到1个结果", {"page_search", "page_search_result"}},
      {"stars", {}, "共找到0个结果", {"page_search", "page_search_empty"}},
      {"moon", {1}, "共找到1个结果", {"page_search", "page_search_result"}},
      {"", {16, 4}, "共找到20个结果", {"page_search", "page_search_result"}},  // all
  };
  for (const Case& c : cases) {
    Search(c.keyword);
    EXPECT_EQ(Rows(), c.rows) << c.keyword;
    EXPECT_EQ(Ctl("lb_search_result")->GetText(), c.label) << c.keyword;
    EXPECT_EQ(Pages(), c.pages) << c.keyword;
  }
  Search("star");
  // Row 1, column 0 is the 17th match, star16. An option shows the symbol as its text and the name
  // as its tooltip, and matches keep the order of the data file.
  EXPECT_EQ(Result(1, 0)->GetText(), "*16");
  EXPECT_EQ(Result(1, 0)->GetToolTip(), "star16");
  EXPECT_EQ(Result(1, 1)->GetToolTip(), "Star upper");
  // "btn_back" returns to the symbols.
  picker_->SendNotify(Ctl("btn_back"), DUI_MSGTYPE_CLICK);
  EXPECT_EQ(Pages(), (std::vector<std::string>{"page_symbol"}));
}

TEST_F(SymbolWindowTest, PickingCommitsAndFillsTheRecentRow) {
  Search("star");
  auto pick = [&](int column) { picker_->SendNotify(Result(0, column), DUI_MSGTYPE_CLICK); };
  pick(0);
  pick(1);
  pick(0);
  // Each pick commits, repeats included, but the history holds a symbol once: the second pick of
  // *0 only moves it back to the front.
  EXPECT_EQ(notify_.Only({"Commit"}),
            (std::vector<std::string>{"Commit:*0", "Commit:*1", "Commit:*0"}));
  EXPECT_EQ(Firsts(picker_->GetHistory()), (std::vector<std::string>{"*0", "*1"}));
  auto* row = static_cast<CUIContainer*>(Ctl("hl_parent"));
  EXPECT_EQ(row->GetItemAt(0)->GetText(), "*0");
  EXPECT_EQ(row->GetItemAt(0)->GetToolTip(), "star0");
  EXPECT_EQ(row->GetItemAt(1)->GetText(), "*1");

  // A recent slot is a symbol too; an empty one commits nothing.
  notify_.Clear();
  picker_->SendNotify(row->GetItemAt(1), DUI_MSGTYPE_CLICK);
  // Two symbols have been picked so far, so slot 5 has nothing in it.
  picker_->SendNotify(row->GetItemAt(5), DUI_MSGTYPE_CLICK);
  EXPECT_EQ(notify_.Only({"Commit"}), std::vector<std::string>{"Commit:*1"});
  EXPECT_EQ(Firsts(picker_->GetHistory()), (std::vector<std::string>{"*1", "*0"}));

  // Clearing empties every slot but the row's last child.
  const std::string last = row->GetItemAt(row->GetCount() - 1)->GetText();
  // The last child's text is read before the click, so that it can be compared afterwards.
  picker_->SendNotify(Ctl("btn_clear_history"), DUI_MSGTYPE_CLICK);
  EXPECT_EQ(picker_->GetHistory().size(), 0u);
  for (int i = 0; i + 1 < row->GetCount(); ++i) EXPECT_EQ(row->GetItemAt(i)->GetText(), "") << i;
  EXPECT_EQ(row->GetItemAt(row->GetCount() - 1)->GetText(), last);
}

TEST_F(SymbolWindowTest, TipFollowsThePointerOverSymbols) {
  ime_->Show("status_symbol", true);
  Search("star");
  CWindowSymbolTip* tip = picker_->GetTip();
  ASSERT_NE(tip, nullptr);
  CUIControl* first = Result(0, 0);
  Pointer(picker_, Centre(first));
  // Confirms that the point really hits the first symbol, so a wrong tip below cannot be blamed on
  // the layout.
  ASSERT_EQ(picker_->FindControl(Centre(first)), first);
  ASSERT_TRUE(tip->IsShow());
  EXPECT_EQ(tip->FindControl("tip")->GetText(), "*0");
  EXPECT_EQ(tip->FindControl("tip_name")->GetText(), "star0");
  const tagPOINT at = picker_->GetWindowPos();
  const CUIRect rc = first->GetPos();
  // The tip's corner goes to the middle of the symbol's bottom edge, turned from client into
  // screen coordinates by adding the window's position.
  EXPECT_EQ(tip->GetWindowPos().x, at.x + (rc.left + rc.right) / 2);
  EXPECT_EQ(tip->GetWindowPos().y, at.y + rc.bottom);

  // Leaving hides it; the same symbol shows it where it was.
  const tagPOINT where = tip->GetWindowPos();
  Pointer(picker_, tagPOINT{1, 1});
  EXPECT_FALSE(tip->IsShow());
  // The shift of 7 is a marker: placing the tip again would put x back to where.x and lose it.
  tip->MoveWindow(where.x + 7, where.y);  // not moved again for the same symbol
  Pointer(picker_, Centre(first));
  EXPECT_TRUE(tip->IsShow());
  EXPECT_EQ(tip->GetWindowPos().x, where.x + 7);
  // Another symbol refills and moves it.
  Pointer(picker_, Centre(Result(0, 3)));
  EXPECT_EQ(tip->FindControl("tip")->GetText(), "*3");
  EXPECT_NE(tip->GetWindowPos().x, where.x + 7);
  // The pointer on the tip itself hides it.
  tip->SendNotify(tip->GetRoot(), DUI_MSGTYPE_MOUSEENTER);
  EXPECT_FALSE(tip->IsShow());
}

TEST_F(SymbolWindowTest, ShowingCentresThePickerAndCloseHidesIt) {
  ime_->Show("status_symbol", true);
  const CUIRect screen = picker_->GetScreenRect();
  const tagSIZE size = picker_->GetSize();
  // Half of the space left over goes on each side: a picker 600 wide on a screen 1920 wide would
  // start at 660.
  EXPECT_EQ(picker_->GetWindowPos().x, (screen.GetWidth() - size.cx) / 2);
  EXPECT_EQ(picker_->GetWindowPos().y, (screen.GetHeight() - size.cy) / 2);
  picker_->SendNotify(Ctl("close"), DUI_MSGTYPE_CLICK);
  EXPECT_FALSE(ime_->IsWindowShow("status_symbol"));
  // The hiding must be reported exactly once, with 0 for hidden.
  EXPECT_EQ(notify_.Count("Show:status_symbol:0"), 1);
}

}  // namespace
}  // namespace vexa::ime_ui::test
