// Keystroke simulator module: sends one key click (press and release) to the
// window that has the keyboard focus, through the X server's XTEST extension.
// The virtual key is mapped to an X key symbol (editing and navigation keys
// directly, character keys through the character they type) and then to a
// key code of the server's current keyboard map.
//
// Thread safety: one process-wide display connection, every use under
// g_mutex. The connection is opened by init or on the first click and kept
// for the life of the process.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <mutex>
#include <vector>

#include "vexa/im_module/export.h"
#include "vexa/im_module/plugins.h"
#include "vexa/utility/key.h"

namespace {

namespace helper = vexa::helper;

std::mutex g_mutex;
Display* g_display = nullptr;  // guarded by g_mutex

// REQUIRES: g_mutex held.
Display* OpenDisplay() {
  if (g_display != nullptr) return g_display;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return nullptr;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(display);
    return nullptr;
  }
  g_display = display;
  return g_display;
}

// The X key symbol a virtual key stands for, or NoSymbol.
KeySym SymbolOf(int vkey) {
  const int raw = helper::raw_vkey_code(vkey);
  const int symbol = helper::ctrl_vkey_to_key_symbol(raw);
  if (symbol != helper::kVoidKeySymbol) return static_cast<KeySym>(symbol);
  const int ch = helper::vk2char(raw);
  if (ch < 0x20 || ch > 0x7e) return NoSymbol;
  if (ch >= 'A' && ch <= 'Z') return static_cast<KeySym>(ch - 'A' + 'a');
  return static_cast<KeySym>(ch);  // Latin-1 key symbols equal their ASCII codes
}

// Key codes of the modifiers the code asks to hold, in press order.
std::vector<KeyCode> ModifiersOf(Display* display, int vkey) {
  std::vector<KeyCode> codes;
  const std::pair<bool, KeySym> wanted[] = {{helper::is_ctrl_down(vkey), XK_Control_L},
                                            {helper::is_alt_down(vkey), XK_Alt_L},
                                            {helper::is_shift_down(vkey), XK_Shift_L}};
  for (const auto& [held, symbol] : wanted) {
    const KeyCode code = held ? XKeysymToKeycode(display, symbol) : 0;
    if (code != 0) codes.push_back(code);
  }
  return codes;
}

int Init(const char* /*frontend_ini_path*/) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return OpenDisplay() != nullptr ? 0 : -1;
}

int SendKeyClick(int vkey) {
  if (vkey <= 0) return -1;
  std::lock_guard<std::mutex> lock(g_mutex);
  Display* display = OpenDisplay();
  if (display == nullptr) return -2;
  const KeySym symbol = SymbolOf(vkey);
  const KeyCode code = symbol != NoSymbol ? XKeysymToKeycode(display, symbol) : 0;
  if (code == 0) return -3;
  const std::vector<KeyCode> modifiers = ModifiersOf(display, vkey);
  for (KeyCode m : modifiers) XTestFakeKeyEvent(display, m, True, CurrentTime);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) {
    XTestFakeKeyEvent(display, *m, False, CurrentTime);
  }
  // Wait for the server to take the events, so a failure shows here.
  XSync(display, False);
  return 0;
}

vexa_module_keystroke_simulator g_table = {Init, SendKeyClick};

}  // namespace

extern "C" VEXA_IM_MODULE_EXPORT vexa_module_keystroke_simulator*
load_vexa_module_keystroke_simulator_symbols() {
  return &g_table;
}
