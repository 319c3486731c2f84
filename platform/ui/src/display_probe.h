// The display check of the Qt back-end.
#pragma once

#include <string>

namespace vexa::ui::detail {

// Empty when the platform Qt would pick for these arguments and this
// environment can open its display (or needs none); otherwise why it cannot,
// e.g. "DISPLAY is not set".
std::string DisplayProblem(int argc, char** argv);

// Whether a compositing manager runs on the X display of DISPLAY (it owns
// the selection _NET_WM_CM_S<screen>); false without a display. Asks the
// server each time on one connection kept for the process. UI thread only.
bool X11HasCompositor();

}  // namespace vexa::ui::detail
