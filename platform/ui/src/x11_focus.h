// The X keyboard focus, asked and set on a connection of our own: Qt has no
// word for a window of another client, and the application an edit box
// takes the focus from is one.
//
// Thread safety: UI thread only.
#pragma once

#include <cstdint>

namespace vexa::ui::detail {

// The window holding the keyboard focus on the X display of DISPLAY; 0 for
// none (or without a display), 1 for PointerRoot.
uint32_t X11InputFocus();

// Focuses the window (the focus reverts to its parent when it goes); false
// when the display refuses (the window is gone or not viewable).
bool X11SetInputFocus(uint32_t window);

}  // namespace vexa::ui::detail
