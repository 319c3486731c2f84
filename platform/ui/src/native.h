// The toolkit's drawing, text, image, screen and window services. Only the
// qt_*.cc files implement them; the rest of the framework stays plain C++.
//
// Thread safety: UI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vexa/ui/ui_render.h"
#include "vexa/ui/ui_resource.h"
#include "vexa/ui/ui_types.h"
#include "vexa/ui/ui_window.h"

namespace vexa::ui::detail {

// A window's pixel buffer (premultiplied ARGB32), optionally in a memory
// file other processes can map.
class Canvas {
 public:
  virtual ~Canvas() = default;
  // Reallocates for the size (pixels); contents become transparent.
  virtual bool Resize(int width, int height) = 0;
  virtual int Width() const = 0;
  virtual int Height() const = 0;
  virtual unsigned char* Bits() = 0;
  virtual int ByteCount() const = 0;
  // Paints: a render clipped to area (logical), scaled by sx and sy, with the
  // area cleared first. rounded > 0 keeps the corners outside that radius
  // (logical, of the whole canvas) transparent; everything drawn is
  // multiplied by opacity (0 to 1).
  virtual std::unique_ptr<CUIRender> Begin(const CUIRect& area, double sx, double sy, int rounded,
                                           double opacity) = 0;
  virtual std::string SharedName() const = 0;
};
std::unique_ptr<Canvas> CreateCanvas(bool shared);

// Identifies the version of the skin store in use (path, archive), so
// caches of decoded resources never serve one skin's file for another's.
uint64_t ResourceGeneration();

// Names the bytes a resource name reads right now, for caches of decoded
// resources: the file's path, size and change time on disk, or the archive
// held in memory and the name in it. False when the resource is missing.
bool ResourceKey(const std::string& name, std::string& key);

// The skin store new windows take (see resource.cc).
std::shared_ptr<const SkinStore> CurrentSkinStore();
// While alive, resources are read from store (a window's own skin) on this
// thread; null keeps the current one.
class ScopedSkin {
 public:
  explicit ScopedSkin(const SkinStore* store);
  ~ScopedSkin();
  ScopedSkin(const ScopedSkin&) = delete;
  ScopedSkin& operator=(const ScopedSkin&) = delete;

 private:
  const SkinStore* previous_;
};

// Text measurement for layout (logical pixels).
tagSIZE MeasureText(const CUIFont* font, const std::string& text);
// The width of text drawn upright in a window scaled by sx across and sy
// down (its glyphs at the vertical scale), in the window's logical pixels
// across: at least MeasureText's width.
long UprightTextWidth(const CUIFont* font, const std::string& text, double sx, double sy);
// Measures and draws text once, off screen (see CUIApp::WarmUpText).
void WarmUpText(const std::string& text);
// Decodes an image resource; false when missing or undecodable.
bool ProbeImage(const std::string& name, int& width, int& height);
// True when the toolkit can draw (the application object exists).
bool CanDraw();
// A window's place, size or scale changed (UI thread): the window rectangles
// kept for other threads are computed again (see CUISignal::GetSize).
void NoteWindowGeometry();

// Positions and areas in desktop pixels (the pixels of the screen, as the
// front-ends send them). scale is the desktop's density that the toolkit
// does not apply by itself (CUIDpi); ratio is what it does apply to every
// window (its device pixel ratio). Both are 1 on an unscaled desktop.
struct ScreenInfo {
  CUIRect available;
  double scale = 1.0;
  double ratio = 1.0;
  // False on headless platforms (offscreen, minimal): their screen is
  // made up, so windows are not kept on it.
  bool real = false;
};
// The screen at the point (desktop pixels), else the primary one; the
// defaults without a display.
ScreenInfo GetScreenAt(const tagPOINT& pt, bool use_point);

// The native window of a CUIWindow. Positions in desktop pixels, sizes in
// device pixels of the canvas (desktop pixels too).
class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  // Hiding also forgets the canvas last shown (its owner may free it).
  virtual void SetVisible(bool visible) = 0;
  virtual void Move(int x, int y) = 0;
  // The toolkit's own scale of this window (canvas pixels per pixel of its
  // window geometry).
  virtual double PixelRatio() = 0;
  virtual void Resize(int width, int height, double scale) = 0;
  virtual void SetPopup(bool popup) = 0;
  virtual void SetTransientParent(NativeWindow* parent) = 0;
  // Shows the canvas area (device pixels) that changed.
  virtual void Update(Canvas& canvas, const CUIRect& device_area) = 0;
  virtual void StartSystemMove() = 0;
  // Ends a move drag with the window back where the drag began; false when
  // no drag of its own is going on.
  virtual bool CancelMove() = 0;
  virtual void Minimize() = 0;
  // Asks for the keyboard focus, remembering the window that held it;
  // false when the platform cannot give it.
  virtual bool TakeFocus() = 0;
  // Refuses the focus again and, while the window still holds it, gives it
  // back to the window remembered.
  virtual void ReturnFocus() = 0;
  // The X11 window id (0 elsewhere), for tests.
  virtual unsigned long NativeId() = 0;
  // Hides the window and deletes it once the loop is back in control;
  // it calls its owner no more. Ends the caller's ownership.
  virtual void Retire() = 0;
};

// Presses anywhere on the display (X11 with XInput 2): while watching, each
// button press calls on_press with the pointer's place (desktop pixels) on
// the UI thread. An empty function stops watching. False when the display
// cannot tell.
bool WatchDisplayPresses(std::function<void(int x, int y)> on_press);

// The display's monitors (X11 RandR), desktop pixels, the primary one first;
// none when the display cannot tell. While watching, on_change is called on
// the UI thread whenever they change; an empty function stops watching.
std::vector<CUIRect> DisplayMonitorRects();
bool WatchDisplayMonitors(std::function<void()> on_change);

// Owns a native window; releasing it retires it (see NativeWindow::Retire).
using NativeWindowPtr = std::unique_ptr<NativeWindow, NativeRetirer>;
NativeWindowPtr CreateNativeWindow(CUIWindow* owner);

}  // namespace vexa::ui::detail
