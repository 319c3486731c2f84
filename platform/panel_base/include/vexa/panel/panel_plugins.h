// Run-time plug-ins of the in-process panel, named by isp.ini and loaded with
// RTLD_NOW | RTLD_GLOBAL from the application folder:
//
// - custom-key handlers ([ckh] file), asked in load order on every custom
//   key click and every page or mode change of the soft keyboard. Entries 1
//   and 2 are chained: a handler that answers 0 ends the chain.
// - the committer ([committer] path), which receives committed text directly
//   while isp.ini [other] commit_directly is on.
//
// Each library exports one loader function without arguments that returns
// its table (null when it cannot serve). The table stays the plug-in's; the
// panel never frees it and never unloads the library.
#pragma once

namespace vexa::panel {
class IPanel;
}

extern "C" {

struct vexa_ckh {
  // Once after loading, with the panel INI path: 0 ready, else refused.
  int (*init)(const char* panel_ini);
  // A custom key was clicked; the panel may be driven through its interface.
  int (*custom_key_click)(const char* control, vexa::panel::IPanel* panel);
  // The soft keyboard switched pages or the mode changed; once with three
  // null names when the panel's windows have been created.
  int (*page_changed)(const char* previous, const char* page, const char* mode,
                      vexa::panel::IPanel* panel);
};

struct vexa_committer {
  // After each load, with the panel INI path: 0 ready; another value is
  // only logged.
  int (*init)(const char* panel_ini);
  void (*commit)(const char* text);
};

typedef vexa_ckh* (*load_vexa_ckh_symbols_t)();              // "load_vexa_ckh_symbols"
typedef vexa_committer* (*load_vexa_committer_symbols_t)();  // "load_vexa_committer_symbols"
}
