/*
 * Works out the application's folder and per-user module folders from environment variables and a
 * build-time default. Paths are handled as text alone: nothing is created or looked up on disk,
 * and symbolic links are not resolved.
 */
#include "vexa/utility/app_dir.h"

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <utility>

#ifndef VEXA_APP_DIR_DEFAULT
#error "VEXA_APP_DIR_DEFAULT must be defined by the build"
#endif

namespace vexa::helper {

namespace {

// A lone "/" is kept, so the root folder never becomes an empty string.
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::string application_dir() {
  const char* overridden = std::getenv("VEXA_APP_DIR");
  if (overridden != nullptr && overridden[0] != '\0') return WithoutTrailingSlashes(overridden);
  return WithoutTrailingSlashes(VEXA_APP_DIR_DEFAULT);
}

std::string application_path(std::string_view relative) {
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  std::string path = application_dir();
  if (relative.empty()) return path;
  // The root already ends in a slash; a second would give "//name".
  if (path != "/") path += '/';
  path += relative;
  return path;
}

bool is_safe_path_component(std::string_view component) {
  if (component.empty() || component == "." || component == "..") return false;
  for (char c : component) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Compares whole components after resolving "." and ".." by text, so "/a/bc" is not under "/a/b".
// A path equal to the base counts as under it.
bool path_is_under(std::string_view base, std::string_view path) {
  namespace fs = std::filesystem;
  const fs::path b = fs::path(base).lexically_normal();
  const fs::path p = fs::path(path).lexically_normal();
  auto bi = b.begin();
  auto pi = p.begin();
  for (; bi != b.end(); ++bi, ++pi) {
    // "/a/" ends in an empty component that "/a/b" has no match for.
    if (bi->empty() && std::next(bi) == b.end()) return true;  // trailing "/" of base
    if (pi == p.end() || *bi != *pi) return false;
  }
  return true;
}

// On -1, out keeps its old value.
int user_module_dir(const std::string& module, const std::string& name, std::string& out) {
  if (!is_safe_path_component(module) || !is_safe_path_component(name)) return -1;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return -1;
  const std::string base = WithoutTrailingSlashes(home) + "/.config/vexa/module/im";
  std::string path = base + "/" + module + "/" + name;
  if (!path_is_under(base, path)) return -1;
  out = std::move(path);
  return 0;
}

}  // namespace vexa::helper
