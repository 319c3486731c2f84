// Qt 5 drawing: the canvas (a QImage, optionally over a memory file), the
// QPainter render, text measurement and image decoding with a process-wide
// cache.
#include <sys/mman.h>
#include <unistd.h>

#include <QBuffer>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "native.h"
#include "vexa/trace/trace.h"
#include "vexa/ui/ui_resource.h"

namespace vexa::ui::detail {
namespace {

QColor ToQColor(uint32_t argb) { return QColor::fromRgba(static_cast<QRgb>(argb)); }

QRectF ToQRect(const CUIRect& rc) { return QRectF(rc.left, rc.top, rc.GetWidth(), rc.GetHeight()); }

QFont ToQFont(const CUIFont* font) {
  QFont f;
  f.setFamily(QString::fromStdString(ResolveFontFamily(font ? font->face : "")));
  // Skin sizes are pixel sizes, so layouts do not depend on the screen's DPI.
  f.setPixelSize(font && font->size > 0 ? font->size : 12);
  if (font) {
    f.setBold(font->bold);
    f.setItalic(font->italic);
    f.setUnderline(font->underline);
  }
  return f;
}

// Decoded images, one per file (its path, size and change time) or archive
// member, shared by every window of the process: a skin's key image is
// decoded once however many windows and sessions draw it. A changed file or
// another archive has another key, so a skin change never serves old pixels.
// Bounded by bytes: when full, the images of the skins no longer drawn go
// with the rest and the ones in use are decoded again on demand. An image
// larger than kMaxImagePixels is refused before it is decoded.
class ImageCache {
 public:
  const QImage* Get(const std::string& name) {
    std::string key;
    if (!ResourceKey(name, key)) return nullptr;
    auto it = images_.find(key);
    if (it != images_.end()) return it->second.isNull() ? nullptr : &it->second;
    QImage image = Decode(name);
    const size_t bytes = static_cast<size_t>(image.sizeInBytes());
    if (bytes_ + bytes > kMaxCacheBytes) {
      images_.clear();
      bytes_ = 0;
    }
    bytes_ += bytes;
    auto& slot = images_[key];
    slot = image;
    return slot.isNull() ? nullptr : &slot;
  }

  uint64_t Decodes(const std::string& name) const {
    if (name.empty()) return decodes_total_;
    auto it = decodes_.find(name);
    return it == decodes_.end() ? 0 : it->second;
  }

  static constexpr qint64 kMaxImagePixels = 4096LL * 4096;  // 64 MiB decoded
  static constexpr size_t kMaxCacheBytes = 32u << 20;
  static constexpr size_t kMaxCountedNames = 4096;

 private:
  QImage Decode(const std::string& name) {
    ++decodes_total_;
    if (decodes_.size() < kMaxCountedNames || decodes_.count(name) != 0) ++decodes_[name];
    std::string bytes;
    if (!CResourceMgr::ReadResourceTextFile(name.c_str(), bytes)) return QImage();
    QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<int>(bytes.size()));
    QBuffer buffer(&data);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (!size.isValid() || static_cast<qint64>(size.width()) * size.height() > kMaxImagePixels) {
      VEXA_ERROR("image %s refused: %dx%d pixels is more than an image may have ", name.c_str(),
                 size.width(), size.height());
      return QImage();
    }
    QImage image;
    if (!reader.read(&image)) return QImage();
    return image;
  }

  std::map<std::string, QImage> images_;
  size_t bytes_ = 0;
  uint64_t decodes_total_ = 0;
  std::map<std::string, uint64_t> decodes_;  // by resource name, for tests
};

ImageCache& Images() {
  static ImageCache cache;  // UI thread only
  return cache;
}

class QtRender : public CUIRender {
 public:
  QtRender(QImage& image, const CUIRect& area, double sx, double sy, int rounded, double opacity)
      : painter_(&image), area_(area) {
    painter_.setRenderHint(QPainter::Antialiasing, true);
    painter_.setRenderHint(QPainter::TextAntialiasing, true);
    painter_.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter_.scale(sx, sy);
    painter_.setClipRect(ToQRect(area));
    painter_.setCompositionMode(QPainter::CompositionMode_Source);
    painter_.fillRect(ToQRect(area), Qt::transparent);
    painter_.setCompositionMode(QPainter::CompositionMode_SourceOver);
    if (rounded > 0) {
      QPainterPath path;
      path.addRoundedRect(QRectF(0, 0, image.width() / sx, image.height() / sy), rounded, rounded);
      painter_.setClipPath(path, Qt::IntersectClip);
    }
    base_clip_ = painter_.clipPath();
    if (opacity < 1.0) {
      opacity_ = static_cast<uint32_t>(std::lround(std::max(0.0, opacity) * 256));
      device_ = painter_.transform().mapRect(ToQRect(area)).toAlignedRect() & image.rect();
      image_ = &image;
    }
  }

