// The utility's Thrift endpoints: loopback-only TCP, Unix names, reopening,
// SSL, the stop signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <thrift/Thrift.h>
#include <thrift/transport/TTransportException.h>

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "InputServicePanel.h"
#include "test_certificates.h"
#include "vexa/utility/thrift_setup.h"

namespace vexa::helper {
namespace {

// Runs the utility's Thrift set-up functions against each other in one process. The endpoint tests
// fill a tagThriftConfigure, let ThriftServerInitialization build a server with its thread, and
// connect through ThriftClientInitialization; a refusal shows as an empty server and thread or as
// a nonzero client result. A server that was made goes through a fixed order: start the thread,
// connect, call, stop the server, join the thread. The null handler does no work, so a returned 0
// stands for a completed round trip. The SSL tests also search the error lines caught from
// Thrift's global output, and the last test covers the stop signal.
class NullFactory : public vexa::panel::thrift::InputServicePanelIfFactory {
 public:
  vexa::panel::thrift::InputServicePanelIf* getHandler(
      const apache::thrift::TConnectionInfo&) override {
    return &handler_;
  }
  // Nothing to free: the handler is a member shared by all connections and lives as long as the
  // factory.
  void releaseHandler(vexa::panel::thrift::InputServicePanelIf*) override {}

 private:
  vexa::panel::thrift::InputServicePanelNull handler_;
};

ThriftProcessorFactory Processors() {
  return std::make_shared<vexa::panel::thrift::InputServicePanelProcessorFactory>(
      std::make_shared<NullFactory>());
}

// Derives the port from the process id so that test processes running side by side rarely collide.
// A pid of 41234 gives 20000 + 1234 = 21234; the range is 20000 to 39999, and callers add 1 or 2
// to keep the tests apart.
int TestPort() { return 20000 + getpid() % 20000; }

TEST(ThriftEndpointTest, TcpListensOnLoopbackOnly) {
  // The list includes the IPv4 and IPv6 wildcards and an address outside loopback. Both set-up
  // functions have to turn each entry down.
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
  // The client object keeps its protocol, so reopening the transport underneath must be enough for
  // the next call to work.
  EXPECT_EQ(0, ThriftOpenTransport(transport));
  EXPECT_EQ(0, client.KeyDown("u", 2));
  // The stop has to come first, since the join waits for the serving loop to end.
  server->stop();
  thread->join();
  // Nothing listens any more, so reopening must report an error; an empty transport gives exactly
  // -1.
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
  // Longer than the 108 bytes Linux has for a Unix socket name. The string must outlive the table
  // below, which keeps just a pointer to its characters.
  const std::string too_long(200, 'n');
  // The accepted rows cover both spellings of the variable, both transports and an abstract name.
  // The refused ones are a name that is too long, SSL with no certificate files set here, and an
  // unknown transport.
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
    // An assertion rather than an expectation, because the lines below dereference the server and
    // its thread.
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

// The lines Thrift's global output writes (the set-up's error lines).
class OutputLines {
 public:
  // Thrift takes a plain function pointer, so the collector and its storage are static. Lines left
  // by an earlier test are dropped before the new function is set.
  OutputLines() {
    Clear();
    apache::thrift::GlobalOutput.setOutputFunction(&Add);
  }
  ~OutputLines() { apache::thrift::GlobalOutput.setOutputFunction(&Ignore); }
  static void Clear() {
    // The lock is needed because server threads may write a line while the test thread reads or
    // clears.
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }
  static std::string All() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const std::string& line : lines_) all += line + "\n";
    return all;
  }

