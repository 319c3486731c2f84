/*
 * Sends blocking requests to the X server over one shared xcb connection, which each public
 * function fetches first and without which it gives up. Questions about the window manager start
 * at the root window: a property there names another window, which is then queried or drawn on.
 * Replies and errors arrive as heap blocks that the receiving function must free.
 */
#include "x11_focus.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace vexa::ui::detail {
namespace {

// Opened on first use and kept for the process; null when DISPLAY names no
// display that answers.
xcb_connection_t* Connection() {
  static xcb_connection_t* connection = [] {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    // xcb_connect returns an object even when it fails, so the error check decides, and the failed
    // object still has to be released. The null result is kept too: a display that appears later
    // isn't tried.
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      return static_cast<xcb_connection_t*>(nullptr);
    }
    return c;
  }();
  return connection;
}

xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  if (reply == nullptr) return XCB_ATOM_NONE;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

xcb_window_t Root(xcb_connection_t* c) {
  const xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  // With several screens, the root of the first is used.
  return screens.rem > 0 ? screens.data->root : xcb_window_t{XCB_WINDOW_NONE};
}

// The bytes of a window's property of the given type; empty when it has
// none (or the window is gone).
std::string Property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                     xcb_atom_t type) {
  // Lets callers pass on a failed root or atom lookup unchecked; it ends here as an empty value.
  if (window == XCB_WINDOW_NONE || property == XCB_ATOM_NONE) return "";
  xcb_get_property_reply_t* reply =
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, 256), nullptr);
  if (reply == nullptr) return "";
  std::string value;
  // For a property that is missing or has another type, the server still replies, with a differing
  // type and no value bytes.
  if (reply->type == type) {
    value.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                 static_cast<size_t>(xcb_get_property_value_length(reply)) * reply->format / 8);
  }
  std::free(reply);
  return value;
}

// A WINDOW property of one window; XCB_WINDOW_NONE without one.
xcb_window_t WindowProperty(xcb_connection_t* c, xcb_window_t window, const char* name) {
  const std::string value = Property(c, window, Atom(c, name), XCB_ATOM_WINDOW);
  if (value.size() < sizeof(xcb_window_t)) return XCB_WINDOW_NONE;
  xcb_window_t id = XCB_WINDOW_NONE;
  // Copied because the string's bytes carry no alignment promise for a window id; of several ids,
  // the first counts.
  std::memcpy(&id, value.data(), sizeof id);
  return id;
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
  // The checked request waits for the server's verdict, so a refusal is returned here and doesn't
  // surface later as an event.
  xcb_generic_error_t* error = xcb_request_check(
      c, xcb_set_input_focus_checked(c, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME));
  if (error == nullptr) return true;
  std::free(error);
  return false;
}

bool X11OnWestonXwayland() {
  static int known = -1;  // -1 until a window manager said who it is
  if (known >= 0) return known == 1;
  xcb_connection_t* c = Connection();
  if (c == nullptr) return false;
  const xcb_window_t check = WindowProperty(c, Root(c), "_NET_SUPPORTING_WM_CHECK");
  // Leaves known at -1, so a call made before the window manager has announced itself doesn't
  // settle the answer.
  if (check == XCB_WINDOW_NONE) return false;
  const std::string name = Property(c, check, Atom(c, "_NET_WM_NAME"), Atom(c, "UTF8_STRING"));
  known = name == "Weston WM" ? 1 : 0;
  return known == 1;
}

bool X11RepaintActiveWindow() {
  xcb_connection_t* c = Connection();
  if (c == nullptr) return false;
  const xcb_window_t active = WindowProperty(c, Root(c), "_NET_ACTIVE_WINDOW");
  if (active == XCB_WINDOW_NONE) return false;
  // Through the window's children, which share its pixels; no expose events.
  const xcb_gcontext_t gc = xcb_generate_id(c);
  // Values must follow the order of their mask bits, lowest first: subwindow mode, then graphics
  // exposures.
  const uint32_t values[] = {XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS, 0};
  xcb_generic_error_t* error = xcb_request_check(
      c, xcb_create_gc_checked(c, gc, active, XCB_GC_SUBWINDOW_MODE | XCB_GC_GRAPHICS_EXPOSURES,
                               values));
  if (error != nullptr) {  // the window went meanwhile
    std::free(error);
    return false;
  }
  const xcb_void_cookie_t copy = xcb_copy_area_checked(c, active, active, gc, 0, 0, 0, 0, 1, 1);
  // Can go before the copy's result is read: the server handles requests in order, so the copy is
  // already done with the context.
  xcb_free_gc(c, gc);
  error = xcb_request_check(c, copy);
  if (error == nullptr) return true;
  std::free(error);
  return false;
}

}  // namespace vexa::ui::detail
