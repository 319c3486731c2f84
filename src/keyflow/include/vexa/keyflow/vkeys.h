// Raw virtual-key codes (Windows numbering) and held-modifier masks that the key flow
// and its stages name. Codes 232 and 254 are not keys of any keyboard: 232 is passed
// through unchanged, and the panel sends 254 after it changed the input mode.
#pragma once

#include <cstdint>

namespace vexa::keyflow::vk {

inline constexpr int kBackspace = 8;
inline constexpr int kTab = 9;
inline constexpr int kEnter = 13;
inline constexpr int kShift = 16;
inline constexpr int kControl = 17;
inline constexpr int kAlt = 18;
inline constexpr int kCapsLock = 20;
inline constexpr int kEscape = 27;
inline constexpr int kSpace = 32;
inline constexpr int kPageUp = 33;
inline constexpr int kPageDown = 34;
inline constexpr int kEnd = 35;
inline constexpr int kHome = 36;
inline constexpr int kLeft = 37;
inline constexpr int kUp = 38;
inline constexpr int kRight = 39;
inline constexpr int kDown = 40;
inline constexpr int kDelete = 46;
inline constexpr int k0 = 48;
inline constexpr int k1 = 49;
inline constexpr int k2 = 50;
inline constexpr int k9 = 57;
inline constexpr int kA = 65;
inline constexpr int kI = 73;
inline constexpr int kU = 85;
inline constexpr int kV = 86;
inline constexpr int kZ = 90;
inline constexpr int kNumpad0 = 96;
inline constexpr int kNumpad6 = 102;
inline constexpr int kNumpad7 = 103;
inline constexpr int kNumpad8 = 104;
inline constexpr int kNumpad9 = 105;
inline constexpr int kMultiply = 106;
inline constexpr int kAdd = 107;
inline constexpr int kSubtract = 109;
inline constexpr int kDecimal = 110;
inline constexpr int kDivide = 111;
inline constexpr int kNumLock = 144;
inline constexpr int kScrollLock = 145;
inline constexpr int kLeftShift = 160;
inline constexpr int kRightShift = 161;
inline constexpr int kLeftControl = 162;
inline constexpr int kRightControl = 163;
inline constexpr int kLeftAlt = 164;
inline constexpr int kRightAlt = 165;
inline constexpr int kSemicolon = 186;
inline constexpr int kEquals = 187;
inline constexpr int kComma = 188;
inline constexpr int kMinus = 189;
inline constexpr int kPeriod = 190;
inline constexpr int kSlash = 191;
inline constexpr int kBackquote = 192;
inline constexpr int kOpenBracket = 219;
inline constexpr int kBackslash = 220;
inline constexpr int kCloseBracket = 221;
inline constexpr int kQuote = 222;
inline constexpr int kPassThrough = 232;
inline constexpr int kRefresh = 254;

// The three modifier keys with both of their sides.
inline constexpr bool IsShiftKey(int key) {
  return key == kShift || key == kLeftShift || key == kRightShift;
}
inline constexpr bool IsControlKey(int key) {
  return key == kControl || key == kLeftControl || key == kRightControl;
}
inline constexpr bool IsAltKey(int key) {
  return key == kAlt || key == kLeftAlt || key == kRightAlt;
}
inline constexpr bool IsModifierKey(int key) {
  return IsShiftKey(key) || IsControlKey(key) || IsAltKey(key);
}

// Held-modifier bits: one bit per side, so a pair stands for "either side".
inline constexpr uint32_t kLeftShiftMask = 0x1;
inline constexpr uint32_t kRightShiftMask = 0x2;
inline constexpr uint32_t kLeftControlMask = 0x4;
inline constexpr uint32_t kRightControlMask = 0x8;
inline constexpr uint32_t kLeftAltMask = 0x10;
inline constexpr uint32_t kRightAltMask = 0x20;
inline constexpr uint32_t kShiftMask = kLeftShiftMask | kRightShiftMask;
inline constexpr uint32_t kControlMask = kLeftControlMask | kRightControlMask;
inline constexpr uint32_t kAltMask = kLeftAltMask | kRightAltMask;

// The mask bits a modifier key stands for; 0 for any other key.
inline constexpr uint32_t ModifierMask(int key) {
  switch (key) {
    case kShift:
      return kShiftMask;
    case kControl:
      return kControlMask;
    case kAlt:
      return kAltMask;
    case kLeftShift:
      return kLeftShiftMask;
    case kRightShift:
      return kRightShiftMask;
    case kLeftControl:
      return kLeftControlMask;
    case kRightControl:
      return kRightControlMask;
    case kLeftAlt:
      return kLeftAltMask;
    case kRightAlt:
      return kRightAltMask;
    default:
      return 0;
  }
}

}  // namespace vexa::keyflow::vk
