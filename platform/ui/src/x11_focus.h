// Requests to the X display on a connection of our own: the keyboard focus
// (Qt has no word for a window of another client, and the application an
// edit box takes the focus from is one) and the repaint that weston's
// Xwayland needs before it draws a window that was just mapped.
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

// Whether the X display is weston's Xwayland (its window manager names
// itself "Weston WM"). Asks until a window manager has said who it is, then
// keeps the answer for the process: the display goes with its compositor.
bool X11OnWestonXwayland();

// weston 10 draws an override-redirect window of its Xwayland only once its
// screen is repainted for another reason: such a window gets no output until
// a repaint, and its own commits repaint only the outputs it is on. This
// copies one pixel of the active window onto itself (the same pixels, so
// nothing changes on the screen), which weston repaints at once; the window
// just mapped or moved is drawn in that repaint. False when there is no
// active window or the display refused.
bool X11RepaintActiveWindow();

}  // namespace vexa::ui::detail
