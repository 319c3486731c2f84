// X11 backend: XGrabKey on the root window of the default screen, for the
// plain modifiers and with NumLock (Mod2) added. A grab another client holds
// is found by the grab test (BadAccess on X_GrabKey, caught through XSync).
//
// All use of the display is serialised under g_display_mutex, which bind holds
// from its first grab through the grab test: the X error handler and the
// conflict flag are process-wide.
//
// A display that goes away (the X server ends) never ends the process from
// inside Xlib: its I/O error handlers only mark the display lost, the event
// thread stops and asks the host to end in order (SIGTERM), like the service
// thread does when the session bus goes.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "hotkey_manager.h"
#include "registry.h"
#include "vexa/trace/trace.h"

namespace vexa::helper {
namespace {

// The state bits a press is matched with: Shift, Control, Mod1, Mod4.
constexpr unsigned kMatchedState = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

std::mutex g_display_mutex;
Display* g_display = nullptr;  // guarded by g_display_mutex
Window g_root = 0;             // guarded by g_display_mutex
bool g_conflict = false;       // guarded by g_display_mutex (set by the grab test's handler)
// Set by the I/O error handlers, which run inside an Xlib call, so under
// g_display_mutex.
bool g_display_lost = false;

bool is_grab_refused(const XErrorEvent* event) {
  return event->error_code == BadAccess && event->request_code == X_GrabKey;
}

int manager_error_handler(Display*, XErrorEvent* event) {
  if (is_grab_refused(event)) {
    VEXA_ERROR("X11 warning: failed to grab key (another app may have grabbed it already) ");
  }
  return 0;  // every other X error is ignored: none ends the process
}

int io_error_handler(Display*) {
  g_display_lost = true;
  return 0;
}

// Xlib's default here calls exit() on whichever thread met the error; when
// this returns, Xlib leaves the process alone and the display unusable.
void io_error_exit_handler(Display*, void*) { g_display_lost = true; }

int grab_test_error_handler(Display*, XErrorEvent* event) {
  if (is_grab_refused(event)) g_conflict = true;
  return 0;
}

// True when the grab of (keycode, modifiers) met no conflict; also catches a
// conflict of requests sent just before. REQUIRES: g_display_mutex held.
bool x11_register_key(unsigned keycode, unsigned modifiers) {
  g_conflict = false;
  XErrorHandler previous = XSetErrorHandler(grab_test_error_handler);
  XGrabKey(g_display, static_cast<int>(keycode), modifiers, g_root, True, GrabModeAsync,
           GrabModeAsync);
  XSync(g_display, False);
  XSetErrorHandler(previous);
  return !g_conflict;
}

// REQUIRES: g_display_mutex held.
void ungrab(const tagKeyCombination& key) {
  XUngrabKey(g_display, key.code, key.modifiers, g_root);
  XUngrabKey(g_display, key.code, key.modifiers | Mod2Mask, g_root);
}

}  // namespace

namespace x11 {

unsigned parse_modifier(const std::string& token) {
  if (token == "Shift") return ShiftMask;
  if (token == "Ctrl") return ControlMask;
  if (token == "Alt") return Mod1Mask;
  if (token == "Mod4") return Mod4Mask;
  return 0;
}

bool parse_shortcut(const std::string& shortcut, int& keycode, unsigned& modifiers) {
  std::vector<std::string> tokens;
  size_t start = 0;
  for (size_t plus; (plus = shortcut.find('+', start)) != std::string::npos; start = plus + 1) {
    tokens.push_back(shortcut.substr(start, plus - start));
  }
  tokens.push_back(shortcut.substr(start));
  unsigned mask = 0;
  for (size_t i = 0; i + 1 < tokens.size(); ++i) mask |= parse_modifier(tokens[i]);
  KeySym sym = XStringToKeysym(tokens.back().c_str());
  if (sym == NoSymbol) return false;
  std::lock_guard<std::mutex> lock(g_display_mutex);
  if (g_display == nullptr || g_display_lost) return false;
  // Key code 0 is AnyKey: grabbing it would take every key with these modifiers.
  const int code = XKeysymToKeycode(g_display, sym);
  if (code == 0) return false;
  keycode = code;
  modifiers = mask;
  return true;
}

}  // namespace x11

X11HotkeyManager::~X11HotkeyManager() { cleanup(); }

bool X11HotkeyManager::init() {
  std::lock_guard<std::mutex> lock(g_display_mutex);
  if (g_display != nullptr) return false;  // one X11 manager per process
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  m_wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_wake_fd < 0) {
    XCloseDisplay(display);
    return false;
  }
  XSetErrorHandler(manager_error_handler);
  XSetIOErrorHandler(io_error_handler);
  XSetIOErrorExitHandler(display, io_error_exit_handler, nullptr);
  g_display_lost = false;
  g_display = display;
  g_root = RootWindow(display, DefaultScreen(display));
  m_running = true;
  m_thread = std::thread(&X11HotkeyManager::run, this);
  return true;
}

