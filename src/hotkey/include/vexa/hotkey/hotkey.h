// libvexa-hotkey: global shortcuts of the desktop session (X11 key grabs, or
// KDE's global-shortcut service on Wayland) and the session-bus service
// "com.vexa.hotkey" that binds each user's screenshot shortcut.
//
// The host (vexa-hotkey-service) calls hotkey_init once, then any of the
// others, and hotkey_cleanup last.
//
// Thread safety: the four functions may be called from any thread; callbacks
// run on the backend's event thread or, for ExecuteID, on the service thread.
#pragma once

#define VEXA_HOTKEY_EXPORT __attribute__((visibility("default")))

namespace vexa::helper {

// Called with the id of the binding whose shortcut was pressed.
using hotkey_callback_t = void (*)(const char* id);

// Creates and initialises the hotkey manager and starts the service thread.
// A repeated call returns true and keeps the first manager.
VEXA_HOTKEY_EXPORT bool hotkey_init();
// Binds `shortcut` (such as "Ctrl+Shift+A") under `id`; false without a
// manager, after hotkey_cleanup, or when the shortcut cannot be registered.
VEXA_HOTKEY_EXPORT bool hotkey_bind(const char* id, const char* shortcut,
                                    hotkey_callback_t callback);
// Removes the binding of `id`; false when it is not bound.
VEXA_HOTKEY_EXPORT bool hotkey_unbind(const char* id);
// Stops key delivery and the service; false without a manager.
VEXA_HOTKEY_EXPORT bool hotkey_cleanup();

}  // namespace vexa::helper
