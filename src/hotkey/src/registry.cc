/*
 * Keeps the bindings in two pairs of maps, one keyed by id and one by key combination, all under a
 * single mutex. Each update changes both maps of a pair within one lock, so a reader cannot see
 * half a binding. Lookups copy the value out and leave the output arguments untouched on a miss.
 */
#include "registry.h"

namespace vexa::helper {

HotkeyRegistry& HotkeyRegistry::instance() {
  // C++ makes the first initialisation of a local static thread-safe, so any thread may call this
  // first.
  static HotkeyRegistry registry;
  return registry;
}

void HotkeyRegistry::record(const std::string& id, const std::string& shortcut,
                            hotkey_callback_t callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Assignment through [] replaces an earlier entry, so recording an id again keeps only the
  // newest shortcut and callback.
  shortcuts_[id] = shortcut;
  callbacks_[id] = callback;
}

void HotkeyRegistry::erase(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  shortcuts_.erase(id);
  callbacks_.erase(id);
}

bool HotkeyRegistry::shortcut_of(const std::string& id, std::string& shortcut) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = shortcuts_.find(id);
  if (found == shortcuts_.end()) return false;
  shortcut = found->second;
  return true;
}

bool HotkeyRegistry::callback_of(const std::string& id, hotkey_callback_t& callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = callbacks_.find(id);
  if (found == callbacks_.end()) return false;
  callback = found->second;
  return true;
}

std::vector<std::pair<std::string, std::string>> HotkeyRegistry::shortcuts() {
  std::lock_guard<std::mutex> lock(mutex_);
  return {shortcuts_.begin(), shortcuts_.end()};
}

void HotkeyRegistry::record_key(const tagKeyCombination& key, hotkey_callback_t callback,
                                const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  key_callbacks_[key] = callback;
  key_ids_[key] = id;
}

bool HotkeyRegistry::erase_key_of(const tagKeyCombination& key, const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = key_ids_.find(key);
  // The owner is compared so that an id cannot remove a combination that was since recorded for
  // another id.
  if (found == key_ids_.end() || found->second != id) return false;
  key_ids_.erase(found);
  key_callbacks_.erase(key);
  return true;
}

bool HotkeyRegistry::has_key(const tagKeyCombination& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  return key_ids_.count(key) != 0;
}

bool HotkeyRegistry::lookup_key(const tagKeyCombination& key, hotkey_callback_t& callback,
                                std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = key_callbacks_.find(key);
  if (found == key_callbacks_.end()) return false;
  callback = found->second;
  // The [] would insert an empty id for an absent key, but the hit in key_callbacks_ guarantees an
  // entry here.
  id = key_ids_[key];
  return true;
}

}  // namespace vexa::helper
