// Message maps, notification records and event delegates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui_test_util.h"
#include "vexa/ui/ui_controls.h"
#include "vexa/ui/ui_timer.h"
#include "vexa/ui/ui_window.h"

namespace {

// A base window with one "any" entry for clicks and one for a private code.
class BaseWnd : public CUIWindow {
 public:
  // Handlers of this class and of the derived one append to the same list, so its order and length
  // tell which of them ran and how often.
  std::vector<std::string> calls;
  void OnBaseClick(tagTNotifyUI& m) { calls.push_back("base-click:" + m.pSender->GetName()); }
  void OnBaseCustom(tagTNotifyUI&) { calls.push_back("base-custom"); }
  DUI_DECLARE_MESSAGE_MAP()
};

// The second argument names the class whose map is tried when no entry here matches. This map is
// the last one before the framework's own CNotifyPump.
DUI_BEGIN_MESSAGE_MAP(BaseWnd, CNotifyPump)
DUI_ON_MSGTYPE(DUI_MSGTYPE_CLICK, OnBaseClick)
DUI_ON_MSGTYPE(NOTIFY_IME_CUSTOM_KEY_CLICK, OnBaseCustom)
DUI_END_MESSAGE_MAP()

// Derived: "any" click entry listed before a named one, and a named entry.
class DerivedWnd : public BaseWnd {
 public:
  void OnAnyClick(tagTNotifyUI&) { calls.push_back("any-click"); }
  // Copies the whole record, so that a test can look at its fields after SendNotify has returned.
  void OnCloseClick(tagTNotifyUI& m) {
    calls.push_back("close-click");
    last = m;
  }
  tagTNotifyUI last;

