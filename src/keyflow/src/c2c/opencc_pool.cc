/*
 * Turns a configuration path into an OpenCC converter through two levels of caching. A pool first
 * consults its own records of built and failed paths; on a miss it tries the path under the search
 * directories in order and asks a process-wide, mutex-guarded store for the converter of the file
 * found. That store keeps weak references, so a converter lasts while someone holds a strong one.
 * If loading throws, a rewritten copy of the configuration gets a second chance. Search paths must
 * be set before a lookup can succeed, and changing them may invalidate pointers handed out
 * earlier.
 */
#include "c2c/opencc_pool.h"

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <opencc/Config.hpp>
#include <opencc/Converter.hpp>

#include "vexa/trace/trace.h"

namespace vexa::keyflow {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// error is meaningful only when the result is false; after a successful fopen errno may hold an
// older value.
bool Readable(const std::string& path, int& error) {
  FILE* f = std::fopen(path.c_str(), "r");
  error = errno;
  if (!f) return false;
  std::fclose(f);
  return true;
}

bool EndsWithSlash(const std::string& path) {
  return !path.empty() && (path.back() == '/' || path.back() == '\\');
}

struct SharedState {
  std::mutex mutex;
  opencc::Config loader;  // caches every dictionary it loaded
  // Weak, so that the store itself keeps no converter alive: when the last pool lets go, the next
  // request builds it anew.
  std::map<std::string, std::weak_ptr<const opencc::Converter>> converters;
  size_t built = 0;
};

// Never deleted, so a pool destroyed during static destruction cannot meet a dead mutex or loader.
SharedState& Shared() {
  static SharedState* state = new SharedState();  // lives as long as the process
  return *state;
}

}  // namespace

std::shared_ptr<const opencc::Converter> SharedOpencc(const std::string& key,
                                                      const std::string& file) {
  SharedState& shared = Shared();
  // Held during the load as well, so two threads asking for the same key cannot build it twice;
  // the price is that other loads wait.
  std::lock_guard<std::mutex> lock(shared.mutex);
  std::weak_ptr<const opencc::Converter>& slot = shared.converters[key];
  if (auto alive = slot.lock()) return alive;
  // When this throws, the slot stays as an expired reference and built is not raised, so a later
  // call with the same key tries again.
  std::shared_ptr<const opencc::Converter> built = shared.loader.NewFromFile(file);
  ++shared.built;
  slot = built;
  return built;
}

// Counts builds, not living converters: one that was released and built again counts twice.
size_t OpenccPool::BuiltCount() {
  SharedState& shared = Shared();
  std::lock_guard<std::mutex> lock(shared.mutex);
  return shared.built;
}

OpenccPool::OpenccPool() = default;
OpenccPool::~OpenccPool() = default;

// Both maps go together: new search paths may find another file for a cached path or make a failed
// one work. Raw pointers from GetConverter lose this pool's ownership here.
void OpenccPool::DropConverters() {
  converters_.clear();
  failed_.clear();
}

void OpenccPool::SetSearchPaths(const std::vector<std::string>& paths) {
  search_paths_ = paths;
  initialized_ = false;
  DropConverters();
  VEXA_TRACE_SHORT("[C2C][OpenccPool] Search paths set, count: [%zu] ", paths.size());
}

// With the search paths gone, Initialize and EnsureConverter fail until SetSearchPaths supplies
// some.
void OpenccPool::Reset() {
  DropConverters();
  search_paths_.clear();
  initialized_ = false;
}

// Optional before GetConverter, because EnsureConverter sets the same flag itself once there are
// search paths. No directory is checked here.
bool OpenccPool::Initialize() {
  if (initialized_) {
    VEXA_TRACE_SHORT(
        "[C2C][OpenccPool] Initialize skipped: already initialized, search_paths_: "
        "[%zu] ",
        search_paths_.size());
    return true;
  }
  if (search_paths_.empty()) {
    VEXA_ERROR("[C2C][OpenccPool] Initialize failed: search_paths_ is empty ");
    return false;
  }
  initialized_ = true;
  VEXA_TRACE_SHORT("[C2C][OpenccPool] Initialize success with search_paths_: [%zu] ",
                   search_paths_.size());
  return true;
}

// Gives the key of converters_ and failed_, so "cc\s2t.json" and "cc/s2t.json" share one entry.
std::string OpenccPool::NormalizeConfigPath(const std::string& path) const {
  std::string out = path;
  for (char& ch : out) {
    if (ch == '\\') ch = '/';
  }
  return out;
}

bool OpenccPool::IsRelative(const std::string& path) {
  if (path.empty() || path[0] == '/') return false;
  if (path.find(":\\") != std::string::npos) return false;
  // Starting at index 1 lets "C:/s2t.json" count as absolute, with its colon at index 1, while a
  // path that begins with ":/" remains relative.
  size_t scheme = path.find(":/", 1);
  return scheme == std::string::npos;
}

std::vector<std::string> OpenccPool::CandidatePaths(const std::string& config_path) const {
  if (!IsRelative(config_path)) return {config_path};
  std::vector<std::string> out;
  for (const auto& dir : search_paths_) {
    // "/opt/cc" and "/opt/cc/" both give "/opt/cc/s2t.json"; an empty directory adds no slash,
    // which would turn the path into one under the root.
    out.push_back(dir + (dir.empty() || EndsWithSlash(dir) ? "" : "/") + config_path);
  }
  return out;
}

