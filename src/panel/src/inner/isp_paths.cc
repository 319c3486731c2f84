/*
 * Works out which INI files and plug-in library a panel uses. resolve_isp_paths comes first,
 * because an empty dir from it tells resolve_engine_and_keyflow to offer no default files. The
 * engine path found there suits engine_needs_application, while resolve_plugin_path stands alone.
 */
#include "isp_paths.h"

#include <map>

#include "vexa/remote/bounds.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/app_dir.h"
#include "vexa/utility/strings.h"

namespace vexa::panel {
bool resolve_isp_paths(const std::string& ini, const std::string& comment, tagIspPaths& out) {
  std::map<std::string, std::string> pairs;
  if (!comment.empty()) vexa::helper::comment2map(comment.c_str(), pairs);
  auto module = pairs.find("im.module");
  auto name = pairs.find("im.name");
  if (module == pairs.end() || name == pairs.end()) {
    out.isp = ini;
    out.dir.clear();
    return true;
  }
  const std::string base = vexa::helper::application_path("etc/modules/im");
  out.dir = base + "/" + module->second + "/" + name->second;
  // Each name is checked by itself and the joined path once more against base. On false, out.dir
  // already holds the refused path, so out counts only after true.
  if (!vexa::helper::is_safe_path_component(module->second) ||
      !vexa::helper::is_safe_path_component(name->second) ||
      !vexa::helper::path_is_under(base, out.dir)) {
    return false;
  }
  out.isp = out.dir + "/isp.ini";
  return true;
}

void resolve_engine_and_keyflow(CSimpleIniA& reader, tagIspPaths& paths) {
  const bool im_road = !paths.dir.empty();
  paths.engine =
      vexa::remote::isp_other_path(reader, "engine", im_road ? paths.dir + "/ise.ini" : "");
  paths.keyflow =
      vexa::remote::isp_other_path(reader, "keyflow", im_road ? paths.dir + "/keyflow.ini" : "");
}

bool engine_needs_application(const std::string& engine_ini) {
  CSimpleIniA reader(true, false, false);
  // An empty path or a file that fails to load answers false, the same as any other engine type.
  if (engine_ini.empty() || reader.LoadFile(engine_ini.c_str()) < 0) return false;
  const char* type = reader.GetValue("runtime", "type", "");
  return std::string(type) == "qdbus";
}

bool resolve_plugin_path(const std::string& value, std::string& out) {
  if (value.empty()) return false;
  out = vexa::remote::path_under_application(value);
  return !out.empty();
}

}  // namespace vexa::panel
