// Control events and the delegate mechanism.
//
// A CEventSource holds handlers (delegates); calling the source calls each
// handler in the order it was added with the event pointer. A control's event
// source runs before the control's own handling: when any handler answers
// false, the control's own handling of that event is skipped.
//
// Thread safety: UI thread only, like every control.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "vexa/ui/export.h"
#include "vexa/ui/ui_types.h"

class CUIControl;

// Event types delivered to controls (CUIControl::Event). The numbers are
// fixed: plug-ins compare them.
enum UIEVENT_TYPE : int {
  UIEVENT__FIRST = 1,
  UIEVENT_KEYDOWN = 2,
  UIEVENT_KEYUP = 3,
  UIEVENT_CHAR = 4,
  UIEVENT_SYSKEY = 5,
  UIEVENT__KEYEND = 6,
  UIEVENT__MOUSEBEGIN = 7,
  UIEVENT_TOUCH = 8,
  UIEVENT_MOUSEMOVE = 9,
  UIEVENT_MOUSELEAVE = 10,
  UIEVENT_MOUSEENTER = 11,
  UIEVENT_MOUSEHOVER = 12,
  UIEVENT_BUTTONDOWN = 13,
  UIEVENT_BUTTONUP = 14,
  UIEVENT_RBUTTONDOWN = 15,
  UIEVENT_DBLCLICK = 16,
  UIEVENT_CONTEXTMENU = 17,
  UIEVENT_SCROLLWHEEL = 18,
  UIEVENT__MOUSEEND = 19,
  UIEVENT_KILLFOCUS = 20,
  UIEVENT_SETFOCUS = 21,
  UIEVENT_WINDOWSIZE = 22,
  UIEVENT_SETCURSOR = 23,
  UIEVENT_SCROLL = 24,
  UIEVENT_TIMER = 25,
  UIEVENT_SCROLLUPDATE = 26,
  UIEVENT__LAST = 27,
};

// Keys of UIEVENT_KEYDOWN (wParam); 0 for a key without a code here. A key
// that types text is followed by one UIEVENT_CHAR per character (wParam the
// Unicode code point, chKey the same when it fits 16 bits, else 0).
constexpr WPARAM UIKEY_BACK = 0x08;
constexpr WPARAM UIKEY_RETURN = 0x0d;
constexpr WPARAM UIKEY_ESCAPE = 0x1b;
constexpr WPARAM UIKEY_END = 0x23;
constexpr WPARAM UIKEY_HOME = 0x24;
constexpr WPARAM UIKEY_LEFT = 0x25;
constexpr WPARAM UIKEY_UP = 0x26;
constexpr WPARAM UIKEY_RIGHT = 0x27;
constexpr WPARAM UIKEY_DOWN = 0x28;
constexpr WPARAM UIKEY_DELETE = 0x2e;

// An event record. For UIEVENT_TIMER, wParam is the timer id.
struct VEXA_UI_EXPORT tagTEventUI {
  int Type = 0;
  CUIControl* pSender = nullptr;
  uint64_t dwTimestamp = 0;  // milliseconds of the framework clock
  tagPOINT ptMouse;
  char16_t chKey = 0;
  uint16_t wKeyState = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};

class VEXA_UI_EXPORT CDelegateBase {
 public:
  virtual ~CDelegateBase() = default;
  // Calls the bound handler; its answer converted to bool.
  bool operator()(void* param) { return Invoke(param); }
  virtual bool Invoke(void* param) = 0;
  virtual CDelegateBase* Copy() const = 0;
  // Same target: used to remove a handler.
  virtual bool Equals(const CDelegateBase& other) const = 0;
};

// A member handler: R (T::*)(A) bound to an object of class O (O derives from
// T). A is a pointer type (the event or notification record, or void*); R is
// anything convertible to bool (bool or int).
template <class O, class T, class R = bool, class A = void*>
class CDelegate : public CDelegateBase {
 public:
  using Fn = R (T::*)(A);
  CDelegate(O* obj, Fn fn) : obj_(obj), fn_(fn) {}
  bool Invoke(void* param) override {
    return static_cast<bool>((static_cast<T*>(obj_)->*fn_)(static_cast<A>(param)));
  }
  CDelegateBase* Copy() const override { return new CDelegate(obj_, fn_); }
  bool Equals(const CDelegateBase& other) const override {
    auto* o = dynamic_cast<const CDelegate*>(&other);
    return o && o->obj_ == obj_ && o->fn_ == fn_;
  }

 private:
  O* obj_;
  Fn fn_;
};

// A free handler.
class VEXA_UI_EXPORT CDelegateStatic : public CDelegateBase {
 public:
  using Fn = bool (*)(void*);
  explicit CDelegateStatic(Fn fn) : fn_(fn) {}
  bool Invoke(void* param) override { return fn_ ? fn_(param) : true; }
  CDelegateBase* Copy() const override { return new CDelegateStatic(fn_); }
  bool Equals(const CDelegateBase& other) const override {
    auto* o = dynamic_cast<const CDelegateStatic*>(&other);
    return o && o->fn_ == fn_;
  }

 private:
  Fn fn_;
};

template <class O, class T, class R, class A>
CDelegate<O, T, R, A> MakeDelegate(O* obj, R (T::*fn)(A)) {
  return CDelegate<O, T, R, A>(obj, fn);
}
inline CDelegateStatic MakeDelegate(bool (*fn)(void*)) { return CDelegateStatic(fn); }

class VEXA_UI_EXPORT CEventSource {
 public:
  CEventSource() = default;
  CEventSource(const CEventSource&) = delete;
  CEventSource& operator=(const CEventSource&) = delete;

  // True when at least one handler is added.
  explicit operator bool() const;
  // Adds a copy of the delegate.
  void operator+=(const CDelegateBase& d);
  void operator+=(bool (*fn)(void*));
  // Removes the first handler with the same target.
  void operator-=(const CDelegateBase& d);
  void operator-=(bool (*fn)(void*));
  // Calls the handlers in order and stops at the first that answers false;
  // the answer is false then, true otherwise. Handlers may add or remove handlers of this source
  // while it runs: added ones first run on the next call, removed ones are not called.
  bool operator()(void* param);
  size_t GetCount() const;

 private:
  void Compact();

  std::vector<std::unique_ptr<CDelegateBase>> handlers_;
  int calling_depth_ = 0;
};
