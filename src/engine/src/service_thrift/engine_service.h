// The engine Thrift service of one process: INI, endpoint, handler, traced
// processor factory and server, started and stopped in order (server
// stopped, long polls woken, server thread joined, then the handler and its
// engine released).
//
// Node mode: the process is the engine processor of one identity, serving
// on its processor socket (ProcessorEndpoint: in the user's private runtime
// folder, named with its supervisor's token) whatever endpoint [thrift]
// names. Supervising mode (EngineProxyService): the endpoint of
// [thrift], with one processor per identity behind it.
//
// Thread safety: Start and Stop from one thread.
#pragma once

#include <memory>
#include <string>

#include "input_service_engine_handler.h"
#include "processor_connection.h"
#include "proxy_handler.h"
#include "vexa/utility/thrift_settings.h"
#include "vexa/utility/thrift_setup.h"

namespace is::engine::thrift {

class EngineNodeService {
 public:
  EngineNodeService(std::string ini, std::string uid);
  ~EngineNodeService();
  EngineNodeService(const EngineNodeService&) = delete;
  EngineNodeService& operator=(const EngineNodeService&) = delete;

  // 0 serving; -1 the INI cannot be loaded; -2 the server cannot be set up
  // (the abstract name taken included); -3 no engine.
  int Start();
  // Idempotent; also run by the destructor.
  void Stop();

  const vexa::helper::tagThriftConfigure& config() const { return m_config; }
  InputServiceEngineHandler* handler() { return m_handler.get(); }

 private:
  const std::string m_ini;
  const std::string m_uid;
  vexa::helper::tagThriftConfigure m_config;
  std::shared_ptr<InputServiceEngineHandler> m_handler;
  vexa::helper::ThriftProcessorFactory m_processor_factory;
  vexa::helper::ThriftServer m_server;
  vexa::helper::ThriftServerThread m_thread;
};

class EngineProxyService {
 public:
  // `executable`: the processors' host program (empty: /proc/self/exe).
  explicit EngineProxyService(std::string ini, std::string executable = "");
  ~EngineProxyService();
  EngineProxyService(const EngineProxyService&) = delete;
  EngineProxyService& operator=(const EngineProxyService&) = delete;

  // 0 serving; -1 the INI cannot be loaded; -2 the server cannot be set up.
  int Start();
  // Server stopped, long polls woken, server thread joined, then every
  // processor ended and the reaper joined. Idempotent.
  void Stop();

  const vexa::helper::tagThriftConfigure& config() const { return m_config; }
  UnixLikeInputServiceProxyHandler* handler() { return m_handler.get(); }

 private:
  const std::string m_ini;
  const std::string m_executable;
  vexa::helper::tagThriftConfigure m_config;
  std::shared_ptr<UnixLikeInputServiceProxyHandler> m_handler;
  vexa::helper::ThriftProcessorFactory m_processor_factory;
  vexa::helper::ThriftServer m_server;
  vexa::helper::ThriftServerThread m_thread;
};

// Tells the spawner that the processor serves: one byte to the descriptor in
// VEXA_ENGINE_READY_FD, which is then closed (nothing when unset).
void SignalReady();

}  // namespace is::engine::thrift
