/*
 * Brings up and takes down the Thrift server of an engine process, in one of two roles. Both Start
 * methods load the INI, fill m_config, build a handler, wrap it in the tracing processor factory
 * and only then create and start the server thread, so no request meets a half-built handler. The
 * node role holds one engine and stops its process after destroy; the proxy role holds a handler
 * that launches processors. Both Stop methods also run on a partly started service, so they test
 * each pointer before using it.
 */
#include "engine_service.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "conn_tracing.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/engine_processor.h"

namespace is::engine::thrift {

namespace {

constexpr char kReadyFdVariable[] = "VEXA_ENGINE_READY_FD";
constexpr char kListenDelayVariable[] = "VEXA_ENGINE_NODE_LISTEN_DELAY_MS";

// A test knob: how long a processor waits before it listens.
void ListenDelay() {
  const char* text = std::getenv(kListenDelayVariable);
  if (text == nullptr || *text == '\0') return;
  char* end = nullptr;
  const long ms = std::strtol(text, &end, 10);
  // Accepts 1 to 60000 with nothing after the number: "250" waits a quarter of a second, "250ms"
  // leaves end at the m and is ignored.
  if (*end != '\0' || ms <= 0 || ms > 60000) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

void SignalReady() {
  const char* text = std::getenv(kReadyFdVariable);
  if (text == nullptr || *text == '\0') return;
  char* end = nullptr;
  const long fd = std::strtol(text, &end, 10);
  // Removed before the value is checked, so that a second call finds nothing and later child
  // processes do not inherit the number of a closed descriptor.
  unsetenv(kReadyFdVariable);
  // Numbers 0 to 2 are the standard streams, which must be neither written to nor closed here.
  if (*end != '\0' || fd < 3 || fd > 65535) return;
  const char byte = 1;
  ssize_t n;
  do {
    n = write(static_cast<int>(fd), &byte, 1);
  } while (n < 0 && errno == EINTR);
  close(static_cast<int>(fd));
}

EngineNodeService::EngineNodeService(std::string ini, std::string uid)
    : m_ini(std::move(ini)), m_uid(std::move(uid)) {}

EngineNodeService::~EngineNodeService() { Stop(); }

int EngineNodeService::Start() {
  vexa::helper::ThriftIni ini(true, false, false);
  // Stands when fopen fails, so a file that cannot be opened takes the same exit as one that
  // cannot be parsed.
  int code = SI_FILE;
  if (FILE* file = std::fopen(m_ini.c_str(), "rb")) {
    code = ini.LoadFile(file);
    std::fclose(file);
  }
  if (code != 0) {
    VEXA_ERROR("load ini file error, code: [%d], ini file: [%s] ", code, m_ini.c_str());
    return -1;
  }
  vexa::helper::FillServingThriftRecord(ini, m_config);
  // The proxy's CheckEngineContext calls ProcessorEndpoint with its context's uid too; both sides
  // must arrive at the same endpoint to meet.
  ProcessorEndpoint(m_uid, m_config);
  m_handler = std::make_shared<InputServiceEngineHandler>(m_ini, m_uid);
  if (m_handler->engine() == nullptr) {
    VEXA_ERROR("acquire engine failed, ini: [%s] ", m_ini.c_str());
    m_handler.reset();
    return -3;
  }
  std::weak_ptr<InputServiceEngineHandler> weak = m_handler;
  // The flag tested here is set by destroy alone, and the callback runs once a message is
  // answered, so the signal follows the reply. The weak pointer adds no owner to the handler.
  m_processor_factory = std::make_shared<VEXAInputServiceEngineProcessorFactory>(m_handler, [weak] {
    auto handler = weak.lock();
    if (handler && handler->stop_requested()) vexa::helper::RaiseStopSignal();
  });
  ListenDelay();
  vexa::helper::ThriftServerInitialization(m_config, m_server, m_thread, m_processor_factory);
  if (!m_server || !m_thread) {
    VEXA_ERROR("thrift server initialization error, server: [%p], thread: [%p], handler: [%p] ",
               static_cast<void*>(m_server.get()), static_cast<void*>(m_thread.get()),
               static_cast<void*>(m_handler.get()));
    Stop();
    return -2;
  }
  m_thread->start();
  return 0;
}

void EngineNodeService::Stop() {
  if (m_server) m_server->stop();
  // Comes before the join, so that a connection waiting in acquire_event does not hold up the end
  // of the server thread.
  if (m_handler) m_handler->wake_up();
  if (m_thread) m_thread->join();
  m_thread.reset();
  m_server.reset();
  m_processor_factory.reset();
  m_handler.reset();
}

EngineProxyService::EngineProxyService(std::string ini, std::string executable)
    : m_ini(std::move(ini)), m_executable(std::move(executable)) {}

EngineProxyService::~EngineProxyService() { Stop(); }

int EngineProxyService::Start() {
  vexa::helper::ThriftIni ini(true, false, false);
  int code = SI_FILE;
  if (FILE* file = std::fopen(m_ini.c_str(), "rb")) {
    code = ini.LoadFile(file);
    std::fclose(file);
  }
  if (code != 0) {
    VEXA_ERROR("load ini file error, code: [%d], ini file: [%s] ", code, m_ini.c_str());
    return -1;
  }
  vexa::helper::FillServingThriftRecord(ini, m_config);
  // Each session its own service, also where sessions share a runtime folder.
  m_config.socket_u_domain_cc =
      vexa::helper::engine_service_socket_name(m_config.socket_u_domain_cc);
  m_handler = std::make_shared<UnixLikeInputServiceProxyHandler>(m_ini, m_executable);
  UnixLikeInputServiceProxyHandler::g_p_InputServiceProxyHandler = m_handler;
  // Not fatal: the service goes on without the watcher.
  if (m_handler->start_reaper() != 0) VEXA_ERROR("child reaper not started ");
  m_processor_factory = std::make_shared<VEXAInputServiceEngineProcessorFactory>(m_handler);
  vexa::helper::ThriftServerInitialization(m_config, m_server, m_thread, m_processor_factory);
  if (!m_server || !m_thread) {
    VEXA_ERROR("thrift server initialization error, server: [%p], thread: [%p], handler: [%p] ",
               static_cast<void*>(m_server.get()), static_cast<void*>(m_thread.get()),
               static_cast<void*>(m_handler.get()));
    Stop();
    return -2;
  }
  m_thread->start();
  return 0;
}

void EngineProxyService::Stop() {
  if (m_server) m_server->stop();
  if (m_handler) m_handler->wake_up();
  if (m_thread) m_thread->join();
  m_thread.reset();
  m_server.reset();
  m_processor_factory.reset();
  // After the join no served call competes for the processors. They are ended while the pool's
  // watcher still runs, because one that does not end in time is left to it.
  if (m_handler) {
    m_handler->shutdown();
    m_handler->stop_reaper();
  }
  // The global pointer is a second owner and would keep the handler alive. It is cleared only
  // while it names this handler, so that of another service stays.
  if (UnixLikeInputServiceProxyHandler::g_p_InputServiceProxyHandler == m_handler)
    UnixLikeInputServiceProxyHandler::g_p_InputServiceProxyHandler.reset();
  m_handler.reset();
}

}  // namespace is::engine::thrift
