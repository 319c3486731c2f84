// The control model: tree, lookup, attributes, tabs, option groups, lists
// and clicks driven through the window's pointer input.
#include <gtest/gtest.h>

#include "ui_test_util.h"

namespace {

using namespace vexa::ui::test;

// Keeps each notification as "type:sender", for example "click:btn_close", so that a test can
// compare both the order and the source in one step.
class ClickWnd : public TestWindow {
 public:
  using TestWindow::TestWindow;
  std::vector<std::string> seen;
  std::vector<std::string> hover;  // pointer enter and leave, kept apart
  void Notify(tagTNotifyUI& m) override {
    // A type without a name is written as "?", and a missing sender leaves the part after the
    // colon empty.
    const char* name = DuiMsgTypeName(m.nType);
    const std::string line =
        std::string(name ? name : "?") + ":" + (m.pSender ? m.pSender->GetName() : "");
    // Tests compare seen as an exact list, so enter and leave lines caused by mere pointer moves
    // must not get into it.
    const bool pointer = m.nType == DUI_MSGTYPE_MOUSEENTER || m.nType == DUI_MSGTYPE_MOUSELEAVE;
    (pointer ? hover : seen).push_back(line);
  }
};

// Builds a new window from the fixture layout for each test and drives it by pointer position. The
// tests depend on where the layout puts things: (15,15) is btn_close, (45,15) opt_a, (75,15) opt_b
// and (5,125) the list item with index 1.
class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CResourceMgr::ClearResourceMemory();
    CResourceMgr::SetResourePath(FixtureSkin().c_str());
    ASSERT_TRUE(w_.Create(nullptr, "t", 0, 0, 0, 0));
    // Drops whatever was sent while the window was being built, so the tests see only what they
    // cause themselves.
    w_.seen.clear();
  }
  // Calls the window's input handlers directly, with no toolkit in between. A type other than
  // these three does nothing.
  void Pointer(int type, int x, int y) {
    tagTEventUI e;
    e.Type = type;
    e.ptMouse = tagPOINT{x, y};
    if (type == UIEVENT_BUTTONDOWN) w_.OnButtonPress(e);
    if (type == UIEVENT_BUTTONUP) w_.OnButtonRelease(e);
    if (type == UIEVENT_MOUSEMOVE) w_.OnMouseMove(e);
  }
  ClickWnd w_{"window_test.xml"};
};

TEST_F(ControlTest, PressAndReleaseInsideIsAClickOutsideIsNot) {
  Pointer(UIEVENT_BUTTONDOWN, 15, 15);
  // The state is a set of bits, so the flag is masked out before it is compared.
  EXPECT_EQ(Find<CUIButton>(w_, "btn_close")->GetButtonState() & UISTATE_PUSHED, UISTATE_PUSHED);
  // The release is one pixel off the press on purpose: a click needs the same control, not the
  // same point.
  Pointer(UIEVENT_BUTTONUP, 16, 16);
  EXPECT_EQ(w_.seen, std::vector<std::string>{"click:btn_close"});
  w_.seen.clear();
  Pointer(UIEVENT_BUTTONDOWN, 15, 15);
  Pointer(UIEVENT_MOUSEMOVE, 200, 200);
  Pointer(UIEVENT_BUTTONUP, 200, 200);  // released elsewhere: no click
  EXPECT_TRUE(w_.seen.empty());
  // The pushed look must go even though the release happened elsewhere and gave no click.
  EXPECT_EQ(Find<CUIButton>(w_, "btn_close")->GetButtonState() & UISTATE_PUSHED, 0u);
}

