// The platform the windows run on: never a Wayland window, which a compositor
// places and focuses as it likes.
#include <gtest/gtest.h>

#include "vexa/ui/ui_platform.h"

namespace {

TEST(WindowPlatform, NeverWaylandWindows) {
  struct {
    const char *qpa, *session, *wayland, *display;
    const char* chosen;
  } const cases[] = {
      // X11 session: Qt's own choice, or what was set.
      {nullptr, "x11", nullptr, ":0", ""},
      {nullptr, nullptr, nullptr, ":0", ""},
      {"xcb", "x11", nullptr, ":0", "xcb"},
      {"offscreen", "wayland", "wayland-0", nullptr, "offscreen"},
      // Wayland session: X11 through Xwayland, or never shown without it.
      {nullptr, "wayland", "wayland-0", ":1", "xcb"},
      {nullptr, "wayland", "wayland-0", nullptr, "offscreen"},
      {"", "wayland", "wayland-0", "", "offscreen"},
      {nullptr, nullptr, "wayland-0", nullptr, "offscreen"},
      {"wayland", "wayland", "wayland-0", ":1", "xcb"},
      {"wayland-egl", nullptr, "wayland-0", nullptr, "offscreen"},
      {"xcb", "wayland", "wayland-0", ":1", "xcb"},
      // An X11 session that also has a Wayland socket stays X11.
      {nullptr, "x11", "wayland-0", ":0", ""},
      {nullptr, nullptr, "wayland-0", ":0", ""},
  };
  for (const auto& c : cases) {
    vexa::ui::tagPlatformEnv env;
    env.qt_qpa_platform = c.qpa, env.xdg_session_type = c.session;
    env.wayland_display = c.wayland, env.display = c.display;
    EXPECT_EQ(vexa::ui::ChooseWindowPlatform(env), c.chosen)
        << (c.qpa ? c.qpa : "-") << " " << (c.session ? c.session : "-") << " "
        << (c.wayland ? c.wayland : "-") << " " << (c.display ? c.display : "-");
  }
}

}  // namespace
