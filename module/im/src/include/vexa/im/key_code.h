// The front-ends' key rules, shared by the Fcitx 4 module and the Fcitx 5
// add-on: each describes its framework's key state bits once and gets the
// foreign-modifier rule and the virtual-key code from here.
#pragma once

#include <cstdint>

#include "vexa/utility/key.h"

namespace vexa::im {

// A framework's key state bits; 0 where it has no such bit.
struct tagKeyStates {
  uint32_t shift = 0, ctrl = 0, alt = 0, scroll_lock = 0, caps_lock = 0, num_lock = 0;
  // Modifiers the virtual-key code cannot carry (Super, Hyper, Meta).
  uint32_t foreign = 0;
};

// True when a foreign modifier is held: such keys go to the application,
// never to the panel.
inline bool HasForeignModifier(const tagKeyStates& bits, uint32_t states) {
  return (states & bits.foreign) != 0;
}

// The virtual-key code of a key symbol with the held modifiers and locks
// folded in.
inline int KeyCode(const tagKeyStates& bits, uint32_t symbol, uint32_t states) {
  using namespace vexa::helper;
  int code = key_symbol_to_vkey(static_cast<int>(symbol));
  const struct {
    uint32_t bit;
    int (*set)(int);
  } folds[] = {{bits.shift, set_shift_down},      {bits.ctrl, set_ctrl_down},
               {bits.alt, set_alt_down},          {bits.scroll_lock, set_scroll_locked},
               {bits.caps_lock, set_caps_locked}, {bits.num_lock, set_num_locked}};
  for (const auto& fold : folds) {
    if ((states & fold.bit) != 0) code = fold.set(code);
  }
  return code;
}

}  // namespace vexa::im