TEST_F(ControlTest, CapturedControlGetsMovesOutsideAndNoLeaveUntilRelease) {
  struct Events {
    std::vector<int> types;
    bool On(tagTEventUI* e) {
      // The press also moves the focus. Those events are left out so that the list below holds
      // pointer and button events only.
      if (e->Type != UIEVENT_SETFOCUS && e->Type != UIEVENT_KILLFOCUS) types.push_back(e->Type);
      return true;
    }
  } events;
  CUIControl* button = w_.FindControl("btn_close");
  button->OnEvent += MakeDelegate(&events, &Events::On);
  Pointer(UIEVENT_MOUSEMOVE, 15, 15);
  Pointer(UIEVENT_BUTTONDOWN, 15, 15);
  EXPECT_TRUE(button->IsPressed());
  Pointer(UIEVENT_MOUSEMOVE, 300, 300);
  Pointer(UIEVENT_MOUSEMOVE, 16, 16);
  Pointer(UIEVENT_MOUSEMOVE, 300, 300);
  Pointer(UIEVENT_BUTTONUP, 300, 300);
  EXPECT_FALSE(button->IsPressed());
  // The first move gives enter and move. After the press all three moves arrive, two of them from
  // (300,300) outside the button, and no leave comes between them. The leave is sent only once the
  // release has ended the capture.
  EXPECT_EQ(events.types,
            (std::vector<int>{UIEVENT_MOUSEENTER, UIEVENT_MOUSEMOVE, UIEVENT_BUTTONDOWN,
                              UIEVENT_MOUSEMOVE, UIEVENT_MOUSEMOVE, UIEVENT_MOUSEMOVE,
                              UIEVENT_BUTTONUP, UIEVENT_MOUSELEAVE}));
}

// The layout starts with opt_a selected, so a click on opt_b has to change both options.
TEST_F(ControlTest, OptionGroupKeepsOneSelected) {
  auto* a = Find<CUIOption>(w_, "opt_a");
  auto* b = Find<CUIOption>(w_, "opt_b");
  Pointer(UIEVENT_BUTTONDOWN, 75, 15);
  Pointer(UIEVENT_BUTTONUP, 75, 15);
  EXPECT_TRUE(b->IsSelected());
  EXPECT_FALSE(a->IsSelected());
  // The order matters: first the click, then the option that loses the selection, then the one
  // that gains it.
  EXPECT_EQ(w_.seen, (std::vector<std::string>{"click:opt_b", "selectchanged:opt_a",
                                               "selectchanged:opt_b"}));
  b->Selected(true, true);  // no change, no notification
  EXPECT_EQ(w_.seen.size(), 3u);
}

TEST_F(ControlTest, TabSelectionWithAndWithoutNotification) {
  auto* tab = Find<CUITabLayout>(w_, "tab_keyboard");
  // The layout starts at index 1. With false as second argument the selection moves silently, but
  // the last selection and the visibility of the pages are still updated.
  EXPECT_TRUE(tab->SelectItem(0, false));
  EXPECT_TRUE(w_.seen.empty());
  EXPECT_EQ(tab->GetCurSel(), 0);
  EXPECT_EQ(tab->GetLastSel(), 1);
  EXPECT_EQ(tab->GetCurSelItem(), w_.FindControl("page0"));
  EXPECT_TRUE(w_.FindControl("page0")->IsVisible());
  EXPECT_FALSE(w_.FindControl("cell0")->IsVisible());
  EXPECT_TRUE(tab->SelectItem(1));
  EXPECT_EQ(w_.seen, std::vector<std::string>{"tabselect:tab_keyboard"});
  // An index out of range is refused and leaves the current selection as it was.
  EXPECT_FALSE(tab->SelectItem(5));
  EXPECT_EQ(tab->GetCurSel(), 1);
}

TEST_F(ControlTest, ListClickSelectsAndClickAgainReports) {
  auto* list = Find<CListUI>(w_, "list_menu_mode");
  Pointer(UIEVENT_BUTTONDOWN, 5, 125);
  Pointer(UIEVENT_BUTTONUP, 5, 125);
  EXPECT_EQ(list->GetCurSel(), 1);
  Pointer(UIEVENT_BUTTONDOWN, 5, 125);
  Pointer(UIEVENT_BUTTONUP, 5, 125);
  // Both clicks report the item first. The list then adds itemselect when the selection changes,
  // and itemreclick when the item was already the selected one.
  EXPECT_EQ(w_.seen, (std::vector<std::string>{"itemclick:item1", "itemselect:list_menu_mode",
                                               "itemclick:item1", "itemreclick:list_menu_mode"}));
}

