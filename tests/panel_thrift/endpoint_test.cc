// The utility's Thrift endpoints: loopback-only TCP, Unix names, reopening,
// the stop signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "InputServicePanel.h"
#include "vexa/utility/thrift_setup.h"

namespace vexa::helper {
namespace {

class NullFactory : public vexa::panel::thrift::InputServicePanelIfFactory {
 public:
  vexa::panel::thrift::InputServicePanelIf* getHandler(
      const apache::thrift::TConnectionInfo&) override {
    return &handler_;
  }
  void releaseHandler(vexa::panel::thrift::InputServicePanelIf*) override {}

 private:
  vexa::panel::thrift::InputServicePanelNull handler_;
};

ThriftProcessorFactory Processors() {
  return std::make_shared<vexa::panel::thrift::InputServicePanelProcessorFactory>(
      std::make_shared<NullFactory>());
}

int TestPort() { return 20000 + getpid() % 20000; }

TEST(ThriftEndpointTest, TcpListensOnLoopbackOnly) {
  for (const char* host : {"0.0.0.0", "::", "10.1.2.3", ""}) {
    tagThriftConfigure config;
    config.socket_tcp_host_cc = host;
    config.socket_tcp_port_cc = TestPort();
    ThriftServer server;
    ThriftServerThread thread;
    auto factory = Processors();
    ThriftServerInitialization(config, server, thread, factory);
    EXPECT_FALSE(server) << host;
    EXPECT_FALSE(thread) << host;
    ThriftTransport transport;
    ThriftProtocol protocol;
    EXPECT_NE(0, ThriftClientInitialization(config, transport, protocol)) << host;
  }
}

TEST(ThriftEndpointTest, TcpLoopbackServesAndClientsReopen) {
  tagThriftConfigure config;
  config.socket_tcp_host_cc = "127.0.0.1";
  config.socket_tcp_port_cc = TestPort() + 1;
  ThriftServer server;
  ThriftServerThread thread;
  auto factory = Processors();
  ThriftServerInitialization(config, server, thread, factory);
  ASSERT_TRUE(server && thread);
  thread->start();
  ThriftTransport transport;
  ThriftProtocol protocol;
  ASSERT_EQ(0, ThriftClientInitialization(config, transport, protocol));
  vexa::panel::thrift::InputServicePanelClient client(protocol);
  EXPECT_EQ(0, client.KeyDown("u", 1));
  EXPECT_EQ(0, ThriftOpenTransport(transport));
  EXPECT_EQ(0, client.KeyDown("u", 2));
  server->stop();
  thread->join();
  EXPECT_NE(0, ThriftOpenTransport(transport));
  ThriftTransport none;
  EXPECT_EQ(-1, ThriftOpenTransport(none));
}

TEST(ThriftEndpointTest, UnixNamesAndRefusedRecords) {
  struct Case {
    const char* name;
    bool abstract;
    bool ssl;
    const char* transport;
    bool ok;
  };
  const std::string too_long(200, 'n');
  for (const Case& c : {Case{"$XDG_RUNTIME_DIR/vexa/e1", false, false, "buffered", true},
                        Case{"${XDG_RUNTIME_DIR}/vexa/e2", false, false, "framed", true},
                        Case{"vexa-endpoint-test", true, false, "buffered", true},
                        Case{too_long.c_str(), true, false, "buffered", false},
                        Case{"$XDG_RUNTIME_DIR/vexa/e3", false, true, "buffered", false},
                        Case{"$XDG_RUNTIME_DIR/vexa/e4", false, false, "http", false}}) {
    tagThriftConfigure config;
    config.socket_u_domain_cc = c.name;
    config.abstract_namespace = c.abstract;
    config.use_ssl = c.ssl;
    config.type_transport = c.transport;
    ThriftServer server;
    ThriftServerThread thread;
    auto factory = Processors();
    ThriftServerInitialization(config, server, thread, factory);
    ASSERT_EQ(c.ok, static_cast<bool>(server)) << c.name;
    if (!c.ok) continue;
    thread->start();
    ThriftTransport transport;
    ThriftProtocol protocol;
    ASSERT_EQ(0, ThriftClientInitialization(config, transport, protocol)) << c.name;
    vexa::panel::thrift::InputServicePanelClient client(protocol);
    EXPECT_EQ(0, client.Show("u", "s")) << c.name;
    server->stop();
    thread->join();
  }
}

TEST(ThriftEndpointTest, StopSignalSetsTheFlagAndWakesWaiters) {
  ASSERT_EQ(0, InstallSafeSIGINTHandler());
  ASSERT_EQ(0, InstallSafeSIGINTHandler());  // idempotent
  g_b_stop = false;
  std::thread waiter(WaitForStopSignal);
  kill(getpid(), SIGTERM);
  waiter.join();
  EXPECT_TRUE(g_b_stop.load());
  ResetSafeSIGINTHandler();
  struct sigaction current {};
  sigaction(SIGINT, nullptr, &current);
  EXPECT_EQ(SIG_DFL, current.sa_handler);
  g_b_stop = false;
}

}  // namespace
}  // namespace vexa::helper
