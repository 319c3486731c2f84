// Notifications and message maps.
//
// A notification is a record sent by a control to its window
// (CUIWindow::SendNotify). The framework's own types are 0x40000000 plus the
// index of their name in gszMsg; the IME windows' private codes start at
// 0x40000200. A window dispatches a notification through its message map: a
// static table of (type, control name or "" for any control, handler), ended
// by DUI_MSGTYPE_END and chained to the map of the base class.
//
// Lookup: the maps are searched from the most derived class towards the base;
// within one map an entry naming the sender beats an entry for any control;
// the first map with a matching entry handles the notification, alone.
#pragma once

#include <cstdint>

#include "vexa/ui/export.h"
#include "vexa/ui/ui_types.h"

class CUIControl;

// Names of the framework's notification types, indexed by type - 0x40000000.
extern VEXA_UI_EXPORT const char* const gszMsg[];
extern VEXA_UI_EXPORT const int gnMsgCount;

constexpr unsigned int DUI_MSGTYPE_BASE = 0x40000000;
constexpr unsigned int DUI_MSGTYPE_MENU = 0x40000000;
constexpr unsigned int DUI_MSGTYPE_LINK = 0x40000001;
constexpr unsigned int DUI_MSGTYPE_TIMER = 0x40000002;
constexpr unsigned int DUI_MSGTYPE_CLICK = 0x40000003;
constexpr unsigned int DUI_MSGTYPE_RETURN = 0x40000004;
constexpr unsigned int DUI_MSGTYPE_SCROLL = 0x40000005;
constexpr unsigned int DUI_MSGTYPE_DROPDOWN = 0x40000006;
constexpr unsigned int DUI_MSGTYPE_SETFOCUS = 0x40000007;
constexpr unsigned int DUI_MSGTYPE_KILLFOCUS = 0x40000008;
constexpr unsigned int DUI_MSGTYPE_ITEMCLICK = 0x40000009;
constexpr unsigned int DUI_MSGTYPE_TABSELECT = 0x4000000a;
constexpr unsigned int DUI_MSGTYPE_ITEMSELECT = 0x4000000b;
constexpr unsigned int DUI_MSGTYPE_ITEMEXPAND = 0x4000000c;
constexpr unsigned int DUI_MSGTYPE_WINDOWINIT = 0x4000000d;
constexpr unsigned int DUI_MSGTYPE_BUTTONDOWN = 0x4000000e;
constexpr unsigned int DUI_MSGTYPE_MOUSEENTER = 0x4000000f;
constexpr unsigned int DUI_MSGTYPE_MOUSELEAVE = 0x40000010;
constexpr unsigned int DUI_MSGTYPE_TEXTCHANGED = 0x40000011;
constexpr unsigned int DUI_MSGTYPE_HEADERCLICK = 0x40000012;
constexpr unsigned int DUI_MSGTYPE_ITEMDBCLICK = 0x40000013;
constexpr unsigned int DUI_MSGTYPE_SHOWACTIVEX = 0x40000014;
constexpr unsigned int DUI_MSGTYPE_ITEMCOLLAPSE = 0x40000015;
constexpr unsigned int DUI_MSGTYPE_ITEMACTIVATE = 0x40000016;
constexpr unsigned int DUI_MSGTYPE_VALUECHANGED = 0x40000017;
constexpr unsigned int DUI_MSGTYPE_SELECTCHANGED = 0x40000018;
constexpr unsigned int DUI_MSGTYPE_SCROLLUPDATE = 0x40000019;
constexpr unsigned int DUI_MSGTYPE_ITEMRECLICK = 0x4000001a;
// Ends every message map.
constexpr unsigned int DUI_MSGTYPE_END = 0x4fffffff;

