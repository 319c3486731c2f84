/*
 * Describes the screen, the bar, the keyboard, other windows and the caret as a window_layout
 * scene, adds the pop-up and returns the corner the layout chose for it.
 */
#include "popup_place.h"

#include "vexa/window_layout/window_layout.h"

namespace wl = vexa::window_layout;

namespace {

// Any empty rectangle becomes the default box, whatever its coordinates were.
wl::Box ToBox(const CUIRect& r) {
  if (r.IsEmpty()) return {};
  return {r.left, r.top, r.GetWidth(), r.GetHeight()};
}

}  // namespace

tagPOINT PlacePopup(const PopupPlaceInput& in) {
  // The bar and the other windows are where they are: they settle before the
  // pop-up, which goes where they leave room.
  wl::Scene scene;
  scene.monitors.push_back(ToBox(in.screen));
  // A caret on another monitor is left out, so it does not influence the placement.
  if (wl::Overlap(ToBox(in.caret), scene.monitors[0])) scene.caret = ToBox(in.caret);
  auto shown = [&](wl::Role role, const CUIRect& r) {
    if (r.IsEmpty()) return;
    wl::Window w;
    w.role = role, w.box = ToBox(r), w.fixed = true;
    scene.windows.push_back(w);
  };
  shown(wl::Role::kStatus, in.bar);
  shown(wl::Role::kKeyboard, in.keyboard);
  for (const CUIRect& r : in.windows) shown(wl::Role::kSymbol, r);
  wl::Window pop;
  pop.role = wl::Role::kPopup;
  pop.box = {in.bar.left, in.bar.top, in.pop.cx, in.pop.cy};
  pop.gap = in.gap;
  for (const CUIRect& r : in.keys) pop.keys.push_back(ToBox(r));
  for (const CUIRect& r : in.never) pop.never.push_back(ToBox(r));
  // Added last because the result is read with back(), which takes the last placement as the
  // pop-up's.
  scene.windows.push_back(pop);
  const wl::Placed placed = wl::Place(scene).back();
  return {placed.box.x, placed.box.y};
}
