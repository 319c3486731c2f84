// Keyboard status manager: answers whether Shift, Control or Alt is held and whether
// Caps Lock or Num Lock is on, from the X server's pointer and modifier state.
// Without a display every answer is 0 ("unknown" reads as "no") and init reports -1.
//
// Thread safety: one process-wide display connection, every use under g_mutex.
#include <X11/Xlib.h>

#include <mutex>

#include "vexa/keyflow/plugins.h"

namespace {

std::mutex g_mutex;
Display* g_display = nullptr;  // guarded by g_mutex; open for the life of the process

int Init(const char* /*keyflow_ini*/) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_display == nullptr) g_display = XOpenDisplay(nullptr);
  return g_display != nullptr ? 0 : -1;
}

// The modifier and lock bits of the core keyboard, or 0 when unknown.
unsigned ModifierState() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_display == nullptr) return 0;
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (!XQueryPointer(g_display, DefaultRootWindow(g_display), &root, &child, &rx, &ry, &wx, &wy,
                     &mask))
    return 0;
  return mask;
}

int IsShiftDown() { return (ModifierState() & ShiftMask) != 0; }
int IsCtrlDown() { return (ModifierState() & ControlMask) != 0; }
int IsAltDown() { return (ModifierState() & Mod1Mask) != 0; }
int IsCapsLocked() { return (ModifierState() & LockMask) != 0; }
int IsNumLocked() { return (ModifierState() & Mod2Mask) != 0; }

vexa::keyflow::t_keyboard_status_manage_ops g_ops = {Init,      IsShiftDown,  IsCtrlDown,
                                                     IsAltDown, IsCapsLocked, IsNumLocked};

}  // namespace

extern "C" VEXA_KEYFLOW_PLUGIN_EXPORT vexa::keyflow::t_keyboard_status_manage_ops*
vexa_load_keyboard_status_manage_symbols() {
  return &g_ops;
}