 private:
  static void Add(const char* line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(line);
  }
  static void Ignore(const char*) {}
  static inline std::mutex mutex_;
  static inline std::vector<std::string> lines_;
};

// The certificates are made once for the suite and shared through a static member, while every
// test gets its own OutputLines and so starts with no lines. Whether the making succeeded is
// checked in SetUp, before each test body.
class ThriftSslTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* scratch = getenv("VEXA_TEST_SCRATCH");
    // getenv returns null for an unset variable, and a std::string must not be built from null,
    // hence the fallback directory.
    keys_ = vexa::test::MakeTestCertificates(std::string(scratch ? scratch : "/tmp") + "/keys");
  }
  void SetUp() override { ASSERT_TRUE(keys_.ok) << "openssl could not make the certificates"; }

  // Both sides of an SSL endpoint, as the two readers of [thrift] fill them.
  static tagThriftConfigure Ssl(const std::string& unix_name, int port) {
    tagThriftConfigure config;
    config.socket_u_domain_cc = unix_name;
    config.socket_tcp_host_cc = "127.0.0.1";
    config.socket_tcp_port_cc = port;
    config.use_ssl = true;
    config.server_crt_filename = keys_.server_crt;
    config.server_key_filename = keys_.server_key;
    config.ca_crt_filename = keys_.ca;
    config.client_crt_filename = keys_.client_crt;
    config.client_key_filename = keys_.client_key;
    config.recv_timeout_ms = 60000;  // safety net: a hang fails as a time-out
    return config;
  }

  static inline vexa::test::TestCertificates keys_;
  OutputLines output_;
};

TEST_F(ThriftSslTest, CallsWorkOnTcpAndUnixAndClientsReopen) {
  for (const std::string name : {"", "$XDG_RUNTIME_DIR/vexa/ssl"}) {
    tagThriftConfigure config = Ssl(name, TestPort() + 2);
    ThriftServer server;
    ThriftServerThread thread;
    auto factory = Processors();
    ThriftServerInitialization(config, server, thread, factory);
    ASSERT_TRUE(server && thread) << name << OutputLines::All();
    thread->start();
    ThriftTransport transport;
    ThriftProtocol protocol;
    ASSERT_EQ(0, ThriftClientInitialization(config, transport, protocol)) << OutputLines::All();
    vexa::panel::thrift::InputServicePanelClient client(protocol);
    EXPECT_EQ(0, client.KeyDown("u", 1)) << name;
    // The same client object is used on both sides of the reopening, as in the test without SSL.
    EXPECT_EQ(0, ThriftOpenTransport(transport)) << name;
    EXPECT_EQ(0, client.Show("u", "s")) << name;
    server->stop();
    thread->join();
  }
}

