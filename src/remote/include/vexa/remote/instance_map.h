// Template bodies of InstanceMap (included by client_core.h).
#pragma once

#include "trace.h"

namespace vexa::panel::client {

template <typename Client>
std::map<std::pair<std::string, std::string>, IPanel*>& InstanceMap<Client>::map() {
  static std::map<std::pair<std::string, std::string>, IPanel*> instances;
  return instances;
}

template <typename Client>
IPanel* InstanceMap<Client>::acquire(const char* ini, const char* uid) {
  VEXA_TRACE("acquire %s panel, ini: [%s], uid: [%s] ", Client::kTransport,
             ini != nullptr ? ini : "", uid != nullptr ? uid : "");
  if (ini == nullptr || uid == nullptr || *ini == '\0' || *uid == '\0') {
    VEXA_ERROR("parameter error, ini filename: [%s], uid: [%s] ", ini != nullptr ? ini : "",
               uid != nullptr ? uid : "");
    return nullptr;
  }
  auto key = std::make_pair(std::string(ini), std::string(uid));
  auto found = map().find(key);
  if (found != map().end()) {
    VEXA_TRACE("will return an exist %s panel, ini: [%s], uid: [%s], panel: [%p] ",
               Client::kTransport, ini, uid, static_cast<void*>(found->second));
    return found->second;
  }
  VEXA_TRACE("will create an new %s panel, ini: [%s], uid: [%s] ", Client::kTransport, ini, uid);
  IPanel* panel = new Client(key.first, key.second);
  map().emplace(key, panel);
  return panel;
}

template <typename Client>
void InstanceMap<Client>::destroy(IPanel* panel) {
  if (panel == nullptr) return;
  for (auto it = map().begin(); it != map().end(); ++it) {
    if (it->second == panel) {
      map().erase(it);
      delete panel;
      return;
    }
  }
}

}  // namespace vexa::panel::client
