// The process-wide hotkey registry that both backends and the service share:
// shortcut and callback by id, and, for X11, callback and id by key
// combination. An id is in the shortcut table exactly when it is in the
// callback table; a combination is in the key table exactly when it is in the
// key-id table.
//
// Thread safety: every member function takes the registry lock for its lookup
// or update only; callers call callbacks on copies, after the lock is gone.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vexa/hotkey/hotkey.h"

namespace vexa::helper {

// An X key code and a modifier mask.
struct tagKeyCombination {
  int code = 0;
  unsigned modifiers = 0;
  bool operator<(const tagKeyCombination& other) const {
    return code != other.code ? code < other.code : modifiers < other.modifiers;
  }
};

class HotkeyRegistry {
 public:
  static HotkeyRegistry& instance();

  void record(const std::string& id, const std::string& shortcut, hotkey_callback_t callback);
  void erase(const std::string& id);
  bool shortcut_of(const std::string& id, std::string& shortcut);
  bool callback_of(const std::string& id, hotkey_callback_t& callback);
  // Every (id, shortcut) pair, ascending by id.
  std::vector<std::pair<std::string, std::string>> shortcuts();

  void record_key(const tagKeyCombination& key, hotkey_callback_t callback, const std::string& id);
  // Erases the combination when it belongs to `id`; true when it did.
  bool erase_key_of(const tagKeyCombination& key, const std::string& id);
  bool has_key(const tagKeyCombination& key);
  bool lookup_key(const tagKeyCombination& key, hotkey_callback_t& callback, std::string& id);

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> shortcuts_;                  // guarded by mutex_
  std::map<std::string, hotkey_callback_t> callbacks_;            // guarded by mutex_
  std::map<tagKeyCombination, hotkey_callback_t> key_callbacks_;  // guarded by mutex_
  std::map<tagKeyCombination, std::string> key_ids_;              // guarded by mutex_
};

}  // namespace vexa::helper
