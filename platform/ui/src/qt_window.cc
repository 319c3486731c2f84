// Qt 5 native windows and screens. A native window is a QRasterWindow that
// shows its CUIWindow's canvas: frameless, a tool window, on top, and never
// taking the keyboard focus (an input method's window must leave the focus
// with the application being typed into).
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QRasterWindow>
#include <QScreen>
#include <QTouchEvent>
#include <QWheelEvent>
#include <algorithm>
#include <memory>

#include "native.h"
#include "vexa/ui/ui_event.h"
#include "vexa/ui/ui_window.h"

namespace vexa::ui::detail {
namespace {

Qt::WindowFlags FlagsFor(bool popup) {
  Qt::WindowFlags flags = Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                          Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint;
  // Pop-ups (menus, lists) sit over the IME windows; both stay unmanaged
  // tool windows so the window manager never hands them the focus.
  flags |= popup ? Qt::ToolTip : Qt::Tool;
  return flags;
}

class QtNativeWindow : public QRasterWindow, public NativeWindow {
 public:
  explicit QtNativeWindow(CUIWindow* owner) : owner_(owner) {
    setFlags(FlagsFor(false));
    QSurfaceFormat format;
    format.setAlphaBufferSize(8);  // transparent corners and opacity
    setFormat(format);
    QObject::connect(this, &QWindow::screenChanged, [this](QScreen* screen) {
      if (screen && owner_) owner_->OnNativeScreenChanged(ScaleOf(screen));
    });
  }

  static double ScaleOf(QScreen* screen) {
    if (!screen) return 1.0;
    return std::max(screen->logicalDotsPerInch() / 96.0, screen->devicePixelRatio());
  }

  void SetVisible(bool visible) override { setVisible(visible); }
  void Move(int x, int y) override { setPosition(x, y); }

  void Resize(int width, int height, double scale) override {
    // The canvas is in device pixels; Qt sizes windows in its own logical
    // pixels, which differ only when Qt itself scales (device pixel ratio).
    const double ratio = devicePixelRatio() > 0 ? devicePixelRatio() : 1.0;
    (void)scale;
    resize(std::max(1, static_cast<int>(width / ratio)),
           std::max(1, static_cast<int>(height / ratio)));
  }

  void SetPopup(bool popup) override {
    const bool was_visible = isVisible();
    setFlags(FlagsFor(popup));
    if (was_visible) show();
  }

  void SetTransientParent(NativeWindow* parent) override {
    setTransientParent(parent ? static_cast<QtNativeWindow*>(parent) : nullptr);
  }

  void Update(Canvas& canvas, const CUIRect& device_area) override {
    canvas_ = &canvas;
    const double ratio = devicePixelRatio() > 0 ? devicePixelRatio() : 1.0;
    update(QRect(static_cast<int>(device_area.left / ratio),
                 static_cast<int>(device_area.top / ratio),
                 static_cast<int>(device_area.GetWidth() / ratio) + 1,
                 static_cast<int>(device_area.GetHeight() / ratio) + 1));
  }

  void StartSystemMove() override { startSystemMove(); }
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
    if (isExposed() && owner_) owner_->OnNativeExposed();
  }

  void moveEvent(QMoveEvent* event) override {
    if (owner_) owner_->OnNativeMoved(event->pos().x(), event->pos().y());
  }

  void mousePressEvent(QMouseEvent* e) override { Pointer(UIEVENT_BUTTONDOWN, e->localPos()); }
  void mouseReleaseEvent(QMouseEvent* e) override { Pointer(UIEVENT_BUTTONUP, e->localPos()); }
  void mouseMoveEvent(QMouseEvent* e) override { Pointer(UIEVENT_MOUSEMOVE, e->localPos()); }
  bool event(QEvent* e) override {
    if (e->type() == QEvent::Leave && owner_) owner_->OnMouseLeaveWindow();
    return QRasterWindow::event(e);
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
  void Pointer(int type, const QPointF& local) {
    const double ratio = devicePixelRatio() > 0 ? devicePixelRatio() : 1.0;
    if (owner_) owner_->OnNativePointer(type, local.x() * ratio, local.y() * ratio);
  }

  CUIWindow* owner_;
  Canvas* canvas_ = nullptr;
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
      use_point ? QGuiApplication::screenAt(QPoint(static_cast<int>(pt.x), static_cast<int>(pt.y)))
                : nullptr;
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return info;
  const QRect r = screen->availableGeometry();
  info.available = CUIRect(r.left(), r.top(), r.left() + r.width(), r.top() + r.height());
  info.scale = QtNativeWindow::ScaleOf(screen);
  return info;
}

}  // namespace vexa::ui::detail
