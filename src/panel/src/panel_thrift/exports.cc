// The entry points the panel loader binds by name.
#include <string>

#include "thrift_panel.h"
#include "vexa/panel/export.h"
#include "vexa/trace/trace.h"

extern "C" {

VEXA_PANEL_CLIENT_THRIFT_EXPORT vexa::panel::IPanel* acquire_panel_client(const char* ini,
                                                                          const char* uid) {
  VEXA_TRACE("acquire thrift panel, ini: [%s], uid: [%s] ", ini ? ini : "", uid ? uid : "");
  // Null is tested before the first character is read; an empty string is refused like null.
  if (ini == nullptr || uid == nullptr || *ini == 0 || *uid == 0) {
    VEXA_ERROR("parameter error, ini filename: [%s], uid: [%s] ", ini ? ini : "", uid ? uid : "");
    return nullptr;
  }
  return vexa::panel::CThriftPanel::acquire_instance(ini, uid);
}

VEXA_PANEL_CLIENT_THRIFT_EXPORT void destroy_panel_client(vexa::panel::IPanel* panel) {
  // destroy_instance takes its pointer by reference and may null it. Only this local copy changes,
  // so the caller must drop its own pointer after the call.
  vexa::panel::IPanel* copy = panel;
  vexa::panel::CThriftPanel::destroy_instance(copy);
}

// An alias needs its target defined in the same translation unit under its unmangled name, which
// extern "C" provides. Both names enter the same function.
VEXA_PANEL_CLIENT_THRIFT_EXPORT vexa::panel::IPanel* acquire_thrift_panel(const char* ini,
                                                                          const char* uid)
    __attribute__((alias("acquire_panel_client")));
VEXA_PANEL_CLIENT_THRIFT_EXPORT void destroy_thrift_panel(vexa::panel::IPanel* panel)
    __attribute__((alias("destroy_panel_client")));
}
