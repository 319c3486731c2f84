// The panel Thrift service without the UI loop: loads the INI, builds the
// handler, the factories and the server, starts serving, and stops in order
// (server stopped, long polls woken, server thread joined, and only then the
// panels and queues destroyed with the handler).
//
// Thread safety: Start and Stop from one thread; the handler serves any
// number of threads in between.
#pragma once

#include <memory>
#include <string>

#include "input_service_panel_handler.h"
#include "vexa/utility/thrift_settings.h"
#include "vexa/utility/thrift_setup.h"

// The [thrift] reader under the name the panel and engine services give it.
using vexa::helper::FillServingThriftRecord;
using vexa::helper::GetThriftSettings;
using vexa::helper::ThriftIni;

namespace vexa::panel::thrift {

class ThriftPanelService {
 public:
  explicit ThriftPanelService(std::string ini);
  ~ThriftPanelService();
  ThriftPanelService(const ThriftPanelService&) = delete;
  ThriftPanelService& operator=(const ThriftPanelService&) = delete;

  // 0 serving; -1 the INI cannot be loaded; -2 the server cannot be set up.
  int Start();
  // Idempotent; also run by the destructor.
  void Stop();

  InputServicePanelHandler* handler() { return m_handler.get(); }
  // The listening descriptor, -1 before Start or after Stop.
  int socket_fd() const;

 private:
  int LoadIni();
  void WaitForSocket();

  const std::string m_str_ini;
  ThriftIni m_ini{true, false, false};
  vexa::helper::tagThriftConfigure m_config;
  std::shared_ptr<InputServicePanelHandler> m_handler;
  vexa::helper::ThriftProcessorFactory m_processor_factory;
  vexa::helper::ThriftServer m_server;
  vexa::helper::ThriftServerThread m_thread;
};

}  // namespace vexa::panel::thrift
