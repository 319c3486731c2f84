// Whether the add-on finds the display a panel service it starts would show
// its windows on.
#include "session_display.h"

#include <gtest/gtest.h>

namespace {

struct tagCase {
  const char* platform;
  const char* session;
  const char* wayland;
  const char* display;
  bool has;
};

class SessionDisplayTest : public ::testing::TestWithParam<tagCase> {};

TEST_P(SessionDisplayTest, WindowsNeedAnXDisplayUnlessThePlatformOpensNone) {
  const tagCase& c = GetParam();
  vexa::fcitx5::tagDisplayEnv env;
  env.qt_qpa_platform = c.platform;
  env.xdg_session_type = c.session;
  env.wayland_display = c.wayland;
  env.display = c.display;
  EXPECT_EQ(vexa::fcitx5::HasSessionDisplay(env), c.has)
      << (c.platform ? c.platform : "-") << " " << (c.session ? c.session : "-") << " "
      << (c.wayland ? c.wayland : "-") << " " << (c.display ? c.display : "-");
}

INSTANTIATE_TEST_SUITE_P(Cases, SessionDisplayTest,
                         ::testing::Values(
                             // Headless: nothing to show on, no start before the first use.
                             tagCase{nullptr, nullptr, nullptr, nullptr, false},
                             tagCase{"", "", "", "", false},
                             // X11.
                             tagCase{nullptr, "x11", nullptr, ":0", true},
                             // Wayland with Xwayland's display already known, and before it is.
                             tagCase{nullptr, "wayland", "wayland-0", ":1", true},
                             tagCase{nullptr, "wayland", "wayland-0", nullptr, false},
                             tagCase{nullptr, nullptr, "wayland-0", "", false},
                             // A Wayland platform asked for still needs the X display.
                             tagCase{"wayland", "wayland", "wayland-0", nullptr, false},
                             tagCase{"xcb", "wayland", "wayland-0", ":1", true},
                             // Platforms that open no display.
                             tagCase{"offscreen", nullptr, nullptr, nullptr, true},
                             tagCase{"minimal:enable_fonts", "wayland", "wayland-0", nullptr, true},
                             tagCase{"xcb;offscreen", nullptr, nullptr, nullptr, false}));

struct tagHandOverCase {
  const char* session;
  const char* wayland;
  const char* display;
  const char* context;
  const char* handed;
};

class HandOverTest : public ::testing::TestWithParam<tagHandOverCase> {};

// In a Wayland session the X display goes to D-Bus activation: the one the
// context names, else the process's; nothing outside a Wayland session.
TEST_P(HandOverTest, TheXDisplayOfAWaylandSession) {
  const tagHandOverCase& c = GetParam();
  vexa::fcitx5::tagDisplayEnv env;
  env.xdg_session_type = c.session;
  env.wayland_display = c.wayland;
  env.display = c.display;
  EXPECT_EQ(vexa::fcitx5::DisplayToHandOver(env, c.context), c.handed)
      << (c.session ? c.session : "-") << " " << (c.display ? c.display : "-") << " " << c.context;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandOverTest,
    ::testing::Values(tagHandOverCase{"x11", nullptr, ":0", "x11::0", ""},
                      tagHandOverCase{nullptr, nullptr, ":0", "", ""},
                      tagHandOverCase{"wayland", "wayland-0", ":1", "", ":1"},
                      tagHandOverCase{"wayland", "wayland-0", nullptr, "x11::2", ":2"},
                      tagHandOverCase{"wayland", "wayland-0", ":1", "x11::2", ":2"},
                      tagHandOverCase{"wayland", "wayland-0", ":1", "wayland:", ":1"},
                      tagHandOverCase{"wayland", "wayland-0", nullptr, "x11:", ""},
                      tagHandOverCase{nullptr, "wayland-0", nullptr, "", ""}));

}  // namespace