std::string OpenccPool::ResolveConfigPath(const std::string& path) const {
  if (!IsRelative(path)) return path;
  int error = 0;
  for (const auto& candidate : CandidatePaths(path)) {
    if (Readable(candidate, error)) return candidate;
  }
  // Nothing readable was found: the path comes back as given, so the result alone does not prove
  // that the file exists.
  return path;
}

std::map<std::string, std::string> OpenccPool::DictionaryIndex() const {
  std::map<std::string, std::string> index;
  for (const auto& dir : search_paths_) {
    std::unique_ptr<DIR, DirCloser> handle(opendir(dir.c_str()));
    if (!handle) {
      int error = errno;
      VEXA_ERROR(
          "[C2C][OpenccPool] Failed to open search path for ocd2 lookup: [%s], errno: [%d] "
          "(%s) ",
          dir.c_str(), error, std::strerror(error));
      continue;
    }
    while (struct dirent* entry = readdir(handle.get())) {
      std::string name = entry->d_name;
      // More than five characters are required, so a file named just ".ocd2" is skipped and the
      // compare offset cannot underflow.
      if (name.size() > 5 && name.compare(name.size() - 5, 5, ".ocd2") == 0) {
        index[name] = dir + "/" + name;  // a later search path wins
      }
    }
  }
  return index;
}

// Phases: cache and failure memory, candidate paths, then for each
// candidate a direct build and, when OpenCC throws, one rewritten retry.
bool OpenccPool::EnsureConverter(const std::string& config_path) {
  if (!initialized_) {
    if (search_paths_.empty()) {
      VEXA_ERROR(
          "[C2C][OpenccPool] EnsureConverter failed: search_paths_ is empty before "
          "initialization, config_path: [%s] ",
          config_path.c_str());
      return false;
    }
    initialized_ = true;
  }
  const std::string key = NormalizeConfigPath(config_path);
  if (converters_.count(key)) {
    VEXA_TRACE_SHORT("[C2C][OpenccPool] EnsureConverter cache hit, config_path: [%s] ",
                     config_path.c_str());
    return true;
  }
  if (failed_.count(key)) {
    VEXA_TRACE_SHORT(
        "[C2C][OpenccPool] EnsureConverter skipped, configuration failed before: "
        "[%s] ",
        config_path.c_str());
    return false;
  }
  // Built once for all candidates, and after the cache checks, so that hits and remembered
  // failures scan no directories.
  const std::map<std::string, std::string> index = DictionaryIndex();
  for (const auto& candidate : CandidatePaths(config_path)) {
    int error = 0;
    if (!Readable(candidate, error)) {
      VEXA_ERROR(
          "[C2C][OpenccPool] EnsureConverter candidate not readable, path: [%s], errno: "
          "[%d] (%s) ",
          candidate.c_str(), error, std::strerror(error));
      continue;
    }
    VEXA_TRACE_SHORT(
        "[C2C][OpenccPool] EnsureConverter creating new converter, config_path: [%s], "
        "resolved: [%s] ",
        config_path.c_str(), candidate.c_str());
    try {
      // The right side of an assignment is evaluated first since C++17, so a throw here leaves no
      // empty entry under key that would later pass for a cache hit.
      converters_[key] = SharedOpencc(candidate, candidate);
      return true;
    } catch (const std::exception& e) {
      VEXA_ERROR(
          "[C2C][OpenccPool] EnsureConverter threw stdex::exception, config_path: [%s], "
          "resolved: [%s], error: [%s] ",
          config_path.c_str(), candidate.c_str(), e.what());
    } catch (...) {
      VEXA_ERROR(
          "[C2C][OpenccPool] EnsureConverter threw unknown exception, config_path: [%s], "
          "resolved: [%s] ",
          config_path.c_str(), candidate.c_str());
    }
    // Reached only after one of the catches, as a successful build has already returned. If the
    // rewrite fails too, the next search path gets its turn.
    if (auto converter = BuildWithRewrite(candidate, index)) {
      converters_[key] = std::move(converter);
      return true;
    }
  }
  VEXA_ERROR(
      "[C2C][OpenccPool] EnsureConverter failed after trying all candidates, config_path: "
      "[%s] ",
      config_path.c_str());
  // Also recorded when no candidate was readable, so a file added later is noticed only after
  // Reset or SetSearchPaths.
  failed_.insert(key);
  return false;
}

const opencc::Converter* OpenccPool::GetConverter(const std::string& config_path) {
  if (config_path.empty()) {
    VEXA_ERROR("[C2C][OpenccPool] GetConverter failed: config_path is empty ");
    return nullptr;
  }
  if (!EnsureConverter(config_path)) {
    VEXA_ERROR(
        "[C2C][OpenccPool] GetConverter failed: EnsureConverter returned false, "
        "config_path: [%s] ",
        config_path.c_str());
    return nullptr;
  }
  const std::string key = NormalizeConfigPath(config_path);
  auto it = converters_.find(key);
  if (it == converters_.end()) {
    VEXA_ERROR(
        "[C2C][OpenccPool] GetConverter failed: converter not found after EnsureConverter, "
        "config_path: [%s] ",
        config_path.c_str());
    return nullptr;
  }
  VEXA_TRACE_SHORT(
      "[C2C][OpenccPool] GetConverter success, config_path: [%s], normalized key: "
      "[%s] ",
      config_path.c_str(), key.c_str());
  // A borrowed pointer: converters_ keeps the ownership, and the caller must not delete it.
  return it->second.get();
}

}  // namespace vexa::keyflow
