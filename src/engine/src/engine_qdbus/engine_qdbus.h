// is::engine::CQDBusEngine: the engine interface over Qt D-Bus, one D-Bus method
// per operation on "com.vexa.engine", the service's Events of this engine's
// identity raised on the engine from the transport's event thread.
#pragma once

#include <memory>
#include <string>

#include "client/engine_client_core.h"
#include "vexa/engine/base_engine.h"

namespace vexa::remote {
class QdbusTransport;
}  // namespace vexa::remote

namespace is::engine {

class CQDBusEngine : public virtual CBaseEngine {
 public:
  static constexpr const char kTransport[] = "qdbus";

  CQDBusEngine(const std::string& ini, const std::string& uid);
  ~CQDBusEngine() override;

  VEXA_ENGINE_CLIENT_OPERATIONS

 private:
  std::string ini;
  std::unique_ptr<client::ClientCore> core_;
  std::unique_ptr<vexa::remote::QdbusTransport> transport_;
};

}  // namespace is::engine
