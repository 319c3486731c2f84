// Painting into the window's buffer, checked pixel by pixel: colours,
// text, images by button state, rounded corners, lines and clips, partial
// repaints, scale changes and the shared map. Offscreen.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <QColor>
#include <QImage>
#include <cstring>
#include <string>

#include "ui_test_util.h"
#include "vexa/ui/ui_app.h"
#include "vexa/ui/ui_controls.h"
#include "vexa/ui/ui_render.h"

namespace {

using vexa::ui::test::BuiltWindow;
using vexa::ui::test::ScratchDir;

// Paints small windows into their pixel buffers and compares single pixels with expected colours.
// A test builds a window from markup or attaches a root, changes something, then reads pixels;
// fetching the buffer also paints what is pending, so few tests call Paint themselves. Some keep
// the buffer pointer and plant marker bytes, which tell a partial repaint from a full one. The
// resource path and store are process-wide, so tests that load images set them up for themselves.
class RenderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(CUIApp::Init(0, nullptr)); }
};

// Unpremultiplied 0xAARRGGBB of a buffer pixel.
uint32_t Pixel(CUIWindow& w, int x, int y) {
  // Fetches the buffer anew on each call, so a setter followed by a read sees the new colour. A
  // point past the right or bottom edge gives 0, the same as a transparent pixel; x and y must not
  // be negative.
  unsigned char* pixels = nullptr;
  int width = 0, height = 0, size = 0;
  if (w.GetRenderData(pixels, width, height, size) != 0 || x >= width || y >= height) return 0;
  uint32_t v;
  // Rows are packed, 4 bytes a pixel: in a buffer 100 wide, (5, 45) starts at byte (45 * 100 + 5)
  // * 4 = 18020.
  std::memcpy(&v, pixels + (static_cast<size_t>(y) * width + x) * 4, 4);
  // The buffer holds premultiplied colour: red at alpha 0x80 is stored as 0x80800000 and comes
  // back as 0x80ff0000. Opaque pixels pass unchanged and can be compared exactly.
  return qUnpremultiply(v);
}

uint32_t Alpha(uint32_t argb) { return argb >> 24; }

TEST_F(RenderTest, ColoursTextAndRoundedCorners) {
  BuiltWindow w(R"(<Container bkcolor="#ff0000">
                     <Control name="blue" float="true" pos="10,10,30,30" bkcolor="#0000ff"/>
                     <Label name="text" float="true" pos="40,0,100,40" bkcolor="#ffffff"
                            textcolor="#000000" text="你好" align="center"/>
                     <Control name="half" float="true" pos="0,40,10,50" bkcolor="#800000ff"/>
                   </Container>)",
                {100, 50});
  unsigned char* pixels = nullptr;
  int width = 0, height = 0, size = 0;
  ASSERT_EQ(w.GetRenderData(pixels, width, height, size), 0);
  EXPECT_EQ(width, 100);
  EXPECT_EQ(height, 50);
  EXPECT_EQ(size, 100 * 50 * 4);
  EXPECT_EQ(Pixel(w, 5, 5), 0xffff0000u);
  EXPECT_EQ(Pixel(w, 20, 20), 0xff0000ffu);
  EXPECT_EQ(Pixel(w, 30, 30), 0xffff0000u) << "right and bottom edges are outside";
  // Half-transparent blue over red.
  const QColor blend = QColor::fromRgba(Pixel(w, 5, 45));
  // Alpha 0x80 over opaque red leaves roughly 128 blue and 127 red; the loose bounds prove both
  // are there without fixing the rounding.
  EXPECT_GT(blend.blue(), 100);
  EXPECT_GT(blend.red(), 100);
  // The glyphs leave dark pixels in the middle of the label, none at its edges.
  int dark = 0;
  // Scans 50 x 30 pixels inside the label, so the centred glyphs are hit wherever the font puts
  // them, and counts only dark ones, not pale smoothed edges.
  for (int y = 5; y < 35; ++y) {
    for (int x = 45; x < 95; ++x) dark += QColor::fromRgba(Pixel(w, x, y)).lightness() < 100;
  }
  EXPECT_GT(dark, 30);
  EXPECT_EQ(Pixel(w, 41, 1), 0xffffffffu);

  w.SetWindowRoundedCorner(8);
  EXPECT_EQ(Alpha(Pixel(w, 0, 0)), 0u);
  EXPECT_EQ(Alpha(Pixel(w, 99, 49)), 0u);
  EXPECT_EQ(Pixel(w, 8, 8), 0xffff0000u);

  // Window transparency: every pixel at half its alpha, colours kept.
  w.SetWindowTransparent(0.5);
  // 255 * 0.5 is 127.5, so the tolerance admits either rounding. The colour below still reads as
  // full red because Pixel divides the alpha out again.
  EXPECT_NEAR(Alpha(Pixel(w, 8, 8)), 0x80, 2);
  EXPECT_EQ(Pixel(w, 8, 8) & 0xffffffu, 0xff0000u);
  EXPECT_NEAR(Alpha(Pixel(w, 20, 20)), 0x80, 2);
}

