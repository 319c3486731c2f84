#include "x11_focus.h"

#include <xcb/xcb.h>

#include <cstdlib>

namespace vexa::ui::detail {
namespace {

// Opened on first use and kept for the process; null when DISPLAY names no
// display that answers.
xcb_connection_t* Connection() {
  static xcb_connection_t* connection = [] {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      return static_cast<xcb_connection_t*>(nullptr);
    }
    return c;
  }();
  return connection;
}

}  // namespace

uint32_t X11InputFocus() {
  xcb_connection_t* c = Connection();
  if (c == nullptr) return 0;
  xcb_get_input_focus_reply_t* reply =
      xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
  if (reply == nullptr) return 0;
  const uint32_t focus = reply->focus;
  std::free(reply);
  return focus;
}

bool X11SetInputFocus(uint32_t window) {
  xcb_connection_t* c = Connection();
  if (c == nullptr || window == XCB_NONE) return false;
  xcb_generic_error_t* error = xcb_request_check(
      c, xcb_set_input_focus_checked(c, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME));
  if (error == nullptr) return true;
  std::free(error);
  return false;
}

}  // namespace vexa::ui::detail
