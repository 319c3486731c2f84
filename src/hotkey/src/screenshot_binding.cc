// BindByUID: the screenshot shortcut of one user identity, read from the
// identity's panel (client type "dbus") and bound as
// "vexa-screenshot#<comment>" -> "Ctrl+Shift+<letter>".
//
// The panel INI path is built from im.module and im.name of the identity,
// which must be safe path components; the library that the INI names for
// "dbus" must be a bare file name or lie under the application folder.
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "bus.h"
#include "hotkey_service.h"
#include "vexa/hotkey/hotkey.h"
#include "vexa/panel/ipanel.h"
#include "vexa/panel/panel_client.h"
#include "vexa/remote/loader_ini.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/app_dir.h"
#include "vexa/utility/launch.h"
#include "vexa/utility/strings.h"

namespace vexa::helper {
namespace {

constexpr size_t kBufferSize = 16384;
constexpr const char kModulesFolder[] = "etc/modules/im";
constexpr const char kEnabledKey[] = "config_shortcut_key_launch_screenshot_enabled";
constexpr const char kLetterKey[] = "config_shortcut_key_launch_screenshot";
// Panels are kept for the life of the process: a bound on the identities a
// caller can make us hold.
constexpr size_t kMaxIdentities = 256;

std::set<std::string> g_identities;  // service thread only

void screenshot_callback(const char* id) {
  VEXA_TRACE("Hotkey activated: %s ", id);
  screenshot(nullptr);
}

// The panel INI of the comment's input method; empty when the comment lacks
// im.module or im.name. False when they are not safe path components.
bool panel_ini_path(const std::map<std::string, std::string>& pairs, std::string& path) {
  auto module = pairs.find("im.module");
  auto name = pairs.find("im.name");
  if (module == pairs.end() || name == pairs.end()) return true;
  const std::string base = application_path(kModulesFolder);
  path = base + "/" + module->second + "/" + name->second + "/isp.ini";
  if (!is_safe_path_component(module->second) || !is_safe_path_component(name->second) ||
      !path_is_under(base, path)) {
    VEXA_ERROR("refused the input method [%s/%s]: not a plain name ", module->second.c_str(),
               name->second.c_str());
    return false;
  }
  return true;
}

// True when the INI's [client] dbus is a bare library name or lies under the
// application folder (or the INI cannot be read: the loader fails then).
bool client_library_allowed(const std::string& ini_path) {
  auto ini = vexa::loader::make_loader_ini();
  if (vexa::loader::load_ini_file(*ini, ini_path.c_str()) < 0) return true;
  const char* library = ini->GetValue("client", "dbus", nullptr);
  if (library == nullptr || is_safe_path_component(library) ||
      (library[0] == '/' && path_is_under(application_dir(), library))) {
    return true;
  }
  VEXA_ERROR("refused the panel library [%s] of %s ", library, ini_path.c_str());
  return false;
}

// Dispatches what the panel client's shared connection queued (its signals),
// which nobody else in this process reads.
void drain_shared_connection() {
  DBusConnection* shared = dbus_bus_get(DBUS_BUS_SESSION, nullptr);
  if (shared == nullptr) return;
  while (dbus_connection_dispatch(shared) == DBUS_DISPATCH_DATA_REMAINS) {
  }
  dbus_connection_unref(shared);
}

vexa::panel::IPanel* panel_for(const char* identity, const std::string& ini) {
  if (g_identities.count(identity) == 0 && g_identities.size() >= kMaxIdentities) {
    VEXA_ERROR("too many identities: [%s] refused ", identity);
    return nullptr;
  }
  const char* type = "dbus";
  vexa::panel::IPanel* panel = acquire_panel(&type, ini.c_str(), identity);
  VEXA_TRACE("acquire panel: [%p] ", static_cast<void*>(panel));
  if (panel != nullptr) g_identities.insert(identity);
  return panel;
}

bool bind_with_panel(vexa::panel::IPanel* panel, const std::string& comment) {
  std::string enabled;
  (void)panel->acquire_engine_stat(kEnabledKey, enabled);
  const std::string id = "vexa-screenshot#" + comment;
  if (enabled == "false") {
    (void)hotkey_unbind(id.c_str());
    VEXA_TRACE("Screenshot hotkey disabled, unbound. ");
    return true;
  }
  std::string letter;
  (void)panel->acquire_engine_stat(kLetterKey, letter);
  const std::string shortcut = "Ctrl+Shift+" + letter;
  if (shortcut.size() >= kBufferSize) {
    VEXA_ERROR("screenshot shortcut too long: %zu bytes ", shortcut.size());
    return false;
  }
  const bool ok = hotkey_bind(id.c_str(), shortcut.c_str(), screenshot_callback);
  if (ok) {
    VEXA_TRACE("Press %s to trigger screenshot. ", shortcut.c_str());
  } else {
    VEXA_TRACE("Conflict: %s ", shortcut.c_str());
  }
  return ok;
}

}  // namespace

bool bind_screenshot_by_uid(const char* identity) {
  if (std::strlen(identity) >= kBufferSize) {
    VEXA_ERROR("identity too long: %zu bytes ", std::strlen(identity));
    return false;
  }
  char buffer[kBufferSize];
  std::strcpy(buffer, identity);
  char *uid = nullptr, *comment = nullptr;
  split(buffer, uid, comment, '#');
  std::map<std::string, std::string> pairs;
  comment2map(comment, pairs);
  std::string ini;
  if (!panel_ini_path(pairs, ini) || (!ini.empty() && !client_library_allowed(ini))) return false;
  vexa::panel::IPanel* panel = panel_for(identity, ini);
  if (panel == nullptr) {
    VEXA_ERROR("cann't acquire panel ");
    return false;
  }
  const bool ok = bind_with_panel(panel, comment);
  drain_shared_connection();
  return ok;
}

}  // namespace vexa::helper