  // The window's opacity applies to what the window shows as a whole, so
  // it scales the finished pixels (premultiplied: all four channels).
  ~QtRender() override {
    painter_.end();
    if (!image_) return;
    for (int y = device_.top(); y <= device_.bottom(); ++y) {
      auto* row = reinterpret_cast<uint32_t*>(image_->scanLine(y));
      for (int x = device_.left(); x <= device_.right(); ++x) {
        const uint32_t p = row[x];
        uint32_t out = 0;
        for (int shift = 0; shift < 32; shift += 8) {
          out |= ((((p >> shift) & 0xffu) * opacity_) >> 8) << shift;
        }
        row[x] = out;
      }
    }
  }

  void FillRect(const CUIRect& rc, uint32_t argb) override {
    painter_.fillRect(ToQRect(rc), ToQColor(argb));
  }

  void FillRoundRect(const CUIRect& rc, int radius, uint32_t argb) override {
    if (radius <= 0) return FillRect(rc, argb);
    painter_.setPen(Qt::NoPen);
    painter_.setBrush(ToQColor(argb));
    painter_.drawRoundedRect(ToQRect(rc), radius, radius);
  }

  void DrawRect(const CUIRect& rc, int width, int radius, uint32_t argb) override {
    if (width <= 0) return;
    QPen pen(ToQColor(argb));
    pen.setWidth(width);
    painter_.setPen(pen);
    painter_.setBrush(Qt::NoBrush);
    const double half = width / 2.0;
    QRectF r = ToQRect(rc).adjusted(half, half, -half, -half);
    if (radius > 0) {
      painter_.drawRoundedRect(r, radius, radius);
    } else {
      painter_.drawRect(r);
    }
  }

  void DrawLine(const tagPOINT* points, int count, int width, uint32_t argb) override {
    if (!points || count <= 0) return;
    QPen pen(ToQColor(argb));
    pen.setWidth(width > 0 ? width : 1);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter_.setPen(pen);
    if (count == 1) {
      painter_.drawPoint(QPointF(points[0].x, points[0].y));
      return;
    }
    QPolygonF line;
    line.reserve(count);
    for (int i = 0; i < count; ++i) line << QPointF(points[i].x, points[i].y);
    painter_.drawPolyline(line);
  }

  void DrawText(const CUIRect& rc, const std::string& text, const CUIFont* font, uint32_t argb,
                unsigned int format) override {
    if (text.empty()) return;
    painter_.setFont(ToQFont(font));
    painter_.setPen(ToQColor(argb));
    int flags = Qt::TextSingleLine;
    flags |= (format & UI_TEXT_CENTER)  ? Qt::AlignHCenter
             : (format & UI_TEXT_RIGHT) ? Qt::AlignRight
                                        : Qt::AlignLeft;
    flags |= (format & UI_TEXT_VCENTER)  ? Qt::AlignVCenter
             : (format & UI_TEXT_BOTTOM) ? Qt::AlignBottom
                                         : Qt::AlignTop;
    // A text wider than its box ends in "…" rather than a cut glyph.
    QRectF box = ToQRect(rc);
    QString s = QString::fromStdString(text);
    const QTransform transform = painter_.transform();
    bool upright = false;
    if (std::abs(transform.m11() - transform.m22()) > 1e-3) {
      // A window scaled more one way than the other (a keyboard narrowed to
      // its screen) draws a text that fits its box at the vertical scale
      // unstretched; a longer one is drawn stretched with the window.
      QFont f = painter_.font();
      f.setPixelSize(std::max(1, static_cast<int>(std::lround(f.pixelSize() * transform.m22()))));
      const QRectF device = transform.mapRect(box);
      if (QFontMetricsF(f).horizontalAdvance(s) <= device.width()) {
        upright = true;
        box = device;
        painter_.save();
        painter_.resetTransform();
        painter_.setFont(f);
      }
    }
    const QFontMetricsF metrics(painter_.font());
    if (metrics.horizontalAdvance(s) > box.width()) {
      s = metrics.elidedText(s, Qt::ElideRight, box.width());
    }
    painter_.drawText(box, flags, s);
    if (upright) painter_.restore();
  }

  bool DrawImage(const CUIRect& rc, const std::string& name) override {
    const QImage* image = Images().Get(CResourceMgr::FindImage(name.c_str()));
    if (!image) return false;
    painter_.drawImage(ToQRect(rc), *image);
    return true;
  }

  void GenerateClip(const CUIRect& rc) override {
    ClearClip();
    painter_.setClipRect(ToQRect(rc), Qt::IntersectClip);
  }

  void ClearClip() override {
    painter_.setClipPath(base_clip_);
    for (const QRectF& r : areas_) painter_.setClipRect(r, Qt::IntersectClip);
  }

  void PushClip(const CUIRect& rc) override {
    areas_.push_back(ToQRect(rc));
    ClearClip();
  }

  void PopClip() override {
    if (!areas_.empty()) areas_.pop_back();
    ClearClip();
  }

 private:
  QPainter painter_;
  CUIRect area_;
  QImage* image_ = nullptr;  // set when the opacity is below 1
  QRect device_;
  uint32_t opacity_ = 256;
  QPainterPath base_clip_;
  std::vector<QRectF> areas_;  // the containers' clip areas, outermost first
};

class QtCanvas : public Canvas {
 public:
  explicit QtCanvas(bool shared) : shared_(shared) {}
  ~QtCanvas() override { Release(); }