// Private codes between the control plug-in and the IME windows.
constexpr unsigned int NOTIFY_IME_INPUT_CHAR = 0x40000200;
constexpr unsigned int NOTIFY_IME_INK_BEGIN = 0x40000201;
constexpr unsigned int NOTIFY_IME_INK_POINTS = 0x40000202;
constexpr unsigned int NOTIFY_IME_COMMIT_TEXT = 0x40000203;
constexpr unsigned int NOTIFY_IME_INPUT_ASCII = 0x40000204;
constexpr unsigned int NOTIFY_IME_INK_FINISH = 0x40000205;
constexpr unsigned int NOTIFY_IME_TOAST = 0x40000206;
constexpr unsigned int NOTIFY_IME_UPDATE_WINDOW = 0x40000207;
constexpr unsigned int NOTIFY_IME_CUSTOM_KEY_CLICK = 0x40000208;
constexpr unsigned int NOTIFY_IME_BUTTON_DOWN = 0x40000209;

// The name of a framework type, or null for any other number.
VEXA_UI_EXPORT const char* DuiMsgTypeName(unsigned int type);

struct VEXA_UI_EXPORT tagTNotifyUI {
  unsigned int nType = 0;
  CUIControl* pSender = nullptr;
  uint64_t dwTimestamp = 0;  // milliseconds of the framework clock
  tagPOINT ptMouse;          // last pointer position in the window
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};

class CNotifyPump;
using DUI_PMSG = void (*)(CNotifyPump* pump, tagTNotifyUI& msg);

struct VEXA_UI_EXPORT DUI_MSGMAP_ENTRY {
  unsigned int nType;
  const char* sCtrlName;  // "" or null: any control
  DUI_PMSG pfn;
};

struct VEXA_UI_EXPORT DUI_MSGMAP {
  const DUI_MSGMAP* (*pfnGetBaseMap)();
  const DUI_MSGMAP_ENTRY* (*pfnGetEntries)();
};

// Owner of a message map. Windows derive from it.
class VEXA_UI_EXPORT CNotifyPump {
 public:
  virtual ~CNotifyPump() = default;
  // Runs the handler the message map chooses; false when none matched.
  bool LoopDispatch(tagTNotifyUI& msg);
  virtual const DUI_MSGMAP* GetMessageMap() const;

  static const DUI_MSGMAP messageMap;
  static const DUI_MSGMAP* _GetBaseMessageMap();
  static const DUI_MSGMAP_ENTRY* _GetMessageEntries();
};

// In the class declaration (leaves the class in private access).
#define DUI_DECLARE_MESSAGE_MAP()                      \
 protected:                                            \
  static const DUI_MSGMAP* _GetBaseMessageMap();       \
  static const DUI_MSGMAP_ENTRY* _GetMessageEntries(); \
                                                       \
 public:                                               \
  static const DUI_MSGMAP messageMap;                  \
  const DUI_MSGMAP* GetMessageMap() const override;    \
                                                       \
 private:

// In the source file: the map of theClass, chained to baseClass's map. The
// entries are built in a member function of theClass, so handlers may be
// private, and the table is made once, on first use.
#define DUI_BEGIN_MESSAGE_MAP(theClass, baseClass)                                    \
  const DUI_MSGMAP* theClass::_GetBaseMessageMap() { return &baseClass::messageMap; } \
  const DUI_MSGMAP* theClass::GetMessageMap() const { return &theClass::messageMap; } \
  const DUI_MSGMAP theClass::messageMap = {&theClass::_GetBaseMessageMap,             \
                                           &theClass::_GetMessageEntries};            \
  const DUI_MSGMAP_ENTRY* theClass::_GetMessageEntries() {                            \
    using DuiThisClass [[maybe_unused]] = theClass;                                   \
    static const DUI_MSGMAP_ENTRY entries[] = {
// Entry for any sender.
#define DUI_ON_MSGTYPE(msgtype, memberFxn) \
  {(msgtype), "",                          \
   [](CNotifyPump* p, tagTNotifyUI& m) { static_cast<DuiThisClass*>(p)->memberFxn(m); }},

// Entry for the sender with that name.
#define DUI_ON_MSGTYPE_CTRNAME(msgtype, ctrname, memberFxn) \
  {(msgtype), (ctrname),                                    \
   [](CNotifyPump* p, tagTNotifyUI& m) { static_cast<DuiThisClass*>(p)->memberFxn(m); }},

#define DUI_END_MESSAGE_MAP()      \
  { DUI_MSGTYPE_END, "", nullptr } \
  }                                \
  ;                                \
  return entries;                  \
  }
