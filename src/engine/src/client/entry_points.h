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
// acquire_<word>_engine / destroy_<word>_engine and the loader's names
// acquire_engine_client / destroy_engine_client, over the functions `acquire`
// (ini, uid) and `destroy` (engine).
#define VEXA_ENGINE_CLIENT_ENTRY_POINTS(word, acquire, destroy)                                   \
  VEXA_CLIENT_ENTRY_POINTS(VEXA_ENGINE_CLIENT_EXPORT, is::engine::IEngine, engine, word, acquire, \
                           destroy)
