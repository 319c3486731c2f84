// What the engine clients that reach an engine in another process share:
// which engine INI an identity's client reads, and the transport failure of
// the last operation, for callers that repair connections themselves (the
// engine D-Bus services find it with dynamic_cast on the IEngine they hold).
//
// Thread safety: engine_ini_path is reentrant; last_transport_error follows
// the thread rules of the client that implements it.
#pragma once

#include <string>

#include "vexa/engine/export.h"

namespace is::engine {

// The engine INI for an identity ("uid#key=value|..."): <application
// folder>/etc/modules/im/<im.module>/<im.name>/ise.ini when the comment names
// both, else `ini`. When im.module or im.name is not a safe path component
// (empty, "..", a "/" in it) `out` is `ini`, an error line is written and the
// result is false.
VEXA_ENGINE_BASE_EXPORT bool engine_ini_path(const std::string& ini, const std::string& uid,
                                             std::string& out);

// The failure of the last operation that ended in a transport failure.
struct VEXA_ENGINE_BASE_EXPORT tagTransportError {
  int type = 0;      // the transport's failure kind (Thrift: TTransportException's type)
  std::string text;  // its message
};

class VEXA_ENGINE_BASE_EXPORT IRemoteEngine {
 public:
  virtual ~IRemoteEngine();
  // False when no operation has failed on the transport yet; else the last
  // such failure, also after later calls succeeded.
  virtual bool last_transport_error(tagTransportError& error) const = 0;
};

}  // namespace is::engine