void X11HotkeyManager::wake() {
  uint64_t one = 1;
  if (m_wake_fd >= 0) (void)!write(m_wake_fd, &one, sizeof one);
}

bool X11HotkeyManager::bind(const char* id, const char* shortcut, hotkey_callback_t callback) {
  VEXA_TRACE("in the x11 environment ,will bind, id: [%s], shortcut: [%s] ", id, shortcut);
  if (!m_running) return false;
  auto& registry = HotkeyRegistry::instance();
  std::string previous;
  if (registry.shortcut_of(id, previous)) unbind(id, previous.c_str());
  tagKeyCombination key;
  if (!x11::parse_shortcut(shortcut, key.code, key.modifiers)) return false;
  {
    std::lock_guard<std::mutex> lock(g_display_mutex);
    if (g_display == nullptr || g_display_lost) return false;
    XGrabKey(g_display, key.code, key.modifiers | Mod2Mask, g_root, True, GrabModeAsync,
             GrabModeAsync);
    if (!x11_register_key(key.code, key.modifiers)) {
      // Release what this call grabbed, unless the combination is ours already.
      if (!registry.has_key(key)) ungrab(key);
      XSync(g_display, False);
      wake();
      return false;
    }
    registry.record_key(key, callback, id);
    registry.record(id, shortcut, callback);
    XSelectInput(g_display, g_root, KeyPressMask);
    XFlush(g_display);
  }
  wake();  // XSync may have queued events the event thread has not seen
  return true;
}

bool X11HotkeyManager::unbind(const char* id, const char* shortcut) {
  VEXA_TRACE("will unbind, id: [%s], shortcut: [%s] ", id, shortcut);
  if (!m_running) return false;
  tagKeyCombination key;
  if (!x11::parse_shortcut(shortcut, key.code, key.modifiers)) return false;
  auto& registry = HotkeyRegistry::instance();
  {
    std::lock_guard<std::mutex> lock(g_display_mutex);
    if (g_display == nullptr || g_display_lost) return false;
    // A combination that moved to another id stays grabbed for that one.
    if (registry.erase_key_of(key, id)) {
      ungrab(key);
      XSync(g_display, False);
    }
    registry.erase(id);
  }
  wake();
  return true;
}

void X11HotkeyManager::run() {
  const int x_fd = [] {
    std::lock_guard<std::mutex> lock(g_display_mutex);
    return ConnectionNumber(g_display);
  }();
  auto& registry = HotkeyRegistry::instance();
  while (m_running) {
    std::vector<tagKeyCombination> pressed;
    bool lost = false;
    {
      std::lock_guard<std::mutex> lock(g_display_mutex);
      while (!g_display_lost && XPending(g_display) > 0) {
        XEvent event;
        XNextEvent(g_display, &event);
        if (event.type == KeyPress) {
          pressed.push_back(
              {static_cast<int>(event.xkey.keycode), event.xkey.state & kMatchedState});
        }
      }
      lost = g_display_lost;
    }
    if (lost) {
      // The X server ends with the session: a normal end, not an error.
      VEXA_TRACE_SHORT("the X display went away: the hotkeys stop ");
      kill(getpid(), SIGTERM);
      break;
    }
    for (const auto& key : pressed) {
      hotkey_callback_t callback = nullptr;
      std::string id;
      if (registry.lookup_key(key, callback, id) && callback != nullptr) callback(id.c_str());
    }
    pollfd fds[2] = {{x_fd, POLLIN, 0}, {m_wake_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) {
      uint64_t count;
      (void)!read(m_wake_fd, &count, sizeof count);
    }
  }
}

bool X11HotkeyManager::cleanup() {
  m_running = false;
  if (m_thread.joinable()) {
    wake();
    m_thread.join();
  }
  std::lock_guard<std::mutex> lock(g_display_mutex);
  if (m_wake_fd >= 0) {
    close(m_wake_fd);
    m_wake_fd = -1;
    // A lost display is left as it is (and still named here): Xlib keeps it
    // locked for the exit it expected, so closing it would wait for ever.
    // The process is ending.
    if (g_display != nullptr && !g_display_lost) {
      XCloseDisplay(g_display);
      g_display = nullptr;
    }
  }
  return true;
}

}  // namespace vexa::helper