// Draws a line under a clip of its own and a dot after lifting it, so single pixels tell whether
// clips are applied and removed. The coordinates assume a control at the window's origin.
class LinePad : public CUIControl {
 public:
  void PaintContent(CUIRender* render) override {
    CUIRect clip = GetPos();
    // The rect holds an amount for each side: for a width of 100 only the right edge moves, by 50.
    clip.Deflate(CUIRect(0, 0, GetPos().GetWidth() / 2, 0));  // the left half only
    render->GenerateClip(clip);
    // Three points make two segments, along y = 10 and then down x = 99. The count passed to
    // DrawLine must match the array.
    const tagPOINT line[] = {{0, 10}, {99, 10}, {99, 40}};
    render->DrawLine(line, 3, 4, 0xff00ff00u);
    render->ClearClip();
    const tagPOINT dot[] = {{80, 30}};
    render->DrawLine(dot, 1, 6, 0xff00ff00u);
  }
};

// A text wider than its fixed box ends in an ellipsis of whole glyphs:
// nothing is cut at the box's right edge. A box sized by its text keeps it.
TEST_F(RenderTest, TextWiderThanItsBoxEndsInAnEllipsis) {
  BuiltWindow w(R"(<Container bkcolor="#ffffff">
                     <Label name="fixed" float="true" pos="0,0,60,30" textcolor="#000000"
                            text="输入方式输入方式"/>
                     <Label name="fits" float="true" pos="0,30,200,60" textcolor="#000000"
                            text="输入方式"/>
                   </Container>)",
                {200, 60});
  // Counts dark pixels in a half-open box: ink(58, 60, 0, 30) looks at columns 58 and 59 only. The
  // labels have no background of their own, so dark means glyph.
  auto ink = [&](int x0, int x1, int y0, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) n += QColor::fromRgba(Pixel(w, x, y)).lightness() < 128;
    }
    return n;
  };
  auto* fixed = static_cast<CUILabel*>(w.FindControl("fixed"));
  // GetTextSize measures the whole text, not the shortened one. With a font narrow enough to fit,
  // the checks below would prove nothing, so the test stops here.
  ASSERT_GT(fixed->GetTextSize().cx, 60) << "the text is wider than its box";
  EXPECT_GT(ink(0, 20, 0, 30), 10) << "the first glyph";
  EXPECT_EQ(ink(58, 60, 0, 30), 0) << "no glyph cut at the right edge";
  auto* fits = static_cast<CUILabel*>(w.FindControl("fits"));
  const int width = static_cast<int>(fits->GetTextSize().cx);
  // The last quarter of the width is where the fourth of four characters stands: columns 48 to 63
  // if the text is 64 wide.
  EXPECT_GT(ink(width * 3 / 4, width, 30, 60), 10) << "the last glyph of a text that fits";
}

