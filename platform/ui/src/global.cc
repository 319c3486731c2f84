#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "vexa/trace/trace.h"
#include "vexa/ui/ui_app.h"
#include "vexa/ui/ui_resource.h"
#include "vexa/utility/shared_library.h"

namespace {

using CreateControlFn = CUIControl* (*)(const std::string&);

struct Plugin {
  void* handle;  // kept open for the life of the process
  CreateControlFn create;
};

struct Plugins {
  std::mutex mutex;
  std::string dir;             // guarded by mutex
  std::vector<Plugin> loaded;  // guarded by mutex; in load order
};

Plugins& P() {
  static Plugins p;
  return p;
}

std::atomic<int> g_window_refs{0};

// An absolute path stays; any other name is taken below the plug-ins folder
// when one is set, else handed to the loader's search path.
std::string ResolvePlugin(const char* file) {
  std::string f = file;
  if (f.front() == '/') return f;
  std::lock_guard lock(P().mutex);
  if (P().dir.empty()) return f;
  return P().dir + "/" + f;
}

}  // namespace

bool GlobalManager::SetPluginsDir(const char* dir) {
  if (!dir || !*dir) return false;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir), &::closedir);
  if (!d) {
    VEXA_ERROR("plug-in folder %s cannot be read ", dir);
    return false;
  }
  std::lock_guard lock(P().mutex);
  P().dir = dir;
  while (P().dir.size() > 1 && P().dir.back() == '/') P().dir.pop_back();
  return true;
}

bool GlobalManager::LoadPlugin(const char* file) {
  if (!file || !*file) return false;
  const std::string path = ResolvePlugin(file);
  vexa::helper::SharedLibrary library(path, RTLD_NOW | RTLD_LOCAL);
  if (!library.loaded()) {
    VEXA_ERROR("plug-in %s not loaded: %s ", path.c_str(), library.error().c_str());
    return false;
  }
  auto create = library.symbol_as<CreateControlFn>("CreateControl");
  if (!create) {
    VEXA_ERROR("plug-in %s has no CreateControl ", path.c_str());
    return false;
  }
  std::lock_guard lock(P().mutex);
  for (const Plugin& p : P().loaded) {
    // A second load only took one more reference, which `library` drops.
    if (p.handle == library.handle()) return true;
  }
  // Loaded plug-ins stay for the life of the process: their controls may live that long.
  P().loaded.push_back(Plugin{library.release(), create});
  return true;
}

CUIControl* GlobalManager::CreatePluginControl(const char* tag) {
  if (!tag) return nullptr;
  std::vector<Plugin> plugins;
  {
    std::lock_guard lock(P().mutex);
    plugins = P().loaded;
  }
  const std::string name = tag;
  for (const Plugin& p : plugins) {
    if (CUIControl* c = p.create(name)) return c;
  }
  return nullptr;
}

int GlobalManager::GetPluginCount() {
  std::lock_guard lock(P().mutex);
  return static_cast<int>(P().loaded.size());
}

void GlobalManager::ClearResource() {
  // The skin archive is shared by every window set of the process: only
  // the last one's teardown may drop it.
  if (g_window_refs.load() > 0) return;
  CResourceMgr::ClearResourceMemory();
}

void GlobalManager::AddWindowRef() { ++g_window_refs; }

void GlobalManager::ReleaseWindowRef() { --g_window_refs; }

int GlobalManager::GetWindowRefCount() { return g_window_refs.load(); }