// Uses a control without window or parent, so attributes have to work before a control is
// attached. A pos text holds left, top, right and bottom, not a width and height.
TEST_F(ControlTest, AttributesTextsAndData) {
  CUIControl c;
  struct Case {
    const char* name;
    const char* value;
  } attrs[] = {{"name", "n"},      {"text", "t"},
               {"tooltip", "tip"}, {"userdata", "KeyInputNotChangePage"},
               {"tag", "42"},      {"visible", "false"},
               {"enabled", "0"},   {"mouse", "no"},
               {"width", "7"},     {"pos", "1,2,3,4"}};
  for (const Case& a : attrs) c.SetAttribute(a.name, a.value);
  EXPECT_EQ(c.GetName(), "n");
  EXPECT_EQ(c.GetText(), "t");
  EXPECT_EQ(c.GetToolTip(), "tip");
  EXPECT_EQ(c.GetUserData(), "KeyInputNotChangePage");
  EXPECT_EQ(c.GetTag(), 42u);
  EXPECT_FALSE(c.IsVisible());
  EXPECT_FALSE(c.IsEnabled());
  EXPECT_FALSE(c.IsMouseEnabled());
  EXPECT_EQ(c.GetFixedWidth(), 7);
  EXPECT_EQ(c.GetPos(), CUIRect(1, 2, 3, 4));
  c.SetAttribute("no-such-attribute", "x");  // ignored
  // A null value is allowed and empties the text, which was "t" until here.
  c.SetAttribute("text", nullptr);
  EXPECT_EQ(c.GetText(), "");
}

TEST_F(ControlTest, TreeLookupAndRemoval) {
  CUIControl* bar = w_.FindControl("bar");
  EXPECT_EQ(bar->FindSubControl("search"), w_.FindControl("search"));
  EXPECT_EQ(bar->FindSubControl("bar"), nullptr) << "sub-controls only";
  EXPECT_EQ(w_.FindControl("search")->GetParent(), bar);
  EXPECT_EQ(w_.FindControl(tagPOINT{15, 15}), w_.FindControl("btn_close"));
  w_.FindControl("btn_close")->SetVisible(false);
  // A hidden control is passed over by the lookup by point, and no control behind it is returned
  // instead.
  EXPECT_EQ(w_.FindControl(tagPOINT{15, 15}), nullptr);
  const int before = bar->GetCount();
  CUIControl* search = w_.FindControl("search");
  // Add refuses a control that another parent still holds, so moving one takes a Remove with true
  // first. Until the next Add the caller has to keep track of the detached control.
  EXPECT_FALSE(w_.GetRoot()->Add(search)) << "still owned by its parent";
  EXPECT_TRUE(bar->Remove(search, true));  // detached, not deleted
  EXPECT_EQ(search->GetOwnWindow(), nullptr);
  EXPECT_TRUE(w_.GetRoot()->Add(search));  // moved
  EXPECT_EQ(search->GetParent(), w_.GetRoot());
  EXPECT_EQ(search->GetOwnWindow(), &w_);
  EXPECT_EQ(bar->GetCount(), before - 1);
  // Without the second argument the control is not kept for the caller, so search is not used
  // after this line.
  EXPECT_TRUE(w_.GetRoot()->Remove(search));
  EXPECT_EQ(w_.FindControl("search"), nullptr);
  EXPECT_FALSE(bar->Remove(nullptr));
  // As a plug-in key builds its parts: a label named with another parent is
  // then added under the control that really holds it.
  auto* part = new CUILabel();
  // This names bar as the parent without putting the label among bar's children. Add must
  // therefore accept it, unlike search above, which bar really held, and must replace the parent
  // with the real holder.
  part->SetOwnWindow(&w_, bar, false);
  CUIControl* holder = w_.FindControl("btn_close");
  ASSERT_TRUE(holder->Add(part));
  EXPECT_EQ(part->GetParent(), holder);
}

TEST_F(ControlTest, FocusMovesWithPressAndClearsWhenTheControlGoes) {
  Pointer(UIEVENT_BUTTONDOWN, 15, 15);
  Pointer(UIEVENT_BUTTONUP, 15, 15);
  CUIControl* button = w_.FindControl("btn_close");
  EXPECT_TRUE(button->IsFocused());
  // The focused control is removed without being kept, so the window has to forget it. The button
  // pointer is not used from here on.
  button->GetParent()->Remove(button);
  EXPECT_EQ(w_.GetFocus(), nullptr);
  // There is nothing to compare here: the press and release only have to get through with no
  // control under the pointer.
  Pointer(UIEVENT_BUTTONDOWN, 15, 15);  // nothing there any more
  Pointer(UIEVENT_BUTTONUP, 15, 15);
}

