// Who may talk to the panel Thrift service, and what ends a connection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "thrift_panel_service.h"
#include "thrift_test_util.h"
#include "vexa/utility/thrift_setup.h"

extern char** environ;

namespace vexa::panel::thrift::testing {
namespace {

// A copy of the probe that another user can execute: the build tree may sit
// under folders only its owner may enter.
// Made again when a test removed it.
std::string ReachableProbe() {
  static std::string path;
  if (!path.empty() && std::filesystem::exists(path)) return path;
  char folder[] = "/tmp/vexa-probe-XXXXXX";
  if (mkdtemp(folder) == nullptr) return path = PANEL_THRIFT_PROBE;
  chmod(folder, 0755);
  path = std::string(folder) + "/probe";
  std::filesystem::copy_file(PANEL_THRIFT_PROBE, path);
  chmod(path.c_str(), 0755);
  return path;
}

// Runs the probe (optionally as another user through setpriv); its output
// and error output, then how it ended when that was not a plain exit 0.
std::string RunProbe(const std::string& name, bool as_nobody) {
  std::vector<std::string> args;
  if (as_nobody) args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  args.push_back(ReachableProbe());
  args.push_back(name);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return "pipe";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  std::array<char, 64> buffer;
  for (ssize_t n; rc == 0 && (n = read(out[0], buffer.data(), buffer.size())) > 0;)
    text.append(buffer.data(), static_cast<size_t>(n));
  close(out[0]);
  if (rc != 0) return "cannot start: " + std::string(strerror(rc));
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) text += "killed by signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    text += "exit " + std::to_string(WEXITSTATUS(status));
  return text;
}

TEST(SecurityTest, AnotherUserIsClosedWithoutAnAnswer) {
  // Only these keep a peer of another user from running here.
  if (geteuid() != 0) GTEST_SKIP() << "not root: the probe cannot become another user";
  if (access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "setpriv is missing: the probe cannot become another user";
  // Abstract: no folder permission stands between the peer and the check.
  const std::string name = "vexa-test-" + std::to_string(getpid());
  ThriftPanelService service(
      WriteIni("abstract.ini", "abstract_namespace=true\nsocket_u_domain_cc=" + name + "\n"));
  ASSERT_EQ(0, service.Start());
  EXPECT_EQ("answered\n", RunProbe(name, false));
  // The refusal races the probe's call: many runs, each refused.
  for (int run = 0; run < 20; ++run) EXPECT_EQ("closed\n", RunProbe(name, true)) << "run " << run;
  EXPECT_EQ("answered\n", RunProbe(name, false));  // the service goes on
  std::filesystem::remove_all(std::filesystem::path(ReachableProbe()).parent_path());
}

// A connection to the abstract socket `name` that has sent `bytes` and idles.
int HalfSent(const std::string& name, const std::string& bytes) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    close(fd);
    return -1;
  }
  (void)!write(fd, bytes.data(), bytes.size());
  return fd;
}

// True when the service closes `fd` (within a wide safety net).
bool ClosedByService(int fd) {
  pollfd p{fd, POLLIN, 0};
  char byte;
  return poll(&p, 1, 120000) == 1 && read(fd, &byte, 1) <= 0;
}

long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// One process that opens many connections and idles half-way through a
// message holds half of the slots at most, costs no memory for what it
// only declared, and loses each connection once it stalls; the owner's call
// from another process is answered meanwhile.
TEST(SecurityTest, HalfSentConnectionsNeitherStarveTheOwnerNorGrowTheService) {
  const std::string name = "vexa-half-" + std::to_string(getpid());
  ThriftPanelService service(
      WriteIni("half.ini", "abstract_namespace=true\nsocket_u_domain_cc=" + name + "\n"));
  ASSERT_EQ(0, service.Start());
  const std::string header("\x80\x01\x00\x01\x00\x00", 6);
  // Up to a string field that declares 16 MB, of which nothing follows.
  std::string declared = std::string("\x80\x01\x00\x01\x00\x00\x00\x07", 8) + "KeyDown" +
                         std::string("\x00\x00\x00\x01\x0b\x00\x01\x01\x00\x00\x00", 11);
  constexpr int kConnections = 70;  // more than the service's slots
  for (const std::string& bytes : {header, declared}) {
    SCOPED_TRACE(bytes.size());
    const long before = ResidentKiB();
    std::vector<int> fds;
    for (int i = 0; i < kConnections; ++i) fds.push_back(HalfSent(name, bytes));
    ASSERT_EQ(std::count(fds.begin(), fds.end(), -1), 0);
    EXPECT_EQ("answered\n", RunProbe(name, false));
    EXPECT_LT(ResidentKiB() - before, 64 * 1024) << "KiB";
    // Beyond the per-peer cap, closed at once; the held ones once they stall.
    int closed = 0;
    for (int fd : fds) closed += ClosedByService(fd) ? 1 : 0;
    EXPECT_EQ(closed, kConnections);
    for (int fd : fds) close(fd);
  }
  EXPECT_EQ("answered\n", RunProbe(name, false));
  std::filesystem::remove_all(std::filesystem::path(ReachableProbe()).parent_path());
}

