/*
 * Keeps one map from each caller to the key codes it holds: a press adds to it, and a release, a
 * caller's vanishing or shutdown takes from it. An entry stays only while it holds a code, and its
 * name watch is cancelled together with it.
 */
#include "held_keys.h"

#include <vector>

namespace vexa::uinput {

void HeldKeys::Pressed(GDBusConnection* connection, const char* sender, int linux_code) {
  if (sender == nullptr) return;  // a peer-to-peer call: no name to watch
  auto [it, added] = callers_.try_emplace(sender);
  it->second.codes.insert(linux_code);
  // Only a new entry starts a watch; a second one would overwrite the first id, which could then
  // no longer be cancelled.
  if (added) {
    it->second.watch =
        g_bus_watch_name_on_connection(connection, sender, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                       &HeldKeys::OnVanished, this, nullptr);
  }
}

void HeldKeys::Released(int linux_code) {
  for (auto it = callers_.begin(); it != callers_.end();) {
    it->second.codes.erase(linux_code);
    if (it->second.codes.empty()) {
      g_bus_unwatch_name(it->second.watch);
      it = callers_.erase(it);
    } else {
      ++it;
    }
  }
}

bool HeldKeys::HeldByAnother(const char* sender, int linux_code) const {
  for (const auto& [name, caller] : callers_) {
    if (caller.codes.count(linux_code) != 0 && (sender == nullptr || name != sender)) return true;
  }
  return false;
}

std::set<int> HeldKeys::Down() const {
  std::set<int> down;
  for (const auto& [name, caller] : callers_) down.insert(caller.codes.begin(), caller.codes.end());
  return down;
}

void HeldKeys::ReleaseAll() {
  while (!callers_.empty()) ReleaseCaller(callers_.begin()->first);
}

void HeldKeys::OnVanished(GDBusConnection*, const gchar* name, gpointer self) {
  static_cast<HeldKeys*>(self)->ReleaseCaller(name);
}

void HeldKeys::ReleaseCaller(const std::string& name) {
  auto it = callers_.find(name);
  if (it == callers_.end()) return;
  // Copied because the erase below destroys the set. Erasing before the writes also lets the loop
  // in ReleaseAll end when a write fails.
  const std::vector<int> codes(it->second.codes.begin(), it->second.codes.end());
  g_bus_unwatch_name(it->second.watch);
  // `name` may be this entry's own key, as in ReleaseAll, so it must not be read after this.
  callers_.erase(it);
  for (int code : codes) {
    if (keyboard_.WriteKey(code, 0) == 0) Released(code);
  }
}

}  // namespace vexa::uinput
