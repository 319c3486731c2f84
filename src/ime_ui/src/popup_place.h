// Where a pop-up of the status bar opens: the geometry alone (desktop
// pixels), apart from the windows it is computed from.
#pragma once

#include <vector>

#include "vexa/ui/ui_types.h"

struct PopupPlaceInput {
  CUIRect screen;  // the monitor the bar is on
  CUIRect bar;     // the status bar
  tagSIZE pop;     // the pop-up's size
  long gap = 5;    // between the bar and the pop-up, where there is room
  // The shown soft keyboard and our other shown windows: the pop-up covers
  // none of them where it can.
  CUIRect keyboard;
  std::vector<CUIRect> windows;
  // The caret (empty: no text being typed): the pop-up keeps off its line.
  CUIRect caret;
  // The keys of the keyboard: where no free place exists, the pop-up lies on
  // the keyboard (on no other window where it can), covers the fewest keys,
  // and never one of `never` (its space bar and Enter) nor the bar.
  std::vector<CUIRect> keys;
  std::vector<CUIRect> never;
};

// The pop-up's top left corner. Tried in turn: centred above the bar, below
// it (the gap shrinks to fit), left and right of it; then the free place on
// the monitor nearest the bar; then the place that covers the fewest keys.
// Every place lies inside the screen where the pop-up fits there.
tagPOINT PlacePopup(const PopupPlaceInput& in);
