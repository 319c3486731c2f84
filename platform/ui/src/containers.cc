/*
 * Implements the container controls: generic boxes, tile and tab layouts, and the list with its
 * label elements. Each class handles its own attributes and interface name and passes the rest to
 * its base, so a lookup climbs the class chain. The tab layout keeps its selected index in step as
 * pages come and go, and shows just that page. A click on a list element runs from Activate to the
 * owning list, which either moves the selection or reports a repeated click.
 */
#include <cstdlib>
#include <cstring>

#include "vexa/ui/ui_controls.h"

namespace {

// Null a matches nothing; b must not be null.
bool Is(const char* a, const char* b) { return a && std::strcmp(a, b) == 0; }

}  // namespace

// ---- CUIContainer

const char* CUIContainer::GetClass() const { return "ContainerUI"; }

void* CUIContainer::GetInterface(const char* name) {
  // The caller casts the void pointer straight back, so each name must return this as exactly the
  // class the name stands for.
  return Is(name, "Container") ? this : CUIControl::GetInterface(name);
}

void CUIContainer::SetAttribute(const char* name, const char* value) {
  // A null value acts as an empty one, which atoi reads as 0. The base still receives the original
  // pointer.
  const char* v = value ? value : "";
  if (Is(name, "inset")) {
    SetInset(ParseRectString(v));
  } else if (Is(name, "childpadding")) {
    SetChildPadding(std::atoi(v));
  } else if (Is(name, "adapttochildsize")) {
    SetAdaptToChildSize(ParseBoolString(v));
  } else if (Is(name, "vscrollbar")) {
    EnableVScrollBar(ParseBoolString(v));
  } else if (Is(name, "slider")) {
    SetEnableSlider(ParseBoolString(v));
  } else if (Is(name, "wholechildren")) {
    SetWholeChildren(ParseBoolString(v));
  } else {
    CUIControl::SetAttribute(name, value);
  }
}

bool CUIContainer::ShowsChild(const CUIControl* child) const {
  // With whole_children_ on, a child must fit entirely; touching the edge is allowed. In an area
  // ending at 100, a bottom of 100 shows and 101 does not.
  if (!whole_children_ || !child) return true;
  const CUIRect area = GetClientRect();
  const CUIRect& r = child->GetPos();
  return r.left >= area.left && r.right <= area.right && r.top >= area.top &&
         r.bottom <= area.bottom;
}

CUIScrollBar* CUIContainer::GetVerticalScrollBar() {
  // Made on first request and owned here. Null if scrolling was not enabled before the first call;
  // once made, the bar is returned even after scrolling is switched off.
  if (vscroll_enabled_ && !vscroll_) vscroll_ = std::make_unique<CUIScrollBar>();
  return vscroll_.get();
}

const char* CUIVerticalLayout::GetClass() const { return "VerticalLayoutUI"; }

void* CUIVerticalLayout::GetInterface(const char* name) {
  return Is(name, "VerticalLayout") ? this : CUIContainer::GetInterface(name);
}

const char* CUIHorizontalLayout::GetClass() const { return "HorizontalLayoutUI"; }

void* CUIHorizontalLayout::GetInterface(const char* name) {
  return Is(name, "HorizontalLayout") ? this : CUIContainer::GetInterface(name);
}

// ---- CUITileLayout

const char* CUITileLayout::GetClass() const { return "TileLayoutUI"; }

void* CUITileLayout::GetInterface(const char* name) {
  return Is(name, "TileLayout") ? this : CUIContainer::GetInterface(name);
}

void CUITileLayout::SetAttribute(const char* name, const char* value) {
  if (Is(name, "columns")) {
    SetColumns(std::atoi(value ? value : ""));
  } else if (Is(name, "rows")) {
    SetRows(std::atoi(value ? value : ""));
  } else {
    CUIContainer::SetAttribute(name, value);
  }
}

// Searches direct children only, unlike FindControl, and the first match wins.
CUIControl* CUITileLayout::GetItemByName(const char* name) const {
  if (!name) return nullptr;
  for (int i = 0; i < GetCount(); ++i) {
    if (GetItemAt(i)->GetName() == name) return GetItemAt(i);
  }
  return nullptr;
}

// ---- CUITabLayout

const char* CUITabLayout::GetClass() const { return "TabLayoutUI"; }

void* CUITabLayout::GetInterface(const char* name) {
  return Is(name, "TabLayout") ? this : CUIContainer::GetInterface(name);
}

void CUITabLayout::SetAttribute(const char* name, const char* value) {
  if (Is(name, "selectedid")) {
    // The builder sets attributes before it adds the children: remember the
    // index until that child arrives.
    const int index = std::atoi(value ? value : "");
    // With "selectedid" 2 on an empty layout, the first page is selected as it arrives, the second
    // changes nothing, and the third makes AddAt switch to index 2.
    if (!SelectItem(index, false)) wanted_sel_ = index;
  } else {
    CUIContainer::SetAttribute(name, value);
  }
}

bool CUITabLayout::Add(CUIControl* child) { return AddAt(child, GetCount()); }

