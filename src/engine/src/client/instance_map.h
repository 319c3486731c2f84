// The instance map of one engine client class: one engine per (INI path,
// identity), over the remote kit's instance-map helpers. No lock: callers
// serialise (the loader's callers do).
#pragma once

#include <map>
#include <string>
#include <utility>

#include "vexa/engine/export.h"
#include "vexa/engine/iengine.h"
#include "vexa/remote/instance_map.h"
#include "vexa/trace/trace.h"

namespace is::engine::client {

template <typename Client>
class InstanceMap {
 public:
  // The engine for (ini, uid); `make` (returning IEngine* or null) creates a
  // missing one. Null for a null or empty argument.
  template <typename Make>
  static IEngine* acquire(const char* ini, const char* uid, Make&& make) {
    VEXA_TRACE("acquire %s engine, ini: [%s], uid: [%s] ", Client::kTransport,
               ini != nullptr ? ini : "", uid != nullptr ? uid : "");
    if (ini == nullptr || uid == nullptr || *ini == '\0' || *uid == '\0') {
      VEXA_ERROR("parameter error, ini filename: [%s], uid: [%s] ", ini != nullptr ? ini : "",
                 uid != nullptr ? uid : "");
      return nullptr;
    }
    auto key = std::make_pair(std::string(ini), std::string(uid));
    if (IEngine* found = vexa::remote::find_instance(map(), key)) {
      VEXA_TRACE("will return an exist dbus engine, ini: [%s], uid: [%s], engine: [%p] ", ini, uid,
                 static_cast<void*>(found));
      return found;
    }
    VEXA_TRACE("will create an new dbus engine, ini: [%s], uid: [%s] ", ini, uid);
    return vexa::remote::acquire_instance(map(), key, [&]() -> IEngine* { return make(key); });
  }

  static IEngine* acquire(const char* ini, const char* uid) {
    return acquire(ini, uid, [](const std::pair<std::string, std::string>& key) -> IEngine* {
      return new Client(key.first, key.second);
    });
  }

  static void destroy(IEngine* engine) {
    if (engine != nullptr && vexa::remote::erase_instance(map(), engine)) delete engine;
  }

 private:
  static std::map<std::pair<std::string, std::string>, IEngine*>& map() {
    static std::map<std::pair<std::string, std::string>, IEngine*> instances;
    return instances;
  }
};

}  // namespace is::engine::client

// The four entry points of an engine client library of type `word`:
// acquire_<word>_engine / destroy_<word>_engine and the loader's names, over
// the functions `acquire` (ini, uid) and `destroy` (engine).
#define VEXA_ENGINE_CLIENT_ENTRY_POINTS(word, acquire, destroy)                             \
  extern "C" {                                                                              \
  VEXA_ENGINE_CLIENT_EXPORT is::engine::IEngine* acquire_##word##_engine(const char* ini,   \
                                                                         const char* uid) { \
    return acquire(ini, uid);                                                               \
  }                                                                                         \
  VEXA_ENGINE_CLIENT_EXPORT void destroy_##word##_engine(is::engine::IEngine* engine) {     \
    destroy(engine);                                                                        \
  }                                                                                         \
  VEXA_ENGINE_CLIENT_EXPORT is::engine::IEngine* acquire_engine_client(const char* ini,     \
                                                                       const char* uid) {   \
    return acquire(ini, uid);                                                               \
  }                                                                                         \
  VEXA_ENGINE_CLIENT_EXPORT void destroy_engine_client(is::engine::IEngine* engine) {       \
    destroy(engine);                                                                        \
  }                                                                                         \
  }
