/*
 * Describes the input method's windows as desktop boxes, the form in which the placement code
 * takes them. ShownScene runs each window of the set through ShownBox and adds the monitor and the
 * caret, while KeyboardKeys goes one level deeper and lists the single keys of the soft keyboard.
 * Everything is read afresh on each call, so a result holds until a window moves, shows or hides.
 */
#include "window_scene.h"

#include <string>

#include "window_ime.h"
#include "window_pc_composition.h"
#include "window_status.h"
#include "window_symbol.h"
#include "window_t9.h"

namespace wl = vexa::window_layout;

wl::Box ShownBox(const CUIWindow* window) {
  if (window == nullptr || !window->IsShow()) return {};
  const tagPOINT at = window->GetWindowPos();
  const tagSIZE size = window->GetDeviceSize();
  return {at.x, at.y, size.cx, size.cy};
}

wl::Scene ShownScene(const CWindowIme& ime, const CUIWindow& on, const CUIWindow* except) {
  wl::Scene scene;
  const CUIRect screen = on.GetScreenRect();
  scene.monitors.push_back({screen.left, screen.top, screen.GetWidth(), screen.GetHeight()});
  // The caret's line counts where the caret lies on this screen.
  if (vexa::window_layout::Overlap(ime.GetCaret(), scene.monitors[0])) scene.caret = ime.GetCaret();
  auto add = [&](wl::Role role, const CUIWindow* window, const CUIWindow* bar) {
    if (window == except) return;
    wl::Window w;
    w.role = role, w.box = ShownBox(window), w.fixed = true;
    // Missing and hidden windows have an empty box and drop out here, so the calls below need no
    // checks of their own.
    if (w.box.Empty()) return;
    w.bar = ShownBox(bar).h;
    scene.windows.push_back(w);
  };
  add(wl::Role::kKeyboard, &ime, ime.GetKeyboardBar());
  const CWindowT9* t9 = ime.GetT9Wnd();
  add(wl::Role::kT9, t9, t9 ? t9->GetCompWnd() : nullptr);
  const CWindowStatus* status = ime.GetStatusWnd();
  add(wl::Role::kStatus, status, nullptr);
  add(wl::Role::kCandidates, ime.GetPcCompWnd(), nullptr);
  add(wl::Role::kSymbol, ime.GetSymbolWnd(), nullptr);
  return scene;
}

namespace {

bool EndsWith(const std::string& text, const char* end) {
  const std::string tail(end);
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

void KeyboardKeys(CWindowIme& ime, std::vector<wl::Box>& keys, std::vector<wl::Box>& never) {
  CUIControl* root = ime.GetRoot();
  if (!root) return;
  root->FindControlIf([&](CUIControl* c) {
    // The predicate answers false for every control, so the search never stops at a match and
    // visits the whole tree; the results gather in the two lists.
    if (c->GetInterface("Container") || c->GetName().empty() || !c->IsVisible()) return false;
    const CUIRect& r = c->GetPos();
    if (r.IsEmpty()) return false;
    // Both corners are converted, so width and height are desktop measures too.
    const tagPOINT a = ime.ClientToDesktop(tagPOINT{r.left, r.top});
    const tagPOINT b = ime.ClientToDesktop(tagPOINT{r.right, r.bottom});
    const wl::Box on{a.x, a.y, b.x - a.x, b.y - a.y};
    const std::string& name = c->GetName();
    (EndsWith(name, "_space") || EndsWith(name, "_enter") ? never : keys).push_back(on);
    return false;
  });
}
