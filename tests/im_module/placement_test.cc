// Window placement of the input-method module base: every worked example as
// one table.
#include "test_module.h"

namespace im_test {
namespace {

enum class Calc { composition, status, soft_keyboard, t9 };

struct Case {
  const char* name;
  Calc calc;
  std::string ini;
  Rect cursor;
  std::map<std::string, Rect> windows;
  std::vector<Monitor> monitors;  // empty: no multi-monitor module
  const char* scale;              // QT_SCALE_FACTOR, or null
  Rect expected;                  // x, y (and w, h for the rectangles)
  bool unchanged_status_monitor = false;
};

const std::vector<Monitor> kOne = {{{0, 0, 1920, 1080}, true}};

Rect Place(const Case& c) {
  ResetPlugins();
  TestPlugins().monitors = c.monitors;
  c.scale ? setenv("QT_SCALE_FACTOR", c.scale, 1) : unsetenv("QT_SCALE_FACTOR");
  TestModule m(FrontendIni(c.ini, !c.monitors.empty()));
  m.Reload(true, false, true);
  m.panel()->windows = c.windows;
  m.panel()->values["config_dpi_awareness"] = c.ini.find("dpi") != std::string::npos ? "1" : "0";
  m.OnActivate();  // settings are read afresh
  m.cursor[0] = c.cursor.x, m.cursor[1] = c.cursor.y;
  m.cursor[2] = c.cursor.w, m.cursor[3] = c.cursor.h;
  if (c.unchanged_status_monitor) m.set_last_status_monitor(0, 0, 1920, 1080);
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
  unsetenv("QT_SCALE_FACTOR");
  return r;
}

TEST(Placement, WorkedExamples) {
  const Rect comp{0, 0, 300, 40};
  const Rect status{0, 0, 200, 40};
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
      // 384 left of and 128 above the bottom right would put it under the
      // default soft keyboard (420..1500 x 520..952): it stands right of it.
      {"status default",
       Calc::status,
       "",
       {},
       {{"status", {700, 300, 200, 40}}},
       kOne,
       nullptr,
       {1500 + 8, 912, -7, -7}},
      // On a monitor the keyboard spans (0..1080 x 1360..1792): above it.
      {"status default above a full-width keyboard",
       Calc::status,
       "",
       {},
       {{"status", {700, 300, 200, 40}}},
       {{{0, 0, 1080, 1920}, true}},
       nullptr,
       {1080 - 200 - 384, 1360 - 8 - 40, -7, -7}},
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
       {1508, 912, -7, -7}},
      {"status scaled 2",
       Calc::status,
       "",
       {},
       {{"status", {5, 5, 200, 40}}},
       kOne,
       "2",
       {1500 + 8, (540 - 20) * 2 - 128, -7, -7}},
      {"soft keyboard centred",
       Calc::soft_keyboard,
       "",
       {100, 100, 0, 20},
       {},
       kOne,
       nullptr,
       {420, 520, 1080, 432}},
      {"soft keyboard small monitor",
       Calc::soft_keyboard,
       "",
       {10, 10, 0, 20},
       {},
       {{{0, 0, 30, 30}, true}},
       nullptr,
       {(30 - 1024) / 2, 30 - 409 - 128, 1024, 409}},
      {"soft keyboard keeps its place",
       Calc::soft_keyboard,
       "",
       {100, 100, 0, 20},
       {{"softkeyboard", {300, 200, 800, 300}}},
       kOne,
       nullptr,
       {300, 200, 800, 300}},
      {"soft keyboard dpi scale 0.5",
       Calc::soft_keyboard,
       "[dpi]\n",
       {100, 100, 0, 20},
       {},
       kOne,
       "0.5",
       {420, 520, 2160, 864}},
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
  for (const Case& c : cases) EXPECT_EQ(Place(c), c.expected) << c.name;
}

TEST(Placement, WorkareaFallsBackToTheLastMonitorThenFullHd) {
  ResetPlugins();
  TestModule m(FrontendIni("", false));
  m.Reload(true, false, true);
  Rect r;
  m.CalculateScreenWorkareaRectangle(r.x, r.y, r.w, r.h);
  EXPECT_EQ(r, (Rect{0, 0, 1920, 1080}));
  m.panel()->workarea_valid = true;
  m.panel()->workarea = {10, 20, 800, 600};
  m.CalculateScreenWorkareaRectangle(r.x, r.y, r.w, r.h);
  EXPECT_EQ(r, (Rect{10, 20, 800, 600}));
}

size_t Count(const std::string& text, const std::string& line) {
  size_t n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

// Without a display every key fails the monitor queries the same way: each
// failure is logged once per session, not per key.
TEST(Placement, MonitorFailuresAreLoggedOncePerSession) {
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
    for (int key = 0; key < 3; ++key) {
      int x = 0, y = 0;
      m.CalculateCompositionWindowPosition(x, y);
      m.CalculateStatusWindowPosition(x, y);
    }
    const std::string log =
        testing::internal::GetCapturedStderr() + testing::internal::GetCapturedStdout();
    if (module) {
      EXPECT_EQ(Count(log, "acquire cursor monitor rectangle failed"), 1u) << log;
      EXPECT_LE(Count(log, "acquire primary monitor rectangle failed"), 1u) << log;
    } else {
      EXPECT_EQ(Count(log, "Has No VEXA Module Multi Monitor"), 1u) << log;
    }
  }
}

}  // namespace
}  // namespace im_test
