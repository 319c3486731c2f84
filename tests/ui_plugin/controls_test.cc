// The control plug-in's keys and toast: what a click reports, skin values
// and their defaults, long press and repeat on a hand-driven clock, and
// choosing from the toast.
#include "controls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vexa/ui/ui_builder.h"
#include "vexa/ui/ui_timer.h"
#include "vexa/ui/ui_window.h"

namespace {

// Records the IME notifications as "code:wParam" ("commit:text" for texts)
// and hands toast notifications to the toast, as the soft keyboard does.
class KeyWindow : public CUIWindow, public IDialogBuilderCallback {
 public:
  // The window is its own builder callback, so tags in the XML reach CreateControl and become
  // plug-in controls. Size and layout are set here because the tests read key positions and click
  // on them without ever creating or showing a native window.
  explicit KeyWindow(const std::string& xml) {
    CDialogBuilder builder;
    AttachRoot(builder.CreateFromText(xml, this, this));
    ReSize(tagSIZE{400, 200});
    UpdateLayout();
  }
  CUIControl* CreateControl(const char* tag) override { return CreatePluginControl(tag); }
  void Notify(tagTNotifyUI& msg) override {
    switch (msg.nType) {
      case NOTIFY_IME_INPUT_CHAR:
        seen.push_back("char:" + std::to_string(static_cast<int>(msg.wParam)));
        break;
      case NOTIFY_IME_INPUT_ASCII:
        seen.push_back("ascii:" + std::to_string(static_cast<int>(msg.wParam)));
        break;
      case NOTIFY_IME_COMMIT_TEXT:
        // For this code wParam carries a pointer to the text instead of a number; the text is
        // copied into the record at once.
        seen.push_back(std::string("commit:") + reinterpret_cast<const char*>(msg.wParam));
        break;
      case NOTIFY_IME_TOAST:
        // Windows built without a control named "toast" simply ignore these notifications.
        if (CUIControl* toast = FindControl("toast")) toast->OnNotify(&msg);
        break;
      default:
        break;
    }
  }
  // Calls the window's handlers directly, so whatever a press, move or release causes has been
  // recorded when this returns. Other event types do nothing.
  void Pointer(int type, long x, long y) {
    tagTEventUI e;
    e.Type = type;
    e.ptMouse = tagPOINT{x, y};
    if (type == UIEVENT_BUTTONDOWN) OnButtonPress(e);
    if (type == UIEVENT_BUTTONUP) OnButtonRelease(e);
    if (type == UIEVENT_MOUSEMOVE) OnMouseMove(e);
  }
  CUIButtonKey* Key(const char* name) { return static_cast<CUIButtonKey*>(FindControl(name)); }
  std::vector<std::string> seen;
};

// Installs a clock that moves only when a test calls Advance, so delays are checked to the
// millisecond without waiting. TearDown takes it out again before clock_ is destroyed.
class PluginControls : public ::testing::Test {
 protected:
  void SetUp() override { vexa::ui::SetTimerClock(&clock_); }
  void TearDown() override { vexa::ui::SetTimerClock(nullptr); }
  vexa::ui::ManualTimerClock clock_;
};

// A key reports just one thing, the first it has. Engine codes are hexadecimal, so "41" arrives as
// 65, while assic "a" arrives as its character code 97. An engine code of 0 counts as none, which
// is why the second key falls back to its ascii value.
TEST_F(PluginControls, AClickReportsEngineCodeThenAsciiThenText) {
  KeyWindow w(R"(<HorizontalLayout>
      <ButtonKey name="both" width="40" text="a" enginecode="41" assic="a"/>
      <ButtonKey name="ascii" width="40" text="a" enginecode="0" assic="a"/>
      <ButtonKey name="text" width="40" text="好"/>
      <ButtonKey name="none" width="40"/>
    </HorizontalLayout>)");
  const struct {
    const char* key;
    std::vector<std::string> seen;
  } cases[] = {
      {"both", {"char:65"}}, {"ascii", {"ascii:97"}}, {"text", {"commit:好"}}, {"none", {}}};
  for (const auto& c : cases) {
    // All four keys share one window, so the record is emptied before each click.
    w.seen.clear();
    const CUIRect rc = w.FindControl(c.key)->GetPos();
    w.Pointer(UIEVENT_BUTTONDOWN, rc.left + 5, rc.top + 5);
    w.Pointer(UIEVENT_BUTTONUP, rc.left + 5, rc.top + 5);
    EXPECT_EQ(w.seen, c.seen) << c.key;
  }
}

TEST_F(PluginControls, DefaultGoesBackToTheSkinValues) {
  // The "&quot" in the skin has no closing semicolon and still becomes a quotation mark, as the
  // top label shows. That decoding belongs to reading the skin: the same text given to
  // SetAttribute below stays as it is.
  KeyWindow w(R"(<ButtonKey name="k" text="q" toptext="&quot" toasttext="qQ" enginecode="51"/>)");
  CUIButtonKey* key = w.Key("k");
  EXPECT_EQ(key->GetTopLabel()->GetText(), "\"");
  key->SetAttribute("text", "&quot");
  EXPECT_EQ(key->GetTextOption()->GetText(), "&quot") << "handed on unchanged";
  key->SetAttribute("toasttext", "xyz");
  key->SetAttribute("enginecode", "58");
  // The word "default" is a command here, not a text: it brings back the value the skin gave,
  // however often the attribute was changed since. The engine code therefore returns to 0x51 from
  // 0x58.
  key->SetAttribute("text", "default");
  key->SetAttribute("toasttext", "default");
  key->SetAttribute("enginecode", "default");
  EXPECT_EQ(key->GetTextOption()->GetText(), "q");
  EXPECT_EQ(key->GetToastText(), "qQ");
  EXPECT_EQ(key->GetEngineCode(), 0x51);
  // Corner labels hide the main text; a top text shows it again.
  key->SetAttribute("ltoptext", "1");
  // The main text and the corner grid exclude each other, so both flags are checked after each
  // switch.
  EXPECT_FALSE(key->GetTextOption()->IsVisibleSelf());
  EXPECT_TRUE(key->GetCornerGrid()->IsVisibleSelf());
  key->SetAttribute("toptext", "default");
  EXPECT_TRUE(key->GetTextOption()->IsVisibleSelf());
  EXPECT_FALSE(key->GetCornerGrid()->IsVisibleSelf());
}

TEST_F(PluginControls, HoldingBackspaceRepeats) {
  KeyWindow w(R"(<HorizontalLayout><ButtonKey name="bs" width="60" enginecode="8"/>
      <ButtonKey name="plain" width="60" text="a" enginecode="41"/></HorizontalLayout>)");
  const CUIRect plain = w.FindControl("plain")->GetPos();
  w.Pointer(UIEVENT_BUTTONDOWN, plain.left + 5, plain.top + 5);
  // The count covers every running timer, so this also shows that building the window started
  // none.
  EXPECT_EQ(vexa::ui::RunningTimerCount(), 0) << "no toast and no backspace: no timer";
  w.Pointer(UIEVENT_BUTTONUP, plain.left + 5, plain.top + 5);
  w.seen.clear();
  const CUIRect rc = w.FindControl("bs")->GetPos();
  // Nothing is reported on the press itself. The first repeat comes at 560 ms, the next two at 620
  // and 680 ms, and the release adds the ordinary click, which makes four.
  w.Pointer(UIEVENT_BUTTONDOWN, rc.left + 5, rc.top + 5);
  clock_.Advance(559);
  EXPECT_TRUE(w.seen.empty());
  clock_.Advance(1);
  EXPECT_EQ(w.seen, std::vector<std::string>{"char:8"}) << "the first repeat at 560 ms";
  clock_.Advance(120);
  EXPECT_EQ(w.seen.size(), 3u) << "then every 60 ms";
  w.Pointer(UIEVENT_BUTTONUP, rc.left + 5, rc.top + 5);
  EXPECT_EQ(w.seen.size(), 4u) << "one more with the click";
  // A timer still running would add ten more repeats in these 600 ms.
  clock_.Advance(600);
  EXPECT_EQ(w.seen.size(), 4u);
  EXPECT_EQ(vexa::ui::RunningTimerCount(), 0);
}

TEST_F(PluginControls, ToastChoicesCommitAndSwallowTheClick) {
  // Declared before the window so that it is destroyed after it.
  StyleManager styles;
  styles.AddStyle("key_toast", {{"width", "30"}});
  KeyWindow w(R"(<Container>
      <ButtonKey name="k" float="true" pos="10,100,50,140" text="e" enginecode="45" toasttext="eéè"/>
      <Toast name="toast" float="true" visible="false" height="40"/>
    </Container>)");
  w.SetStyleCustom(&styles);
  auto* toast = static_cast<CUIToast*>(w.FindControl("toast")->GetInterface("Toast"));
  ASSERT_NE(toast, nullptr);
  w.Pointer(UIEVENT_BUTTONDOWN, 20, 110);
  // Holding the key for 500 ms is enough to bring up the toast; the button stays down until the
  // choice is made below.
  clock_.Advance(500);
  ASSERT_TRUE(toast->IsVisibleSelf());
  // The text "eéè" takes five bytes in UTF-8, so a count of three shows that it is split by
  // character and not by byte.
  EXPECT_EQ(toast->GetCount(), 3) << "one choice per character";
  EXPECT_EQ(toast->GetItemAt(1)->GetText(), "é");
  // Three choices 30 wide, centred over a key that spans 10 to 50, would begin at about -15, so
  // the toast has to be moved right.
  EXPECT_EQ(toast->GetPos().left, 6) << "kept off the left edge";
  // Lays out the new choices, so that they have positions before the pointer is matched against
  // them.
  w.UpdateLayout();
  w.Pointer(UIEVENT_MOUSEMOVE, -50, 80);  // left of every choice: the first
  w.Pointer(UIEVENT_BUTTONUP, -50, 80);
  // The key has engine code 45, yet no "char" entry follows the commit: choosing from the toast
  // uses up the release.
  EXPECT_EQ(w.seen, std::vector<std::string>{"commit:e"}) << "no key input after a choice";
  EXPECT_FALSE(toast->IsVisibleSelf());
  // A shorter text removes the surplus choices; a key at the right edge
  // keeps the toast inside the window.
  toast->ShowToast("ab");
  EXPECT_EQ(toast->GetCount(), 2);
  // The window is 400 wide and this key touches its right edge, so the toast must end exactly
  // there.
  toast->UpdatePos(CUIRect(380, 100, 400, 140));
  EXPECT_EQ(toast->GetPos().right, 400);
}

TEST_F(PluginControls, CategoryScrollsWithoutAScrollBar) {
  // This control is never attached to a window, so the test owns it and deletes it at the end.
  CUIControl* c = CreatePluginControl("Category");
  auto* grid = static_cast<CUITileLayout*>(c->GetInterface("TileLayout"));
  ASSERT_NE(grid, nullptr);
  EXPECT_TRUE(grid->IsSliderEnabled());
  ASSERT_NE(grid->GetVerticalScrollBar(), nullptr);
  // Scrolling is enabled and the bar object exists, but it is not shown; a null bar would not meet
  // this test.
  EXPECT_FALSE(grid->GetVerticalScrollBar()->IsScroolShow());
  delete c;
  // A tag must match completely: one extra letter after a known name gives no control.
  EXPECT_EQ(CreatePluginControl("Handinputx"), nullptr);
}

}  // namespace
