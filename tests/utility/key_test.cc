#include "vexa/utility/key.h"

#include <gtest/gtest.h>

#include <string>

namespace vexa::helper {
namespace {

// Key symbol -> virtual key -> character, as a front-end and the key flow see it.
TEST(KeyModel, SymbolToKeyToCharacterRoundTrip) {
  struct Case {
    int symbol;
    int raw;
    bool shift;
    int ch;  // vk2char of the key
  };
  const Case cases[] = {
      // letters: both cases reach the same key, never with Shift added
      {'a', 65, false, 'A'},
      {'z', 90, false, 'Z'},
      {'A', 65, false, 'A'},
      {'Q', 81, false, 'Q'},
      // digits and space
      {'0', 48, false, '0'},
      {'7', 55, false, '7'},
      {' ', 32, false, ' '},
      // punctuation keys, unshifted
      {';', 186, false, ';'},
      {'=', 187, false, '='},
      {',', 188, false, ','},
      {'-', 189, false, '-'},
      {'.', 190, false, '.'},
      {'/', 191, false, '/'},
      {'`', 192, false, '`'},
      {'[', 219, false, '['},
      {'\\', 220, false, '\\'},
      {']', 221, false, ']'},
      {'\'', 222, false, '\''},
      // shifted characters: the key that types them, with Shift
      {'!', 49, true, '1'},
      {')', 48, true, '0'},
      {'@', 50, true, '2'},
      {':', 186, true, ';'},
      {'"', 222, true, '\''},
      {'~', 192, true, '`'},
      {'?', 191, true, '/'},
      {'|', 220, true, '\\'},
      // keypad digits and operators
      {0xffb0, 96, false, '0'},
      {0xffb9, 105, false, '9'},
      {0xffaa, 106, false, '*'},
      {0xffab, 107, false, '+'},
      {0xffad, 109, false, '-'},
      {0xffae, 110, false, '.'},
      {0xffaf, 111, false, '/'},
      {0xffac, 108, false, -1},
      // function, editing and modifier keys type nothing
      {0xffbe, 112, false, -1},
      {0xffd5, 135, false, -1},
      {0xff08, 8, false, -1},
      {0xff0d, 13, false, -1},
      {0xff8d, 13, false, -1},
      {0xff09, 9, false, -1},
      {0xfe20, 9, true, -1},
      {0xff50, 36, false, -1},
      {0xff95, 36, false, -1},
      {0xffff, 46, false, -1},
      {0xffe1, 160, false, -1},
      {0xffe4, 163, false, -1},
      {0xffe9, 164, false, -1},
      {0xffe5, 20, false, -1},
      {0xff1b, 27, false, -1},
  };
  for (const Case& c : cases) {
    const int vkey = key_symbol_to_vkey(c.symbol);
    EXPECT_EQ(raw_vkey_code(vkey), c.raw) << std::hex << c.symbol;
    EXPECT_EQ(is_shift_down(vkey), c.shift) << std::hex << c.symbol;
    EXPECT_GT(raw_key_state(vkey), 0) << std::hex << c.symbol;
    EXPECT_EQ(vk2char(vkey), c.ch) << std::hex << c.symbol;
    // A shifted symbol is what its key types with Shift.
    if (c.shift && c.symbol >= 0x20 && c.symbol < 0x7f) {
      EXPECT_EQ(vk2shifted_char(vkey), c.symbol) << static_cast<char>(c.symbol);
    }
    if (c.symbol >= 0x20 && c.symbol < 0x7f) {
      EXPECT_EQ(char2vk(c.symbol), c.raw) << static_cast<char>(c.symbol);
    }
    if (c.ch > 0 && c.raw < 96) {
      EXPECT_EQ(char2vk(c.ch), c.raw) << c.ch;
    }
  }
  EXPECT_EQ(key_symbol_to_vkey(0x4e2d), 0);  // a symbol without a key
  EXPECT_EQ(key_symbol_to_vkey(0x7f), 0);
  EXPECT_EQ(char2vk(0x80), 255);
  EXPECT_EQ(char2vk(1), 255);
  EXPECT_EQ(vk2char(0), -1);
  for (int shifted = 0x21; shifted < 0x7f; ++shifted) {
    const int vkey = key_symbol_to_vkey(shifted);
    if (is_shift_down(vkey)) {
      EXPECT_EQ(vk2shifted_char(vkey), shifted) << static_cast<char>(shifted);
    }
  }
  EXPECT_EQ(vk2shifted_char('A'), -1);
  EXPECT_EQ(vk2shifted_char(32), -1);
}

TEST(KeyModel, FlagsAreSetAndReadIndependently) {
  using Setter = int (*)(int);
  using Test = bool (*)(int);
  const std::pair<Setter, Test> flags[] = {
      {set_shift_down, is_shift_down}, {set_ctrl_down, is_ctrl_down},
      {set_alt_down, is_alt_down},     {set_caps_locked, is_caps_locked},
      {set_num_locked, is_num_locked}, {set_scroll_locked, is_scroll_locked},
  };
  const int base = key_symbol_to_vkey('a');
  for (unsigned mask = 0; mask < 64; ++mask) {
    int code = base;
    for (unsigned i = 0; i < 6; ++i) {
      if (mask & (1u << i)) code = flags[i].first(code);
    }
    EXPECT_EQ(raw_vkey_code(code), 65) << mask;
    EXPECT_GT(code, 0) << mask;
    const int state = raw_key_state(code);
    for (unsigned i = 0; i < 6; ++i) {
      const bool expected = (mask & (1u << i)) != 0;
      EXPECT_EQ(flags[i].second(code), expected) << mask << " flag " << i;
      EXPECT_EQ(flags[i].second(state), expected) << mask << " flag " << i;
    }
  }
  // A valid state with no modifier is positive; a bare key has no state; a
  // negative code has an invalid state and no flags.
  EXPECT_EQ(raw_key_state(base), kKeyStateValid);
  EXPECT_EQ(raw_key_state(65), 0);
  EXPECT_GT(raw_key_state(set_caps_locked(65)), 0);
  EXPECT_EQ(raw_key_state(-1), -1);
  EXPECT_EQ(raw_vkey_code(-1), -1);
  EXPECT_EQ(set_shift_down(-1), -1);
  EXPECT_FALSE(is_shift_down(-1));
}

TEST(KeyModel, SettingsKeyNames) {
  const std::pair<const char*, int> cases[] = {
      {"VKEY_SPACE", 32},  {"vkey_space", 32},       {"VKEY_RETURN", 13},
      {"VKEY_BACK", 8},    {"VKEY_SHIFT", 16},       {"VKEY_LSHIFT", 160},
      {"VKEY_RMENU", 165}, {"VKEY_A", 65},           {"VKEY_z", 90},
      {"VKEY_0", 48},      {"VKEY_NUMPAD7", 103},    {"VKEY_F1", 112},
      {"VKEY_F24", 135},   {"VKEY_OEM_PERIOD", 190}, {"VKEY_OEM_7", 222},
      {"VKEY_DELETE", 46}, {"VKEY_F25", 0},          {"VKEY_F0", 0},
      {"VKEY_F01", 0},     {"VKEY_NUMPAD10", 0},     {"VKEY_", 0},
      {"SPACE", 0},        {"VKEY_SPACEBAR", 0},     {"", 0},
  };
  for (const auto& [name, vkey] : cases) EXPECT_EQ(string2vk(name), vkey) << name;
}

TEST(KeyModel, ControlCharactersBecomeKeysAndBack) {
  const std::pair<char, int> cases[] = {
      {8, 0xff08},
      {9, 0xff09},
      {10, 0xff0d},
      {13, 0xff0d},
      {0x19, 0xff51},
      {27, 0xff1b},
      {127, 0xffff},
      {'a', kVoidKeySymbol},
      {0, kVoidKeySymbol},
      {1, kVoidKeySymbol},
      {static_cast<char>(0xe4), kVoidKeySymbol},
  };
  for (const auto& [byte, symbol] : cases) {
    EXPECT_EQ(ctrl_ascii_to_key_symbol(byte), symbol) << static_cast<int>(byte);
    // The simulated key of a control byte leads back to the same symbol.
    if (symbol != kVoidKeySymbol) {
      EXPECT_EQ(ctrl_vkey_to_key_symbol(key_symbol_to_vkey(symbol)), symbol);
    }
  }
  EXPECT_EQ(ctrl_vkey_to_key_symbol(65), kVoidKeySymbol);
  EXPECT_EQ(ctrl_vkey_to_key_symbol(113), 0xffbf);  // F2
  EXPECT_GT(interval_double_click_msec(), 0);
}

}  // namespace
}  // namespace vexa::helper