// Two processes that each open as many connections as one peer may hold and
// never send a byte fill every slot: the owner's call from a third is
// answered once one silent connection gave way for the last slot and one for
// the owner's own, and every silent connection is closed in the end.
TEST(SecurityTest, SilentConnectionsOfTwoProcessesNeitherStarveTheOwnerNorStay) {
  const std::string name = "vexa-silent-" + std::to_string(getpid());
  ThriftPanelService service(
      WriteIni("silent.ini", "abstract_namespace=true\nsocket_u_domain_cc=" + name + "\n"));
  ASSERT_EQ(0, service.Start());
  constexpr int kPerPeer = vexa::helper::kDefaultConnectionCap / 2;
  // Closed already, without waiting.
  auto closed_now = [](const std::vector<int>& fds) {
    int closed = 0;
    for (int fd : fds) {
      pollfd p{fd, POLLIN | POLLRDHUP, 0};
      closed += fd >= 0 && poll(&p, 1, 0) == 1 ? 1 : 0;
    }
    return closed;
  };
  int ready[2], ask[2];
  ASSERT_EQ(0, pipe2(ready, O_CLOEXEC));
  ASSERT_EQ(0, pipe2(ask, O_CLOEXEC));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::vector<int> fds;
    for (int i = 0; i < kPerPeer; ++i) fds.push_back(HalfSent(name, ""));
    (void)!write(ready[1], "r", 1);
    char request;
    if (read(ask[0], &request, 1) != 1) _exit(2);
    const char count = static_cast<char>(closed_now(fds));
    (void)!write(ready[1], &count, 1);
    int closed = 0;
    for (int fd : fds) closed += fd >= 0 && ClosedByService(fd) ? 1 : 0;
    _exit(closed == kPerPeer ? 0 : 1);
  }
  close(ready[1]);
  close(ask[0]);
  std::vector<int> fds;
  for (int i = 0; i < kPerPeer; ++i) fds.push_back(HalfSent(name, ""));
  char byte;
  ASSERT_EQ(1, read(ready[0], &byte, 1));
  EXPECT_EQ(std::count(fds.begin(), fds.end(), -1), 0);
  EXPECT_EQ("answered\n", RunProbe(name, false));
  const int own_closed = closed_now(fds);
  ASSERT_EQ(1, write(ask[1], "?", 1));
  ASSERT_EQ(1, read(ready[0], &byte, 1));
  close(ready[0]);
  close(ask[1]);
  const int closed_at_answer = own_closed + byte;
  // Without a bound above: on a loaded machine the silent ones may also time
  // out before the answer, which says nothing of the owner's wait.
  EXPECT_GE(closed_at_answer, 2);
  int closed = 0;
  for (int fd : fds) closed += ClosedByService(fd) ? 1 : 0;
  EXPECT_EQ(closed, kPerPeer);
  for (int fd : fds) close(fd);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A connection to the abstract socket `name` that has made one whole KeyDown
// call and read the start of its answer, or that has sent a call up to a
// string field that declares 16 MB; -1 when it could not.
int Spoken(const std::string& name, bool whole_call) {
  const std::string start = std::string("\x80\x01\x00\x01\x00\x00\x00\x07", 8) + "KeyDown" +
                            std::string("\x00\x00\x00\x01\x0b\x00\x01", 7);
  const std::string call = start + std::string("\x00\x00\x00\x01", 4) + "a" +
                           std::string("\x08\x00\x02\x00\x00\x00\x41\x00", 8);
  const int fd = HalfSent(name, whole_call ? call : start + std::string("\x01\x00\x00\x00", 4));
  if (fd < 0 || !whole_call) return fd;
  pollfd p{fd, POLLIN, 0};
  char byte;
  if (poll(&p, 1, 120000) == 1 && read(fd, &byte, 1) == 1) return fd;
  close(fd);
  return -1;
}

// Opens `count` connections as Spoken does, says so on `ready`, then holds
// them until `done` is readable: the trickling ones send a byte of their
// string every second, well within the time the service gives the rest of a
// message. Whether every connection was made.
bool HoldSpoken(const std::string& name, bool whole_call, int count, int ready, int done) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) fds.push_back(Spoken(name, whole_call));
  (void)!write(ready, "r", 1);
  pollfd p{done, POLLIN, 0};
  while (poll(&p, 1, 1000) == 0) {
    for (int fd : fds)
      if (!whole_call && fd >= 0) (void)!send(fd, "a", 1, MSG_NOSIGNAL);
  }
  const bool all = std::count(fds.begin(), fds.end(), -1) == 0;
  for (int fd : fds)
    if (fd >= 0) close(fd);
  return all;
}

