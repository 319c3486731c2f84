// Virtual-key model: how a key event travels from a front-end to the key flow.
//
// A virtual-key code is an int laid out as follows (see docs/key-model.md):
//
//   bit  31     always 0, so a code built here is never negative
//   bit  30     kKeyStateValid: the front-end knew the modifier and lock state
//   bits 22-29  reserved, 0
//   bit  21     Scroll Lock on      (kKeyScrollLocked)
//   bit  20     Num Lock on         (kKeyNumLocked)
//   bit  19     Caps Lock on        (kKeyCapsLocked)
//   bit  18     Alt held            (kKeyAltDown)
//   bit  17     Control held        (kKeyCtrlDown)
//   bit  16     Shift held          (kKeyShiftDown)
//   bits 0-15   raw key: the Windows virtual-key number (0-255 in use)
//
// raw_key_state() keeps bits 16-30 in place, so a valid state with no
// modifier is kKeyStateValid (> 0), a code without state information (a bare
// raw key) has state 0, and a negative code has state -1. The is_* tests
// accept a whole code or a state alike.
//
// Thread safety: every function is reentrant; the tables are constant.
#pragma once

#include <string>

#include "vexa/utility/export.h"

namespace vexa::helper {

constexpr int kKeyRawMask = 0x0000FFFF;
constexpr int kKeyShiftDown = 1 << 16;
constexpr int kKeyCtrlDown = 1 << 17;
constexpr int kKeyAltDown = 1 << 18;
constexpr int kKeyCapsLocked = 1 << 19;
constexpr int kKeyNumLocked = 1 << 20;
constexpr int kKeyScrollLocked = 1 << 21;
constexpr int kKeyStateValid = 1 << 30;
constexpr int kKeyStateMask = 0x7FFF0000;

// X key symbol with no key (XK_VoidSymbol).
constexpr int kVoidKeySymbol = 0xFFFFFF;

// The virtual-key code of an X key symbol with kKeyStateValid set, or 0 when
// the symbol has no key here. Letters of either case map to 65-90 and keypad
// symbols to the keypad keys whatever Num Lock says. Shift rules: a symbol
// that only a shifted key types on the US layout ("!", ":", "~", ...) maps to
// that key with kKeyShiftDown added, and ISO_Left_Tab to Tab with Shift;
// capital letters get no Shift flag (Caps Lock may be why they are capital),
// the front-end folds the real state in with the setters below.
VEXA_UTILITY_EXPORT int key_symbol_to_vkey(int key_symbol);

// The code without modifier, lock and valid bits; a negative code unchanged.
VEXA_UTILITY_EXPORT int raw_vkey_code(int vkey);
// Bits 16-30 of the code; -1 for a negative code.
VEXA_UTILITY_EXPORT int raw_key_state(int vkey);

// The code with that flag and kKeyStateValid added; a negative code unchanged.
VEXA_UTILITY_EXPORT int set_shift_down(int vkey);
VEXA_UTILITY_EXPORT int set_ctrl_down(int vkey);
VEXA_UTILITY_EXPORT int set_alt_down(int vkey);
VEXA_UTILITY_EXPORT int set_caps_locked(int vkey);
VEXA_UTILITY_EXPORT int set_num_locked(int vkey);
VEXA_UTILITY_EXPORT int set_scroll_locked(int vkey);

// Tests of a code or a state; false for a negative value.
VEXA_UTILITY_EXPORT bool is_shift_down(int vkey_or_state);
VEXA_UTILITY_EXPORT bool is_ctrl_down(int vkey_or_state);
VEXA_UTILITY_EXPORT bool is_alt_down(int vkey_or_state);
VEXA_UTILITY_EXPORT bool is_caps_locked(int vkey_or_state);
VEXA_UTILITY_EXPORT bool is_num_locked(int vkey_or_state);
VEXA_UTILITY_EXPORT bool is_scroll_locked(int vkey_or_state);

// The unshifted character a key types (flags are ignored): 'A'-'Z' for the
// letters, the digit for the main and keypad digits, a space for 32, the
// US-layout punctuation of the punctuation keys and the keypad operators.
// -1 for a key without a character (Backspace, Enter, Tab and keypad
// separator included); note that -1 read as a char is 0xFF.
VEXA_UTILITY_EXPORT int vk2char(int vkey);
// The character a digit or punctuation key types with Shift on the US
// layout (flags are ignored): '!' for 49, ':' for 186, the shifted symbols
// key_symbol_to_vkey maps to these keys with Shift. -1 for any other key.
VEXA_UTILITY_EXPORT int vk2shifted_char(int vkey);
// The raw key that types a character on the US layout, shifted characters
// included ('!' gives 49, 'a' and 'A' give 65); control characters give their
// keys (8, 9, 10 and 13 Enter, 27, 127 Delete). 255 when there is none.
VEXA_UTILITY_EXPORT int char2vk(int ch);

// The raw key of a settings name such as "VKEY_SPACE" (the Windows name after
// "VKEY_", case ignored, plus a few aliases: see docs/key-model.md); 0 for an
// unknown name.
VEXA_UTILITY_EXPORT int string2vk(const std::string& name);

// The X key symbol that a control byte of committed text stands for: 0xff08
// BackSpace (8), 0xff09 Tab (9), 0xff0d Return (10 and 13), 0xff51 Left
// (0x19), 0xff1b Escape (27), 0xffff Delete (127); kVoidKeySymbol otherwise.
VEXA_UTILITY_EXPORT int ctrl_ascii_to_key_symbol(char c);
// The X key symbol of a non-character key (editing, navigation, function and
// lock keys; flags are ignored); kVoidKeySymbol when there is none.
VEXA_UTILITY_EXPORT int ctrl_vkey_to_key_symbol(int vkey);

// What a key press does to a word being typed (the letters a composition is
// spelt with), for every layer that must tell where a word ends:
//   kPart     a letter or the apostrophe that parts syllables, with no
//             modifier but Shift; BackSpace with no modifier at all;
//   kNeutral  a modifier or lock key alone: it types nothing;
//   kEnds     any other press: a space, a digit, Return, Escape,
//             punctuation, a chord (Shift+BackSpace included).
// Lock states never count.
enum class WordKey { kPart, kNeutral, kEnds };
// `raw_key` without flags; `shift`: Shift is held; `other_modifier`: Control,
// Alt or another modifier but Shift is held.
VEXA_UTILITY_EXPORT WordKey word_key_role(int raw_key, bool shift, bool other_modifier);
// The same for a virtual-key code with its state bits.
VEXA_UTILITY_EXPORT WordKey word_key_role(int vkey);

// The desktop's double-click interval in milliseconds (the GTK default, 400).
VEXA_UTILITY_EXPORT int interval_double_click_msec();

}  // namespace vexa::helper
