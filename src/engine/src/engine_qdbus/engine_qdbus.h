// is::engine::CQDBusEngine: the engine interface over Qt D-Bus, one D-Bus method
// per operation on "com.vexa.engine" made through the generated proxy
// InputEngineProxy, the service's Events of this engine's identity raised on
// the engine by its EngineSignalHandler, on the transport's event thread.
#pragma once

#include <memory>
#include <string>

#include "client/engine_client_core.h"
#include "engine_qdbus/engine_signal_handler.h"
#include "vexa/engine/base_engine.h"

class InputEngineProxy;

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
  friend class EngineSignalHandler;  // raises the events through core_

  std::string ini;
  std::unique_ptr<client::ClientCore> core_;
  // Receives the service's Events; destroyed after the transport, which
  // ends its connection.
  EngineSignalHandler handler;
  std::unique_ptr<vexa::remote::QdbusTransport> transport_;
  // The generated proxy of com.vexa.engine on the transport's connection:
  // every call goes through it.
  std::unique_ptr<InputEngineProxy> proxy;
};

}  // namespace is::engine