TEST_F(RenderTest, LinesKeepToTheClip) {
  CUIWindow w;
  w.AttachRoot(std::make_unique<LinePad>());
  w.ReSize({100, 50});
  EXPECT_EQ(Pixel(w, 20, 10), 0xff00ff00u);
  // The pad has no background colour, so a pixel on which nothing was drawn keeps alpha 0.
  EXPECT_EQ(Alpha(Pixel(w, 70, 10)), 0u) << "clipped away";
  EXPECT_EQ(Alpha(Pixel(w, 99, 30)), 0u) << "the second segment is in the right half";
  EXPECT_EQ(Pixel(w, 80, 30), 0xff00ff00u) << "drawn after ClearClip";

  // Inside a container, ClearClip still keeps to the container's inset area.
  CUIWindow boxed;
  auto box = std::make_unique<CUIContainer>();
  // The right inset of 25 ends the inner area at x = 75, so the dot at x = 80 must stay hidden
  // even after ClearClip.
  box->SetInset(CUIRect(0, 0, 25, 0));
  box->Add(new LinePad());
  boxed.AttachRoot(std::move(box));
  boxed.ReSize({100, 50});
  EXPECT_EQ(Pixel(boxed, 20, 10), 0xff00ff00u);
  EXPECT_EQ(Alpha(Pixel(boxed, 80, 30)), 0u) << "outside the container's inset area";
}

TEST_F(RenderTest, PartialRepaintTouchesOnlyTheInvalidArea) {
  BuiltWindow w(R"(<Container bkcolor="#ffffff">
                     <Control name="a" float="true" pos="0,0,10,10" bkcolor="#000000"/>
                     <Control name="b" float="true" pos="50,20,60,30" bkcolor="#000000"/>
                   </Container>)",
                {100, 50});
  ASSERT_TRUE(w.Paint());
  const uint64_t painted = w.GetPaintCount();
  EXPECT_FALSE(w.Paint()) << "nothing is invalid";
  w.FindControl("b")->SetBkColor(0xff00ff00u);
  EXPECT_EQ(w.GetDirtyRect(), CUIRect(50, 20, 60, 30));
  // Prove that the repaint is partial: overwrite a pixel outside the dirty
  // area and see it survive the repaint.
  unsigned char* pixels = nullptr;
  int width = 0, height = 0, size = 0;
  // No Paint call comes between the colour change and this fetch, yet the paint count rises by
  // one: the fetch does the painting.
  ASSERT_EQ(w.GetRenderData(pixels, width, height, size), 0);
  EXPECT_EQ(w.GetPaintCount(), painted + 1);
  EXPECT_EQ(Pixel(w, 55, 25), 0xff00ff00u);
  // These four bytes are pixel (0, 0), inside "a" and far from "b". The test relies on the pointer
  // staying valid while the window keeps its size.
  std::memset(pixels, 0x7f, 4);
  // A second change forces a real repaint; without it the marker would survive for lack of any
  // painting.
  w.FindControl("b")->SetBkColor(0xffff0000u);
  EXPECT_EQ(Pixel(w, 55, 25), 0xffff0000u);
  EXPECT_EQ(pixels[0], 0x7f);
}

TEST_F(RenderTest, LayoutChangesRepaintWhatMovedAndNothingElse) {
  // The label has no width set and takes that of its text, so a longer text pushes "after" to the
  // right while "still", before it, keeps its place.
  BuiltWindow w(R"(<HorizontalLayout bkcolor="#ffffff">
                     <Control name="still" width="20" bkcolor="#000000"/>
                     <Label name="text" text="a" textcolor="#000000"/>
                     <Control name="after" width="10" bkcolor="#0000ff"/>
                     <Control/></HorizontalLayout>)",
                {200, 20});
  unsigned char* pixels = nullptr;
  int width = 0, height = 0, size = 0;
  ASSERT_EQ(w.GetRenderData(pixels, width, height, size), 0);
  const long after_left = w.FindControl("after")->GetPos().left;
  std::memset(pixels, 0x7f, 4);  // a marker inside "still", which never moves
  w.FindControl("text")->SetText("a longer text");
  // Runs the layout now, because the next line reads a position without fetching the buffer first.
  w.UpdateLayout();
  EXPECT_GT(w.FindControl("after")->GetPos().left, after_left);
  const long after_now = w.FindControl("after")->GetPos().left;
  EXPECT_EQ(Pixel(w, after_now + 5, 10), 0xff0000ffu);
  // Row 1, not the middle: the longer label may now cover this place, and its glyphs could be dark
  // further down.
  EXPECT_EQ(Pixel(w, after_left + 5, 1), 0xffffffffu) << "the old place is cleared";
  EXPECT_EQ(pixels[0], 0x7f) << "the control that did not move was not repainted";
  // Hiding leaves the parent's background, not the control's old pixels.
  w.FindControl("after")->SetVisible(false);
  EXPECT_EQ(Pixel(w, after_now + 5, 10), 0xffffffffu);
}

