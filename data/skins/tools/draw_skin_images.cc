// Draws the default skin's images (simple flat shapes) as PNG files at 1x
// and 2x ("name.png" and "name@2x.png") into the folder given.
//
// Usage: vexa_draw_skin_images <skin folder>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

// A table pairs each output name and base size with a function that paints it, and main renders
// every entry twice, at base size and doubled. The paint functions receive the real pixel size of
// the target, so shapes given as fractions of w and h scale with it, while fixed pixel values such
// as the key inset stay the same at both sizes. Shared helpers draw key faces, glyphs and arrows.
// They leave the painter's pen and brush changed, so whatever draws next must set its own. The
// first image that cannot be saved ends the run, and files written before it stay.
const QColor kInk(0x33, 0x3a, 0x44);
const QColor kAccent(0x2f, 0x80, 0xed);
const QColor kKey(0xff, 0xff, 0xff);
const QColor kKeyPushed(0xd5, 0xdb, 0xe3);
// Also the line colour of the disabled page chevrons, so a change here alters those icons as well
// as the function keys.
const QColor kFunc(0xc9, 0xd1, 0xdb);
const QColor kFuncPushed(0xa9, 0xb3, 0xc0);
const QColor kFuncDisabled(0xe1, 0xe6, 0xec);

using Draw = std::function<void(QPainter&, double w, double h)>;

// The name is a path below the skin's img folder without size suffix or extension. Width and
// height are the 1x size, and draw gets them already multiplied by the scale factor.
struct Image {
  const char* name;
  int width, height;
  Draw draw;
};

// Paints a translucent black shape first and the opaque face one pixel higher, so only a one-pixel
// shadow shows below the face. At h = 64 the shadow spans y 2 to 63 and the face y 1 to 62, with
// corners of radius 7.68. It leaves no pen and the face colour as brush.
void RoundKey(QPainter& p, double w, double h, const QColor& face) {
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 0, 0, 40));
  p.drawRoundedRect(QRectF(1, 2, w - 2, h - 3), h * 0.12, h * 0.12);
  p.setBrush(face);
  p.drawRoundedRect(QRectF(1, 1, w - 2, h - 3), h * 0.12, h * 0.12);
}

// Round caps and joins keep open line ends and corners soft, and they also let a single drawn
// point appear as a round dot.
QPen Stroke(double w, const QColor& c = kInk) {
  QPen pen(c, w);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  return pen;
}

// Centres the text in the whole image. If the named font is not installed, Qt substitutes another,
// so the result depends on the fonts of the machine that runs the tool.
void Glyph(QPainter& p, double w, double h, const QString& text, double size, const QColor& c) {
  QFont font("WenQuanYi Micro Hei");
  // Pixel sizes are whole numbers, so the fraction is cut off: 32 * 0.62 = 19.84 gives 19, and the
  // 2x image gives 39 rather than 38.
  font.setPixelSize(static_cast<int>(size));
  p.setFont(font);
  p.setPen(c);
  p.drawText(QRectF(0, 0, w, h), Qt::AlignCenter, text);
}

// One routine serves both directions by swapping the heights of the ends and the tip. The polyline
// is open and never filled, so the brush does not matter here.
void Chevron(QPainter& p, double w, double h, bool down, const QColor& c = kInk) {
  p.setPen(Stroke(w * 0.1, c));
  // y grows downwards, so a down chevron has its tip at the larger y: at h = 36 the ends are at
  // 13.68 and the tip at 22.32.
  const double y0 = down ? h * 0.38 : h * 0.62, y1 = down ? h * 0.62 : h * 0.38;
  p.drawPolyline(QPolygonF({QPointF(w * 0.28, y0), QPointF(w * 0.5, y1), QPointF(w * 0.72, y0)}));
}