TEST(UiTypes, TextForms) {
  bool ok = false;
  // Eight digits are taken as they stand, alpha first. Six digits, as in the next form, get a full
  // ff alpha, so #00ff00 becomes 0xff00ff00.
  EXPECT_EQ(ParseColorString("#ff0000ff", &ok), 0xff0000ffu);
  EXPECT_TRUE(ok);
  EXPECT_EQ(ParseColorString("#00ff00"), 0xff00ff00u);
  EXPECT_EQ(ParseColorString("0x41"), 0x41u);
  EXPECT_EQ(ParseColorString("#41"), 0x41u);  // key codes: no alpha added
  // Nine digits do not fit a colour: the result is 0, and only the flag tells that from a real 0.
  EXPECT_EQ(ParseColorString("#123456789", &ok), 0u);
  EXPECT_FALSE(ok);
  // Digits without a prefix are hexadecimal as well, so "41" is 65 and not forty-one.
  EXPECT_EQ(ParseColorString("41"), 0x41u);
  EXPECT_EQ(ParseColorString("#zz", &ok), 0u);
  EXPECT_FALSE(ok);
  EXPECT_EQ(ParseRectString("20, 20, 20, 20"), CUIRect(20, 20, 20, 20));
  // Missing numbers become 0 and are no error, whereas a part that is not a number clears the
  // flag.
  EXPECT_EQ(ParseRectString("1,2", &ok), CUIRect(1, 2, 0, 0));
  EXPECT_TRUE(ok);
  ParseRectString("1,x,3,4", &ok);
  EXPECT_FALSE(ok);
  CUIRect r(10, 10, 50, 40);
  // Each side moves inwards by its own amount: 10+1=11, 10+2=12, 50-3=47 and 40-4=36.
  r.Deflate(CUIRect(1, 2, 3, 4));
  EXPECT_EQ(r, CUIRect(11, 12, 47, 36));
  for (const char* t : {"true", "Yes", "1", "On"}) EXPECT_TRUE(ParseBoolString(t)) << t;
  // An unknown word and an empty text count as false rather than as an error.
  for (const char* t : {"false", "0", "off", "maybe", ""}) EXPECT_FALSE(ParseBoolString(t)) << t;
}

}  // namespace

