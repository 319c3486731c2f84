// The desktop scale factor from the X resource Xft.dpi, and from
// QT_SCREEN_SCALE_FACTORS by the names of the display's monitors (display
// fixture). A process reads Xft.dpi once, so this runs in a binary of its
// own.
// GoogleTest before Xlib, whose macros (None, Bool, ...) clash with it.
// clang-format off
#include <gtest/gtest.h>
// clang-format on

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "two_monitors.h"
#include "vexa/utility/files.h"

namespace {

// Sets the root window's resource database for the life of the object.
class Resources {
 public:
  explicit Resources(const std::string& text) : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    XChangeProperty(display_, DefaultRootWindow(display_), XA_RESOURCE_MANAGER, XA_STRING, 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(text.data()),
                    static_cast<int>(text.size()));
    XSync(display_, False);
  }
  ~Resources() {
    if (display_ == nullptr) return;
    XDeleteProperty(display_, DefaultRootWindow(display_), XA_RESOURCE_MANAGER);
    XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

 private:
  Display* display_;
};

TEST(ScaleFactor, XftDpiAfterTheEnvironment) {
  Resources resources("Xft.antialias:\t1\nXft.dpi:\t144\n");
  ASSERT_TRUE(resources.ok());
  unsetenv("QT_SCREEN_SCALE_FACTORS");
  unsetenv("QT_SCALE_FACTOR");
  unsetenv("GDK_SCALE");
  EXPECT_DOUBLE_EQ(vexa::helper::acquire_system_scale_factor(), 1.5);
  setenv("GDK_SCALE", "2", 1);
  EXPECT_DOUBLE_EQ(vexa::helper::acquire_system_scale_factor(), 2.0);
  setenv("QT_SCALE_FACTOR", "1.25", 1);
  EXPECT_DOUBLE_EQ(vexa::helper::acquire_system_scale_factor(), 1.25);
  setenv("QT_SCALE_FACTOR", "bad", 1);
  setenv("GDK_SCALE", "0", 1);
  EXPECT_DOUBLE_EQ(vexa::helper::acquire_system_scale_factor(), 1.5);
  unsetenv("QT_SCALE_FACTOR");
  unsetenv("GDK_SCALE");
}

struct ScreensCase {
  const char* screens;  // QT_SCREEN_SCALE_FACTORS
  const char* qt;       // QT_SCALE_FACTOR, or null
  double factor;
};

void ExpectFactors(const std::vector<ScreensCase>& cases) {
  for (const ScreensCase& c : cases) {
    setenv("QT_SCREEN_SCALE_FACTORS", c.screens, 1);
    c.qt ? setenv("QT_SCALE_FACTOR", c.qt, 1) : unsetenv("QT_SCALE_FACTOR");
    EXPECT_DOUBLE_EQ(vexa::helper::acquire_system_scale_factor(), c.factor)
        << c.screens << " " << (c.qt ? c.qt : "-");
  }
  unsetenv("QT_SCREEN_SCALE_FACTORS");
  unsetenv("QT_SCALE_FACTOR");
}

// "NAME=factor" entries go by the names Qt gives screens on X, those of the
// RandR monitors; the factor is the primary monitor's, else the first's.
TEST(ScaleFactor, QtScreenFactorsByMonitorName) {
  unsetenv("GDK_SCALE");
  // Xvfb's one monitor, named after its output, not marked primary.
  ExpectFactors({{"screen=2", nullptr, 2.0},
                 {"other=3;screen=1.5;", nullptr, 1.5},
                 {"other=3", nullptr, 1.0}});
  vexa::test::TwoMonitors monitors(/*right_primary=*/true);
  ASSERT_TRUE(monitors.ok());
  ExpectFactors({
      {"vexa-right=2;vexa-left=1", nullptr, 2.0},
      {"vexa-left=3", nullptr, 1.0},  // the leftmost, with the output: not the primary one
      {"vexa-left=3;vexa-right=1.5", "2", 3.0},
      {"VEXA-RIGHT=2", nullptr, 1.0},    // names are matched exactly
      {"screen=2", nullptr, 1.0},        // a monitor no longer there
      {"3;vexa-right=2", nullptr, 2.0},  // the later entry for the primary screen wins
      {"vexa-right=2;3", nullptr, 2.0},  // the 3 is the second screen's
      {"1.5;3", nullptr, 1.5},           // the first in the list is the primary one
  });
}

}  // namespace
