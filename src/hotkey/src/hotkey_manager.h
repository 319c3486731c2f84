// The hotkey backends: X11 key grabs on the root window, and KDE's
// global-shortcut service (kglobalaccel) on the session bus for Wayland.
//
// Calling order: init once, then bind and unbind, then cleanup last; bind and
// unbind after cleanup return false. Bindings live in HotkeyRegistry.
//
// Thread safety: bind and unbind may be called from any thread; callbacks run
// on the backend's event thread, never under a lock of the backend.
#pragma once

#include <dbus/dbus.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "vexa/hotkey/hotkey.h"

namespace vexa::helper {

class IHotkeyManager {
 public:
  virtual ~IHotkeyManager() = default;
  virtual bool init() = 0;
  virtual bool bind(const char* id, const char* shortcut, hotkey_callback_t callback) = 0;
  virtual bool unbind(const char* id, const char* shortcut) = 0;
  virtual bool cleanup() = 0;
};

// X11: one per process (the display, the root window and the grab test's
// conflict flag are process-wide). The event thread waits on the display's
// descriptor and a wake-up descriptor.
class X11HotkeyManager : public IHotkeyManager {
 public:
  ~X11HotkeyManager() override;
  bool init() override;
  bool bind(const char* id, const char* shortcut, hotkey_callback_t callback) override;
  bool unbind(const char* id, const char* shortcut) override;
  bool cleanup() override;

 private:
  void run();
  void wake();

  std::atomic<bool> m_running{false};
  std::thread m_thread;
  int m_wake_fd = -1;
};

// Wayland: shortcuts registered with kglobalaccel under the component
// "com_vexa"; a listener thread takes "globalShortcutPressed" from the
// service's current owner only.
class WaylandHotkeyManager : public IHotkeyManager {
 public:
  WaylandHotkeyManager();
  ~WaylandHotkeyManager() override;
  bool init() override;
  bool bind(const char* id, const char* shortcut, hotkey_callback_t callback) override;
  bool unbind(const char* id, const char* shortcut) override;
  bool cleanup() override;

 private:
  void listen();
  void handle(DBusMessage* message);
  static DBusHandlerResult on_message(DBusConnection* connection, DBusMessage* message, void* self);
  void stop_listener();

  DBusConnection* m_connection = nullptr;  // one reference; set by init, released by cleanup
  DBusError m_error;
  std::string m_componentName = "com_vexa";
  std::string m_componentPath = "/component/com_vexa";
  std::atomic<bool> m_running{false};
  std::thread m_listener;
  std::mutex m_mutex;   // guards m_listener's start and m_connection's release
  int m_wake_fd = -1;   // wakes the listener (new messages queued, stop)
  std::string m_owner;  // kglobalaccel's unique name; the listener's alone once it runs
};

// An X11 manager when WAYLAND_DISPLAY is unset or XDG_SESSION_TYPE is "x11",
// else a Wayland manager. Owned by the caller.
IHotkeyManager* createHotkeyManager();

// Internal operations, visible to the tests.
namespace x11 {
unsigned parse_modifier(const std::string& token);
// False for an unknown key name or one without a key code.
bool parse_shortcut(const std::string& shortcut, int& keycode, unsigned& modifiers);
}  // namespace x11

namespace kde {
bool parse_shortcut(const std::string& shortcut, int& code);
bool register_component(DBusConnection* c, const std::string& component, const std::string& id,
                        const std::string& shortcut, const std::string& path);
bool set_shortcut(DBusConnection* c, const std::string& component, const std::string& id,
                  const std::string& shortcut, const std::string& path, int code, int flags);
bool unregister_shortcut(DBusConnection* c, const std::string& component, const std::string& id);
bool cleanup_component(DBusConnection* c);
}  // namespace kde

}  // namespace vexa::helper