namespace {

TEST_F(ControlTest, HoverTrackingSendsEnterAndLeaveNotifications) {
  Pointer(UIEVENT_MOUSEMOVE, 15, 15);
  Pointer(UIEVENT_MOUSEMOVE, 45, 15);
  Pointer(UIEVENT_MOUSEMOVE, 45, 16);  // still over the same option
  // The old control's leave comes before the new one's enter, and the third move, inside the same
  // option, adds nothing.
  EXPECT_EQ(w_.hover, (std::vector<std::string>{"mouseenter:btn_close", "mouseleave:btn_close",
                                                "mouseenter:opt_a"}));
  EXPECT_TRUE(w_.seen.empty());
}

TEST_F(ControlTest, ButtonStatesFocusDisabledAndRepaint) {
  auto* button = Find<CUIButton>(w_, "btn_close");
  Pointer(UIEVENT_BUTTONDOWN, 15, 15);
  EXPECT_TRUE(button->GetButtonState() & UISTATE_FOCUSED);
  Pointer(UIEVENT_BUTTONUP, 15, 15);
  Pointer(UIEVENT_BUTTONDOWN, 45, 15);  // the focus moves to the option
  EXPECT_FALSE(button->GetButtonState() & UISTATE_FOCUSED);
  Pointer(UIEVENT_BUTTONUP, 45, 15);
  button->SetEnabled(false);
  EXPECT_TRUE(button->GetButtonState() & UISTATE_DISABLED);
  button->SetEnabled(true);
  EXPECT_FALSE(button->GetButtonState() & UISTATE_DISABLED);
  // Clears the repaint requests left by the clicks and by SetEnabled, so that the flag read next
  // can only come from SetButtonState.
  w_.ClearUpdatePending();
  button->SetButtonState(button->GetButtonState() | UISTATE_HOT);
  EXPECT_TRUE(w_.IsUpdatePending()) << "a new state repaints";
  w_.ClearUpdatePending();
  button->SetButtonState(button->GetButtonState());
  EXPECT_FALSE(w_.IsUpdatePending()) << "the same state does not";
}

TEST_F(ControlTest, LabelTextAttributes) {
  auto* option = Find<CUIOption>(w_, "opt_b");
  option->SetAttribute("selectedtextcolor", "#ff0000");
  option->SetAttribute("textid", "IDS_OK");
  // The six digits were given a full alpha, as in the colour forms tested above.
  EXPECT_EQ(option->GetSelectedTextColor(), 0xffff0000u);
  EXPECT_EQ(option->GetTextId(), "IDS_OK");
  // "fonts": the first id the skin defines.
  auto* label = Find<CUILabel>(w_, "composition");
  // Defines font "14" and nothing else, so the "fonts" lists below have one possible match at
  // most.
  StyleManager styles;
  CUIFont font;
  font.id = "14";
  styles.AddFont(font, false);
  w_.SetStyleCustom(&styles);
  // The list is split at commas and blanks are dropped: "nosuch" is not defined, so "14" is taken.
  label->SetAttribute("fonts", "nosuch, 14,18");
  EXPECT_EQ(label->GetFontId(), "14");
  label->SetAttribute("fonts", "nosuch,other");
  // With no defined id in the list, the first one is kept.
  EXPECT_EQ(label->GetFontId(), "nosuch");
  // The window belongs to the fixture and outlives the local styles, so they are taken away from
  // it before they are destroyed.
  w_.SetStyleCustom(nullptr);
}

class ShowCounter {
 public:
  bool OnShow(void* param) {
    // The show event passes its new state as a pointer to bool, so this handler fits only an event
    // source with that kind of parameter.
    states.push_back(*static_cast<bool*>(param));
    return true;
  }
  std::vector<bool> states;
};

class AfterPaintWnd : public TestWindow {
 public:
  using TestWindow::TestWindow;
  void OnAfterPaint(CUIRender* render, const CUIRect& area) override {
    ++after_paints;
    last_area = area;
    (void)render;
  }
  int after_paints = 0;
  CUIRect last_area;
};

TEST(WindowHooks, ShowSourceAndAfterPaint) {
  CResourceMgr::ClearResourceMemory();
  CResourceMgr::SetResourePath(FixtureSkin().c_str());
  AfterPaintWnd w("window_test.xml");
  ASSERT_TRUE(w.Create(nullptr, "hooks", 0, 0, 0, 0));
  ShowCounter counter;
  w.OnShow += MakeDelegate(&counter, &ShowCounter::OnShow);
  w.Show(true);
  w.Show(false);
  // One entry for each Show call, in call order.
  EXPECT_EQ(counter.states, (std::vector<bool>{true, false}));
  // The hook runs after every paint that drew something (needs a canvas,
  // which the headless model has only with the application object).
  const bool painted = w.Paint();
  // Either outcome of Paint is accepted, as long as the hook agrees with it. The count starts at 0
  // and covers the whole test, so a hook call made by Show would fail here too.
  EXPECT_EQ(w.after_paints, painted ? 1 : 0);
}

}  // namespace

