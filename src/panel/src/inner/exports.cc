// The entry points the panel loader binds by name.
#include <string>

#include "inner_panel.h"
#include "vexa/panel/export.h"
#include "vexa/trace/trace.h"

extern "C" {

// C-linkage entry points that forward to CInnerPanel's static acquire and destroy. A null ini
// becomes an empty string, while a null uid is refused with an error line before a std::string is
// built from it. A panel obtained here ends through destroy_panel_client, which also takes it out
// of the instance map.
VEXA_PANEL_CLIENT_INNER_EXPORT vexa::panel::IPanel* acquire_panel_client(const char* ini,
                                                                         const char* uid) {
  VEXA_TRACE("acquire inner panel, ini: [%s], uid: [%s] ", ini ? ini : "", uid ? uid : "");
  if (uid == nullptr) {
    VEXA_ERROR("acquire inner panel without identity ");
    return nullptr;
  }
  return vexa::panel::CInnerPanel::acquire_instance(ini ? ini : "", uid);
}

VEXA_PANEL_CLIENT_INNER_EXPORT void destroy_panel_client(vexa::panel::IPanel* panel) {
  vexa::panel::CInnerPanel::destroy_instance(panel);
}

// A second exported name for the same code, not a wrapper. The alias names its target by symbol,
// so it needs the unmangled extern "C" name and a definition in this translation unit.
VEXA_PANEL_CLIENT_INNER_EXPORT vexa::panel::IPanel* acquire_inner_panel(const char* ini,
                                                                        const char* uid)
    __attribute__((alias("acquire_panel_client")));
VEXA_PANEL_CLIENT_INNER_EXPORT void destroy_inner_panel(vexa::panel::IPanel* panel)
    __attribute__((alias("destroy_panel_client")));
}