TEST_F(ThriftSslTest, BadFilesAndMismatchedPeersAreRefusedWithAnErrorLine) {
  // Names the step at which the fault first shows: building the server, connecting the client, or
  // the first call after both succeeded.
  enum class Outcome { kServerRefused, kClientRefused, kCallFails };
  struct Case {
    const char* name;
    // Each function edits its own side's copy of a working configuration, so a row spoils one side
    // and leaves the other as it was.
    std::function<void(tagThriftConfigure&)> server, client;
    Outcome outcome;
    const char* line;
  };
  const auto none = [](tagThriftConfigure&) {};
  const std::string missing = keys_.server_key + ".missing";
  // The last column is a fragment of the error line to look for. A stray key can be read but
  // belongs to no certificate, so its rows expect "match" and not "cannot be read". In the last
  // row the plain client connects without a handshake, so the fault appears at the first call and
  // the line comes from the server side.
  const std::vector<Case> cases = {
      {"missing server key", [&](auto& c) { c.server_key_filename = missing; }, none,
       Outcome::kServerRefused, "cannot be read"},
      {"missing server certificate", [&](auto& c) { c.server_crt_filename = missing; }, none,
       Outcome::kServerRefused, "cannot be read"},
      {"server key of no certificate", [](auto& c) { c.server_key_filename = keys_.stray_key; },
       none, Outcome::kServerRefused, "match"},
      {"cipher list nothing matches", [](auto& c) { c.key_ciphers = "NO-SUCH-CIPHER"; }, none,
       Outcome::kServerRefused, "ssl set-up failed"},
      {"missing client key", none, [&](auto& c) { c.client_key_filename = missing; },
       Outcome::kClientRefused, "cannot be read"},
      {"missing ca", none, [&](auto& c) { c.ca_crt_filename = missing; }, Outcome::kClientRefused,
       "cannot be read"},
      {"client key of no certificate", none,
       [](auto& c) { c.client_key_filename = keys_.stray_key; }, Outcome::kClientRefused, "match"},
      {"wrong ca", none, [](auto& c) { c.ca_crt_filename = keys_.other_ca; },
       Outcome::kClientRefused, "handshake failed"},
      {"ssl client, plain service", [](auto& c) { c.use_ssl = false; }, none,
       Outcome::kClientRefused, "handshake failed"},
      {"plain client, ssl service", none, [](auto& c) { c.use_ssl = false; }, Outcome::kCallFails,
       "TConnectedClient died"},
  };
  for (const Case& c : cases) {
    // Without this a line from the previous row could satisfy the search at the end of this one.
    OutputLines::Clear();
    // All rows reuse this name, which works because each server is stopped and joined before the
    // next row begins.
    tagThriftConfigure serving = Ssl("$XDG_RUNTIME_DIR/vexa/refused", 0);
    tagThriftConfigure connecting = serving;
    c.server(serving);
    c.client(connecting);
    ThriftServer server;
    ThriftServerThread thread;
    auto factory = Processors();
    ThriftServerInitialization(serving, server, thread, factory);
    if (c.outcome == Outcome::kServerRefused) {
      EXPECT_FALSE(server || thread) << c.name;
    } else {
      ASSERT_TRUE(server && thread) << c.name << OutputLines::All();
      thread->start();
      ThriftTransport transport;
      ThriftProtocol protocol;
      const int opened = ThriftClientInitialization(connecting, transport, protocol);
      if (c.outcome == Outcome::kClientRefused) {
        EXPECT_NE(0, opened) << c.name;
      } else {
        ASSERT_EQ(0, opened) << c.name;
        vexa::panel::thrift::InputServicePanelClient client(protocol);
        try {
          client.KeyDown("u", 1);
          ADD_FAILURE() << c.name << ": the call went through";
        } catch (const apache::thrift::transport::TTransportException& e) {
          // The receive timeout of 60000 ms also ends in a transport exception. Excluding that
          // type keeps a hang from counting as a refusal.
          EXPECT_NE(e.getType(), apache::thrift::transport::TTransportException::TIMED_OUT)
              << c.name;
        }
      }
      server->stop();
      thread->join();
    }
    // Searched after the join, when the server thread has ended, because some of the expected
    // lines are written while serving.
    EXPECT_NE(OutputLines::All().find(c.line), std::string::npos) << c.name << ":\n"
                                                                  << OutputLines::All();
  }
}

TEST(ThriftEndpointTest, StopSignalSetsTheFlagAndWakesWaiters) {
  // The handler must be in place before the kill below, as an unhandled SIGTERM would end the test
  // process.
  ASSERT_EQ(0, InstallSafeSIGINTHandler());
  ASSERT_EQ(0, InstallSafeSIGINTHandler());  // idempotent
  // Cleared before the waiter starts; a flag left set could let it return without any signal.
  g_b_stop = false;
  std::thread waiter(WaitForStopSignal);
  // The signal may arrive before the waiter has begun to wait, so the wait must also end when the
  // flag is already set.
  kill(getpid(), SIGTERM);
  waiter.join();
  EXPECT_TRUE(g_b_stop.load());
  ResetSafeSIGINTHandler();
  struct sigaction current {};
  // With a null new action, sigaction changes nothing and just reports the current handler, which
  // must be the default again.
  sigaction(SIGINT, nullptr, &current);
  EXPECT_EQ(SIG_DFL, current.sa_handler);
  // The flag is shared by the whole process, so it is put back for whatever runs next.
  g_b_stop = false;
}

}  // namespace
}  // namespace vexa::helper