namespace {

// An edit box (at most six characters) beside a button, with the
// notifications the box sends.
class EditWnd : public BuiltWindow {
 public:
  // The layout is given inline, so these tests need neither the fixture skin nor its styles.
  EditWnd()
      : BuiltWindow(R"(<HorizontalLayout><Edit name="box" maxchar="6"/>
                       <Button name="other" width="40"/></HorizontalLayout>)",
                    {200, 30}) {}
  // The text is read from the sender at the moment of the notification, so the log holds each
  // intermediate text and not only the final one.
  void Notify(tagTNotifyUI& m) override {
    if (m.nType == DUI_MSGTYPE_TEXTCHANGED) log.push_back("changed:" + m.pSender->GetText());
    if (m.nType == DUI_MSGTYPE_RETURN) log.push_back("return:" + m.pSender->GetText());
  }
  CUIEdit* Box() { return Find<CUIEdit>(*this, "box"); }
  // Clicks the middle of the named control, which moves the focus there. The name must exist in
  // the layout, as the lookup is not checked.
  void Press(const char* name) {
    const CUIRect rc = FindControl(name)->GetPos();
    tagTEventUI e;
    e.ptMouse = tagPOINT{(rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2};
    OnButtonPress(e);
    OnButtonRelease(e);
  }
  std::vector<std::string> log;
};

TEST(EditBox, KeysEditAtTheCaret) {
  // A typed key has code 0 and its characters in text. An editing key has a code and no text,
  // except Return, which carries "\r" as well and must still not insert it.
  struct Key {
    WPARAM code;
    const char* text;
  };
  const Key s{0, "s"}, t{0, "t"}, a{0, "a"}, r{0, "r"}, back{UIKEY_BACK, ""}, del{UIKEY_DELETE, ""},
      left{UIKEY_LEFT, ""}, right{UIKEY_RIGHT, ""}, home{UIKEY_HOME, ""}, end{UIKEY_END, ""},
      enter{UIKEY_RETURN, "\r"};
  struct Case {
    const char* start;  // set with SetText: the caret at its end, no notification
    std::vector<Key> keys;
    const char* text;
    // Counted in UTF-8 bytes: typing "é" in front of "😀" leaves the caret at 2, since "é" takes
    // two bytes. Left and Back still step over whole characters.
    size_t caret;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"", {s, t, a, r}, "star", 4, {"changed:s", "changed:st", "changed:sta", "changed:star"}},
      {"star", {back}, "sta", 3, {"changed:sta"}},
      {"star", {left, left, back, del}, "sr", 1, {"changed:sar", "changed:sr"}},
      {"ab", {home, {0, "x"}, end, {0, "y"}, right}, "xaby", 4, {"changed:xab", "changed:xaby"}},
      // Nothing to erase: no change, no notification.
      {"ab", {end, del, home, back, left}, "ab", 0, {}},
      // Characters, not bytes.
      {"星号", {left, back}, "号", 0, {"changed:号"}},
      {"", {{0, "😀"}, left, {0, "é"}}, "é😀", 2, {"changed:😀", "changed:é😀"}},
      // One key may type several characters; control characters type none.
      {"", {{0, "ab"}, {0, "\t"}, {0, "\x7f"}}, "ab", 2, {"changed:a", "changed:ab"}},
      // At most "maxchar" characters.
      {"abcde", {{0, "fgh"}}, "abcdef", 6, {"changed:abcdef"}},
      {"sta", {enter}, "sta", 3, {"return:sta"}},
  };
  for (const Case& c : cases) {
    // A new window for each case starts with an empty log and no focus.
    EditWnd w;
    w.Box()->SetText(c.start);
    // The press gives the box the focus but must leave the caret at the end, where SetText put it:
    // Back right after it turns "star" into "sta".
    w.Press("box");
    // For "star" with Left, Left, Back, Delete, the caret goes from 4 to 2, Back removes the "t"
    // and leaves "sar" with the caret at 1, and Delete removes the "a" after it, giving "sr".
    for (const Key& k : c.keys) w.OnNativeKey(k.code, k.text);
    EXPECT_EQ(w.Box()->GetEditText(), c.text) << c.start;
    EXPECT_EQ(w.Box()->GetCaret(), c.caret) << c.start;
    EXPECT_EQ(w.log, c.log) << c.start;
  }
}

TEST(EditBox, KeysReachOnlyTheFocusedBox) {
  EditWnd w;
  w.OnNativeKey(0, "a");  // nothing focused yet
  // With the focus on the button the next key must not end up in the box, even though it is the
  // only edit control.
  w.Press("other");
  w.OnNativeKey(0, "b");
  EXPECT_EQ(w.Box()->GetEditText(), "");
  w.Press("box");
  w.OnNativeKey(0, "c");
  EXPECT_EQ(w.Box()->GetEditText(), "c");
  // The box had the focus when it was disabled, and even so the next key must not change its text.
  w.Box()->SetEnabled(false);
  w.OnNativeKey(0, "d");
  EXPECT_EQ(w.Box()->GetEditText(), "c");
  // Without a native window there is no keyboard focus and no caret.
  EXPECT_FALSE(w.TakeKeyboardFocus());
  EXPECT_FALSE(w.Box()->IsCaretShown());
}

}  // namespace
