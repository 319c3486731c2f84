// The service host with the Thrift plug-in, loaded from a staged application
// folder, with the IME windows' loop offscreen and the scripted in-process
// panel behind the loader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "socket_folder.h"
#include "thrift_test_util.h"
#include "vexa/trace/site_limit.h"

extern char** environ;

namespace vexa::panel::thrift::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using vexa::test_socket_folder::IsSocketFile;
using vexa::test_socket_folder::LeaveStaleSocket;
using vexa::test_socket_folder::tagUnsafe;
using vexa::test_socket_folder::UnsafeFolder;

constexpr char kAlice[] = "alice#im.module=fcitx5|im.name=vexa";

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string app = getenv("VEXA_APP_DIR");
    const std::string lib = app + "/lib/x86_64-linux-gnu";
    fs::create_directories(lib);
    const fs::path link = fs::path(lib) / "libvexa-panel-service-thrift.so";
    if (!fs::exists(link)) fs::create_symlink(PANEL_SERVICE_THRIFT, link);
    ini_ = WriteIni("host-isp.ini", "socket_u_domain_cc=$XDG_RUNTIME_DIR/vexa/host.thrift\n");
    output_ = Scratch() + "/host.out";
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  void Spawn() {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.push_back(*e);
    env_text.push_back("QT_QPA_PLATFORM=offscreen");
    env_text.push_back("VEXA_DEBUG=1");
    env_text.push_back("VEXA_TEST_PANEL_LOG=" + Scratch() + "/host-panel.log");
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string host = PANEL_SERVICE_HOST, plugin = "libvexa-panel-service-thrift.so";
    char* argv[] = {host.data(), plugin.data(), ini_.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    ASSERT_EQ(0, posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data()));
    posix_spawn_file_actions_destroy(&actions);
  }
  // The host answers once its server listens (safety net: 60 s).
  Connection ConnectWhenUp() {
    for (int i = 0; i < 6000; ++i) {
      Connection c = Connect(SocketPath("host.thrift"));
      if (c.client) return c;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }
  void ExpectAnUnsafeFolderRefused(const tagUnsafe& unsafe);
  int WaitExit() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string ini_, output_;
  pid_t pid_ = -1;
};

TEST_F(HostTest, ServesCallsAndEventsAndStopsOnSigterm) {
  Spawn();
  auto caller = ConnectWhenUp();
  ASSERT_TRUE(caller.client);
  auto poller = Connect(SocketPath("host.thrift"));
  const std::string uid = Signed(kAlice);
  EXPECT_EQ(0, caller.client->KeyDown(uid, 65));
  caller.client->RewriteEngineStat(uid, "test::emit", "1025:hi", false);
  std::vector<Event> events;
  poller.client->AcquireEvent(events, uid);
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(std::string("hi", 3), events[0].data);
  // Polls and calls under way when the signal comes.
  std::thread poll([&] {
    std::vector<Event> more;
    try {
      poller.client->AcquireEvent(more, uid);
    } catch (const apache::thrift::TException&) {
    }
  });
  std::atomic<bool> calling{true};
  std::thread calls([&] {
    try {
      while (calling) caller.client->KeyDown(uid, 66);
    } catch (const apache::thrift::TException&) {
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto begin = Clock::now();
  ASSERT_GT(pid_, 0);
  kill(pid_, SIGTERM);
  EXPECT_EQ(0, WaitExit());  // under ASan a leak would make this non-zero
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(4));  // not the 5 s long poll
  calling = false;
  poll.join();
  calls.join();
}

// A peer that opens connection after connection and sends no Thrift makes
// Thrift write a line for each; the service's log keeps the site's limit of
// them and one note that the rest are suppressed.
TEST_F(HostTest, APeerSendingNoThriftLeavesALimitedNumberOfLines) {
  Spawn();
  auto caller = ConnectWhenUp();
  ASSERT_TRUE(caller.client);
  const std::string path = SocketPath("host.thrift");
  constexpr int kConnections = 100;
  for (int i = 0; i < kConnections; ++i) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    const char bad_version[] = {'\x80', '\x09', '\x00', '\x01'};  // no Thrift version
    ASSERT_EQ(4, write(fd, bad_version, sizeof(bad_version)));
    pollfd p{fd, POLLIN, 0};
    char byte;
    ASSERT_EQ(1, poll(&p, 1, 60000)) << "the service keeps a connection that sent no Thrift";
    EXPECT_LE(read(fd, &byte, 1), 0);
    close(fd);
  }
  EXPECT_EQ(0, caller.client->KeyDown(Signed(kAlice), 65));
  ASSERT_GT(pid_, 0);
  kill(pid_, SIGTERM);
  EXPECT_EQ(0, WaitExit());
  std::ifstream in(output_);
  int thrift_lines = 0, notes = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("TConnectedClient") != std::string::npos) ++thrift_lines;
    if (line.find("further lines from here suppressed") != std::string::npos) ++notes;
  }
  EXPECT_EQ(thrift_lines, vexa::trace::SiteLimit::kLinesPerInterval);
  EXPECT_EQ(notes, 1);
}

