// The instance maps of the client libraries: one object per key (INI path
// and identity for the transport clients, identity alone for the in-process
// panel), handed out again for the same key. The helpers below work on the
// owner's own std::map, and so does any lock: they neither lock nor log.
// InstanceMap is the whole map of one client class of the D-Bus client
// libraries, over them.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "vexa/trace/trace.h"

namespace vexa::remote {

// The object kept under `key`, or null.
template <typename Interface, typename Key>
Interface* find_instance(const std::map<Key, Interface*>& map, const Key& key) {
  auto found = map.find(key);
  return found != map.end() ? found->second : nullptr;
}

// The object kept under `key`; a miss calls `make` (returning Interface* or
// null) and keeps what it gave. A null result is not kept, so the next call
// tries again.
template <typename Interface, typename Key, typename Make>
Interface* acquire_instance(std::map<Key, Interface*>& map, const Key& key, Make&& make) {
  if (Interface* found = find_instance(map, key)) return found;
  Interface* made = make();
  if (made != nullptr) map[key] = made;
  return made;
}

// Erases the first entry that holds `object`. True when there was one.
template <typename Interface, typename Key>
bool erase_instance(std::map<Key, Interface*>& map, const Interface* object) {
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (it->second != object) continue;
    map.erase(it);
    return true;
  }
  return false;
}

// The instance map of client class `Client` (which names its transport in
// `kTransport`) of interface `Interface`: one client per (INI path,
// identity). `kind` names the interface in the trace lines ("engine",
// "panel"). No lock: callers serialise (the loaders' callers do).
template <typename Interface, typename Client, const char* kind>
class InstanceMap {
 public:
  using Key = std::pair<std::string, std::string>;

  // The client for (ini, uid); `make` (Key -> Interface* or null) creates a
  // missing one. Null for a null or empty argument.
  template <typename Make>
  static Interface* acquire(const char* ini, const char* uid, Make&& make) {
    VEXA_TRACE("acquire %s %s, ini: [%s], uid: [%s] ", Client::kTransport, kind,
               ini != nullptr ? ini : "", uid != nullptr ? uid : "");
    if (ini == nullptr || uid == nullptr || *ini == '\0' || *uid == '\0') {
      VEXA_ERROR("parameter error, ini filename: [%s], uid: [%s] ", ini != nullptr ? ini : "",
                 uid != nullptr ? uid : "");
      return nullptr;
    }
    Key key(ini, uid);
    if (Interface* found = find_instance(map(), key)) {
      VEXA_TRACE("will return an exist %s %s, ini: [%s], uid: [%s], %s: [%p] ", Client::kTransport,
                 kind, ini, uid, kind, static_cast<void*>(found));
      return found;
    }
    VEXA_TRACE("will create an new %s %s, ini: [%s], uid: [%s] ", Client::kTransport, kind, ini,
               uid);
    return acquire_instance(map(), key, [&]() -> Interface* { return make(key); });
  }

  // The same, a missing client made as `new Client(ini, uid)`.
  static Interface* acquire(const char* ini, const char* uid) {
    return acquire(ini, uid,
                   [](const Key& key) -> Interface* { return new Client(key.first, key.second); });
  }

  // Deletes a client this map gave out; anything else is left alone.
  static void destroy(Interface* client) {
    if (client != nullptr && erase_instance(map(), client)) delete client;
  }

 private:
  static std::map<Key, Interface*>& map() {
    static std::map<Key, Interface*> instances;
    return instances;
  }
};

}  // namespace vexa::remote

// The four C entry points of a client library of interface `Interface`
// (`kind` "engine" or "panel") and transport `word`:
// acquire_<word>_<kind> / destroy_<word>_<kind> and the loader's
// acquire_<kind>_client / destroy_<kind>_client, over the functions `acquire`
// (ini, uid) and `destroy` (object). `Export` is the library's visibility
// macro.
#define VEXA_CLIENT_ENTRY_POINTS(Export, Interface, kind, word, acquire, destroy) \
  extern "C" {                                                                    \
  Export Interface* acquire_##word##_##kind(const char* ini, const char* uid) {   \
    return acquire(ini, uid);                                                     \
  }                                                                               \
  Export void destroy_##word##_##kind(Interface* object) { destroy(object); }     \
  Export Interface* acquire_##kind##_client(const char* ini, const char* uid) {   \
    return acquire(ini, uid);                                                     \
  }                                                                               \
  Export void destroy_##kind##_client(Interface* object) { destroy(object); }     \
  }
