// The instance maps of the client libraries: one object per key (INI path and
// identity for the transport clients, identity alone for the in-process
// panel), handed out again for the same key. The map stays the owner's own
// std::map, so does any lock: these helpers neither lock nor log.
#pragma once

#include <map>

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

}  // namespace vexa::remote