void Backspace(QPainter& p, double w, double h) {
  p.setPen(Stroke(h * 0.045));
  // RoundKey leaves the face colour as brush; without this reset the closed outline would be
  // filled with it.
  p.setBrush(Qt::NoBrush);
  // All offsets derive from the height alone, so a wider key gets more empty space at the sides,
  // not a stretched symbol. At h = 52, s is 18.72 and the outline is about 41 pixels wide.
  const double cx = w / 2, cy = h / 2, s = h * 0.36;
  p.drawPolygon(QPolygonF({QPointF(cx - s * 1.1, cy), QPointF(cx - s * 0.5, cy - s * 0.6),
                           QPointF(cx + s * 1.1, cy - s * 0.6), QPointF(cx + s * 1.1, cy + s * 0.6),
                           QPointF(cx - s * 0.5, cy + s * 0.6)}));
  // The cross is centred at cx + 0.25 * s, right of the key's middle, because the left part of the
  // outline narrows to a point.
  p.drawLine(QPointF(cx - s * 0.05, cy - s * 0.3), QPointF(cx + s * 0.55, cy + s * 0.3));
  p.drawLine(QPointF(cx + s * 0.55, cy - s * 0.3), QPointF(cx - s * 0.05, cy + s * 0.3));
}

// Drawn as two open polylines, which are not filled, so the brush left by RoundKey needs no reset.
void Enter(QPainter& p, double w, double h, const QColor& c) {
  p.setPen(Stroke(h * 0.05, c));
  const double cx = w / 2, cy = h / 2, s = h * 0.3;
  p.drawPolyline(QPolygonF({QPointF(cx + s, cy - s * 0.8), QPointF(cx + s, cy + s * 0.3),
                            QPointF(cx - s, cy + s * 0.3)}));
  // The arrowhead's middle point repeats the end of the hook, (cx - s, cy + 0.3 * s), and each arm
  // runs 0.5 * s across and 0.5 * s up or down. Move both together or the head comes off the line.
  p.drawPolyline(QPolygonF({QPointF(cx - s * 0.5, cy - s * 0.2), QPointF(cx - s, cy + s * 0.3),
                            QPointF(cx - s * 0.5, cy + s * 0.8)}));
}

// A hollow upward arrow, 2 * s high and wide, with a stem 0.9 * s across. Its seven points run
// clockwise from the tip, and drawPolygon closes the last edge.
void Shift(QPainter& p, double w, double h, const QColor& c) {
  p.setPen(Stroke(h * 0.045, c));
  p.setBrush(Qt::NoBrush);
  const double cx = w / 2, cy = h / 2, s = h * 0.32;
  p.drawPolygon(QPolygonF({QPointF(cx, cy - s), QPointF(cx + s, cy), QPointF(cx + s * 0.45, cy),
                           QPointF(cx + s * 0.45, cy + s), QPointF(cx - s * 0.45, cy + s),
                           QPointF(cx - s * 0.45, cy), QPointF(cx - s, cy)}));
}

