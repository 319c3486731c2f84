/*
 * Brings the service up from its INI file and takes it down again. Start loads the settings,
 * chains handler, handler factory and processor factory into a server with its thread, then marks
 * the listening socket close-on-exec. Stop takes them apart in an order that keeps the handler
 * alive until the server thread has been joined.
 */
#include "thrift_panel_service.h"

#include <fcntl.h>
#include <thrift/transport/TServerTransport.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "singleton_factory.h"
#include "vexa/trace/trace.h"

namespace vexa::panel::thrift {

namespace {

// The socket listens before the server thread starts; this bound only guards
// against a server kind that listens late.
constexpr int kSocketPollRounds = 200;
// 200 rounds of 10 ms give the socket about two seconds to appear.
constexpr auto kSocketPollStep = std::chrono::milliseconds(10);

void MarkCloseOnExec(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  if (flags < 0) {
    VEXA_ERROR("call get fd by fcntl error, socket: [%d], errno: [%d] ", fd, errno);
    return;
  }
  if (flags & FD_CLOEXEC) return;  // set when the socket was made
  VEXA_TRACE("will set FD_CLOEXEC to socket, socket: [%d] ", fd);
  // F_SETFD replaces the whole flag set, so the flags just read are written back with the new bit.
  if (fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0)
    VEXA_ERROR("set FD_CLOEXEC to socket error, socket: [%d], errno: [%d] ", fd, errno);
  else
    VEXA_TRACE("set FD_CLOEXEC to socket successed, socket: [%d] ", fd);
}

}  // namespace

ThriftPanelService::ThriftPanelService(std::string ini) : m_str_ini(std::move(ini)) {}

ThriftPanelService::~ThriftPanelService() { Stop(); }

int ThriftPanelService::LoadIni() {
  // unique_ptr skips its deleter for a null pointer, so a failed open never reaches fclose.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(m_str_ini.c_str(), "rb"), &std::fclose);
  if (!file) return SI_FILE;
  return m_ini.LoadFile(file.get());
}

int ThriftPanelService::Start() {
  const int code = LoadIni();
  if (code != 0) {
    VEXA_ERROR("load ini file error, code: [%d], ini file: [%s] ", code, m_str_ini.c_str());
    return -1;
  }
  FillServingThriftRecord(m_ini, m_config);
  m_handler = std::make_shared<InputServicePanelHandler>(m_str_ini);
  auto handler_factory = std::make_shared<InputServicePanelIfSingletonFactory>(m_handler);
  m_processor_factory = std::make_shared<InputServicePanelProcessorFactory>(handler_factory);
  vexa::helper::ThriftServerInitialization(m_config, m_server, m_thread, m_processor_factory);
  if (!m_server || !m_thread) {
    VEXA_ERROR("thrift server initialization error, server: [%p], thread: [%p], handler: [%p] ",
               static_cast<void*>(m_server.get()), static_cast<void*>(m_thread.get()),
               static_cast<void*>(m_handler.get()));
    // Drops whatever part was built, so a Stop after this failure finds nothing to stop or join.
    m_server.reset();
    m_thread.reset();
    m_processor_factory.reset();
    m_handler.reset();
    return -2;
  }
  // Must come before the thread starts, or an early connection could go unnoticed by the tracker.
  m_server->setServerEventHandler(m_handler->connection_tracker());
  m_thread->start();
  WaitForSocket();
  return 0;
}

void ThriftPanelService::WaitForSocket() {
  for (int round = 0; round < kSocketPollRounds; ++round) {
    const int fd = socket_fd();
    if (fd >= 0) {
      VEXA_TRACE("acquire socket fd from server socket, fd: [%d] ", fd);
      MarkCloseOnExec(fd);
      return;
    }
    std::this_thread::sleep_for(kSocketPollStep);
  }
  VEXA_ERROR("so many times to sleep, will exit. ");
}

int ThriftPanelService::socket_fd() const {
  if (!m_server) return -1;
  auto transport = m_server->getServerTransport();
  return transport ? transport->getSocketFD() : -1;
}

void ThriftPanelService::Stop() {
  // Each pointer is tested because Stop also runs after a failed Start and again from the
  // destructor.
  if (m_server) m_server->stop();
  // Ends AcquireEvent waits first, so that a long poll does not hold up the join.
  if (m_handler) m_handler->wake_all_waiters();
  if (m_thread) m_thread->join();
  m_thread.reset();
  m_server.reset();
  m_processor_factory.reset();
  m_handler.reset();  // destroys the panels, then their queues
}

}  // namespace vexa::panel::thrift
