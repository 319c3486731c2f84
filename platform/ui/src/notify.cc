#include <cstring>

#include "vexa/ui/ui_control.h"
#include "vexa/ui/ui_notify.h"

// Index i names type 0x40000000 + i. The positions are part of the
// notification numbers and never move; new names only go at the end.
const char* const gszMsg[] = {
    "menu",          "link",         "timer",       "click",        "return",       "scroll",
    "dropdown",      "setfocus",     "killfocus",   "itemclick",    "tabselect",    "itemselect",
    "itemexpand",    "windowinit",   "buttondown",  "mouseenter",   "mouseleave",   "textchanged",
    "headerclick",   "itemdbclick",  "showactivex", "itemcollapse", "itemactivate", "valuechanged",
    "selectchanged", "scrollupdate", "itemreclick",
};
const int gnMsgCount = static_cast<int>(sizeof(gszMsg) / sizeof(gszMsg[0]));

const char* DuiMsgTypeName(unsigned int type) {
  if (type < DUI_MSGTYPE_BASE) return nullptr;
  unsigned int index = type - DUI_MSGTYPE_BASE;
  return index < static_cast<unsigned int>(gnMsgCount) ? gszMsg[index] : nullptr;
}

const DUI_MSGMAP_ENTRY* CNotifyPump::_GetMessageEntries() {
  static const DUI_MSGMAP_ENTRY entries[] = {{DUI_MSGTYPE_END, "", nullptr}};
  return entries;
}
const DUI_MSGMAP CNotifyPump::messageMap = {nullptr, &CNotifyPump::_GetMessageEntries};
const DUI_MSGMAP* CNotifyPump::_GetBaseMessageMap() { return nullptr; }
const DUI_MSGMAP* CNotifyPump::GetMessageMap() const { return &CNotifyPump::messageMap; }

namespace {

bool IsAnyName(const char* name) { return name == nullptr || name[0] == '\0'; }

// The entry of one map for the message: a named match beats an "any" one.
const DUI_MSGMAP_ENTRY* FindEntry(const DUI_MSGMAP_ENTRY* entries, const tagTNotifyUI& msg) {
  const DUI_MSGMAP_ENTRY* any = nullptr;
  const std::string* sender = msg.pSender ? &msg.pSender->GetName() : nullptr;
  for (const DUI_MSGMAP_ENTRY* e = entries; e->nType != DUI_MSGTYPE_END; ++e) {
    if (e->nType != msg.nType || !e->pfn) continue;
    if (IsAnyName(e->sCtrlName)) {
      if (!any) any = e;
    } else if (sender && *sender == e->sCtrlName) {
      return e;
    }
  }
  return any;
}

}  // namespace

bool CNotifyPump::LoopDispatch(tagTNotifyUI& msg) {
  // A chain longer than this is a cycle in a broken map: stop rather than spin.
  constexpr int kMaxChain = 64;
  const DUI_MSGMAP* map = GetMessageMap();
  for (int depth = 0; map && depth < kMaxChain; ++depth) {
    if (const DUI_MSGMAP_ENTRY* e = FindEntry(map->pfnGetEntries(), msg)) {
      e->pfn(this, msg);
      return true;
    }
    map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr;
  }
  return false;
}