bool CUITabLayout::AddAt(CUIControl* child, int index) {
  if (!CUIContainer::AddAt(child, index)) return false;
  // A remembered index is used once, as soon as it is in range, and sends no notification.
  if (wanted_sel_ >= 0 && wanted_sel_ < GetCount()) {
    cur_sel_ = wanted_sel_;
    wanted_sel_ = -1;
  } else if (cur_sel_ < 0) {
    cur_sel_ = index;
  } else if (index <= cur_sel_) {
    ++cur_sel_;
  }
  ShowOnly(cur_sel_);
  return true;
}

bool CUITabLayout::Remove(CUIControl* child, bool do_not_destroy) {
  // Looked up before the removal, because afterwards the child is no longer in the list.
  int index = GetItemIndex(child);
  if (!CUIContainer::Remove(child, do_not_destroy)) return false;
  // With 2 selected, removing page 0 makes it 1, the same page. Removing the selected page itself
  // falls back to the first one, or to -1 when none is left.
  if (index < cur_sel_) {
    --cur_sel_;
  } else if (index == cur_sel_) {
    cur_sel_ = GetCount() > 0 ? 0 : -1;
  }
  if (last_sel_ >= GetCount()) last_sel_ = -1;
  ShowOnly(cur_sel_);
  return true;
}

void CUITabLayout::RemoveAll() {
  CUIContainer::RemoveAll();
  // Also forgets an index still waiting for its page, so it cannot take effect on pages added
  // later.
  wanted_sel_ = -1;
  cur_sel_ = -1;
  last_sel_ = -1;
}

bool CUITabLayout::SelectItem(int index, bool notify) {
  if (index < 0 || index >= GetCount()) return false;
  // Choosing the current page again succeeds without a notification.
  if (index == cur_sel_) return true;
  const int old = cur_sel_;
  last_sel_ = old;
  cur_sel_ = index;
  ShowOnly(cur_sel_);
  // Sent last, so a handler already sees the new page selected and shown. It carries the new
  // index, then the old one.
  if (notify) NotifyWindow(DUI_MSGTYPE_TABSELECT, static_cast<WPARAM>(cur_sel_), old);
  return true;
}

bool CUITabLayout::SelectItem(CUIControl* control, bool notify) {
  // A control that is not a page has index -1, which the other overload refuses.
  return SelectItem(GetItemIndex(control), notify);
}

void CUITabLayout::ShowOnly(int index) {
  // An index of -1 hides every page. SetVisible returns early for pages that do not change.
  for (int i = 0; i < GetCount(); ++i) GetItemAt(i)->SetVisible(i == index);
}

// ---- CListUI, CListLabelElementUI

const char* CListUI::GetClass() const { return "ListUI"; }

void* CListUI::GetInterface(const char* name) {
  return Is(name, "List") ? this : CUIVerticalLayout::GetInterface(name);
}

bool CListUI::SelectItem(int index, bool take_focus, bool notify) {
  // Unlike in the tab layout, -1 is valid here and clears the selection.
  if (index < -1 || index >= GetCount()) return false;
  if (index == cur_sel_) return true;
  const int old = cur_sel_;
  // Items can be controls of other kinds. They can be selected too, but get no selected state and
  // no focus.
  if (auto* e = static_cast<CListLabelElementUI*>(
          GetItemAt(old) ? GetItemAt(old)->GetInterface("ListLabelElement") : nullptr)) {
    e->SetSelectedState(false);
  }
  cur_sel_ = index;
  if (auto* e = static_cast<CListLabelElementUI*>(
          GetItemAt(index) ? GetItemAt(index)->GetInterface("ListLabelElement") : nullptr)) {
    e->SetSelectedState(true);
    if (take_focus) e->SetFocus();
  }
  if (notify) NotifyWindow(DUI_MSGTYPE_ITEMSELECT, static_cast<WPARAM>(cur_sel_), old);
  return true;
}

void CListUI::OnElementClick(CListLabelElementUI* element) {
  const int index = GetItemIndex(element);
  // An element can name this list as its parent before it has been added; such a click is ignored.
  if (index < 0) return;
  // A click on the selected element changes nothing, so it gets a message of its own instead of
  // ITEMSELECT.
  if (index == cur_sel_) {
    NotifyWindow(DUI_MSGTYPE_ITEMRECLICK, static_cast<WPARAM>(index));
    return;
  }
  SelectItem(index, false, true);
}

const char* CListLabelElementUI::GetClass() const { return "ListLabelElementUI"; }

void* CListLabelElementUI::GetInterface(const char* name) {
  return Is(name, "ListLabelElement") ? this : CUIButton::GetInterface(name);
}

bool CListLabelElementUI::Activate() {
  if (!IsVisible() || !IsEnabled()) return false;
  // The click handlers and ITEMCLICK come before the list reacts, so they still see the old
  // selection.
  OnClick(this);
  NotifyWindow(DUI_MSGTYPE_ITEMCLICK);
  if (auto* list =
          static_cast<CListUI*>(GetParent() ? GetParent()->GetInterface("List") : nullptr)) {
    list->OnElementClick(this);
  }
  return true;
}
