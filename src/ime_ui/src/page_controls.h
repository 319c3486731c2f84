// Paging helpers shared by the windows that show pages of keys or symbols.
#pragma once

#include "vexa/ui/ui_controls.h"

namespace vexa::ime_ui {

inline CUIContainer* AsContainer(CUIControl* c) {
  return c ? static_cast<CUIContainer*>(c->GetInterface("Container")) : nullptr;
}

// The page a tab layout shows, as a container (null when it has none).
inline CUIContainer* SelectedPage(CUITabLayout* tab) {
  return tab ? AsContainer(tab->GetCurSelItem()) : nullptr;
}

// Enables the page up and down buttons as far as the page can scroll.
inline void SetPagingButtons(CUIContainer* page, CUIButton* up, CUIButton* down) {
  if (!page) return;
  if (up) up->SetEnabled(page->CanPageUp());
  if (down) down->SetEnabled(page->CanPageDown());
}

inline void TurnPage(CUIContainer* page, bool up) {
  if (!page) return;
  if (up) {
    page->PageUp();
  } else {
    page->PageDown();
  }
}

}  // namespace vexa::ime_ui
