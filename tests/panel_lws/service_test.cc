// The WebSocket panel service in the real host with the scripted panel: lines
// drive the panel, its events come back as frames to the right connections,
// and only local clients of an allowed origin get in.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <json/json.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "harness.h"
#include "test_certificates.h"
#include "thread_count.h"
#include "ws_client.h"

namespace vexa::test_panel {
namespace {

// These are the unsigned forms. Request lines carry what signed_identity makes of them, while the
// scripted panel's records begin with the plain identity, so the tests also search the records for
// these.
const std::string kIdentity = "tester#im.module=fcitx5|im.name=vexa";
const std::string kOther = "other#im.module=fcitx5|im.name=vexa";

// Escapes the characters that have a meaning in a request line, so a value comes out of the
// service's decoding unchanged: "a|b" is sent as "a%7Cb". The percent sign has to be among them,
// or a literal "%41" in a value would arrive as "A". Other bytes, UTF-8 included, go as they are.
// The buffer holds the sign, two digits and the NUL.
std::string encode(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '%' || c == '|' || c == '#' || c == '=' || c == '\n') {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

// XDG_RUNTIME_DIR must be set for the test run, since a null from getenv cannot be made into a
// string.
std::string port_file() { return std::string(getenv("XDG_RUNTIME_DIR")) + "/vexa/panel-ws"; }

// Waits for the port file the service writes once it listens (safety net).
int wait_port() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(port_file());
    int port = 0;
    // A file that is missing or still empty fails the extraction and is tried again. After 60
    // seconds the result is -1, which start() reports together with the service's output.
    if (in >> port && port > 0) return port;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// Runs the service as a process of its own. port_, uid_ and service_ are set in start() and not in
// SetUp, so a test can choose its [lws] section or launch the service itself, but it must call
// start() before connect(). A test that starts the service twice should reset service_ in between:
// the new process is constructed before the assignment drops the old one.
class LwsServiceTest : public ::testing::Test {
 protected:
  void start(const std::string& lws_section = "") {
    // Both files must go before the launch. A port file left by an earlier service would be taken
    // by wait_port() for this one's, and old records would be counted as new.
    std::remove(record_path().c_str());
    std::filesystem::remove(port_file());
    ini_ = stage_application(build_paths().scripted_panel);
    if (!lws_section.empty()) {
      std::ofstream(ini_, std::ios::app) << "[lws]\n" << lws_section;
    }
    service_ = std::make_unique<ServiceProcess>("libvexa-panel-service-lws.so", ini_);
    port_ = wait_port();
    ASSERT_GT(port_, 0) << service_->output();
    uid_ = signed_identity(kIdentity);
  }

  // Each call opens a new connection that the caller owns. connected() tells whether the service
  // let it in, so the tests for refusals use the returned client just for that.
  std::unique_ptr<WsClient> connect(const std::string& origin = "http://localhost",
                                    const std::string& path = "/") {
    return std::make_unique<WsClient>("127.0.0.1", port_, path, origin);
  }

  // Only the uid is encoded here. `rest` goes in as it is, because its "|" and "=" are separators;
  // callers encode the values in it themselves, as in "value=move%3D-1".
  std::string line(const std::string& command, const std::string& uid,
                   const std::string& rest = "") {
    return command + "#uid=" + encode(uid) + (rest.empty() ? "" : "|" + rest);
  }

  // Makes the scripted panel raise an event. The value is the event's id, a colon and its text:
  // "1025:tls" comes back as a Commit frame with the text "tls".
  std::string emit(const std::string& uid, const std::string& value) {
    return line("rewrite_engine_stat", uid, "key=script.emit|value=" + encode(value));
  }

  std::string ini_;
  std::unique_ptr<ServiceProcess> service_;
  int port_ = -1;
  std::string uid_;
};

// Each case clears the records, sends its lines and waits for the record of a marker line. The
// test relies on lines being handled in order: once the marker is recorded, the records of the
// case are complete and can be compared.
TEST_F(LwsServiceTest, LinesDriveThePanelOfTheFullIdentity) {
  start();
  auto client = connect();
  ASSERT_TRUE(client->connected()) << client->error() << service_->output();
  // The table of edge cases, each line's record as the scripted panel wrote it.
  struct {
    // Parameters left out take defaults: resize with only w=800 is recorded with softkeyboard and
    // 320, and key_down without a code as 254. A code that is not a number becomes 0. Empty lines
    // and a "show" without a uid leave no record and do not stop the lines after them.
    std::string message;
    std::vector<std::string> records;  // operations recorded, in order
  } cases[] = {
      {line("resize", uid_, "w=800"), {"resize\tsoftkeyboard\t800\t320"}},
      {line("key_down", uid_), {"key_down\t254"}},
      {line("key_down", uid_, "code=abc"), {"key_down\t0"}},
      {line("page", uid_), {"page\tsoftkeyboard\tshuzi"}},
      {line("show", uid_) + "\n\n" + line("hide", uid_, "window=status") + "\n",
       {"show\tsoftkeyboard", "hide\tstatus"}},
      {"show\n" + line("skin", uid_), {"skin\tDefault"}},
      {line("rewrite_engine_stat", uid_, "key=script.answer|value=move%3D-1") + "\n" +
           line("move", uid_, "x=3") + "\n" + line("touch_up", uid_),
       {"rewrite_engine_stat\tscript.answer\tmove=-1\ttrue", "move\tsoftkeyboard\t3\t0"}},
  };
  for (const auto& c : cases) {
    std::remove(record_path().c_str());
    ASSERT_TRUE(client->send(c.message + "\n" + line("mode", uid_)));  // a marker line after it
    std::string marker = "mode\tinvalid\tinvalid";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // rfind at position 0 is a starts-with test. It finds the case whose move was told to answer
    // -1: its touch_up and its first marker are not run, so without a second marker the loop below
    // would wait the full 60 seconds.
    bool failed_midway = c.records.back().rfind("move", 0) == 0;
    if (failed_midway) {
      // The rest of a message after a failing line is dropped: send the marker alone.
      ASSERT_TRUE(client->send(line("mode", uid_)));
    }
    while (count_records(marker) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<std::string> got;
    for (const auto& record : record_lines()) {
      ASSERT_EQ(record.rfind(kIdentity + "\t", 0), 0u) << record;  // the whole identity
      std::string op = record.substr(kIdentity.size() + 1);
      // The panel's setup is recorded as well when an identity is first used. Those records and
      // the marker are left out, so the table lists only what its own lines caused.
      if (op != marker && op.rfind("install", 0) != 0 && op.rfind("created", 0) != 0 &&
          op != "create_windows") {
        got.push_back(op);
      }
    }
    EXPECT_EQ(got, c.records) << c.message;
  }
  // The commands that do nothing create no panel for a new identity.
  std::remove(record_path().c_str());
  std::string other = signed_identity(kOther);
  // The marker uses uid_, because a mode line for the other identity would itself leave a record
  // beginning with "other#".
  ASSERT_TRUE(client->send(line("check_window_virtual", other) + "\n" +
                           line("acquire_engine_stat", other) + "\n" +
                           line("acquire_window_rect", other) + "\n" +
                           line("acquire_render_data", other) + "\n" + line("mode", uid_)));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (count_records("mode\t") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(count_records("other#"), 0u);
}

TEST_F(LwsServiceTest, EventsGoAsFramesToTheIdentitysConnectionsOnly) {
  start();
  auto mine = connect();
  auto theirs = connect("");  // a native client sends no Origin
  ASSERT_TRUE(mine->connected() && theirs->connected());
  std::string other = signed_identity(kOther);
  // Ties the second connection to an identity of its own. Without this the test would show only
  // that a connection which never named an identity gets no frames.
  ASSERT_TRUE(theirs->send(line("show", other)));
  ASSERT_TRUE(mine->send(emit(uid_, "1025:\"\\")));
  ASSERT_TRUE(mine->wait_frames(1)) << service_->output();
  EXPECT_EQ(mine->frames()[0],
            R"({"event":{"name":"Commit","id":1025},"data":{"text":"\"\\","raw":"\"\\"}})");
  ASSERT_TRUE(mine->send(emit(uid_, "1025:\xe4\xbd\xa0\xe5\xa5\xbd")));
  ASSERT_TRUE(mine->wait_frames(2));
  Json::Value value;
  Json::Reader reader;
  ASSERT_TRUE(reader.parse(mine->frames()[1], value));
  EXPECT_EQ(value["data"]["text"].asString(), "\xe4\xbd\xa0\xe5\xa5\xbd");
  // An absent frame cannot be waited for, so the connection is read for 200 ms after the first
  // client has received both of its events.
  theirs->pump(std::chrono::milliseconds(200));
  EXPECT_TRUE(theirs->frames().empty());
}

// A panel goes with the last connection that used it; panels stay under the
// bound whatever the number of identities, and none starts a thread.
TEST_F(LwsServiceTest, PanelsGoWithTheirConnectionsAndStayUnderTheBound) {
  start("");
  {
    // The connection closes at the end of this block, after the show was recorded. Closing it
    // earlier could leave no panel whose end can be observed.
    auto client = connect();
    ASSERT_TRUE(client->connected());
    ASSERT_TRUE(client->send(line("show", uid_)));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (count_records("\tshow") == 0 && std::chrono::steady_clock::now() < deadline) {
      client->pump(std::chrono::milliseconds(10));
    }
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (count_records(kIdentity + "\tdestroyed") == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(count_records(kIdentity + "\tdestroyed"), 1u);
  auto client = connect();
  ASSERT_TRUE(client->connected());
  // Taken with the client already connected, so that a difference at the end can come only from
  // what the 41 lines below bring about.
  const size_t threads = vexa::test_files::thread_count(service_->pid());
  std::string lines;
  for (int i = 0; i < 40; ++i) {
    lines +=
        line("show", signed_identity("u" + std::to_string(i) + "#im.module=fcitx5|im.name=vexa")) +
        "\n";
  }
  ASSERT_TRUE(client->send(lines + line("mode", uid_)));
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (count_records("\tmode\t") == 0 && std::chrono::steady_clock::now() < deadline) {
    client->pump(std::chrono::milliseconds(10));
  }
  // One panel for uid_ on the first connection, 40 for the identities in the loop, and one more
  // for uid_, whose first panel was destroyed: 42.
  EXPECT_EQ(count_records("\tcreated"), 42u);
  // Created minus destroyed is the number of panels still alive. With 42 created, at least 26 must
  // be gone by now.
  EXPECT_LE(count_records("\tcreated") - count_records("\tdestroyed"), 16u);
  EXPECT_EQ(vexa::test_files::thread_count(service_->pid()), threads);
}

TEST_F(LwsServiceTest, RefusesForeignOriginsWrongTokensAndLargeMessages) {
  std::string token_path = std::string(getenv("VEXA_TEST_SCRATCH")) + "/token";
  std::ofstream(token_path) << "s3cret\n";
  start("token_file=" + token_path + "\norigins=http://localhost, https://kb.example\n");
  // The first two have the right token but an origin outside the list, the second one merely
  // beginning with an allowed origin. The next two have an allowed origin but no token or a wrong
  // one. A client that sends an Origin thus needs both to be right.
  EXPECT_FALSE(connect("https://evil.example", "/?token=s3cret")->connected());
  EXPECT_FALSE(connect("http://localhost.evil.example", "/?token=s3cret")->connected());
  EXPECT_FALSE(connect("http://localhost", "/")->connected());
  EXPECT_FALSE(connect("http://localhost", "/?token=wrong")->connected());
  EXPECT_TRUE(connect("https://kb.example", "/?token=s3cret")->connected());
  for (const char* origin : {"http://localhost:0", "http://localhost:65536",
                             "http://localhost:99999999999999999999", "http://localhost:"}) {
    EXPECT_FALSE(connect(origin, "/?token=s3cret")->connected()) << origin;
  }
  auto client = connect("http://localhost:8080", "/?token=s3cret");
  ASSERT_TRUE(client->connected());
  // 71680 bytes in a single message: the service closes the connection over its size.
  client->send(std::string(70 * 1024, 'x'));
  EXPECT_TRUE(client->wait_closed());
  auto lines = connect("", "/?token=s3cret");
  ASSERT_TRUE(lines->connected());
  std::string many;
  // Only 1500 bytes, so here it is the number of lines that closes the connection. A "show"
  // without a uid is otherwise harmless, as the table of lines above shows.
  for (int i = 0; i < 300; ++i) many += "show\n";
  lines->send(many);
  EXPECT_TRUE(lines->wait_closed());
}

// A non-loopback address of this machine, or empty when it has none.
std::string outside_address() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string found;
  for (auto* entry = list; entry != nullptr && found.empty(); entry = entry->ifa_next) {
    // An interface may have no address at all, in which case ifa_addr is null. Only IPv4 is
    // considered, as the cast below requires.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    auto* in = reinterpret_cast<sockaddr_in*>(entry->ifa_addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    if (std::string(text).rfind("127.", 0) != 0) found = text;
  }
  freeifaddrs(list);
  return found;
}

// The local address of the socket listening on `port`, as the kernel's
// socket tables give it ("0100007F" is 127.0.0.1); empty when none listens.
std::string listening_address(int port) {
  // The tables give the port as four hexadecimal digits after the address, so port 8080 is looked
  // for as ":1F90".
  char wanted[8];
  snprintf(wanted, sizeof wanted, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line, slot, local, remote, state;
    // The first line of each table holds the column headings.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      // State 0A is a listening socket. For "0100007F:1F90" the last five characters are compared
      // with the wanted port and "0100007F" is returned. The length check comes first because
      // size() - 5 would wrap around for a shorter field.
      if (fields >> slot >> local >> remote >> state && state == "0A" && local.size() > 5 &&
          local.substr(local.size() - 5) == wanted) {
        return local.substr(0, local.size() - 5);
      }
    }
  }
  return {};
}

TEST_F(LwsServiceTest, ListensOnLoopbackOnly) {
  start();
  std::string bound = listening_address(port_);
  EXPECT_TRUE(bound == "0100007F" || bound == "00000000000000000000000001000000") << bound;
  std::string address = outside_address();
  // The check on the socket table has already been made, so a machine without another address
  // still tests that much.
  if (address.empty()) GTEST_SKIP() << "no address outside loopback";
  WsClient outside(address, port_, "/", "");
  EXPECT_FALSE(outside.connected());
  // Shows that the service was up, so the refusal just before was not due to a service that had
  // ended.
  EXPECT_TRUE(connect("")->connected());
}

TEST_F(LwsServiceTest, LoopbackByNameOrAddressIsServed) {
  for (const char* iface : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(iface);
    start(std::string("iface=") + iface + "\n");
    // Both settings must lead to the IPv4 address, although localhost can stand for ::1 as well.
    EXPECT_EQ(listening_address(port_), "0100007F") << service_->output();
    EXPECT_TRUE(connect("")->connected());
    service_.reset();
  }
}

TEST_F(LwsServiceTest, PortFileIsPrivateAndSigtermEndsTheProcess) {
  start();
  struct stat info {};
  ASSERT_EQ(stat(port_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto client = connect();
  ASSERT_TRUE(client->connected());
  // The signal arrives while a client is connected and has just sent a line, so the service must
  // reach exit code 0 with a connection open.
  ASSERT_TRUE(client->send(line("key_down", uid_, "code=65")));
  service_->signal(SIGTERM);
  EXPECT_EQ(service_->wait_exit(), 0) << service_->output();
}

TEST_F(LwsServiceTest, OutsideInterfaceWithoutTokenIsRefused) {
  std::string ini = stage_application(build_paths().scripted_panel);
  std::ofstream(ini, std::ios::app) << "[lws]\niface=0.0.0.0\n";
  // Launched directly because start() waits for a port file and fails without one, while this
  // process is expected to end.
  ServiceProcess service("libvexa-panel-service-lws.so", ini);
  EXPECT_NE(service.wait_exit(), 0);
  // The message is checked too, since a nonzero exit alone could come from some other failure.
  EXPECT_NE(service.output().find("without a token"), std::string::npos) << service.output();
}

// TLS with the configured certificate and key (the client checks them against
// the CA), on the configured interface; a plain client does not get in.
TEST_F(LwsServiceTest, TlsOnTheConfiguredInterfaceWithTheConfiguredCertificate) {
  const auto keys =
      vexa::test::MakeTestCertificates(std::string(getenv("VEXA_TEST_SCRATCH")) + "/keys");
  ASSERT_TRUE(keys.ok);
  start("iface=127.0.0.1\nis_support_ssl=true\nca_filepath=" + keys.ca + "\nserver_cert_filepath=" +
        keys.server_crt + "\nserver_private_key_filepath=" + keys.server_key + "\n");
  EXPECT_EQ(listening_address(port_), "0100007F");
  WsClient secure("127.0.0.1", port_, "/", "http://localhost", std::chrono::seconds(60), keys.ca);
  ASSERT_TRUE(secure.connected()) << secure.error() << service_->output();
  ASSERT_TRUE(secure.send(emit(uid_, "1025:tls")));
  ASSERT_TRUE(secure.wait_frames(1)) << service_->output();
  EXPECT_EQ(secure.frames()[0],
            R"({"event":{"name":"Commit","id":1025},"data":{"text":"tls","raw":"tls"}})");
  EXPECT_FALSE(connect()->connected());  // plain
}

// TLS asked for without a usable certificate and key: the service does not
// serve (never plain text instead), with an error line.
TEST_F(LwsServiceTest, TlsWithoutAUsableCertificateEndsTheServiceWithAnError) {
  const auto keys =
      vexa::test::MakeTestCertificates(std::string(getenv("VEXA_TEST_SCRATCH")) + "/keys");
  ASSERT_TRUE(keys.ok);
  const std::string cert = "\nserver_cert_filepath=" + keys.server_crt;
  const std::string key = "\nserver_private_key_filepath=" + keys.server_key;
  // The four cases are a certificate without a key, a key without a certificate, the certificate
  // with stray_key in place of server_key, and a certificate path that names no file. The ini is
  // staged again for each, as the section is appended to it.
  for (const std::string& lws :
       {std::string("is_support_ssl=on") + cert, std::string("is_support_ssl=on") + key,
        "is_support_ssl=on" + cert + "\nserver_private_key_filepath=" + keys.stray_key,
        "is_support_ssl=on" + key + "\nserver_cert_filepath=" + keys.server_crt + ".missing"}) {
    std::string ini = stage_application(build_paths().scripted_panel);
    std::ofstream(ini, std::ios::app) << "[lws]\n" << lws << "\n";
    ServiceProcess service("libvexa-panel-service-lws.so", ini);
    EXPECT_NE(service.wait_exit(), 0) << lws;
    EXPECT_NE(service.output().find("lws panel server"), std::string::npos)
        << lws << service.output();
  }
}

// No ini is staged here: the path names no file, and the service has to end by itself and report
// the failed load instead of running on with defaults.
TEST_F(LwsServiceTest, UnreadableIniEndsTheServiceWithAnError) {
  ServiceProcess service("libvexa-panel-service-lws.so", "/nonexistent/ui.ini");
  EXPECT_NE(service.wait_exit(), 0);
  EXPECT_NE(service.output().find("load ini file error"), std::string::npos) << service.output();
}

}  // namespace
}  // namespace vexa::test_panel
