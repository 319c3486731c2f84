// Qt 5 native windows and screens. A native window is a QRasterWindow that
// shows its CUIWindow's canvas: frameless, a tool window, on top, and never
// taking the keyboard focus (an input method's window must leave the focus
// with the application being typed into). On X11 the window manager does not
// manage them at all (override-redirect, of a type that window managers and
// Xwayland compositors never focus), so a window manager that focuses every
// window it maps cannot hand them the focus either; they are moved by the
// pointer themselves. Only an edit box the user pressed takes the focus
// (TakeFocus); on X11 the window focuses itself and later hands the focus
// back to the window that had it.
#include <QBitmap>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QRasterWindow>
#include <QScreen>
#include <QTouchEvent>
#include <QWheelEvent>
#include <QtPlatformHeaders/QXcbWindowFunctions>
#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>

#include "display_probe.h"
#include "native.h"
#include "vexa/ui/ui_event.h"
#include "vexa/ui/ui_window.h"
#include "x11_focus.h"

namespace vexa::ui::detail {
namespace {

bool OnX11() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

Qt::WindowFlags FlagsFor(bool popup) {
  Qt::WindowFlags flags = Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                          Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint |
                          Qt::BypassWindowManagerHint;
  // Pop-ups (menus, lists) sit over the IME windows (X11 type tooltip); the
  // others are tool windows (X11 type utility). Both types are never given
  // the focus when unmanaged. On X11 the type goes by its window property
  // alone (SetX11Type): Qt makes a window of a transient type transient for
  // its own unmapped leader window when it has no parent, and an Xwayland
  // compositor does not show a window transient for an unmapped one.
  if (OnX11()) return flags | Qt::Window;
  flags |= popup ? Qt::ToolTip : Qt::Tool;
  return flags;
}

void SetX11Type(QWindow* window, bool popup) {
  if (!OnX11()) return;
  QXcbWindowFunctions::setWmWindowType(
      window, popup ? QXcbWindowFunctions::Tooltip : QXcbWindowFunctions::Utility);
}

// Desktop pixels are the pixels of the X screen, the coordinates the
// front-ends send. Qt, when it scales by itself (QT_SCALE_FACTOR, a screen's
// device pixel ratio), places windows in its own logical pixels: within a
// screen they shrink by the ratio around the screen's top left corner, which
// has the same coordinates in both.
double RatioOf(const QScreen* screen) {
  return screen && screen->devicePixelRatio() > 0 ? screen->devicePixelRatio() : 1.0;
}

QRect DesktopGeometry(const QScreen* screen, const QRect& logical) {
  const QPoint origin = screen->geometry().topLeft();
  const double r = RatioOf(screen);
  const QPoint top_left = origin + (logical.topLeft() - origin) * r;
  return QRect(top_left, QSize(static_cast<int>(std::lround(logical.width() * r)),
                               static_cast<int>(std::lround(logical.height() * r))));
}

// The screen whose desktop area holds pt, else the primary one.
QScreen* ScreenAtDesktop(const QPoint& pt) {
  for (QScreen* screen : QGuiApplication::screens()) {
    if (DesktopGeometry(screen, screen->geometry()).contains(pt)) return screen;
  }
  return QGuiApplication::primaryScreen();
}

QPoint ToQtPosition(const QPoint& desktop) {
  const QScreen* screen = ScreenAtDesktop(desktop);
  if (!screen) return desktop;
  const QPoint origin = screen->geometry().topLeft();
  const QPointF logical = QPointF(origin) + QPointF(desktop - origin) / RatioOf(screen);
  return QPoint(static_cast<int>(std::lround(logical.x())),
                static_cast<int>(std::lround(logical.y())));
}

QPoint ToDesktopPosition(const QScreen* screen, const QPoint& logical) {
  if (!screen) return logical;
  const QPoint origin = screen->geometry().topLeft();
  return origin + (logical - origin) * RatioOf(screen);
}

// The UIKEY_* code of a Qt key, 0 for the others.
WPARAM KeyCode(int key) {
  switch (key) {
    case Qt::Key_Backspace:
      return UIKEY_BACK;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return UIKEY_RETURN;
    case Qt::Key_Escape:
      return UIKEY_ESCAPE;
    case Qt::Key_End:
      return UIKEY_END;
    case Qt::Key_Home:
      return UIKEY_HOME;
    case Qt::Key_Left:
      return UIKEY_LEFT;
    case Qt::Key_Up:
      return UIKEY_UP;
    case Qt::Key_Right:
      return UIKEY_RIGHT;
    case Qt::Key_Down:
      return UIKEY_DOWN;
    case Qt::Key_Delete:
      return UIKEY_DELETE;
    default:
      return 0;
  }
}

// The printable text a key types: nothing with Control, Alt or Meta held,
// and no control characters (Backspace and Return type "\b" and "\r").
std::string TypedText(const QKeyEvent& e) {
  if (e.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return "";
  QString text;
  const QString typed = e.text();
  for (int i = 0; i < typed.size(); ++i) {
    const QChar c = typed.at(i);
    if (c.isHighSurrogate() && i + 1 < typed.size() && typed.at(i + 1).isLowSurrogate()) {
      text += c;
      text += typed.at(++i);
    } else if (c.isPrint()) {
      text += c;
    }
  }
  return text.toStdString();
}

// weston 10 draws a window of its Xwayland that was just mapped or moved
// only at its next repaint, which nothing of ours brings about: ask for one.
void RepaintOnWeston() {
  if (OnX11() && X11OnWestonXwayland()) X11RepaintActiveWindow();
}

// Whether transparent pixels show the desktop: on X11 only a compositing
// manager blends them; without one they show black.
bool DesktopBlendsAlpha() {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return true;
  return X11HasCompositor();
}

class QtNativeWindow : public QRasterWindow, public NativeWindow {
 public:
  explicit QtNativeWindow(CUIWindow* owner) : owner_(owner) {
    setFlags(FlagsFor(false));
    SetX11Type(this, false);
    QSurfaceFormat format;
    format.setAlphaBufferSize(8);  // transparent corners and opacity
    setFormat(format);
    QObject::connect(this, &QWindow::screenChanged, [this](QScreen* screen) {
      if (screen && owner_) owner_->OnNativeScreenChanged(ScaleOf(screen), RatioOf(screen));
    });
  }

  // The desktop's scale (its logical DPI over 96, or Qt's device pixel
  // ratio when that is larger) over the part Qt applies by itself, so that
  // the two are applied once between them.
  static double ScaleOf(QScreen* screen) {
    if (!screen) return 1.0;
    const double ratio = RatioOf(screen);
    return std::max(screen->logicalDotsPerInch() / 96.0, ratio) / ratio;
  }

  void SetVisible(bool visible) override {
    if (visible) shape_checked_ = false;  // a compositor may have come or gone
    // A hidden window's owner frees its canvas; the next Update hands one in.
    if (!visible) canvas_ = nullptr;
    // Hidden while dragged (the input method lost the focus): the drag is
    // given up, the window back where it began, as Escape would.
    if (!visible) (void)CancelMove();
    setVisible(visible);
  }
  void Move(int x, int y) override { MoveTo(ToQtPosition(QPoint(x, y))); }
  double PixelRatio() override { return RatioOf(screen()); }

  void Resize(int width, int height, double scale) override {
    // The canvas is in device pixels; Qt sizes windows in its own logical
    // pixels, which differ only when Qt itself scales (device pixel ratio).
    const double ratio = devicePixelRatio() > 0 ? devicePixelRatio() : 1.0;
    (void)scale;
    resize(std::max(1, static_cast<int>(std::lround(width / ratio))),
           std::max(1, static_cast<int>(std::lround(height / ratio))));
  }

  void SetPopup(bool popup) override {
    const bool was_visible = isVisible();
    popup_ = popup;
    setFlags(CurrentFlags());
    SetX11Type(this, popup);
    if (was_visible) show();
  }

  bool TakeFocus() override {
    taking_focus_ = true;
    setFlags(CurrentFlags());
    if (!OnX11()) {
      requestActivate();
      return true;
    }
    // Unmanaged windows are focused by hand, on a connection that also
    // tells which window had the focus before.
    const uint32_t own = static_cast<uint32_t>(winId());
    const uint32_t focus = X11InputFocus();
    if (focus != own) previous_focus_ = focus;
    return X11SetInputFocus(own);
  }

  void ReturnFocus() override {
    if (!taking_focus_) return;
    taking_focus_ = false;
    setFlags(CurrentFlags());
    if (!OnX11()) return;
    const uint32_t previous = previous_focus_;
    previous_focus_ = 0;
    // Only while the focus is still ours: the user may have moved it on.
    if (X11InputFocus() != static_cast<uint32_t>(winId())) return;
    // The window that had it may be gone: then the focus goes back to the
    // root window, as X does when a focused window goes.
    if (previous <= 1 || !X11SetInputFocus(previous)) X11SetInputFocus(1);
  }

  void SetTransientParent(NativeWindow* parent) override {
    setTransientParent(parent ? static_cast<QtNativeWindow*>(parent) : nullptr);
  }

  void Update(Canvas& canvas, const CUIRect& device_area) override {
    canvas_ = &canvas;
    UpdateShape(canvas, device_area);
    const double ratio = devicePixelRatio() > 0 ? devicePixelRatio() : 1.0;
    update(QRect(static_cast<int>(device_area.left / ratio),
                 static_cast<int>(device_area.top / ratio),
                 static_cast<int>(device_area.GetWidth() / ratio) + 1,
                 static_cast<int>(device_area.GetHeight() / ratio) + 1));
  }

  void StartSystemMove() override {
    // Our X11 windows are unmanaged: no window manager moves them, so they
    // follow the pointer themselves, with the pointer grabbed, until the
    // button is released. Elsewhere the compositor moves the window.
    if (!OnX11() && startSystemMove()) return;
    dragging_ = true;
    drag_offset_ = press_global_ - position();
    drag_start_ = position();
    setMouseGrabEnabled(true);
  }
  bool CancelMove() override {
    if (!dragging_) return false;
    if (drag_start_ != position()) {
      MoveTo(drag_start_);
      const QPoint desktop = ToDesktopPosition(screen(), drag_start_);
      if (owner_) owner_->OnNativeDragged(desktop.x(), desktop.y());
    }
    EndDrag();
    return true;
  }
  void Minimize() override { showMinimized(); }
  unsigned long NativeId() override { return static_cast<unsigned long>(winId()); }

  void Retire() override {
    // The window may be inside one of its own event handlers (a click that
    // closes it): hide it now, forget the owner, delete it from the loop.
    owner_ = nullptr;
    canvas_ = nullptr;
    hide();
    deleteLater();
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    if (!canvas_ || !canvas_->Bits()) return;
    QPainter painter(this);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    const QImage image(canvas_->Bits(), canvas_->Width(), canvas_->Height(), canvas_->Width() * 4,
                       QImage::Format_ARGB32_Premultiplied);
    const double ratio = devicePixelRatio() > 0 ? devicePixelRatio() : 1.0;
    const QRect r = event->rect();
    painter.drawImage(r, image,
                      QRectF(r.x() * ratio, r.y() * ratio, r.width() * ratio, r.height() * ratio));
    if (owner_) owner_->OnNativePainted();
  }

  void exposeEvent(QExposeEvent* event) override {
    QRasterWindow::exposeEvent(event);
    if (!isExposed()) return;
    if (owner_) owner_->OnNativeExposed();
    RepaintOnWeston();
  }

  void moveEvent(QMoveEvent* event) override {
    const QPoint desktop = ToDesktopPosition(screen(), event->pos());
    if (owner_ && !Superseded(event->pos())) owner_->OnNativeMoved(desktop.x(), desktop.y());
    if (isVisible()) RepaintOnWeston();
  }

  void mousePressEvent(QMouseEvent* e) override {
    press_global_ = e->globalPos();
    Pointer(UIEVENT_BUTTONDOWN, e->localPos());
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    const bool dragged = dragging_;
    if (dragged) DragTo(e->globalPos());
    Pointer(UIEVENT_BUTTONUP, e->localPos());
    if (dragged) EndDrag();
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    if (dragging_ && (e->buttons() & Qt::LeftButton)) {
      DragTo(e->globalPos());
    } else if (dragging_) {
      EndDrag();  // the release went elsewhere (the window was hidden meanwhile)
    }
    Pointer(UIEVENT_MOUSEMOVE, e->localPos());
  }
  bool event(QEvent* e) override {
    if (e->type() == QEvent::Leave && owner_) owner_->OnMouseLeaveWindow();
    return QRasterWindow::event(e);
  }

  void keyPressEvent(QKeyEvent* e) override {
    // Escape reaching the window held in a drag (where the keyboard's focus
    // follows the pointer): the drag is given up.
    if (dragging_ && e->key() == Qt::Key_Escape) {
      (void)CancelMove();
      return;
    }
    const WPARAM key = KeyCode(e->key());
    const std::string text = TypedText(*e);
    if (owner_ && (key != 0 || !text.empty())) owner_->OnNativeKey(key, text);
  }
  void focusInEvent(QFocusEvent*) override {
    if (owner_) owner_->OnNativeFocus(true);
  }
  void focusOutEvent(QFocusEvent*) override {
    if (owner_) owner_->OnNativeFocus(false);
  }

  void wheelEvent(QWheelEvent* e) override {
    const double ratio = devicePixelRatio() > 0 ? devicePixelRatio() : 1.0;
    const int delta = e->angleDelta().y() != 0 ? e->angleDelta().y() : e->angleDelta().x();
    if (owner_) owner_->OnNativeWheel(e->position().x() * ratio, e->position().y() * ratio, delta);
  }

  void touchEvent(QTouchEvent* e) override {
    // The first touch point drives the pointer, as a mouse would.
    if (e->touchPoints().isEmpty()) return;
    const QTouchEvent::TouchPoint& p = e->touchPoints().first();
    switch (p.state()) {
      case Qt::TouchPointPressed:
        Pointer(UIEVENT_BUTTONDOWN, p.pos());
        break;
      case Qt::TouchPointReleased:
        Pointer(UIEVENT_BUTTONUP, p.pos());
        break;
      case Qt::TouchPointMoved:
        Pointer(UIEVENT_MOUSEMOVE, p.pos());
        break;
      default:
        break;
    }
    e->accept();
  }

 private:
  // Without a compositor the window is shaped to its opaque pixels, so that
  // rounded corners show the desktop instead of black. The shape follows
  // full repaints (size, skin and layout changes); partial ones keep it.
  void UpdateShape(Canvas& canvas, const CUIRect& device_area) {
    const bool full = device_area.left <= 0 && device_area.top <= 0 &&
                      device_area.right >= canvas.Width() && device_area.bottom >= canvas.Height();
    if (shape_checked_ && !full) return;
    shape_checked_ = true;
    if (DesktopBlendsAlpha() || !canvas.Bits()) {
      if (!mask().isEmpty()) setMask(QRegion());
      return;
    }
    const QImage image(canvas.Bits(), canvas.Width(), canvas.Height(), canvas.Width() * 4,
                       QImage::Format_ARGB32_Premultiplied);
    QRegion shape(QBitmap::fromImage(image.createAlphaMask(Qt::ThresholdAlphaDither)));
    const double ratio = devicePixelRatio() > 0 ? devicePixelRatio() : 1.0;
    if (ratio != 1.0) shape = QTransform::fromScale(1 / ratio, 1 / ratio).map(shape);
    if (shape != mask()) setMask(shape);
  }

  // Moves the window, noting the place asked for: the window system reports
  // our moves late, one by one.
  void MoveTo(const QPoint& to) {
    if (requested_.size() >= kMaxRequested) requested_.pop_front();
    requested_.push_back(to);
    setPosition(to);
  }

  // Whether a reported place is one we asked for before a later move (a
  // drag's step reported after the drop): the window is not staying there,
  // and the place it goes to is known already. A place we never asked for
  // (the window system moved it) is taken as it comes.
  bool Superseded(const QPoint& at) {
    const auto it = std::find(requested_.begin(), requested_.end(), at);
    if (it == requested_.end()) {
      requested_.clear();
      return false;
    }
    const bool last = std::next(it) == requested_.end();
    requested_.erase(requested_.begin(), std::next(it));
    return !last;
  }

  void EndDrag() {
    if (!dragging_) return;
    dragging_ = false;
    setMouseGrabEnabled(false);
    if (owner_) owner_->OnNativeDragEnded();
  }

  // One step of a move drag: the window's top left corner keeps its offset
  // from the pointer. The owner learns the place at once (the window
  // system reports the move later).
  void DragTo(const QPoint& global) {
    const QPoint to = global - drag_offset_;
    if (to == position()) return;
    MoveTo(to);
    const QPoint desktop = ToDesktopPosition(screen(), to);
    if (owner_) owner_->OnNativeDragged(desktop.x(), desktop.y());
  }

  void Pointer(int type, const QPointF& local) {
    const double ratio = devicePixelRatio() > 0 ? devicePixelRatio() : 1.0;
    if (owner_) owner_->OnNativePointer(type, local.x() * ratio, local.y() * ratio);
  }

  Qt::WindowFlags CurrentFlags() const {
    Qt::WindowFlags flags = FlagsFor(popup_);
    if (taking_focus_) flags &= ~Qt::WindowDoesNotAcceptFocus;
    return flags;
  }

  CUIWindow* owner_;
  Canvas* canvas_ = nullptr;
  bool popup_ = false;
  bool taking_focus_ = false;    // TakeFocus until ReturnFocus
  uint32_t previous_focus_ = 0;  // X11: the window that had the focus
  bool dragging_ = false;        // following the pointer in a move drag
  bool shape_checked_ = false;
  static constexpr size_t kMaxRequested = 64;
  std::deque<QPoint> requested_;  // places asked for, not reported yet
  QPoint drag_offset_;            // pointer position within the window at the start
  QPoint drag_start_;             // the window's position when the drag began
  QPoint press_global_;           // where the last press was, Qt's coordinates
};

}  // namespace

void NativeRetirer::operator()(NativeWindow* w) const {
  if (w) w->Retire();
}

NativeWindowPtr CreateNativeWindow(CUIWindow* owner) {
  if (!QGuiApplication::instance()) return nullptr;
  return NativeWindowPtr(new QtNativeWindow(owner));
}

ScreenInfo GetScreenAt(const tagPOINT& pt, bool use_point) {
  ScreenInfo info;
  info.available = CUIRect(0, 0, 1920, 1080);
  if (!QGuiApplication::instance()) return info;
  QScreen* screen =
      use_point ? ScreenAtDesktop(QPoint(static_cast<int>(pt.x), static_cast<int>(pt.y))) : nullptr;
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return info;
  const QRect r = DesktopGeometry(screen, screen->availableGeometry());
  info.available = CUIRect(r.left(), r.top(), r.left() + r.width(), r.top() + r.height());
  info.scale = QtNativeWindow::ScaleOf(screen);
  info.ratio = RatioOf(screen);
  const QString platform = QGuiApplication::platformName();
  info.real = platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
  return info;
}

}  // namespace vexa::ui::detail
