// The instance map of one D-Bus panel client class: one client per (INI
// path, identity), over the remote kit's instance-map helpers.
// No lock: callers serialise.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "vexa/panel/ipanel.h"
#include "vexa/remote/instance_map.h"
#include "vexa/trace/trace.h"

namespace vexa::panel::client {

// Each client class gets a map of its own, because the static inside map() is instantiated once
// per `Client`. The map holds bare pointers without a use count, so everyone who acquired the same
// pair shares one object, and a single destroy() ends it for all of them.
template <typename Client>
class InstanceMap {
 public:
  static IPanel* acquire(const char* ini, const char* uid) {
    VEXA_TRACE("acquire %s panel, ini: [%s], uid: [%s] ", Client::kTransport,
               ini != nullptr ? ini : "", uid != nullptr ? uid : "");
    // Null must be turned away before the key is built, since constructing a std::string from a
    // null pointer is undefined. Empty strings are refused as well, so no client is filed under
    // half a key.
    if (ini == nullptr || uid == nullptr || *ini == '\0' || *uid == '\0') {
      VEXA_ERROR("parameter error, ini filename: [%s], uid: [%s] ", ini != nullptr ? ini : "",
                 uid != nullptr ? uid : "");
      return nullptr;
    }
    auto key = std::make_pair(std::string(ini), std::string(uid));
    if (IPanel* found = vexa::remote::find_instance(map(), key)) {
      VEXA_TRACE("will return an exist %s panel, ini: [%s], uid: [%s], panel: [%p] ",
                 Client::kTransport, ini, uid, static_cast<void*>(found));
      return found;
    }
    VEXA_TRACE("will create an new %s panel, ini: [%s], uid: [%s] ", Client::kTransport, ini, uid);
    return vexa::remote::acquire_instance(
        map(), key, [&]() -> IPanel* { return new Client(key.first, key.second); });
  }

  static void destroy(IPanel* panel) {
    if (panel != nullptr && vexa::remote::erase_instance(map(), panel)) delete panel;
  }

 private:
  // Built on the first use, which spares callers any dependence on the order of static
  // initialisation.
  static std::map<std::pair<std::string, std::string>, IPanel*>& map() {
    static std::map<std::pair<std::string, std::string>, IPanel*> instances;
    return instances;
  }
};

}  // namespace vexa::panel::client
