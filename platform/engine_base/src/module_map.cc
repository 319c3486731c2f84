// create_module_map: walks the module.d folder beside an engine INI and
// gathers its declarations. Everything read is configuration under the
// application folder; symbolic links are followed only when their target
// stays there.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "module_declaration.h"
#include "vexa/engine/base_engine.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/app_dir.h"

namespace is::engine {
namespace {

namespace fs = std::filesystem;
using module_d::kMaxDeclarationBytes;

// The canonical form of `path` when it is a regular file under `base`.
bool regular_file_under(const fs::path& path, const fs::path& base, fs::path& real) {
  std::error_code ec;
  // canonical resolves symbolic links and fails for a missing file, so the checks below judge the
  // real target, and callers open that instead of the link.
  real = fs::canonical(path, ec);
  return !ec && fs::is_regular_file(real, ec) && !ec &&
         vexa::helper::path_is_under(base.string(), real.string());
}

bool read_declaration(const fs::path& path, const fs::path& app, std::string& text) {
  fs::path real;
  if (!regular_file_under(path, app, real)) return false;
  std::ifstream in(real, std::ios::binary);
  if (!in) return false;
  // One byte above the limit tells a full file from an oversized one: 65536 bytes pass, while a
  // longer file fills all 65537 and is refused.
  text.assign(kMaxDeclarationBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  // Reading a shorter file to its end sets eof and fail but not bad, so only bad counts as an
  // error.
  return !in.bad() && text.size() <= kMaxDeclarationBytes;
}

// Declaration files in name order: "*.conf", not hidden.
bool list_declarations(const fs::path& folder, std::vector<std::string>& names) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A failed increment sets `ec` and ends the loop; the result is then false even though some
  // names were gathered.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto suffix = module_d::kDeclarationSuffix;
    if (name.size() > suffix.size() && name.front() != '.' &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      names.push_back(name);
    }
  }
  // Directory order is unspecified, and later declarations replace earlier ones, so sorting makes
  // the outcome repeatable. The order is by characters: "10.conf" comes before "9.conf".
  std::sort(names.begin(), names.end());
  return !ec;
}

// Entries with one module name share one open module, so every declaration
// of a name must name the same library and module INI.
bool consistent(std::map<std::string, std::pair<std::string, std::string>>& modules,
                const tagModeInformation& entry) {
  // emplace leaves an existing pair alone, so the first declaration of a name fixes its library
  // and INI for those that follow.
  const auto [it, fresh] =
      modules.emplace(entry.module_name, std::make_pair(entry.module_file, entry.module_ini));
  return fresh || it->second == std::make_pair(entry.module_file, entry.module_ini);
}

}  // namespace

int CBaseEngine::create_module_map(const std::string& ini, const std::string& directory,
                                   const std::string& section, t_map_mode_information& map) {
  map.clear();
  std::error_code ec;
  // The base must be canonical too, since it is compared with resolved paths.
  const fs::path app = fs::canonical(vexa::helper::application_dir(), ec);
  fs::path ini_real;
  if (ec || !regular_file_under(ini, app, ini_real)) {
    VEXA_ERROR("engine ini is missing or outside the application folder: [%s] ", ini.c_str());
    return -1;
  }
  std::vector<std::string> names;
  const fs::path folder = ini_real.parent_path() / directory;
  // The name is checked before the folder is opened, so `directory` can only be a direct child of
  // the INI's folder.
  if (!vexa::helper::is_safe_path_component(directory) || !list_declarations(folder, names)) {
    VEXA_ERROR("can not read module folder: [%s] ", folder.c_str());
    return -2;
  }
  int ret = 0;
  if (names.size() > module_d::kMaxDeclarationFiles) {
    VEXA_ERROR("too many module declarations in [%s], reading the first %zu ", folder.c_str(),
               module_d::kMaxDeclarationFiles);
    // The names are already sorted, so the ones kept are the first in name order; the result stays
    // -3 even if all of them parse.
    names.resize(module_d::kMaxDeclarationFiles);
    ret = -3;
  }
  // Taken from the resolved INI, so when `ini` is a symbolic link, relative module INI paths start
  // at its target's folder.
  const module_d::tagPlace place{app.string(), ini_real.parent_path().string()};
  std::map<std::string, std::pair<std::string, std::string>> modules;
  for (const std::string& name : names) {
    std::string text, error;
    std::vector<tagModeInformation> entries;
    if (!read_declaration(folder / name, app, text)) {
      error = "unreadable, too large or outside the application folder";
    } else if (module_d::parse_declaration(text, section, place, entries, error) == 0 &&
               !consistent(modules, entries.front())) {
      error = "module name declared before with another library or ini";
    }
    // The error text doubles as the failure flag, so each refusal must set a non-empty one.
    if (!error.empty()) {
      VEXA_ERROR("module declaration refused: [%s], %s ", (folder / name).c_str(), error.c_str());
      ret = -3;
      continue;
    }
    for (tagModeInformation& entry : entries) {
      const auto key = std::make_pair(entry.modal.language, entry.modal.mode);
      // A replacement is only traced and does not change the result.
      if (map.count(key) != 0) {
        VEXA_TRACE("module declaration [%s] replaces language [%s], mode [%s] ", name.c_str(),
                   key.first.c_str(), key.second.c_str());
      }
      map[key] = std::move(entry);
    }
  }
  return ret;
}

}  // namespace is::engine
