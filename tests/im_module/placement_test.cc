// Window placement of the input-method module base: every worked example as
// one table.
#include "test_module.h"

namespace im_test {
namespace {

// Chooses which of the module's four placement calculations Place runs for a row.
enum class Calc { composition, status, soft_keyboard, t9 };

// One placement example: the settings, cursor, windows and monitors going in, and the rectangle
// that must come out. The windows are what the panel reports, keyed by "composition", "status" or
// "softkeyboard"; a name left out means the panel has no rectangle for it.
struct Case {
  const char* name;
  Calc calc;
  std::string ini;
  Rect cursor;
  std::map<std::string, Rect> windows;
  std::vector<Monitor> monitors;  // empty: no multi-monitor module
  const char* scale;              // QT_SCALE_FACTOR, or null
  // Composition and status calculations yield a position only, so their rows expect w and h to
  // keep the -7 that Place starts with.
  Rect expected;                  // x, y (and w, h for the rectangles)
  // When true, the module is told beforehand that the status bar was last placed on the 1920x1080
  // monitor at 0,0. The bar then keeps its reported place, within limits, instead of going to the
  // default one.
  bool unchanged_status_monitor = false;
  const char* screen_scales = nullptr;  // QT_SCREEN_SCALE_FACTORS, or null
};

const std::vector<Monitor> kOne = {{{0, 0, 1920, 1080}, true}};

// Runs one example from a clean start. Plugins, environment and ini are prepared before the module
// is built, the panel's values before OnActivate reads them, and the cursor before the calculation
// that uses it. Returns the rectangle as the calculation left it.
Rect Place(const Case& c) {
  ResetPlugins();
  TestPlugins().monitors = c.monitors;
  // A null scale removes the variable rather than leaving it alone, so a scale set on the desktop
  // running the tests cannot shift the results.
  c.scale ? setenv("QT_SCALE_FACTOR", c.scale, 1) : unsetenv("QT_SCALE_FACTOR");
  c.screen_scales ? setenv("QT_SCREEN_SCALE_FACTORS", c.screen_scales, 1)
                  : unsetenv("QT_SCREEN_SCALE_FACTORS");
  // The second argument says whether the ini names the multi-monitor module; a row without
  // monitors runs without it.
  TestModule m(FrontendIni(c.ini, !c.monitors.empty()));
  m.Reload(true, false, true);
  m.panel()->windows = c.windows;
  // An ini containing the text "dpi" makes the panel report DPI awareness, which is why some rows
  // carry an otherwise empty [dpi] section.
  m.panel()->values["config_dpi_awareness"] = c.ini.find("dpi") != std::string::npos ? "1" : "0";
  m.OnActivate();  // settings are read afresh
  m.cursor[0] = c.cursor.x, m.cursor[1] = c.cursor.y;
  m.cursor[2] = c.cursor.w, m.cursor[3] = c.cursor.h;
  if (c.unchanged_status_monitor) m.set_last_status_monitor(0, 0, 1920, 1080);
  // None of the rows expects -7 from a calculation, so the value marks an output that was not
  // written. The T9 row that is not fixed shows the difference: its four outputs are set to -1.
  Rect r{-7, -7, -7, -7};
  switch (c.calc) {
    case Calc::composition:
      m.CalculateCompositionWindowPosition(r.x, r.y);
      break;
    case Calc::status:
      m.CalculateStatusWindowPosition(r.x, r.y);
      break;
    case Calc::soft_keyboard:
      m.CalculateSoftKeyboardWindowRectangle(r.x, r.y, r.w, r.h);
      break;
    case Calc::t9:
      m.CalculateT9KeyboardWindowRectangle(r.x, r.y, r.w, r.h);
      break;
  }
  // Environment variables outlive the call, and later tests in the process would otherwise inherit
  // them.
  unsetenv("QT_SCALE_FACTOR");
  unsetenv("QT_SCREEN_SCALE_FACTORS");
  return r;
}

// Composition window, 300x40 on 1920x1080: with the cursor at 100,100 and 20 high it goes to
// 100,120. At 1800,1050 it would end at 2100 and 1110, so x becomes 1920-300=1620 and y becomes
// 1050-40=1010, above the cursor. On a monitor 200 wide the same push gives -100, which is raised
// to 0. A fixed anchor replaces the cursor at 0,0 only if x and y are both present and at least 1.
TEST(Placement, WorkedExamples) {
  const Rect comp{0, 0, 300, 40};
  // Status bar, 200x40: a bar reported at x=1800 on its unchanged monitor would end at 2000, so it
  // is pulled back to 1920-200=1720, while one at 100 stays. Without the multi-monitor module,
  // x=100 is raised to 384 and y is kept. A reported width of 0 leaves the bar where it is, since
  // no default place can be worked out from it. A scale of 0.5 counts as 1 for this window.
  const Rect status{0, 0, 200, 40};
  // Soft keyboard on 1920x1080: the default 1080x432 is centred at (1920-1080)/2=420 and ends 128
  // above the bottom, 1080-128-432=520. With DPI awareness the size alone is divided by the scale:
  // 2 gives 540x216, still at 420,520. A fixed width or height below 1 is a share of the monitor,
  // 0.5 of 1920 being 960, and larger values are pixels. A fixed x and y of 0 count as not given,
  // so the keyboard is centred as before. By orientation, a monitor wider than high takes widthH
  // and heightH.
  const Case cases[] = {
      {"below right of the cursor",
       Calc::composition,
       "",
       {100, 100, 0, 20},
       {{"composition", comp}},
       kOne,
       nullptr,
       {100, 120, -7, -7}},
      {"flipped above, pushed left",
       Calc::composition,
       "",
       {1800, 1050, 0, 20},
       {{"composition", comp}},
       kOne,
       nullptr,
       {1620, 1010, -7, -7}},
      {"fixed anchor at 0,0",
       Calc::composition,
       "[FixedCompositionWindow_0_0]\nx=500\ny=600\n",
       {0, 0, 0, 0},
       {{"composition", comp}},
       kOne,
       nullptr,
       {500, 600, -7, -7}},
      {"anchor needs both keys",
       Calc::composition,
       "[FixedCompositionWindow_0_0]\nx=500\n",
       {0, 0, 0, 0},
       {{"composition", comp}},
       kOne,
       nullptr,
       {0, 0, -7, -7}},
      {"anchor below 1 ignored",
       Calc::composition,
       "[FixedCompositionWindow_0_0]\nx=0\ny=600\n",
       {0, 0, 0, 0},
       {{"composition", comp}},
       kOne,
       nullptr,
       {0, 0, -7, -7}},
      {"never left of the monitor",
       Calc::composition,
       "",
       {50, 100, 0, 20},
       {{"composition", comp}},
       {{{0, 0, 200, 1080}, true}},
       nullptr,
       {0, 120, -7, -7}},
      // Its bottom right 384 left of and 128 above the monitor's.
      {"status default",
       Calc::status,
       "",
       {},
       {{"status", {700, 300, 200, 40}}},
       kOne,
       nullptr,
       {1920 - 384 - 200, 1080 - 128 - 40, -7, -7}},
      {"status default upright",
       Calc::status,
       "",
       {},
       {{"status", {700, 300, 200, 40}}},
       {{{0, 0, 1080, 1920}, true}},
       nullptr,
       {1080 - 200 - 384, 1920 - 128 - 40, -7, -7}},
      {"status without size stays",
       Calc::status,
       "",
       {},
       {{"status", {700, 300, 0, 40}}},
       kOne,
       nullptr,
       {700, 300, -7, -7}},
      {"status corner rule",
       Calc::status,
       "",
       {},
       {{"status", {100, 500, 200, 40}}},
       kOne,
       nullptr,
       {100, 500, -7, -7},
       true},
      {"status kept on its monitor",
       Calc::status,
       "",
       {},
       {{"status", {1800, 500, 200, 40}}},
       kOne,
       nullptr,
       {1720, 500, -7, -7},
       true},
      {"status margin without module",
       Calc::status,
       "",
       {},
       {{"status", {100, 500, 200, 40}}},
       {},
       nullptr,
       {384, 500, -7, -7},
       true},
      {"status scale below 1 is 1",
       Calc::status,
       "",
       {},
       {{"status", status}},
       kOne,
       "0.5",
       {1336, 912, -7, -7}},
      {"status scaled 2",
       Calc::status,
       "",
       {},
       {{"status", {5, 5, 200, 40}}},
       kOne,
       "2",
       {(960 - 100) * 2 - 384, (540 - 20) * 2 - 128, -7, -7}},
      {"soft keyboard centred",
       Calc::soft_keyboard,
       "",
       {100, 100, 0, 20},
       {},
       kOne,
       nullptr,
       {420, 520, 1080, 432}},
      // Larger than its monitor: at the monitor's top left, never off it.
      {"soft keyboard small monitor",
       Calc::soft_keyboard,
       "",
       {10, 10, 0, 20},
       {},
       {{{0, 0, 30, 30}, true}},
       nullptr,
       {0, 0, 1024, 409}},
      {"soft keyboard keeps its place",
       Calc::soft_keyboard,
       "",
       {100, 100, 0, 20},
       {{"softkeyboard", {300, 200, 800, 300}}},
       kOne,
       nullptr,
       {300, 200, 800, 300}},
      {"soft keyboard as wide as the monitor keeps its place",
       Calc::soft_keyboard,
       "",
       {100, 100, 0, 20},
       {{"softkeyboard", {0, 300, 1920, 560}}},
       kOne,
       nullptr,
       {0, 300, 1920, 560}},
      {"soft keyboard dpi scale 0.5",
       Calc::soft_keyboard,
       "[dpi]\n",
       {100, 100, 0, 20},
       {},
       kOne,
       "0.5",
       {420, 520, 2160, 864}},
      {"soft keyboard dpi scale 2",
       Calc::soft_keyboard,
       "[dpi]\n",
       {100, 100, 0, 20},
       {},
       kOne,
       "2",
       {420, 520, 540, 216}},
      {"soft keyboard dpi, Qt's screen scale 2",
       Calc::soft_keyboard,
       "[dpi]\n",
       {100, 100, 0, 20},
       {},
       kOne,
       nullptr,
       {420, 520, 540, 216},
       false,
       "2"},
      {"soft keyboard dpi, Qt's scales multiply",
       Calc::soft_keyboard,
       "[dpi]\n",
       {100, 100, 0, 20},
       {},
       kOne,
       "0.5",
       {420, 520, 1080, 432},
       false,
       "2;3"},
      {"soft keyboard no dpi ignores scale",
       Calc::soft_keyboard,
       "",
       {100, 100, 0, 20},
       {},
       kOne,
       "0.5",
       {420, 520, 1080, 432}},
      {"fixed share",
       Calc::soft_keyboard,
       "[FixedSoftKeyboard]\nfixed=true\nwidth=0.5\nheight=0.3\nx=0\ny=0\n",
       {100, 100, 0, 20},
       {},
       kOne,
       nullptr,
       {480, 628, 960, 324}},
      {"fixed lengths",
       Calc::soft_keyboard,
       "[FixedSoftKeyboard]\nfixed=true\nwidth=800\nheight=300\n",
       {100, 100, 0, 20},
       {},
       kOne,
       nullptr,
       {560, 652, 800, 300}},
      {"fixed place",
       Calc::soft_keyboard,
       "[FixedSoftKeyboard]\nfixed=true\nwidth=800\nheight=0.5\nx=30\ny=40\n",
       {100, 100, 0, 20},
       {},
       kOne,
       nullptr,
       {30, 40, 800, 540}},
      {"fixed by orientation",
       Calc::soft_keyboard,
       "[FixedSoftKeyboard]\nfixed=true\n[FixedSoftKeyboard_AutoHorizontalVertical]\n"
       "enabled=true\nwidthH=0.25\nheightH=0.5\nwidthV=0.9\nheightV=0.9\n",
       {100, 100, 0, 20},
       {},
       kOne,
       nullptr,
       {720, 412, 480, 540}},
      {"t9 not fixed", Calc::t9, "", {}, {}, kOne, nullptr, {-1, -1, -1, -1}},
      {"t9 fixed",
       Calc::t9,
       "[FixedT9Keyboard]\nfixed=true\nx=5\ny=6\nwidth=7\nheight=8\n",
       {},
       {},
       kOne,
       nullptr,
       {5, 6, 7, 8}},
  };
  // Place resets the plugins and builds a new module for each row, so rows do not depend on their
  // order.
  for (const Case& c : cases) EXPECT_EQ(Place(c), c.expected) << c.name;
}

// The status bar's first placement, whatever the desktop's scale: the panel
// reports the bar's size in pixels (its logical size times the scale) and
// the bar ends 384 pixels left of and 128 above the monitor's bottom right.
// Qt's per-screen scale (QT_SCREEN_SCALE_FACTORS, the primary screen first)
// places as its global one does.
TEST(Placement, StatusFirstPlacementAtScale1And2) {
  struct Row {
    Rect monitor;
    const char* scale;
    // The scale that should result, used to size the bar in pixels. Of the per-screen list the
    // first entry counts, multiplied by the global scale: "2;1" alone gives 2, and "1;2" with a
    // global 2 gives 2 as well.
    int factor;
    const char* screen_scales = nullptr;
  };
  const Row rows[] = {{{0, 0, 1920, 1080}, nullptr, 1},
                      {{0, 0, 1920, 1080}, "2", 2},
                      {{0, 0, 1280, 800}, nullptr, 1},
                      {{0, 0, 1280, 800}, "2", 2},
                      {{1920, 0, 2560, 1440}, "2", 2},
                      {{0, 0, 1920, 1080}, nullptr, 2, "2"},
                      {{1920, 0, 2560, 1440}, nullptr, 2, "2;1"},
                      {{0, 0, 1920, 1080}, "2", 2, "1;2"}};
  for (const Row& row : rows) {
    // The first placement must not depend on where the panel says the bar is, so an untouched 0,0
    // and an arbitrary 662,304 have to end at the same place.
    for (const Rect& at : {Rect{0, 0, 0, 0}, Rect{662, 304, 0, 0}}) {
      const int w = 200 * row.factor, h = 40 * row.factor;
      const Case c{"first",
                   Calc::status,
                   "",
                   {},
                   {{"status", {at.x, at.y, w, h}}},
                   {{row.monitor, true}},
                   row.scale,
                   {},
                   false,
                   row.screen_scales};
      const Rect r = Place(c);
      SCOPED_TRACE(std::to_string(row.monitor.w) + "x" + std::to_string(row.monitor.h) + " scale " +
                   std::to_string(row.factor) + " from " + std::to_string(at.x) + " screens " +
                   (row.screen_scales ? row.screen_scales : "-"));
      // Comparing the bar's far corner keeps the expected value free of its size. On 1280x800 at
      // scale 2 the bar is 400x80 and lands at 496,592, so the corner is 896,672, the same as for
      // the 200x40 bar at scale 1.
      EXPECT_EQ(r.x + w, row.monitor.x + row.monitor.w - 384);
      EXPECT_EQ(r.y + h, row.monitor.y + row.monitor.h - 128);
    }
  }
}

// The bar sizes itself once it shows: a bar still at its default place
// moves to the default place of its new size; one the user put elsewhere
// stays.
TEST(Placement, StatusAtItsDefaultPlaceFollowsItsSize) {
  ResetPlugins();
  TestPlugins().monitors = {{{0, 0, 1280, 800}, true}};
  unsetenv("QT_SCALE_FACTOR");
  TestModule m(FrontendIni("", true));
  m.Reload(true, false, true);
  m.panel()->windows = {{"status", {0, 0, 234, 40}}};
  m.panel()->values["config_dpi_awareness"] = "0";
  m.OnActivate();
  Rect r;
  m.CalculateStatusWindowPosition(r.x, r.y);
  // Fatal on failure, because the next step reports the bar at this very place, 662, and means it
  // to be the default one.
  ASSERT_EQ(r.x, 1280 - 384 - 234);
  // The bar is now 34 narrower but still at the place computed for its old width. It has to move
  // from 662 to 696, which keeps its right edge at 896.
  m.panel()->windows["status"] = {r.x, r.y, 200, 40};  // shown, then shrunk
  m.CalculateStatusWindowPosition(r.x, r.y);
  EXPECT_EQ(r.x, 1280 - 384 - 200);
  EXPECT_EQ(r.y, 800 - 128 - 40);
  m.panel()->windows["status"] = {500, 300, 200, 40};  // dragged
  // Lets the module see the bar away from its default place at an unchanged size. The size changes
  // only afterwards, so the second calculation checks that a dragged bar is not taken for one at
  // its default place.
  m.CalculateStatusWindowPosition(r.x, r.y);
  m.panel()->windows["status"] = {500, 300, 180, 40};
  m.CalculateStatusWindowPosition(r.x, r.y);
  EXPECT_EQ(r.x, 500);
  EXPECT_EQ(r.y, 300);
}

TEST(Placement, WorkareaFallsBackToTheLastMonitorThenFullHd) {
  ResetPlugins();
  TestModule m(FrontendIni("", false));
  m.Reload(true, false, true);
  Rect r;
  // The panel offers no valid work area yet and there is no monitor module, so the result is the
  // fixed 1920x1080 at 0,0.
  m.CalculateScreenWorkareaRectangle(r.x, r.y, r.w, r.h);
  EXPECT_EQ(r, (Rect{0, 0, 1920, 1080}));
  // Once the panel marks its work area as valid, that rectangle is returned unchanged, its offset
  // of 10,20 included.
  m.panel()->workarea_valid = true;
  m.panel()->workarea = {10, 20, 800, 600};
  m.CalculateScreenWorkareaRectangle(r.x, r.y, r.w, r.h);
  EXPECT_EQ(r, (Rect{10, 20, 800, 600}));
}

// Counts the places where the given text occurs, anywhere within a line. The search resumes one
// character after each hit, so overlapping occurrences count too.
size_t Count(const std::string& text, const std::string& line) {
  size_t n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

// Without a display every key fails the monitor queries the same way: each
// failure is logged once per session, not per key.
TEST(Placement, MonitorFailuresAreLoggedOncePerSession) {
  // Covers two different failures: a multi-monitor module that finds no monitor, and no such
  // module at all. They log different messages, checked separately below.
  for (const bool module : {true, false}) {
    ResetPlugins();
    TestPlugins().monitors = {};  // a module that finds no monitor
    // Error lines go to the console log: stdout or stderr.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    TestModule m(FrontendIni("", module));
    m.Reload(true, false, true);
    m.panel()->values["config_dpi_awareness"] = "0";
    m.OnActivate();
    m.cursor[0] = 10, m.cursor[1] = 20, m.cursor[2] = 2, m.cursor[3] = 16;
    // Three keys with two calculations each make six placements; a message logged per key or per
    // calculation would be counted more than once.
    for (int key = 0; key < 3; ++key) {
      int x = 0, y = 0;
      m.CalculateCompositionWindowPosition(x, y);
      m.CalculateStatusWindowPosition(x, y);
    }
    // Reading the captured output also ends the capture. That has to happen before the checks, so
    // that their own failure text is shown, and before the next pass, since GoogleTest allows one
    // capture of a stream at a time.
    const std::string log =
        testing::internal::GetCapturedStderr() + testing::internal::GetCapturedStdout();
    if (module) {
      EXPECT_EQ(Count(log, "acquire cursor monitor rectangle failed"), 1u) << log;
      // This message may be missing altogether, but it must not repeat.
      EXPECT_LE(Count(log, "acquire primary monitor rectangle failed"), 1u) << log;
    } else {
      EXPECT_EQ(Count(log, "Has No VEXA Module Multi Monitor"), 1u) << log;
    }
  }
}

}  // namespace
}  // namespace im_test
