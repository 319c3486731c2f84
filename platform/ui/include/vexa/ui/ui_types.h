// Small value types shared by every part of the UI framework: points, sizes,
// rectangles, the two message parameters, and the text forms of colours and
// rectangles used by skin layouts.
#pragma once

#include <cstdint>
#include <string>

#include "vexa/ui/export.h"

// Message parameters. Both are wide enough to carry a pointer.
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;

// A point. 64-bit coordinates: handwriting batches hand arrays of these to
// the windows as they are.
struct VEXA_UI_EXPORT tagPOINT {
  int64_t x = 0;
  int64_t y = 0;
  bool operator==(const tagPOINT&) const = default;
};

struct VEXA_UI_EXPORT tagSIZE {
  long cx = 0;
  long cy = 0;
  bool operator==(const tagSIZE&) const = default;
};

class VEXA_UI_EXPORT CUIRect {
 public:
  long left = 0;
  long top = 0;
  long right = 0;
  long bottom = 0;

  CUIRect() = default;
  CUIRect(long l, long t, long r, long b) : left(l), top(t), right(r), bottom(b) {}

  long GetWidth() const { return right - left; }
  long GetHeight() const { return bottom - top; }
  bool IsEmpty() const { return right <= left || bottom <= top; }
  bool IsNull() const { return left == 0 && top == 0 && right == 0 && bottom == 0; }
  // Half-open: the right and bottom edges are outside.
  bool PtInRect(const tagPOINT& pt) const {
    return pt.x >= left && pt.x < right && pt.y >= top && pt.y < bottom;
  }
  // Moves each edge inwards by the matching member of insets.
  void Deflate(const CUIRect& insets) {
    left += insets.left;
    top += insets.top;
    right -= insets.right;
    bottom -= insets.bottom;
  }
  void Offset(long dx, long dy) {
    left += dx;
    right += dx;
    top += dy;
    bottom += dy;
  }
  bool operator==(const CUIRect&) const = default;
};

// Colour text of the skins: "#AARRGGBB", "#RRGGBB" (exactly six digits:
// opaque), "0x..." or bare hexadecimal digits, at most eight. Returns the
// 32-bit value; text that is not of this form gives 0 and *ok false. Key
// codes in skins use the same form, so they are hexadecimal ("41" is 0x41).
VEXA_UI_EXPORT uint32_t ParseColorString(const char* text, bool* ok = nullptr);

// Rectangle text of the skins: "left,top,right,bottom" (decimal, spaces
// allowed). Missing numbers read 0; *ok is false when an item is not a number.
VEXA_UI_EXPORT CUIRect ParseRectString(const char* text, bool* ok = nullptr);

// Size text "width,height".
VEXA_UI_EXPORT tagSIZE ParseSizeString(const char* text, bool* ok = nullptr);

// SimpleIni's boolean rules, used for every boolean attribute: t, y, 1, on
// (any case) are true; anything else is false.
VEXA_UI_EXPORT bool ParseBoolString(const char* text);
