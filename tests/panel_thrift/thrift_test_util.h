// Helpers of the panel Thrift tests: a panel INI for the scripted in-process
// panel, signed identities, and generated clients over real sockets.
#pragma once

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "InputServicePanel.h"
#include "vexa/utility/identity.h"
#include "vexa/utility/thrift_setup.h"

namespace vexa::panel::thrift::testing {

inline std::string Scratch() {
  const char* dir = getenv("VEXA_TEST_SCRATCH");
  return dir ? dir : "/tmp";
}

inline std::string RuntimeDir() {
  const char* dir = getenv("XDG_RUNTIME_DIR");
  return dir ? dir : Scratch() + "/run";
}

// Writes an isp.ini whose [client] inner is the scripted panel and whose
// [thrift] section holds `thrift_lines` (one "key=value" per line).
inline std::string WriteIni(const std::string& name, const std::string& thrift_lines) {
  const std::string path = Scratch() + "/" + name;
  std::ofstream out(path, std::ios::trunc);
  out << "[runtime]\ntype=thrift\n[client]\ninner=" << SCRIPTED_INNER_PANEL << "\n"
#ifdef PANEL_CLIENT_THRIFT
      << "thrift=" << PANEL_CLIENT_THRIFT << "\n"
#endif
      << "[thrift]\n"
      << thrift_lines;
  return path;
}

inline std::string SocketPath(const std::string& name = "panel.thrift") {
  return RuntimeDir() + "/vexa/" + name;
}

inline std::string Signed(std::string identity) {
  vexa::helper::signature_uid_with_comment(identity);
  return identity;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A plain generated client over the Unix socket at `path`, opened.
struct Connection {
  std::shared_ptr<apache::thrift::transport::TTransport> transport;
  std::shared_ptr<InputServicePanelClient> client;
  std::shared_ptr<apache::thrift::transport::TSocket> socket;
};

inline Connection Connect(const std::string& socket_path, bool abstract = false) {
  vexa::helper::tagThriftConfigure config;
  config.socket_u_domain_cc = socket_path;
  config.abstract_namespace = abstract;
  config.recv_timeout_ms = 30000;
  Connection c;
  std::shared_ptr<apache::thrift::protocol::TProtocol> protocol;
  if (vexa::helper::ThriftClientInitialization(config, c.transport, protocol) == 0)
    c.client = std::make_shared<InputServicePanelClient>(protocol);
  return c;
}

}  // namespace vexa::panel::thrift::testing