TEST_F(HostTest, SigintEndsTheUiLoopBeforeTheShutdown) {
  Spawn();
  auto c = ConnectWhenUp();
  ASSERT_TRUE(c.client);
  // main_loop is running once main_init has been traced; the signal then
  // has to end the loop for the host to exit.
  for (int i = 0; i < 6000 && ReadFile(output_).find("will call main_loop") == std::string::npos;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(pid_, 0);
  kill(pid_, SIGINT);
  EXPECT_EQ(0, WaitExit());
  const std::string out = ReadFile(output_);
  EXPECT_NE(std::string::npos, out.find("call main_loop finished"));
  EXPECT_NE(std::string::npos, out.find("lock mutex successed"));  // the handler went last
  EXPECT_LT(out.find("call main_loop finished"), out.find("InputServicePanelHandler::~"));
}

TEST_F(HostTest, MissingIniAndRefusedEndpoint) {
  ini_ = Scratch() + "/none.ini";
  Spawn();
  EXPECT_EQ(255, WaitExit());  // -1
  ini_ = WriteIni("wild-isp.ini", "socket_tcp_host_cc=0.0.0.0\n");
  Spawn();
  EXPECT_EQ(254, WaitExit());  // -2
}

// A socket folder that others may write to, or that is another user's: the
// host ends with -2, and the socket a killed server left there stays, as does
// the folder.
void HostTest::ExpectAnUnsafeFolderRefused(const tagUnsafe& unsafe) {
  SCOPED_TRACE(unsafe.what);
  const std::string path = SocketPath("host.thrift");
  UnsafeFolder made(RuntimeDir() + "/vexa", unsafe);
  ASSERT_TRUE(made.ok());
  ASSERT_TRUE(LeaveStaleSocket(path)) << strerror(errno);
  const std::string before = made.state();
  Spawn();
  EXPECT_EQ(254, WaitExit()) << ReadFile(output_);
  EXPECT_TRUE(IsSocketFile(path));
  EXPECT_EQ(made.state(), before);
}

TEST_F(HostTest, ASocketFolderOthersMayWriteToIsRefused) {
  for (const tagUnsafe& unsafe : {tagUnsafe{"everyone may write", 0777, false},
                                  tagUnsafe{"the group may write", 0770, false}})
    ExpectAnUnsafeFolderRefused(unsafe);
  // In its own private folder the same host starts, over the stale socket.
  Spawn();
  auto c = ConnectWhenUp();
  ASSERT_TRUE(c.client);
  EXPECT_EQ(0, c.client->KeyDown(Signed(kAlice), 65));
}

TEST_F(HostTest, AnotherUsersSocketFolderIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "not root: the folder cannot be given to another user";
  ExpectAnUnsafeFolderRefused({"another user's", 0700, true});
}

}  // namespace
}  // namespace vexa::panel::thrift::testing
