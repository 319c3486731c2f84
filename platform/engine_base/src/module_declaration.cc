/*
 * Turns one declaration text into module map entries. The keys that may stand only once are read
 * and checked into a common entry; each modal value then copies that entry and adds its own mode
 * and language. A refusal travels as an error text with -1, and the caller's list grows only after
 * the last check has passed. The raw character pointers collected on the way point into the parsed
 * INI object, so they are good only while it lives.
 */
#include "module_declaration.h"

#include <SimpleIni.h>
#include <strings.h>

#include <cstring>
#include <set>
#include <utility>

#include "vexa/utility/app_dir.h"

namespace is::engine::module_d {
namespace {

using vexa::helper::is_safe_path_component;

// Every "/"-separated component of `relative` is a safe component.
bool safe_relative(std::string_view relative) {
  if (relative.empty()) return false;
  size_t start = 0;
  while (true) {
    const size_t slash = relative.find('/', start);
    // For the last component `slash` is npos, and the huge count makes substr take the rest. A
    // doubled or trailing "/" gives an empty component, which is refused.
    if (!is_safe_path_component(relative.substr(start, slash - start))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool safe_absolute_under(std::string_view path, const std::string& base) {
  // "/" alone is refused, and the components are checked as well as the base, so ".." cannot
  // appear even where the path would end up under it.
  return path.size() > 1 && path.front() == '/' && safe_relative(path.substr(1)) &&
         vexa::helper::path_is_under(base, path);
}

// A library is the caller-path token and a relative path, a bare file name
// found through the run path, or an absolute path under the application folder.
bool safe_library(std::string_view file, const tagPlace& place) {
  if (file.substr(0, kCallerPathToken.size()) == kCallerPathToken) {
    const std::string_view rest = file.substr(kCallerPathToken.size());
    // The token needs a "/" and at least one component after it: "#DLOPEN_CALLER_PATH#/a.so"
    // passes, the bare token does not.
    return rest.size() > 1 && rest.front() == '/' && safe_relative(rest.substr(1));
  }
  if (file.find('/') == std::string_view::npos) return is_safe_path_component(file);
  return safe_absolute_under(file, place.application_dir);
}

// Empty stays empty; relative paths are taken from the engine INI's folder.
bool module_ini_path(std::string_view ini, const tagPlace& place, std::string& out) {
  if (ini.empty()) {
    out.clear();
    return true;
  }
  if (ini.front() == '/') {
    if (!safe_absolute_under(ini, place.application_dir)) return false;
    out = ini;
    return true;
  }
  if (!safe_relative(ini)) return false;
  out = place.ini_dir + "/" + std::string(ini);
  return true;
}

bool parse_flag(const char* text, bool& value) {
  if (text == nullptr) return true;  // absent: keep the default
  const bool yes = strcasecmp(text, "true") == 0 || strcmp(text, "1") == 0;
  const bool no = strcasecmp(text, "false") == 0 || strcmp(text, "0") == 0;
  // Any other text, the empty one included, leaves `value` alone and returns false.
  if (yes || no) value = yes;
  return yes || no;
}

// The single value of a key that must not repeat; null when absent.
bool single_value(const CSimpleIniA& ini, const char* section, const char* key,
                  const char*& value) {
  CSimpleIniA::TNamesDepend values;
  ini.GetAllValues(section, key, values);
  // The INI is loaded with multikey on, so repeats are still visible here and can be refused
  // instead of one of them silently winning.
  if (values.size() > 1) return false;
  value = values.empty() ? nullptr : values.front().pItem;
  return true;
}

int refuse(std::string& error, std::string text) {
  error = std::move(text);
  return -1;
}

struct tagModule {
  const char* name = nullptr;
  const char* file = nullptr;
  const char* ini = nullptr;
  const char* mode = nullptr;
  const char* unload = nullptr;
};

int read_module(const CSimpleIniA& ini, const char* section, tagModule& module,
                std::string& error) {
  // Pairs each key with the address of its field, so that one loop applies the no-repeat rule to
  // them all; an absent key leaves its field null.
  const std::pair<const char*, const char**> keys[] = {{"name", &module.name},
                                                       {"library", &module.file},
                                                       {"ini", &module.ini},
                                                       {"module_mode", &module.mode},
                                                       {"unload", &module.unload}};
  for (const auto& [key, value] : keys) {
    if (!single_value(ini, section, key, *value)) {
      return refuse(error, std::string("key given more than once: ") + key);
    }
  }
  if (module.name == nullptr || !is_safe_path_component(module.name)) {
    return refuse(error, "missing or unsafe name");
  }
  if (module.file == nullptr) return refuse(error, "missing library");
  return 0;
}

int read_modals(const CSimpleIniA& ini, const char* section, const tagModeInformation& common,
                std::vector<tagModeInformation>& out, std::string& error) {
  CSimpleIniA::TNamesDepend values;
  ini.GetAllValues(section, "modal", values);
  // Load order makes the entries follow the modal lines of the file.
  values.sort(CSimpleIniA::Entry::LoadOrder());
  // Success therefore means at least one entry, which create_module_map relies on when it takes
  // the front one.
  if (values.empty()) return refuse(error, "no modal");
  if (values.size() > kMaxModalsPerDeclaration) return refuse(error, "too many modals");
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& value : values) {
    tagModeInformation entry = common;
    if (vexa::helper::string2modal(value.pItem, entry.modal) != 0 || entry.modal.mode.empty() ||
        entry.modal.language.empty()) {
      return refuse(error, std::string("modal without mode or language: ") + value.pItem);
    }
    // IEngine::set_mode takes the pair of "invalid" as the request to close the mode, so the word
    // cannot name a real mode or language.
    if (entry.modal.mode == "invalid" || entry.modal.language == "invalid") {
      return refuse(error, std::string("modal names the reserved \"invalid\": ") + value.pItem);
    }
    // Only repeats inside one declaration are refused here; between files, create_module_map lets
    // the later one replace the earlier.
    if (!seen.emplace(entry.modal.language, entry.modal.mode).second) {
      return refuse(error, std::string("modal declared twice: ") + value.pItem);
    }
    // Without a module_mode each entry gets its own mode, so two modals of one declaration can
    // differ in it.
    if (common.module_mode.empty()) entry.module_mode = entry.modal.mode;
    out.push_back(std::move(entry));
  }
  return 0;
}

}  // namespace

int parse_declaration(std::string_view text, const std::string& section, const tagPlace& place,
                      std::vector<tagModeInformation>& entries, std::string& error) {
  if (text.size() > kMaxDeclarationBytes) return refuse(error, "declaration too large");
  CSimpleIniA ini(/*utf8=*/true, /*multikey=*/true, /*multiline=*/false);
  if (ini.LoadData(text.data(), text.size()) < 0) return refuse(error, "not an INI text");
  // The size is -1 for an absent section; an empty one gives 0 and is refused later for its
  // missing name.
  if (ini.GetSectionSize(section.c_str()) < 0) return refuse(error, "no section " + section);

  tagModule module;
  if (read_module(ini, section.c_str(), module, error) != 0) return -1;
  tagModeInformation common;
  common.module_name = module.name;
  if (!safe_library(module.file, place)) return refuse(error, "unsafe library path");
  common.module_file = module.file;
  // module_ini_path takes a string_view, which must not be built from a null pointer.
  if (module.ini == nullptr) module.ini = "";
  if (!module_ini_path(module.ini, place, common.module_ini)) {
    return refuse(error, "unsafe module ini path");
  }
  if (module.mode != nullptr) common.module_mode = module.mode;
  if (!parse_flag(module.unload, common.unload)) return refuse(error, "unload is not a boolean");

  // Collected apart from `entries`, so that a bad third modal does not leave the first two behind
  // in the caller's list.
  std::vector<tagModeInformation> parsed;
  if (read_modals(ini, section.c_str(), common, parsed, error) != 0) return -1;
  entries.insert(entries.end(), parsed.begin(), parsed.end());
  return 0;
}

}  // namespace is::engine::module_d