TEST_F(RenderTest, ButtonImagesFollowTheState) {
  const std::string dir = ScratchDir() + "/images";
  ASSERT_EQ(::system(("mkdir -p " + dir).c_str()), 0);
  // One flat colour per file, so a single pixel names the image that was drawn, however it is
  // stretched.
  const struct {
    const char* file;
    QRgb colour;
  } images[] = {{"n.png", 0xff0000ff}, {"h.png", 0xff00ff00}, {"p.png", 0xffff0000},
                {"s.png", 0xffffff00}, {"f.png", 0xff00ffff}, {"d.png", 0xff808080}};
  for (const auto& image : images) {
    QImage img(4, 4, QImage::Format_ARGB32);
    img.fill(image.colour);
    ASSERT_TRUE(img.save(QString::fromStdString(dir + "/" + image.file)));
  }
  // An archive left in memory would be read in place of the folder, so it is dropped before the
  // path is set.
  CResourceMgr::ClearResourceMemory();
  CResourceMgr::SetResourePath(dir.c_str());
  StyleManager styles;
  styles.AddImage("selected", "s.png");  // a name of the skin's image table
  // The two controls share a row 40 wide: x = 10 falls in the button and x = 30 in the option.
  BuiltWindow w(R"(<HorizontalLayout>
                     <Button name="b" normalimage="n.png" hotimage="h.png" pushedimage="p.png"
                             focusedimage="f.png" disabledimage="d.png"/>
                     <Option name="o" normalimage="n.png" hotimage="h.png" selectedimage="selected"/>
                   </HorizontalLayout>)",
                {40, 20}, &styles);
  auto* b = static_cast<CUIButton*>(w.FindControl("b"));
  auto* o = static_cast<CUIOption*>(w.FindControl("o"));
  // Hot alone expects the blue of n.png, not the green of h.png, because the opaque normal image
  // covers the hot one. No case here expects green.
  const struct {
    unsigned int state;
    uint32_t expected;
  } cases[] = {{0, 0xff0000ffu},
               {UISTATE_FOCUSED, 0xff00ffffu},
               // The hot image lies under the state's own (opaque here).
               {UISTATE_FOCUSED | UISTATE_HOT, 0xff00ffffu},
               {UISTATE_HOT, 0xff0000ffu},
               {UISTATE_HOT | UISTATE_PUSHED, 0xffff0000u},
               {UISTATE_PUSHED, 0xffff0000u}};
  for (const auto& c : cases) {
    b->SetButtonState(c.state);
    b->Invalidate();
    EXPECT_EQ(Pixel(w, 10, 10), c.expected) << c.state;
  }
  // A competing state is set before disabling. Blue afterwards fits both hot and no state at all,
  // so the check does not tell whether the hot bit was kept.
  b->SetButtonState(UISTATE_HOT);
  b->SetEnabled(false);
  EXPECT_EQ(Pixel(w, 10, 10), 0xff808080u) << "disabled wins over every other state";
  b->SetEnabled(true);
  EXPECT_EQ(Pixel(w, 10, 10), 0xff0000ffu);
  EXPECT_EQ(Pixel(w, 30, 10), 0xff0000ffu);
  o->Selected(true, false);
  EXPECT_EQ(Pixel(w, 30, 10), 0xffffff00u);
  o->SetButtonState(o->GetButtonState() | UISTATE_HOT);
  EXPECT_EQ(Pixel(w, 30, 10), 0xffffff00u) << "the selected image wins over the hot one";
  o->Selected(false, false);
  EXPECT_EQ(Pixel(w, 30, 10), 0xff0000ffu);
  EXPECT_NE(w.GetResourceMgr().GetImage("n.png"), nullptr);
  EXPECT_EQ(w.GetResourceMgr().GetImage("n.png")->width, 4);
  EXPECT_FALSE(w.GetResourceMgr().AddImage("missing.png"));
  // Another skin with a file of the same name: its image is drawn.
  const std::string other = dir + "/other";
  ASSERT_EQ(::system(("mkdir -p " + other).c_str()), 0);
  QImage green(4, 4, QImage::Format_ARGB32);
  green.fill(0xff00ff00);
  ASSERT_TRUE(green.save(QString::fromStdString(other + "/n.png")));
  // The name n.png stays the same and only the path changes, so an image cached by name alone
  // would still draw blue here.
  CResourceMgr::SetResourePath(other.c_str());
  b->SetButtonState(0);
  b->Invalidate();
  EXPECT_EQ(Pixel(w, 10, 10), 0xff00ff00u);
  CResourceMgr::SetResourePath("");
}

