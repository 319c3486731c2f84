// Fcitx 4 key events as virtual-key codes. Pure functions, so that the
// module's rules are tested apart from a running Fcitx 4.
#pragma once

#include <cstdint>

namespace vexa::fcitx4 {

// Fcitx 4 key state bits (FcitxKeyState).
constexpr uint32_t kStateShift = 1u << 0;
constexpr uint32_t kStateCapsLock = 1u << 1;
constexpr uint32_t kStateCtrl = 1u << 2;
constexpr uint32_t kStateAlt = 1u << 3;
constexpr uint32_t kStateNumLock = 1u << 4;
constexpr uint32_t kStateSuper = 1u << 6;
constexpr uint32_t kStateScrollLock = 1u << 7;
constexpr uint32_t kStateSuper2 = 1u << 26;
constexpr uint32_t kStateHyper = 1u << 27;
constexpr uint32_t kStateMeta = 1u << 28;

// True when a modifier the virtual-key code cannot carry is held (Super,
// Hyper, Meta): such keys go to the application, never to the panel.
bool HasForeignModifier(uint32_t states);

// The virtual-key code of a key symbol with Shift, Control, Alt, Scroll Lock,
// Caps Lock and Num Lock folded in.
int KeyCode(uint32_t symbol, uint32_t states);

// Fcitx 4's input return value for the base's answer to a key: 1 (handled)
// takes the key, 0 (not handled) forwards it to the application, 2 (ignored
// by the front-end) and failures let Fcitx 4 go on with it.
int InputReturnValue(int answer);

}  // namespace vexa::fcitx4
