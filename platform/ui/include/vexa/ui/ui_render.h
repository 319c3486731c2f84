// Painting: the surface a control draws on inside CUIControl::DoPaint.
//
// Coordinates are the window's logical coordinates; the window applies its
// scale factor, so controls never deal with device pixels. Colours are
// 32-bit 0xAARRGGBB values (ParseColorString). A clip set by GenerateClip
// stays until ClearClip and is always inside the area being painted.
//
// Thread safety: UI thread only, and only during the window's paint.
#pragma once

#include <cstdint>
#include <string>

#include "vexa/ui/export.h"
#include "vexa/ui/ui_resource.h"
#include "vexa/ui/ui_types.h"

// Text placement flags of DrawText.
constexpr unsigned int UI_TEXT_LEFT = 0x0;
constexpr unsigned int UI_TEXT_CENTER = 0x1;
constexpr unsigned int UI_TEXT_RIGHT = 0x2;
constexpr unsigned int UI_TEXT_TOP = 0x0;
constexpr unsigned int UI_TEXT_VCENTER = 0x4;
constexpr unsigned int UI_TEXT_BOTTOM = 0x8;

class VEXA_UI_EXPORT CUIRender {
 public:
  virtual ~CUIRender() = default;

  virtual void FillRect(const CUIRect& rc, uint32_t argb) = 0;
  // radius 0 is a plain rectangle.
  virtual void FillRoundRect(const CUIRect& rc, int radius, uint32_t argb) = 0;
  // An outline width pixels wide inside rc.
  virtual void DrawRect(const CUIRect& rc, int width, int radius, uint32_t argb) = 0;
  // One polyline through count points (a single point draws a dot).
  virtual void DrawLine(const tagPOINT* points, int count, int width, uint32_t argb) = 0;
  // font null: the default face at 12 points.
  virtual void DrawText(const CUIRect& rc, const std::string& text, const CUIFont* font,
                        uint32_t argb, unsigned int format) = 0;
  // Draws the image resource (found by the image search priority) scaled
  // into rc. False when it cannot be found or decoded.
  virtual bool DrawImage(const CUIRect& rc, const std::string& name) = 0;

  // Limits painting to rc within the current clip area; ClearClip goes back
  // to the clip area.
  virtual void GenerateClip(const CUIRect& rc) = 0;
  virtual void ClearClip() = 0;
  // Containers narrow the clip area for their children and restore it.
  virtual void PushClip(const CUIRect& rc) = 0;
  virtual void PopClip() = 0;
};
