// The two run-time modules a front-end loads by the paths frontend.ini names:
// the keystroke simulator ([KeystrokeSimulator] path) and the multi-monitor
// module ([MultiMonitor] path). Each exports one loader function with C
// linkage that returns its function table; the table lives in the module and
// is never freed by the front-end.
#pragma once

extern "C" {

// Keystroke simulator: types one key click (press and release) into whatever
// has the keyboard focus.
struct vexa_module_keystroke_simulator {
  // Called once per load with the path of frontend.ini; 0 on success.
  int (*init)(const char* frontend_ini_path);
  // vkey is a virtual-key code (vexa/utility/key.h); its Shift, Control and
  // Alt flags are held down around the click. 0 when the click was sent.
  int (*send_key_click)(int vkey);
};

// Multi-monitor module: monitor geometry in screen pixels.
struct vexa_module_multi_monitor {
  // Called once per load with the path of frontend.ini; 0 on success.
  int (*init)(const char* frontend_ini_path);
  // One query (codes below); reserved points at a zeroed 64-bit word.
  // 0 on success, non-zero when the answer is unknown.
  int (*query)(int code, int* x, int* y, int* w, int* h, void* reserved);
};

typedef vexa_module_keystroke_simulator* (*load_vexa_module_keystroke_simulator_symbols_t)();
typedef vexa_module_multi_monitor* (*load_vexa_module_multi_monitor_symbols_t)();
}

namespace vexa::im_module {

// Query codes of vexa_module_multi_monitor::query.
enum eMonitorQuery : int {
  // Out: the primary monitor's rectangle.
  kPrimaryMonitor = 1,
  // In: a rectangle (a point when w or h is below 1). Out: the rectangle of
  // the monitor that shows it (the one holding its top-left corner, else the
  // one it overlaps most).
  kMonitorOfRectangle = 2,
  // In: a point in x, y. Out: w and h of the monitor that shows the point
  // (x and y unchanged); a point no monitor shows answers non-zero with w and
  // h set to 0.
  kPointShown = 5,
};

constexpr const char* kKeystrokeSimulatorLoader = "load_vexa_module_keystroke_simulator_symbols";
constexpr const char* kMultiMonitorLoader = "load_vexa_module_multi_monitor_symbols";

}  // namespace vexa::im_module