// To add an image, add an entry here; main needs no change. Names must stay unique, since a
// repeated one would overwrite the earlier file.
std::vector<Image> Images() {
  return {
      {"virtualkeyboard/key_normal", 64, 64,
       [](QPainter& p, double w, double h) { RoundKey(p, w, h, kKey); }},
      {"virtualkeyboard/key_pushed", 64, 64,
       [](QPainter& p, double w, double h) { RoundKey(p, w, h, kKeyPushed); }},
      {"virtualkeyboard/func_normal", 64, 64,
       [](QPainter& p, double w, double h) { RoundKey(p, w, h, kFunc); }},
      {"virtualkeyboard/func_pushed", 64, 64,
       [](QPainter& p, double w, double h) { RoundKey(p, w, h, kFuncPushed); }},
      {"virtualkeyboard/func_disabled", 64, 64,
       [](QPainter& p, double w, double h) { RoundKey(p, w, h, kFuncDisabled); }},
      {"virtualkeyboard/key_selected", 64, 64,
       [](QPainter& p, double w, double h) { RoundKey(p, w, h, kAccent); }},
      // Keys with an icon, drawn at the key's own size so they are not stretched.
      {"virtualkeyboard/key_backspace", 136, 52,
       [](QPainter& p, double w, double h) {
         // The face is opaque, so it has to be painted before the symbol.
         RoundKey(p, w, h, kFunc);
         Backspace(p, w, h);
       }},
      {"virtualkeyboard/key_backspace_pushed", 136, 52,
       [](QPainter& p, double w, double h) {
         RoundKey(p, w, h, kFuncPushed);
         Backspace(p, w, h);
       }},
      {"virtualkeyboard/key_shift", 136, 52,
       [](QPainter& p, double w, double h) {
         RoundKey(p, w, h, kFunc);
         Shift(p, w, h, kInk);
       }},
      {"virtualkeyboard/key_shift_on", 136, 52,
       [](QPainter& p, double w, double h) {
         RoundKey(p, w, h, kAccent);
         Shift(p, w, h, Qt::white);
       }},
      {"virtualkeyboard/key_enter", 160, 52,
       [](QPainter& p, double w, double h) {
         RoundKey(p, w, h, kAccent);
         Enter(p, w, h, Qt::white);
       }},
      {"virtualkeyboard/key_enter_pushed", 160, 52,
       [](QPainter& p, double w, double h) {
         // darker(120) divides the colour's brightness by 1.2, so the pushed face follows any
         // change to kAccent.
         RoundKey(p, w, h, kAccent.darker(120));
         Enter(p, w, h, Qt::white);
       }},
      {"virtualkeyboard/key_space", 490, 52,
       [](QPainter& p, double w, double h) { RoundKey(p, w, h, kKey); }},
      {"virtualkeyboard/key_space_pushed", 490, 52,
       [](QPainter& p, double w, double h) { RoundKey(p, w, h, kKeyPushed); }},
      // Default icons of the mode switch buttons.
      {"virtualkeyboard/kb_default", 20, 20,
       [](QPainter& p, double w, double h) { Glyph(p, w, h, "⌨", h * 0.8, kInk); }},
      {"virtualkeyboard/kb_default_press", 20, 20,
       [](QPainter& p, double w, double h) { Glyph(p, w, h, "⌨", h * 0.8, kInk.lighter(160)); }},
      {"virtualkeyboard/kb_default_select", 20, 20,
       [](QPainter& p, double w, double h) { Glyph(p, w, h, "⌨", h * 0.8, kAccent); }},
      {"virtualkeyboard/cand_hot", 64, 40,
       [](QPainter& p, double w, double h) {
         p.setPen(Qt::NoPen);
         // The same RGB as kAccent, spelled out to add an alpha of 40 out of 255; a new accent
         // colour has to be repeated here.
         p.setBrush(QColor(0x2f, 0x80, 0xed, 40));
         p.drawRoundedRect(QRectF(0, 0, w, h), h * 0.2, h * 0.2);
       }},
      // The selected candidate: the hover fill and a bar under the text.
      {"virtualkeyboard/cand_selected", 64, 40,
       [](QPainter& p, double w, double h) {
         p.setPen(Qt::NoPen);
         p.setBrush(QColor(0x2f, 0x80, 0xed, 40));
         p.drawRoundedRect(QRectF(0, 0, w, h), h * 0.2, h * 0.2);
         p.setBrush(QColor(0x1a, 0x5f, 0xb4));
         // A bar 3 pixels high that stops one pixel above the bottom edge: at h = 40 it covers y
         // 36 to 39. The radius of 1.5 is half its height, which rounds the ends fully.
         p.drawRoundedRect(QRectF(w * 0.2, h - 4, w * 0.6, 3), 1.5, 1.5);
       }},
      {"virtualkeyboard/icon_hide", 36, 36,
       [](QPainter& p, double w, double h) { Chevron(p, w, h, true); }},
      {"virtualkeyboard/icon_more", 36, 36,
       [](QPainter& p, double w, double h) { Chevron(p, w, h, true); }},
      {"virtualkeyboard/icon_left", 28, 36,
       [](QPainter& p, double w, double h) {
         p.setPen(Stroke(w * 0.1));
         p.drawPolyline(QPolygonF({QPointF(w * 0.62, h * 0.36), QPointF(w * 0.38, h * 0.5),
                                   QPointF(w * 0.62, h * 0.64)}));
       }},
      {"virtualkeyboard/icon_right", 28, 36,
       [](QPainter& p, double w, double h) {
         p.setPen(Stroke(w * 0.1));
         p.drawPolyline(QPolygonF({QPointF(w * 0.38, h * 0.36), QPointF(w * 0.62, h * 0.5),
                                   QPointF(w * 0.38, h * 0.64)}));
       }},
      {"virtualkeyboard/icon_close", 36, 36,
       [](QPainter& p, double w, double h) {
         p.setPen(Stroke(w * 0.08));
         p.drawLine(QPointF(w * 0.3, h * 0.3), QPointF(w * 0.7, h * 0.7));
         p.drawLine(QPointF(w * 0.7, h * 0.3), QPointF(w * 0.3, h * 0.7));
       }},
      {"virtualkeyboard/icon_pageup", 32, 32,
       [](QPainter& p, double w, double h) { Chevron(p, w, h, false); }},
      {"virtualkeyboard/icon_pagedown", 32, 32,
       [](QPainter& p, double w, double h) { Chevron(p, w, h, true); }},
      {"virtualkeyboard/icon_pageup_disabled", 32, 32,
       [](QPainter& p, double w, double h) { Chevron(p, w, h, false, kFunc); }},
      {"virtualkeyboard/icon_pagedown_disabled", 32, 32,
       [](QPainter& p, double w, double h) { Chevron(p, w, h, true, kFunc); }},
      {"status/cn", 32, 32,
       [](QPainter& p, double w, double h) { Glyph(p, w, h, "中", h * 0.62, kAccent); }},
      {"status/en", 32, 32,
       [](QPainter& p, double w, double h) { Glyph(p, w, h, "英", h * 0.62, kInk); }},
      {"status/caps", 32, 32,
       [](QPainter& p, double w, double h) { Glyph(p, w, h, "A", h * 0.62, kInk); }},
      {"status/cn_sym", 32, 32,
       [](QPainter& p, double w, double h) { Glyph(p, w, h, "。", h * 0.62, kInk); }},
      {"status/en_sym", 32, 32,
       [](QPainter& p, double w, double h) { Glyph(p, w, h, ".", h * 0.7, kInk); }},
      {"status/full", 32, 32,
       [](QPainter& p, double w, double h) {
         p.setPen(Qt::NoPen);
         p.setBrush(kInk);
         p.drawEllipse(QRectF(w * 0.28, h * 0.28, w * 0.44, h * 0.44));
       }},
      {"status/half", 32, 32,
       [](QPainter& p, double w, double h) {
         QPainterPath moon;
         moon.addEllipse(QRectF(w * 0.28, h * 0.28, w * 0.44, h * 0.44));
         // The second circle is shifted right and up and cut out of the first, leaving a crescent
         // at the lower left. Subtracting paths keeps the cut area transparent, which painting
         // over it would not.
         QPainterPath bite;
         bite.addEllipse(QRectF(w * 0.42, h * 0.2, w * 0.44, h * 0.44));
         p.setPen(Qt::NoPen);
         p.setBrush(kInk);
         p.drawPath(moon.subtracted(bite));
       }},
      {"status/jian", 32, 32,
       [](QPainter& p, double w, double h) { Glyph(p, w, h, "简", h * 0.58, kInk); }},
      {"status/fan", 32, 32,
       [](QPainter& p, double w, double h) { Glyph(p, w, h, "繁", h * 0.58, kInk); }},
      {"status/keyboard", 32, 32,
       [](QPainter& p, double w, double h) {
         p.setPen(Stroke(w * 0.06));
         p.setBrush(Qt::NoBrush);
         p.drawRoundedRect(QRectF(w * 0.15, h * 0.3, w * 0.7, h * 0.42), 2, 2);
         // Each point becomes a dot as wide as the pen, 1.92 pixels at w = 32, at x = 0.28, 0.43,
         // 0.58 and 0.73 of the width.
         for (int i = 0; i < 4; ++i) p.drawPoint(QPointF(w * (0.28 + i * 0.15), h * 0.44));
         p.drawLine(QPointF(w * 0.34, h * 0.6), QPointF(w * 0.66, h * 0.6));
       }},
      {"status/symbol", 32, 32,
       [](QPainter& p, double w, double h) { Glyph(p, w, h, "☺", h * 0.6, kInk); }},
      {"status/set", 32, 32,
       [](QPainter& p, double w, double h) {
         p.setPen(Stroke(w * 0.08));
         p.setBrush(Qt::NoBrush);
         p.drawEllipse(QRectF(w * 0.36, h * 0.36, w * 0.28, h * 0.28));
         // Eight teeth at 45 degree steps. Each turns about the image centre, and save and restore
         // keep the rotations from adding up. With their round caps the teeth start at 0.18 of the
         // size from the centre, just where the ring's outer edge ends.
         for (int i = 0; i < 8; ++i) {
           p.save();
           p.translate(w / 2, h / 2);
           p.rotate(45.0 * i);
           p.drawLine(QPointF(0, -h * 0.22), QPointF(0, -h * 0.32));
           p.restore();
         }
       }},
      {"status/voice", 32, 32,
       [](QPainter& p, double w, double h) {
         p.setPen(Stroke(w * 0.07));
         p.setBrush(Qt::NoBrush);
         p.drawRoundedRect(QRectF(w * 0.4, h * 0.18, w * 0.2, h * 0.4), w * 0.1, w * 0.1);
         // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock.
         // Starting at 180 and sweeping 180 gives the lower half, whose bottom at 0.7 * h is where
         // the stem begins.
         p.drawArc(QRectF(w * 0.28, h * 0.3, w * 0.44, h * 0.4), 180 * 16, 180 * 16);
         p.drawLine(QPointF(w * 0.5, h * 0.7), QPointF(w * 0.5, h * 0.82));
       }},
      // The mode button's own look, and the icons of the modes the status bar shows
      // (name, then name + "_select" for hover and press).
      {"status/Mode", 32, 32,
       [](QPainter& p, double w, double h) { Glyph(p, w, h, "拼", h * 0.6, kInk); }},
      {"status/Mode_Hover", 32, 32,
       [](QPainter& p, double w, double h) { Glyph(p, w, h, "拼", h * 0.6, kAccent); }},
      {"status/Mode_Click", 32, 32,
       [](QPainter& p, double w, double h) { Glyph(p, w, h, "拼", h * 0.6, kAccent.darker(130)); }},
      {"status/pinyin", 32, 32,
       [](QPainter& p, double w, double h) { Glyph(p, w, h, "拼", h * 0.6, kInk); }},
      {"status/pinyin_select", 32, 32,
       [](QPainter& p, double w, double h) { Glyph(p, w, h, "拼", h * 0.6, kAccent); }},
      {"status/t9", 32, 32,
       [](QPainter& p, double w, double h) { Glyph(p, w, h, "九", h * 0.6, kInk); }},
      {"status/t9_select", 32, 32,
       [](QPainter& p, double w, double h) { Glyph(p, w, h, "九", h * 0.6, kAccent); }},
      {"status/keyboard_select", 32, 32,
       [](QPainter& p, double w, double h) {
         // Repeats the geometry of status/keyboard in the accent colour, so change both shapes
         // together.
         p.setPen(QPen(kAccent, w * 0.06));
         p.setBrush(Qt::NoBrush);
         p.drawRoundedRect(QRectF(w * 0.15, h * 0.3, w * 0.7, h * 0.42), 2, 2);
         for (int i = 0; i < 4; ++i) p.drawPoint(QPointF(w * (0.28 + i * 0.15), h * 0.44));
         p.drawLine(QPointF(w * 0.34, h * 0.6), QPointF(w * 0.66, h * 0.6));
       }},
      // The T9 keyboard's key focus: a blue frame over the focused cell.
      {"t9/focus", 144, 34,
       [](QPainter& p, double w, double h) {
         p.setPen(QPen(kAccent, h * 0.09));
         p.setBrush(QColor(0x2f, 0x80, 0xed, 36));
         // The inset leaves room for the pen, half of which falls outside the rectangle. At h = 34
         // the inset is 2.04 and half the pen 1.53, so the frame is not clipped.
         p.drawRoundedRect(QRectF(h * 0.06, h * 0.06, w - h * 0.12, h * 0.88), h * 0.18, h * 0.18);
       }},
      {"symbol/icon_min", 36, 36,
       [](QPainter& p, double w, double h) {
         p.setPen(Stroke(w * 0.08));
         p.drawLine(QPointF(w * 0.3, h * 0.55), QPointF(w * 0.7, h * 0.55));
       }},
      {"modal/pinyin", 32, 32,
       [](QPainter& p, double w, double h) { Glyph(p, w, h, "拼", h * 0.6, kAccent); }},
      {"modal/t9", 32, 32,
       [](QPainter& p, double w, double h) { Glyph(p, w, h, "九", h * 0.6, kAccent); }},
      {"modal/english", 32, 32,
       [](QPainter& p, double w, double h) { Glyph(p, w, h, "En", h * 0.5, kAccent); }},
      {"modal/stroke", 32, 32,
       [](QPainter& p, double w, double h) { Glyph(p, w, h, "笔", h * 0.6, kAccent); }},
      {"modal/hand", 32, 32,
       [](QPainter& p, double w, double h) { Glyph(p, w, h, "手", h * 0.6, kAccent); }},
      {"modal/wubi", 32, 32,
       [](QPainter& p, double w, double h) { Glyph(p, w, h, "五", h * 0.6, kAccent); }},
      // Default icons of the mode pop-up's buttons.
      {"modal/kb_default", 24, 24,
       [](QPainter& p, double w, double h) { Glyph(p, w, h, "⌨", h * 0.8, kInk); }},
      {"modal/kb_default_press", 24, 24,
       [](QPainter& p, double w, double h) { Glyph(p, w, h, "⌨", h * 0.8, kInk.lighter(160)); }},
      {"modal/kb_default_select", 24, 24,
       [](QPainter& p, double w, double h) { Glyph(p, w, h, "⌨", h * 0.8, kAccent); }},
  };
}

