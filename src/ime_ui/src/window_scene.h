// The window set's shown windows as a scene for the placement of one of them.
#pragma once

#include <vector>

#include "vexa/ui/ui_window.h"
#include "vexa/window_layout/window_layout.h"

class CWindowIme;

// Where a shown window lies on the desktop; empty when it is not shown.
vexa::window_layout::Box ShownBox(const CUIWindow* window);

// Every shown window of `ime`'s set but `except` (and its composition bar),
// each where it is; the screen of `on` as the monitor; the set's caret where
// it lies on that screen.
vexa::window_layout::Scene ShownScene(const CWindowIme& ime, const CUIWindow& on,
                                      const CUIWindow* except);

// The shown keys of `ime`'s soft keyboard on the desktop: every shown control
// that has a name and is no container; the space bar and Enter (the controls
// named "..._space" and "..._enter") go to `never`. A window that lies on the
// keyboard for want of a free place covers the fewest of `keys` and none of
// `never`.
void KeyboardKeys(CWindowIme& ime, std::vector<vexa::window_layout::Box>& keys,
                  std::vector<vexa::window_layout::Box>& never);