// Two processes that each hold as many connections as one peer may, all of
// which have spoken, fill every slot: idle after one whole call, or
// trickling a call that never ends. The owner's call from a third process
// is answered all the same.
TEST(SecurityTest, ConnectionsOfTwoProcessesThatSpokeNeitherStarveTheOwner) {
  constexpr int kPerPeer = vexa::helper::kDefaultConnectionCap / 2;
  struct Row {
    const char* what;
    bool whole_call;
  } rows[] = {{"idle after a call", true}, {"trickling a call", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name =
        "vexa-spoke-" + std::to_string(getpid()) + (row.whole_call ? "c" : "t");
    ThriftPanelService service(
        WriteIni("spoke.ini", "abstract_namespace=true\nsocket_u_domain_cc=" + name + "\n"));
    ASSERT_EQ(0, service.Start());
    int ready[2], done[2];
    ASSERT_EQ(0, pipe2(ready, O_CLOEXEC));
    ASSERT_EQ(0, pipe2(done, O_CLOEXEC));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(HoldSpoken(name, row.whole_call, kPerPeer, ready[1], done[0]) ? 0 : 1);
    // This process then holds as many in a thread. One after the other: the
    // connection that takes the last slot shuts one that has not spoken yet,
    // and one of the other process could be just between its connect and its
    // first bytes.
    char byte;
    ASSERT_EQ(1, read(ready[0], &byte, 1));
    bool own_all = false;
    std::thread own(
        [&] { own_all = HoldSpoken(name, row.whole_call, kPerPeer, ready[1], done[0]); });
    ASSERT_EQ(1, read(ready[0], &byte, 1));
    EXPECT_EQ("answered\n", RunProbe(name, false));
    ASSERT_EQ(1, write(done[1], "d", 1));  // readable for both from now on
    own.join();
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(own_all);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
  }
  std::filesystem::remove_all(std::filesystem::path(ReachableProbe()).parent_path());
}

// A client that connected and stays silent loses its connection to the
// service, but its first call still goes through on a new one.
TEST(SecurityTest, AClientWhoseSilentConnectionWasClosedStillCalls) {
  const std::string ini = WriteIni("late.ini", "socket_u_domain_cc=" + SocketPath("late") + "\n");
  ThriftPanelService service(ini);
  ASSERT_EQ(0, service.Start());
  auto c = Connect(SocketPath("late"));
  ASSERT_TRUE(c.client);
  pollfd p{vexa::helper::ThriftSocketFd(c.transport), POLLRDHUP, 0};
  ASSERT_EQ(1, poll(&p, 1, 120000)) << "the service keeps a silent connection";
  EXPECT_EQ(0, c.client->KeyDown(Signed("alice#im.name=vexa"), 65));
}

TEST(SecurityTest, SocketFolderIsPrivateAndAStaleSocketIsReplaced) {
  const std::string ini = WriteIni("stale.ini", "socket_u_domain_cc=" + SocketPath("s") + "\n");
  {
    ThriftPanelService first(ini);
    ASSERT_EQ(0, first.Start());
  }
  // A socket left behind by a killed service.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, SocketPath("s").c_str());
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  close(fd);
  ThriftPanelService second(ini);
  ASSERT_EQ(0, second.Start());
  struct stat st;
  ASSERT_EQ(0, stat((RuntimeDir() + "/vexa").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  auto c = Connect(SocketPath("s"));
  ASSERT_TRUE(c.client);
  EXPECT_EQ(0, c.client->KeyDown(Signed("alice#im.name=vexa"), 65));
}

// A second instance on a socket that still answers refuses to start and
// leaves the first one reachable, on a path and on an abstract name.
TEST(SecurityTest, ASecondInstanceLeavesTheRunningOneAlone) {
  const std::string abstract = "vexa-second-" + std::to_string(getpid());
  struct Row {
    const char* what;
    std::string record;
  } rows[] = {
      {"path", "socket_u_domain_cc=" + SocketPath("second") + "\n"},
      {"abstract", "abstract_namespace=true\nsocket_u_domain_cc=" + abstract + "\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string ini = WriteIni(std::string(row.what) + "-second.ini", row.record);
    ThriftPanelService first(ini);
    ASSERT_EQ(0, first.Start());
    {
      ThriftPanelService second(ini);
      EXPECT_EQ(-2, second.Start());
    }
    if (row.what == std::string("path")) {
      auto c = Connect(SocketPath("second"));
      ASSERT_TRUE(c.client);
      EXPECT_EQ(0, c.client->KeyDown(Signed("alice#im.name=vexa"), 65));
    } else {
      EXPECT_EQ("answered\n", RunProbe(abstract, false));
    }
  }
}

TEST(SecurityTest, APlainFileOnTheSocketPathIsNotRemoved) {
  const std::string path = SocketPath("file");
  std::filesystem::create_directories(RuntimeDir() + "/vexa");
  std::filesystem::permissions(RuntimeDir() + "/vexa", std::filesystem::perms::owner_all);
  std::ofstream(path) << "data\n";
  ThriftPanelService service(WriteIni("file.ini", "socket_u_domain_cc=" + path + "\n"));
  EXPECT_EQ(-2, service.Start());
  EXPECT_EQ("data\n", ReadFile(path));
}

}  // namespace
}  // namespace vexa::panel::thrift::testing