  bool Resize(int width, int height) override {
    if (width == Width() && height == Height() && !image_.isNull()) return true;
    Release();
    if (width <= 0 || height <= 0) return false;
    if (!shared_) {
      image_ = QImage(width, height, QImage::Format_ARGB32_Premultiplied);
      if (image_.isNull()) return false;
      image_.fill(Qt::transparent);
      return true;
    }
    return MapShared(width, height);
  }

  int Width() const override { return image_.width(); }
  int Height() const override { return image_.height(); }
  unsigned char* Bits() override { return image_.isNull() ? nullptr : image_.bits(); }
  int ByteCount() const override { return static_cast<int>(image_.sizeInBytes()); }

  std::unique_ptr<CUIRender> Begin(const CUIRect& area, double sx, double sy, int rounded,
                                   double opacity) override {
    if (image_.isNull()) return nullptr;
    return std::make_unique<QtRender>(image_, area, sx, sy, rounded, opacity);
  }

  std::string SharedName() const override {
    if (fd_ < 0) return "";
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
  }

 private:
  bool MapShared(int width, int height) {
    const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
    fd_ = ::memfd_create("vexa-render", MFD_CLOEXEC);
    if (fd_ < 0) return false;
    if (::ftruncate(fd_, static_cast<off_t>(bytes)) != 0) return Fail();
    void* map = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (map == MAP_FAILED) return Fail();
    map_ = map;
    map_bytes_ = bytes;
    image_ = QImage(static_cast<uchar*>(map_), width, height, width * 4,
                    QImage::Format_ARGB32_Premultiplied);
    image_.fill(Qt::transparent);
    return true;
  }

  bool Fail() {
    Release();
    return false;
  }

  void Release() {
    image_ = QImage();  // drops any reference to the mapping first
    if (map_) ::munmap(map_, map_bytes_);
    map_ = nullptr;
    map_bytes_ = 0;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool shared_;
  QImage image_;
  int fd_ = -1;
  void* map_ = nullptr;
  size_t map_bytes_ = 0;
};

}  // namespace

std::unique_ptr<Canvas> CreateCanvas(bool shared) { return std::make_unique<QtCanvas>(shared); }

bool CanDraw() { return QGuiApplication::instance() != nullptr; }

tagSIZE MeasureText(const CUIFont* font, const std::string& text) {
  if (text.empty() || !CanDraw()) return tagSIZE{0, 0};
  // Fractional metrics, rounded up: at any scale the glyphs fit the box
  // (a scaled, hinted run can be wider than the scaled whole-pixel advance).
  const QFontMetricsF metrics(ToQFont(font));
  const QString s = QString::fromStdString(text);
  return tagSIZE{static_cast<long>(std::ceil(metrics.horizontalAdvance(s))),
                 static_cast<long>(std::ceil(metrics.height()))};
}

long UprightTextWidth(const CUIFont* font, const std::string& text, double sx, double sy) {
  const long plain = MeasureText(font, text).cx;
  if (plain <= 0 || sx <= 0 || sy <= sx) return plain;
  // The font the window draws such a text with (QtRender::DrawText).
  QFont f = ToQFont(font);
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(f.pixelSize() * sy))));
  const double device = QFontMetricsF(f).horizontalAdvance(QString::fromStdString(text));
  return std::max(plain, static_cast<long>(std::ceil(device / sx)));
}

void WarmUpText(const std::string& text) {
  const tagSIZE size = MeasureText(nullptr, text);
  if (size.cx <= 0 || size.cy <= 0) return;
  QImage image(static_cast<int>(size.cx), static_cast<int>(size.cy),
               QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setFont(ToQFont(nullptr));
  painter.drawText(QPointF(0, static_cast<double>(size.cy)), QString::fromStdString(text));
}

bool ProbeImage(const std::string& name, int& width, int& height) {
  if (!CanDraw() || name.empty()) return false;
  const QImage* image = Images().Get(name);
  if (!image) return false;
  width = image->width();
  height = image->height();
  return true;
}

}  // namespace vexa::ui::detail

uint64_t CResourceMgr::GetImageDecodeCount(const std::string& name) {
  return vexa::ui::detail::Images().Decodes(name);
}

std::string ResolveFontFamily(const std::string& face) {
  if (!vexa::ui::detail::CanDraw()) return face;
  static std::map<std::string, std::string> resolved;  // UI thread only
  auto it = resolved.find(face);
  if (it != resolved.end()) return it->second;
  const QStringList families = QFontDatabase().families();
  std::string answer = face;
  if (face.empty() || !families.contains(QString::fromStdString(face), Qt::CaseInsensitive)) {
    for (const char* cjk : {"WenQuanYi Micro Hei", "Noto Sans CJK SC", "Noto Sans SC",
                            "Droid Sans Fallback", "AR PL UMing CN"}) {
      if (families.contains(QString(cjk), Qt::CaseInsensitive)) {
        answer = cjk;
        break;
      }
    }
  }
  resolved[face] = answer;
  return answer;
}
