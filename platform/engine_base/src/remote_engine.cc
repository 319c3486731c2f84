/*
 * Chooses the engine INI for an identity from two pairs of its comment; the given path stays the
 * answer on every way out but the last.
 */
#include "vexa/engine/remote_engine.h"

#include <map>

#include "vexa/trace/trace.h"
#include "vexa/utility/app_dir.h"
#include "vexa/utility/strings.h"

namespace is::engine {

bool engine_ini_path(const std::string& ini, const std::string& uid, std::string& out) {
  out = ini;
  const size_t hash = uid.find('#');
  // "uid" and "uid#" both count as having no comment.
  if (hash == std::string::npos || hash + 1 == uid.size()) return true;
  std::map<std::string, std::string> pairs;
  vexa::helper::comment2map(uid.c_str() + hash + 1, pairs);
  auto module = pairs.find("im.module"), name = pairs.find("im.name");
  if (module == pairs.end() || name == pairs.end()) return true;
  const std::string base = vexa::helper::application_path("etc/modules/im");
  const std::string path = base + "/" + module->second + "/" + name->second + "/ise.ini";
  // Both names come from the identity's text, so each must be a single component before the path
  // is handed out; on refusal `out` still holds `ini`.
  if (!vexa::helper::is_safe_path_component(module->second) ||
      !vexa::helper::is_safe_path_component(name->second) ||
      !vexa::helper::path_is_under(base, path)) {
    VEXA_ERROR("input method of the identity is not a safe name, im.module: [%s], im.name: [%s] ",
               module->second.c_str(), name->second.c_str());
    return false;
  }
  out = path;
  return true;
}

// Out of line so that the type information lives in this library only.
IRemoteEngine::~IRemoteEngine() = default;

}  // namespace is::engine