// Renders one image at one scale and returns false if it cannot be saved. The folders in the
// image's path must exist already, because QImage::save does not create them.
bool Write(const Image& image, const QString& folder, int factor, const char* suffix) {
  QImage out(image.width * factor, image.height * factor, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds uninitialised pixels, so it must be cleared before shapes that leave parts
  // uncovered are drawn.
  out.fill(Qt::transparent);
  QPainter p(&out);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  image.draw(p, out.width(), out.height());
  // Painting has to be finished before the image is saved.
  p.end();
  const QString file = folder + "/img/" + image.name + suffix + ".png";
  return out.save(file, "PNG");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <skin folder>\n", argv[0]);
    return 2;
  }
  // Must be set before the application object is built, since the platform plugin is chosen then.
  // It lets the tool run without a display and replaces any value from the environment.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // Qt needs this object before fonts can be used, and Glyph draws text.
  QGuiApplication app(argc, argv);
  const QString folder = QString::fromLocal8Bit(argv[1]);
  for (const Image& image : Images()) {
    // If the 1x file fails, the 2x one is not tried. The message gives the name without suffix, so
    // it does not tell which size failed.
    if (!Write(image, folder, 1, "") || !Write(image, folder, 2, "@2x")) {
      std::fprintf(stderr, "cannot write %s\n", image.name);
      return 1;
    }
  }
  return 0;
}
