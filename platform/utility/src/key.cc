/*
 * Converts between X key symbols, Windows virtual-key codes and characters, using constant tables
 * for the US layout. A key value is an int that holds the key code together with modifier and lock
 * flags: key_symbol_to_vkey produces such values, the set_ functions add flags, the is_ functions
 * test them, and the lookups strip them through raw_vkey_code first. Negative values are not keys,
 * and the helpers pass them on or report no flag for them. The mark for "no result" differs by
 * function: 0, -1, 255 or kVoidKeySymbol.
 */
#include "vexa/utility/key.h"

namespace vexa::helper {

namespace {

// Punctuation keys of the US layout: Windows key, unshifted and shifted text.
struct PunctuationKey {
  int vkey;
  char plain;
  char shifted;
};
constexpr PunctuationKey kPunctuation[] = {
    {186, ';', ':'},  {187, '=', '+'}, {188, ',', '<'},  {189, '-', '_'},
    {190, '.', '>'},  {191, '/', '?'}, {192, '`', '~'},  {219, '[', '{'},
    {220, '\\', '|'}, {221, ']', '}'}, {222, '\'', '"'},
};
// Shifted digits 0-9 of the US layout.
constexpr char kShiftedDigits[] = ")!@#$%^&*(";

// Keypad operators 106-111 (108, the separator, types nothing here).
constexpr char kKeypadOperators[] = {'*', '+', '\0', '-', '.', '/'};

// X key symbols that are not ASCII, with their keys.
struct SymbolKey {
  int symbol;
  int vkey;
  bool shift;
};
// Each symbol occurs once, so the order of rows does not affect the lookup. A key may occur
// several times: 0xff0d and 0xff8d both give 13. Keypad digits and function keys are left out
// because key_symbol_to_vkey computes them.
constexpr SymbolKey kSymbols[] = {
    {0xff08, 8, false},   {0xff09, 9, false},   {0xfe20, 9, true},    {0xff0b, 12, false},
    {0xff0d, 13, false},  {0xff13, 19, false},  {0xff14, 145, false}, {0xff15, 44, false},
    {0xff1b, 27, false},  {0xffff, 46, false},  {0xff50, 36, false},  {0xff51, 37, false},
    {0xff52, 38, false},  {0xff53, 39, false},  {0xff54, 40, false},  {0xff55, 33, false},
    {0xff56, 34, false},  {0xff57, 35, false},  {0xff58, 12, false},  {0xff60, 41, false},
    {0xff61, 44, false},  {0xff62, 43, false},  {0xff63, 45, false},  {0xff67, 93, false},
    {0xff6a, 47, false},  {0xff6b, 3, false},   {0xff7f, 144, false}, {0xff80, 32, false},
    {0xff89, 9, false},   {0xff8d, 13, false},  {0xff95, 36, false},  {0xff96, 37, false},
    {0xff97, 38, false},  {0xff98, 39, false},  {0xff99, 40, false},  {0xff9a, 33, false},
    {0xff9b, 34, false},  {0xff9c, 35, false},  {0xff9d, 12, false},  {0xff9e, 45, false},
    {0xff9f, 46, false},  {0xffaa, 106, false}, {0xffab, 107, false}, {0xffac, 108, false},
    {0xffad, 109, false}, {0xffae, 110, false}, {0xffaf, 111, false}, {0xffe1, 160, false},
    {0xffe2, 161, false}, {0xffe3, 162, false}, {0xffe4, 163, false}, {0xffe5, 20, false},
    {0xffe6, 20, false},  {0xffe7, 164, false}, {0xffe8, 165, false}, {0xffe9, 164, false},
    {0xffea, 165, false}, {0xffeb, 91, false},  {0xffec, 92, false},  {0xfe03, 165, false},
};
constexpr int kKeypadZeroSymbol = 0xffb0;  // KP_0 .. KP_9 are contiguous
constexpr int kF1Symbol = 0xffbe;          // F1 .. F24 are contiguous

// Keys whose symbol ctrl_vkey_to_key_symbol gives (first match in kSymbols
// is not always the plain key, so the reverse is listed on its own).
constexpr SymbolKey kControlKeys[] = {
    {0xff08, 8, false},  {0xff09, 9, false},  {0xff0b, 12, false},  {0xff0d, 13, false},
    {0xff13, 19, false}, {0xffe5, 20, false}, {0xff1b, 27, false},  {0xff55, 33, false},
    {0xff56, 34, false}, {0xff57, 35, false}, {0xff50, 36, false},  {0xff51, 37, false},
    {0xff52, 38, false}, {0xff53, 39, false}, {0xff54, 40, false},  {0xff61, 44, false},
    {0xff63, 45, false}, {0xffff, 46, false}, {0xff7f, 144, false}, {0xff14, 145, false},
};

// Leaves a negative value alone, since or-ing flags into it would give another negative number
// that no longer matches the caller's error code.
int WithFlag(int vkey, int flag) { return vkey < 0 ? vkey : (vkey | flag | kKeyStateValid); }
bool HasFlag(int value, int flag) { return value > 0 && (value & flag) != 0; }

// Key and shift need of a printable ASCII character; vkey 255 when none.
SymbolKey AsciiKey(int c) {
  // Both cases of a letter give the same key, the code of the capital: 'a' (97) and 'A' (65) both
  // give 65, without a shift need.
  if (c >= 'a' && c <= 'z') return {c, c - 'a' + 'A', false};
  if (c >= 'A' && c <= 'Z') return {c, c, false};
  if (c >= '0' && c <= '9') return {c, c, false};
  if (c == ' ') return {c, 32, false};
  for (int d = 0; d < 10; ++d) {
    // The index in the string is the digit: '@' stands at 2, so it gives key '2' (50) with shift.
    if (c == kShiftedDigits[d]) return {c, '0' + d, true};
  }
  for (const PunctuationKey& key : kPunctuation) {
    if (c == key.plain) return {c, key.vkey, false};
    if (c == key.shifted) return {c, key.vkey, true};
  }
  return {c, 255, false};
}

}  // namespace

int key_symbol_to_vkey(int key_symbol) {
  if (key_symbol >= 0x20 && key_symbol <= 0x7e) {
    const SymbolKey key = AsciiKey(key_symbol);
    // The internal mark 255 is turned into 0, this function's answer for a symbol without a key.
    if (key.vkey == 255) return 0;
    return key.vkey | kKeyStateValid | (key.shift ? kKeyShiftDown : 0);
  }
  if (key_symbol >= kKeypadZeroSymbol && key_symbol <= kKeypadZeroSymbol + 9) {
    // KP_5 is 0xffb5, five past the first symbol, so it gives 96 + 5 = 101.
    return (96 + key_symbol - kKeypadZeroSymbol) | kKeyStateValid;
  }
  if (key_symbol >= kF1Symbol && key_symbol <= kF1Symbol + 23) {
    // F12 is 0xffc9, eleven past F1, so it gives 112 + 11 = 123.
    return (112 + key_symbol - kF1Symbol) | kKeyStateValid;
  }
  for (const SymbolKey& key : kSymbols) {
    if (key.symbol == key_symbol)
      return key.vkey | kKeyStateValid | (key.shift ? kKeyShiftDown : 0);
  }
  return 0;
}

int raw_vkey_code(int vkey) { return vkey < 0 ? vkey : (vkey & kKeyRawMask); }
int raw_key_state(int vkey) { return vkey < 0 ? -1 : (vkey & kKeyStateMask); }

int set_shift_down(int vkey) { return WithFlag(vkey, kKeyShiftDown); }
int set_ctrl_down(int vkey) { return WithFlag(vkey, kKeyCtrlDown); }
int set_alt_down(int vkey) { return WithFlag(vkey, kKeyAltDown); }
int set_caps_locked(int vkey) { return WithFlag(vkey, kKeyCapsLocked); }
int set_num_locked(int vkey) { return WithFlag(vkey, kKeyNumLocked); }
int set_scroll_locked(int vkey) { return WithFlag(vkey, kKeyScrollLocked); }

bool is_shift_down(int v) { return HasFlag(v, kKeyShiftDown); }
bool is_ctrl_down(int v) { return HasFlag(v, kKeyCtrlDown); }
bool is_alt_down(int v) { return HasFlag(v, kKeyAltDown); }
bool is_caps_locked(int v) { return HasFlag(v, kKeyCapsLocked); }
bool is_num_locked(int v) { return HasFlag(v, kKeyNumLocked); }
bool is_scroll_locked(int v) { return HasFlag(v, kKeyScrollLocked); }

int vk2char(int vkey) {
  const int key = raw_vkey_code(vkey);
  // Letters come back as capitals whatever the shift or Caps Lock flags say, because raw_vkey_code
  // has removed them.
  if ((key >= 'A' && key <= 'Z') || (key >= '0' && key <= '9') || key == ' ') return key;
  if (key >= 96 && key <= 105) return '0' + key - 96;
  if (key >= 106 && key <= 111) {
    const char c = kKeypadOperators[key - 106];
    // Key 108 sits at index 2, whose '\0' marks a key without a character; it must not be returned
    // as character 0.
    return c == '\0' ? -1 : c;
  }
  for (const PunctuationKey& p : kPunctuation) {
    if (p.vkey == key) return p.plain;
  }
  return -1;
}

// Covers digits and punctuation: key 50 gives '@' and key 186 gives ':'. Letters, space and keypad
// keys give -1.
int vk2shifted_char(int vkey) {
  const int key = raw_vkey_code(vkey);
  if (key >= '0' && key <= '9') return kShiftedDigits[key - '0'];
  for (const PunctuationKey& p : kPunctuation) {
    if (p.vkey == key) return p.shifted;
  }
  return -1;
}

int char2vk(int ch) {
  switch (ch) {
    case 8:
      return 8;
    case 9:
      return 9;
    case 10:
    case 13:
      return 13;
    case 27:
      return 27;
    case 127:
      return 46;
    default:
      break;
  }
  if (ch < 0x20 || ch > 0x7e) return 255;
  // The shift need is dropped here, so '1' and '!' both give 49. A caller that needs it can use
  // key_symbol_to_vkey, which sets the flag.
  return AsciiKey(ch).vkey;
}

// Line feed and carriage return both become 0xff0d. Printable characters get kVoidKeySymbol, as
// this covers control codes alone.
int ctrl_ascii_to_key_symbol(char c) {
  switch (c) {
    case 8:
      return 0xff08;
    case 9:
      return 0xff09;
    case 10:
    case 13:
      return 0xff0d;
    case 0x19:
      return 0xff51;
    case 27:
      return 0xff1b;
    case 127:
      return 0xffff;
    default:
      return kVoidKeySymbol;
  }
}

int ctrl_vkey_to_key_symbol(int vkey) {
  const int key = raw_vkey_code(vkey);
  // The reverse of the function key step in key_symbol_to_vkey: 123 gives 0xffbe + 11 = 0xffc9.
  // The range 112 to 135 is F1 to F24.
  if (key >= 112 && key <= 135) return kF1Symbol + key - 112;
  for (const SymbolKey& k : kControlKeys) {
    if (k.vkey == key) return k.symbol;
  }
  return kVoidKeySymbol;
}

WordKey word_key_role(int raw_key, bool shift, bool other_modifier) {
  // Modifier and lock keys are sorted out before other_modifier is looked at. Otherwise pressing
  // Control would end a word by itself, even if no other key followed.
  switch (raw_key) {
    case 16:   // Shift
    case 17:   // Control
    case 18:   // Alt
    case 20:   // Caps Lock
    case 91:   // left Super
    case 92:   // right Super
    case 144:  // Num Lock
    case 145:  // Scroll Lock
    case 160:  // left and right Shift, Control, Alt
    case 161:
    case 162:
    case 163:
    case 164:
    case 165:
      return WordKey::kNeutral;
    default:
      break;
  }
  if (other_modifier) return WordKey::kEnds;
  // BackSpace is tested after other_modifier, so it is part of a word when pressed plain and ends
  // the word with Shift, Control or Alt.
  if (raw_key == 8) return shift ? WordKey::kEnds : WordKey::kPart;  // BackSpace
  constexpr int kQuote = 222;
  // Shift makes no difference for letters and the quote key. Digits, other punctuation, arrows and
  // unknown codes fall through to kEnds.
  if ((raw_key >= 'A' && raw_key <= 'Z') || raw_key == kQuote) return WordKey::kPart;
  return WordKey::kEnds;
}

WordKey word_key_role(int vkey) {
  if (vkey < 0) return WordKey::kEnds;
  // Splits the flags off the key value: 'A' with the Control flag becomes raw key 65 with
  // other_modifier set, which gives kEnds. Lock flags are ignored, so Caps Lock does not end a
  // word.
  return word_key_role(raw_vkey_code(vkey), is_shift_down(vkey),
                       is_ctrl_down(vkey) || is_alt_down(vkey));
}

int interval_double_click_msec() { return 400; }

}  // namespace vexa::helper