TEST_F(RenderTest, ScaleChangeResizesAndRepaints) {
  BuiltWindow w(R"(<Container bkcolor="#ffffff">
                     <Control float="true" pos="10,10,20,20" bkcolor="#0000ff"/></Container>)",
                {40, 30});
  ASSERT_TRUE(w.Paint());
  // The buffer doubles from 40 x 30 to 80 x 60 and the child's 10 to 20 becomes 20 to 40, so (38,
  // 38) is blue and (18, 18) still white.
  w.OnScaleChange(2.0, 2.0, true);
  unsigned char* pixels = nullptr;
  int width = 0, height = 0, size = 0;
  ASSERT_EQ(w.GetRenderData(pixels, width, height, size), 0);
  EXPECT_EQ(width, 80);
  EXPECT_EQ(height, 60);
  EXPECT_EQ(w.GetSize(), (tagSIZE{40, 30})) << "the window's own size stays logical";
  EXPECT_EQ(Pixel(w, 38, 38), 0xff0000ffu);
  EXPECT_EQ(Pixel(w, 18, 18), 0xffffffffu);
  // Pointer positions from the native window (device pixels) are scaled back.
  w.OnNativePointer(UIEVENT_BUTTONDOWN, 30, 30);
  // Device point (30, 30) is logical (15, 15), inside the child. Taken unscaled it would miss the
  // child.
  EXPECT_EQ(w.GetFocus(), w.GetRoot()->GetItemAt(0));
}

class SharedWindow : public CUIWindow {
 public:
  bool UseSharedMap() override { return true; }
  bool IsVirtualWindow() const override { return true; }
};