 private:
  // Handlers may be private: the map's entries are written in the class's scope.
  void OnInputChar(tagTNotifyUI& m) { calls.push_back("char:" + std::to_string(m.wParam)); }
  DUI_DECLARE_MESSAGE_MAP()
};

// The "any" click entry comes first on purpose: a search that stopped at the first match would
// never reach OnCloseClick.
DUI_BEGIN_MESSAGE_MAP(DerivedWnd, BaseWnd)
DUI_ON_MSGTYPE(DUI_MSGTYPE_CLICK, OnAnyClick)
DUI_ON_MSGTYPE_CTRNAME(DUI_MSGTYPE_CLICK, "close", OnCloseClick)
DUI_ON_MSGTYPE(NOTIFY_IME_INPUT_CHAR, OnInputChar)
DUI_END_MESSAGE_MAP()

struct Fixture {
  DerivedWnd wnd;
  // Both pointers only observe. The buttons belong to the tree attached to wnd and are valid as
  // long as that tree is.
  CUIControl* close = nullptr;
  CUIControl* other = nullptr;
  // The names matter: the map's "close" entry and FindControl both go by them. The tree is
  // completed first and then moved into the window, which owns it from there on.
  Fixture() {
    auto root = std::make_unique<CUIHorizontalLayout>();
    close = new CUIButton();
    close->SetName("close");
    other = new CUIButton();
    other->SetName("other");
    root->Add(close);
    root->Add(other);
    wnd.AttachRoot(std::move(root));
  }
};

// Each row sends one notification and compares the first handler that ran. A click from "close"
// matches three entries, two in the derived map and one in the base map, and only the named one
// may run.
TEST(MessageMap, NamedEntryBeatsAnyAndBaseIsReachedOnlyWithoutMatch) {
  struct Case {
    const char* sender;
    unsigned int type;
    std::string expected;
  } cases[] = {
      {"close", DUI_MSGTYPE_CLICK, "close-click"},            // named beats the earlier "any"
      {"other", DUI_MSGTYPE_CLICK, "any-click"},              // derived "any" beats base "any"
      {"other", NOTIFY_IME_CUSTOM_KEY_CLICK, "base-custom"},  // chained to the base map
      {"other", NOTIFY_IME_INPUT_CHAR, "char:7"},
      {"other", DUI_MSGTYPE_TABSELECT, ""},  // nobody: nothing runs
  };
  for (const Case& c : cases) {
    // A new fixture per row starts with an empty call list, so no row sees the calls of an earlier
    // one.
    Fixture f;
    f.wnd.SendNotify(f.wnd.FindControl(c.sender), c.type, 7, 0);
    std::string got = f.wnd.calls.empty() ? "" : f.wnd.calls[0];
    EXPECT_EQ(got, c.expected) << c.sender << " " << std::hex << c.type;
    // At most one rather than exactly one, because the TABSELECT row expects no handler at all.
    EXPECT_LE(f.wnd.calls.size(), 1u) << "exactly one handler runs";
  }
}

// A clock moved by hand makes the timestamp predictable: after Advance(1234) the record must carry
// 1234. The negative lParam checks that the sign survives.
TEST(MessageMap, RecordCarriesTypeSenderParamsAndClockTime) {
  vexa::ui::ManualTimerClock clock;
  vexa::ui::SetTimerClock(&clock);
  clock.Advance(1234);
  Fixture f;
  f.wnd.SendNotify(f.close, DUI_MSGTYPE_CLICK, 11, -5);
  EXPECT_EQ(f.wnd.last.nType, DUI_MSGTYPE_CLICK);
  EXPECT_EQ(f.wnd.last.pSender, f.close);
  EXPECT_EQ(f.wnd.last.wParam, 11u);
  EXPECT_EQ(f.wnd.last.lParam, -5);
  EXPECT_EQ(f.wnd.last.dwTimestamp, 1234u);
  // The clock is a local object, so the global pointer to it must be cleared before the test
  // returns. The checks above are EXPECTs, so a failed one doesn't skip this line.
  vexa::ui::SetTimerClock(nullptr);
}

TEST(MessageMap, FrameworkTypesAreIndexesOfTheNameTable) {
  EXPECT_STREQ(DuiMsgTypeName(DUI_MSGTYPE_TIMER), "timer");
  EXPECT_STREQ(DuiMsgTypeName(DUI_MSGTYPE_CLICK), "click");
  EXPECT_STREQ(DuiMsgTypeName(DUI_MSGTYPE_ITEMCLICK), "itemclick");
  EXPECT_STREQ(DuiMsgTypeName(DUI_MSGTYPE_TABSELECT), "tabselect");
  EXPECT_STREQ(DuiMsgTypeName(DUI_MSGTYPE_ITEMSELECT), "itemselect");
  EXPECT_STREQ(DuiMsgTypeName(DUI_MSGTYPE_MOUSEENTER), "mouseenter");
  EXPECT_STREQ(DuiMsgTypeName(DUI_MSGTYPE_MOUSELEAVE), "mouseleave");
  EXPECT_STREQ(DuiMsgTypeName(DUI_MSGTYPE_SELECTCHANGED), "selectchanged");
  EXPECT_STREQ(DuiMsgTypeName(DUI_MSGTYPE_ITEMRECLICK), "itemreclick");
  // A private code lies outside the name table and must give null, not a neighbouring entry.
  EXPECT_EQ(DuiMsgTypeName(NOTIFY_IME_INPUT_CHAR), nullptr);
}

// Records the order in which the delegate and the control's own handling see events.
class OrderControl : public CUIControl {
 public:
  // Must be set before the first event, as DoEvent uses it unchecked.
  std::vector<std::string>* order = nullptr;
  void DoEvent(tagTEventUI& e) override { order->push_back("own:" + std::to_string(e.Type)); }
};

// Its two handlers differ in signature, one with a typed event and an int result, the other with
// an untyped pointer and a bool. MakeDelegate has to accept both.
struct Listener {
  std::vector<std::string>* order;
  bool answer = true;
  int OnEvent(tagTEventUI* e) {
    order->push_back("delegate:" + std::to_string(e->Type));
    return answer ? 1 : 0;
  }
  bool OnNotify(void* p) {
    order->push_back("notify:" + static_cast<tagTNotifyUI*>(p)->pSender->GetName());
    return true;
  }
};

// With answer true the log reads delegate:13, own:13; with false it ends after delegate:13,
// because the zero result keeps Event from reaching DoEvent. The 13 is the value of
// UIEVENT_BUTTONDOWN, so renumbering the events means changing these strings.
TEST(Delegates, RunBeforeOwnHandlingAndFalseSkipsIt) {
  for (bool answer : {true, false}) {
    std::vector<std::string> order;
    OrderControl c;
    c.order = &order;
    Listener l{&order, answer};
    c.OnEvent += MakeDelegate(&l, &Listener::OnEvent);
    tagTEventUI e;
    e.Type = UIEVENT_BUTTONDOWN;
    c.Event(e);
    std::vector<std::string> expected = {"delegate:13"};
    if (answer) expected.push_back("own:13");
    EXPECT_EQ(order, expected) << "answer " << answer;
  }
}

// The listener hangs on one control, so only the click from "close" reaches it. It returns true,
// and the window's map still handles both clicks.
TEST(Delegates, NotifySourceOfSenderRunsBeforeTheWindowMap) {
  Fixture f;
  std::vector<std::string> order;
  Listener l{&order};
  f.close->OnNotify += MakeDelegate(&l, &Listener::OnNotify);
  f.wnd.SendNotify(f.close, DUI_MSGTYPE_CLICK);
  f.wnd.SendNotify(f.other, DUI_MSGTYPE_CLICK);  // not the subscribed control
  EXPECT_EQ(order, std::vector<std::string>{"notify:close"});
  EXPECT_EQ(f.wnd.calls, (std::vector<std::string>{"close-click", "any-click"}));
}

struct SelfRemover {
  CEventSource* source;
  int calls = 0;
  // Removes itself through a newly made delegate, which works only if delegates compare by object
  // and method rather than by identity.
  bool Once(void*) {
    ++calls;
    *source -= MakeDelegate(this, &SelfRemover::Once);
    return true;
  }
};

// Two handlers share a method but not an object. In the first call a's removal must neither skip b
// nor take b's entry with it. The second call finds the source empty, still returns true and
// leaves both counts at 1.
TEST(Delegates, HandlerMayRemoveItselfWhileCalled) {
  CEventSource source;
  SelfRemover a{&source}, b{&source};
  source += MakeDelegate(&a, &SelfRemover::Once);
  source += MakeDelegate(&b, &SelfRemover::Once);
  EXPECT_TRUE(source(nullptr));
  EXPECT_TRUE(source(nullptr));
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(b.calls, 1);
  EXPECT_FALSE(static_cast<bool>(source));
}

}  // namespace
