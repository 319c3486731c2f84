// The client library loader. This one source builds both loaders,
// libvexa-panel-client and libvexa-engine-client, each with its own words
// (loader_instance.h; vexa_client_loader in src/remote/CMakeLists.txt).
//
// Caches live for the life of the loader: INI objects by INI path, client
// libraries by library path (so that two INI files naming different libraries
// for one type each get their own), the first library loaded for each type
// (for destroy calls that name only the type) and, for every object handed
// out, the library that made it (so that it goes back to that library).
// Failed loads are never cached; the next call tries again.
//
// Client libraries are opened with RTLD_NODELETE: their objects may outlive
// the loader at process exit, and their code must stay mapped until then.
//
// Thread safety: none; callers serialise every call (see the public header).
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "loader_instance.h"
#include "loader_trace.h"
#include "vexa/remote/loader_ini.h"
#include "vexa/utility/shared_library.h"

namespace LOADER_NAMESPACE {

using acquire_function_t = Object* (*)(const char* ini, const char* uid);
using destroy_function_t = void (*)(Object* object);

struct tagRuntimeLibraryEntry {
  vexa::helper::SharedLibrary library;
  acquire_function_t acquire = nullptr;
  destroy_function_t destroy = nullptr;
};

// Closes the cached library handles first at unload. RTLD_NODELETE keeps the
// code mapped, so objects still alive at exit never lose their code.
struct ResourceCleaner {
  ~ResourceCleaner();
};

namespace {

constexpr const char kIniType[] = "ini";

// Declared in this order so that the cleaner is destroyed first.
std::map<std::string, std::unique_ptr<vexa::loader::LoaderIni>> g_ini_cache;
std::map<std::string, std::unique_ptr<tagRuntimeLibraryEntry>> g_library_cache;
std::map<std::string, tagRuntimeLibraryEntry*> g_type_entries;  // first library per type
std::map<Object*, tagRuntimeLibraryEntry*> g_object_owners;     // live objects handed out
ResourceCleaner g_cleaner;

const char* shown(const char* text) { return text != nullptr ? text : "(null)"; }

// The cached INI object for `path`, loading it on a miss. Null on failure;
// a failure caches nothing.
vexa::loader::LoaderIni* cached_ini(const char* path) {
  auto found = g_ini_cache.find(path);
  if (found != g_ini_cache.end()) return found->second.get();
  auto ini = vexa::loader::make_loader_ini();
  int rc = vexa::loader::load_ini_file(*ini, path);
  if (rc < 0) {
    LOADER_ERROR("load ini file error: [%d], ini filename: [%s] ", rc, path);
    return nullptr;
  }
  return g_ini_cache.emplace(path, std::move(ini)).first->second.get();
}

// The cached entry for the library at `path`, loading it on a miss. Null on
// failure; a failure caches nothing and leaves no handle open.
tagRuntimeLibraryEntry* cached_library(const char* path) {
  auto found = g_library_cache.find(path);
  if (found != g_library_cache.end()) return found->second.get();
  auto entry = std::make_unique<tagRuntimeLibraryEntry>();
  entry->library = vexa::helper::SharedLibrary(path, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
  if (!entry->library.loaded()) {
    LOADER_ERROR("open client library failed: [%p], error: [%s] ", entry->library.handle(),
                 entry->library.error().c_str());
    return nullptr;
  }
  LOADER_TRACE("open client library successed: [%p] ", entry->library.handle());
  // A failure below closes the library with the entry.
  void* acquire = entry->library.symbol(kAcquireSymbol);
  if (acquire == nullptr) {
    LOADER_ERROR("load symbol of acquire " LOADER_WORD " failed: [%p], error: [%s] ", acquire,
                 entry->library.error().c_str());
    return nullptr;
  }
  void* destroy = entry->library.symbol(kDestroySymbol);
  if (destroy == nullptr) {
    LOADER_ERROR("load symbol of destroy " LOADER_WORD " failed: [%p], error: [%s] ", destroy,
                 entry->library.error().c_str());
    return nullptr;
  }
  entry->acquire = reinterpret_cast<acquire_function_t>(acquire);
  entry->destroy = reinterpret_cast<destroy_function_t>(destroy);
  return g_library_cache.emplace(path, std::move(entry)).first->second.get();
}

// Resolves "ini" through [runtime] type, writing the result back into the
// caller's variable. False (with the error line) when it resolves to "ini".
bool resolve_type(const char** type, const vexa::loader::LoaderIni& ini) {
  if (std::strcmp(*type, kIniType) != 0) return true;
  *type = ini.GetValue("runtime", "type", kIniType);
  if (std::strcmp(*type, kIniType) == 0) {
    LOADER_ERROR("runtime type error: [%s] ", *type);
    return false;
  }
  return true;
}

bool check_arguments(const char* const* type, const char* ini, const char* uid) {
  if (*type == nullptr) {
    LOADER_ERROR("runtime type is nullptr ");
    return false;
  }
  if (ini == nullptr) {
    LOADER_ERROR("ini filename is nullptr ");
    return false;
  }
  if (uid == nullptr) {
    LOADER_ERROR("uid is nullptr ");
    return false;
  }
  return true;
}

tagRuntimeLibraryEntry* entry_for_destroy(const char* type, Object* object) {
  auto by_type = g_type_entries.find(type);
  if (by_type == g_type_entries.end()) return nullptr;
  auto owner = g_object_owners.find(object);
  if (owner == g_object_owners.end()) return by_type->second;
  tagRuntimeLibraryEntry* entry = owner->second;
  g_object_owners.erase(owner);
  return entry;
}

}  // namespace

ResourceCleaner::~ResourceCleaner() {
  for (auto& [path, entry] : g_library_cache) (void)entry->library.close();
}

Object* acquire(const char** type, const char* ini, const char* uid) {
  LOADER_TRACE("acquire " LOADER_WORD ", type: [%s], ini: [%s], uid: [%s] ", shown(*type),
               shown(ini), shown(uid));
  if (!check_arguments(type, ini, uid)) return nullptr;
  vexa::loader::LoaderIni* settings = cached_ini(ini);
  if (settings == nullptr) return nullptr;
  if (!resolve_type(type, *settings)) return nullptr;
  LOADER_TRACE("runtime type: [%s] ", *type);
  const char* path = settings->GetValue("client", *type, nullptr);
  if (path == nullptr) {
    LOADER_ERROR("client library path is nullptr ");
    return nullptr;
  }
  LOADER_TRACE("filename of client library: [%s] ", path);
  tagRuntimeLibraryEntry* entry = cached_library(path);
  if (entry == nullptr) return nullptr;
  g_type_entries.emplace(*type, entry);
  LOADER_TRACE("find entry successed: [%p] ", static_cast<void*>(entry));
  Object* object = entry->acquire(ini, uid);
  if (object != nullptr) g_object_owners[object] = entry;
  return object;
}

void destroy(const char* type, Object* object) {
  LOADER_TRACE("destroy " LOADER_WORD ", type: [%s] ", shown(type));
  if (type == nullptr) {
    LOADER_ERROR("runtime type is nullptr ");
    return;
  }
  if (std::strcmp(type, kIniType) == 0) {
    LOADER_ERROR("runtime type error: [%s] ", type);
    return;
  }
  LOADER_TRACE("runtime type: [%s] ", type);
  tagRuntimeLibraryEntry* entry = entry_for_destroy(type, object);
  if (entry == nullptr) {
    LOADER_ERROR("find entry error, runtime type: [%s] ", type);
    return;
  }
  LOADER_TRACE("find entry successed: [%p] ", static_cast<void*>(entry));
  entry->destroy(object);
}

}  // namespace LOADER_NAMESPACE

extern "C" {

LOADER_NAMESPACE::Object* LOADER_ACQUIRE(const char** type, const char* ini, const char* uid) {
  if (type == nullptr) {
    LOADER_ERROR("runtime type is nullptr ");
    return nullptr;
  }
  return LOADER_NAMESPACE::acquire(type, ini, uid);
}

void LOADER_DESTROY(const char* type, LOADER_NAMESPACE::Object* object) {
  LOADER_NAMESPACE::destroy(type, object);
}
}
