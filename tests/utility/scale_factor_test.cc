// The desktop scale factor from the X resource Xft.dpi (display fixture). A
// process reads Xft.dpi once, so this runs in a binary of its own.
// GoogleTest before Xlib, whose macros (None, Bool, ...) clash with it.
// clang-format off
#include <gtest/gtest.h>
// clang-format on

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdlib>
#include <string>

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
}

}  // namespace