// Where a word ends, as every layer judges it: the front-ends from the key
// symbol they were handed, the key flow from its raw key and held modifiers.
TEST(KeyModel, WordKeyRoles) {
  using vexa::helper::WordKey;
  struct Case {
    int symbol;
    bool shift, ctrl, caps;
    WordKey role;
  };
  const Case cases[] = {
      {'a', false, false, false, WordKey::kPart},       {'Z', true, false, false, WordKey::kPart},
      {'Q', false, false, true, WordKey::kPart},        {'\'', false, false, false, WordKey::kPart},
      {0xff08, false, false, false, WordKey::kPart},  // BackSpace
      {0xff08, false, false, true, WordKey::kPart},   // locks do not count
      {0xff08, true, false, false, WordKey::kEnds},   // Shift+BackSpace ends it
      {'a', false, true, false, WordKey::kEnds},      // a chord
      {' ', false, false, false, WordKey::kEnds},       {'1', false, false, false, WordKey::kEnds},
      {'!', true, false, false, WordKey::kEnds},        {',', false, false, false, WordKey::kEnds},
      {0xff0d, false, false, false, WordKey::kEnds},     // Return
      {0xff1b, false, false, false, WordKey::kEnds},     // Escape
      {0xffe1, false, false, false, WordKey::kNeutral},  // Shift_L
      {0xffe3, true, false, false, WordKey::kNeutral},   // Control_L
      {0xffe5, false, false, false, WordKey::kNeutral},  // Caps_Lock
  };
  for (const Case& c : cases) {
    int code = vexa::helper::key_symbol_to_vkey(c.symbol);
    if (c.shift) code = vexa::helper::set_shift_down(code);
    if (c.ctrl) code = vexa::helper::set_ctrl_down(code);
    if (c.caps) code = vexa::helper::set_caps_locked(code);
    EXPECT_EQ(vexa::helper::word_key_role(code), c.role) << "symbol 0x" << std::hex << c.symbol;
  }
  EXPECT_EQ(vexa::helper::word_key_role(-1), WordKey::kEnds);
}