TEST_F(RenderTest, RenderDataByNameAndSharedMap) {
  SharedWindow w;
  CDialogBuilder builder;
  w.AttachRoot(builder.CreateFromText(R"(<Control bkcolor="#12345678"/>)", nullptr, &w));
  ASSERT_TRUE(w.Create(nullptr, "shared_test", 0, 0, 8, 4));
  unsigned char* pixels = nullptr;
  int width = 0, height = 0, size = 0;
  ASSERT_EQ(CUIApp::GetRenderData("shared_test", pixels, width, height, size), 0);
  EXPECT_EQ(width * height * 4, size);
  // The mmap and memcmp below go on using these variables, so the test also relies on a failed
  // lookup leaving them alone.
  EXPECT_EQ(CUIApp::GetRenderData("no_such_window", pixels, width, height, size), -1);
  const std::string name = w.GetRenderSharedMapName();
  ASSERT_EQ(name.rfind("/proc/", 0), 0u) << name;
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A second, read-only mapping of the same memory, such as another process could make; equal
  // bytes show that the painted pixels are visible through it.
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  EXPECT_EQ(std::memcmp(map, pixels, size), 0);
  // Only alpha is compared: premultiplying by so low an alpha as 0x12 loses precision in the
  // colour channels.
  EXPECT_EQ(qUnpremultiply(*static_cast<uint32_t*>(map)) >> 24, 0x12u);
  ::munmap(map, size);
  ::close(fd);
  w.Close();
  EXPECT_EQ(CUIApp::GetRenderData("shared_test", pixels, width, height, size), -1);
}

}  // namespace

namespace {

// A small PNG file whose header claims width x height pixels.
void WriteHugePng(const std::string& path, uint32_t width, uint32_t height) {
  // Starts from a real 1 x 1 image and changes only its header, so the pixel data never matches a
  // larger claim.
  QImage tiny(1, 1, QImage::Format_ARGB32);
  tiny.fill(0xff0000ff);
  ASSERT_TRUE(tiny.save(QString::fromStdString(path), "PNG"));
  FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  unsigned char ihdr[17];  // "IHDR" and its 13 data bytes, after the 8-byte signature and length
  std::fseek(f, 12, SEEK_SET);
  ASSERT_EQ(std::fread(ihdr, 1, sizeof ihdr, f), sizeof ihdr);
  // PNG numbers are big-endian: 12000 is 0x2ee0, stored as 00 00 2e e0. Width follows the four
  // type bytes, then height.
  for (int i = 0; i < 4; ++i) {
    ihdr[4 + i] = static_cast<unsigned char>(width >> (24 - 8 * i));
    ihdr[8 + i] = static_cast<unsigned char>(height >> (24 - 8 * i));
  }
  // The checksum covers the chunk's type and data. With a stale one a decoder could reject the
  // file as damaged, and the test would pass for the wrong reason.
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), ihdr, sizeof ihdr);
  unsigned char crc_bytes[4];
  for (int i = 0; i < 4; ++i) crc_bytes[i] = static_cast<unsigned char>(crc >> (24 - 8 * i));
  // The read left the position at 29, and C requires a reposition between reading and writing the
  // same stream. Writing 17 bytes from 12 then puts the checksum at 29, its place.
  std::fseek(f, 12, SEEK_SET);
  std::fwrite(ihdr, 1, sizeof ihdr, f);
  std::fwrite(crc_bytes, 1, 4, f);
  std::fclose(f);
}

TEST_F(RenderTest, HugeWindowsAndImagesAreRefused) {
  BuiltWindow w(R"(<Container bkcolor="#ffffff"/>)", {40, 30});
  w.ReSize({30000, 30000});
  EXPECT_EQ(w.GetSize(), (tagSIZE{40, 30})) << "a side above 16384 device pixels is refused";
  w.ReSize({16384, 10});
  // The limit is inclusive, and a refused size leaves the old one in place instead of being
  // clamped.
  EXPECT_EQ(w.GetSize(), (tagSIZE{16384, 10}));
  // 16384 * 2 is 32768: the limit counts device pixels, so a change of scale is checked like a
  // change of size.
  w.OnScaleChange(2.0, 1.0, true);
  EXPECT_DOUBLE_EQ(w.GetScaleX(), 1.0) << "the scale would make it too wide";
  w.ReSize({40, 30});

  const std::string dir = ScratchDir() + "/huge";
  ASSERT_EQ(::system(("mkdir -p " + dir).c_str()), 0);
  // 144 million pixels, or 576 MB at 4 bytes each, from a tiny file. Each side is below 16384, so
  // a side limit like the window's would not catch it.
  WriteHugePng(dir + "/huge.png", 12000, 12000);
  // The counterpart: the same patching with the true size must load, which shows that the
  // rewritten header is sound and huge.png fails for its size.
  WriteHugePng(dir + "/fine.png", 1, 1);
  CResourceMgr::ClearResourceMemory();
  CResourceMgr::SetResourePath(dir.c_str());
  EXPECT_EQ(w.GetResourceMgr().GetImage("huge.png"), nullptr) << "refused before decoding";
  EXPECT_NE(w.GetResourceMgr().GetImage("fine.png"), nullptr);
  CResourceMgr::SetResourePath("");
}

}  // namespace
