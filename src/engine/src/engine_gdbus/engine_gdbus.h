// is::engine::CGDBusEngine: the engine interface over GDBus, one D-Bus method
// per operation on "com.vexa.engine", the service's Events of this engine's
// identity raised on the engine from the transport's event thread.
#pragma once

#include <memory>
#include <string>

#include "client/engine_client_core.h"
#include "vexa/engine/base_engine.h"

namespace vexa::remote {
class GdbusTransport;
}  // namespace vexa::remote

namespace is::engine {

class CGDBusEngine : public virtual CBaseEngine {
 public:
  static constexpr const char kTransport[] = "gdbus";

  CGDBusEngine(const std::string& ini, const std::string& uid);
  ~CGDBusEngine() override;

  VEXA_ENGINE_CLIENT_OPERATIONS

 private:
  std::string ini;
  std::unique_ptr<client::ClientCore> core_;
  std::unique_ptr<vexa::remote::GdbusTransport> transport_;
};

}  // namespace is::engine
