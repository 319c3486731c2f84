// The instance map of one engine client class, one engine per (INI path,
// identity) (the remote kit's InstanceMap), and the library's entry points.
#pragma once

#include "vexa/engine/export.h"
#include "vexa/engine/iengine.h"
#include "vexa/remote/instance_map.h"

namespace is::engine::client {

inline constexpr char kEngineWord[] = "engine";

template <typename Client>
using InstanceMap = vexa::remote::InstanceMap<IEngine, Client, kEngineWord>;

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
