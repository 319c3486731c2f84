// The shared test fixtures give a private bus and a private display.
#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

// Xlib last: its macros (None, Bool, Status) clash with other headers.
#include <X11/Xlib.h>

namespace {

TEST(Fixtures, PrivateSessionBusAnswers) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(address, nullptr);
  EXPECT_NE(std::string(address).find("test-bus"), std::string::npos);
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* connection = dbus_connection_open_private(address, &error);
  ASSERT_NE(connection, nullptr) << error.message;
  EXPECT_TRUE(dbus_bus_register(connection, &error)) << error.message;
  dbus_connection_close(connection);
  dbus_connection_unref(connection);
  dbus_error_free(&error);
}

TEST(Fixtures, PrivateDisplayOpens) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  EXPECT_GT(DisplayWidth(display, DefaultScreen(display)), 0);
  XCloseDisplay(display);
}

}  // namespace
