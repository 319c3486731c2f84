// The panel Thrift service in process: the real server on a Unix socket, the
// scripted in-process panel behind the loader, the generated client in front.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "thrift_panel_service.h"
#include "thrift_test_util.h"

namespace vexa::panel::thrift::testing {
namespace {

using ::testing::HasSubstr;

// Drives the panel Thrift service through a real Unix socket and checks both what the client gets
// back and what the scripted panel wrote to its log. Most tests call Start, which writes an INI
// and starts the service, then Connect, then make calls with a signed identity. Keys beginning
// with "test::" set the scripted panel's next answers or make it emit events. Count reads the log
// afterwards, so a check can tell an answer from the panel from a fallback. The log path and the
// refusal setting travel through the environment, which the in-process panel shares with the test.
constexpr char kAlice[] = "alice#im.module=fcitx5|im.name=vexa";
constexpr char kBob[] = "bob#im.module=fcitx5|im.name=vexa";

// The fixture owns one service and one log per test. Tests that need a service with another INI
// build their own and leave service_ empty.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = Scratch() + "/panel.log";
    // Count reads the whole file, so a log left by an earlier test would add to this one's
    // numbers.
    unlink(log_.c_str());
    setenv("VEXA_TEST_PANEL_LOG", log_.c_str(), 1);
    unsetenv("VEXA_TEST_PANEL_REFUSE");
  }
  void TearDown() override {
    // The service goes first, while the environment is still as the test set it; changing the
    // environment with server threads running could race with their reads.
    service_.reset();
    unsetenv("VEXA_TEST_PANEL_REFUSE");
  }
  // The extra text follows the socket line inside [thrift], so "type_server=simple" is a [thrift]
  // key, while text that begins with "[service]" opens a section of its own. The function returns
  // void because ASSERT_EQ needs that, and a failed assertion leaves only this helper, not the
  // test that called it.
  void Start(const std::string& extra = "") {
    ini_ = WriteIni("isp.ini", "socket_u_domain_cc=$XDG_RUNTIME_DIR/vexa/panel.thrift\n" + extra);
    service_ = std::make_unique<ThriftPanelService>(ini_);
    ASSERT_EQ(0, service_->Start());
  }
  // Counts whole log lines equal to the argument. The newline added to the search text fixes the
  // end, and the test of the previous character fixes the start: for "destroy", a line "x destroy"
  // is found but not counted. A last line without its newline is not counted either.
  int Count(const std::string& line) {
    const std::string text = ReadFile(log_);
    int n = 0;
    for (size_t at = text.find(line + "\n"); at != std::string::npos;
         at = text.find(line + "\n", at + 1))
      n += (at == 0 || text[at - 1] == '\n');
    return n;
  }

  std::string log_, ini_;
  std::unique_ptr<ThriftPanelService> service_;
};

// Each failure has its own code: -1 when the INI cannot be found, -2 when the host is the wildcard
// address 0.0.0.0.
TEST_F(ServiceTest, StartRefusesMissingIniAndBadEndpoint) {
  ThriftPanelService missing(Scratch() + "/no-such.ini");
  EXPECT_EQ(-1, missing.Start());
  ThriftPanelService wildcard(WriteIni("wild.ini", "socket_tcp_host_cc=0.0.0.0\n"));
  EXPECT_EQ(-2, wildcard.Start());
}

TEST_F(ServiceTest, ShippedIniServesOnTheUsersRuntimeSocket) {
  for (const char* module : {"fcitx5", "fcitx4"}) {
    // VEXA_SOURCE_DIR must be set, since a std::string cannot be built from a null pointer. The
    // service lives for one pass of the loop, so the socket path is free again before the next
    // module's INI is served on it.
    ThriftPanelService shipped(std::string(getenv("VEXA_SOURCE_DIR")) + "/data/etc/modules/im/" +
                               module + "/vexa/isp.ini");
    ASSERT_EQ(0, shipped.Start()) << module;
    auto c = Connect(SocketPath());
    ASSERT_TRUE(c.client) << module;
    // No in-process panel library in the build tree: the fallback answers.
    EXPECT_EQ(0, c.client->KeyDown(Signed(kAlice), 65)) << module;
  }
}

TEST_F(ServiceTest, OnePanelQueueAndWindowSetPerIdentity) {
  Start();
  auto c = Connect(SocketPath());
  ASSERT_TRUE(c.client);
  const std::string alice = Signed(kAlice);
  EXPECT_EQ(0, c.client->Show(alice, "status"));
  // The second call with the same identity must find the panel that Show made, so the panel count
  // and the number of window sets both stay at 1.
  EXPECT_EQ(0, c.client->KeyDown(alice, 65));
  EXPECT_EQ(1u, service_->handler()->panel_count());
  EXPECT_EQ(1, Count("create_windows"));
  // Any first call sets up a panel, even a Hide with nothing shown. Both panels write to the same
  // log, so create_windows now counts 2.
  EXPECT_EQ(0, c.client->Hide(Signed(kBob), "status"));
  EXPECT_EQ(2u, service_->handler()->panel_count());
  EXPECT_EQ(2, Count("create_windows"));
  EXPECT_EQ(1, Count("show status"));
  EXPECT_EQ(1, Count("key_down 65"));
}

TEST_F(ServiceTest, OperationsReachThePanelWithTheirArguments) {
  Start();
  auto c = Connect(SocketPath());
  ASSERT_TRUE(c.client);
  const std::string uid = Signed(kAlice);
  // Scripts the panel's next key_up answer as 1, which shows below that KeyUp returns the panel's
  // own result and not a constant 0.
  EXPECT_EQ(0, c.client->RewriteEngineStat(uid, "test::answer::key_up", "1", false));
  EXPECT_EQ(1, c.client->KeyUp(uid, -7));
  c.client->Page(uid, "t9keyboard", "p2");
  c.client->Move(uid, "composition", -5, 12);
  c.client->Skin(uid, "default");
  c.client->Mode(uid, "kb_zh_cn_pc_pinyin_26key", "zh_cn");
  c.client->Resize(uid, "status", 30, 40);
  c.client->CheckWindowVirtual(uid);
  c.client->TouchDown(uid, "softkeyboard", 1, 2);
  c.client->TouchUp(uid, "softkeyboard", 3, 4);
  c.client->TouchMove(uid, "softkeyboard", 5, 6);
  EXPECT_EQ(0, c.client->RewriteEngineStat(uid, "current_mode", "m1", true));
  // A value that is not empty beforehand shows that the call overwrites the caller's string, also
  // when the answer is empty.
  std::string value = "untouched";
  c.client->AcquireEngineStat(value, uid, "current_mode");
  EXPECT_EQ("m1", value);
  c.client->AcquireEngineStat(value, uid, "no_such_key");
  EXPECT_EQ("", value);  // what the panel left in a fresh reply string
  for (const char* line :
       {"key_up -7", "page t9keyboard p2", "move composition -5,12", "skin default",
        "mode kb_zh_cn_pc_pinyin_26key zh_cn", "resize status 30,40", "check_window_virtual",
        "touch_down softkeyboard 1,2", "touch_up softkeyboard 3,4", "touch_move softkeyboard 5,6",
        "rewrite_engine_stat current_mode=m1 replace"})
    EXPECT_EQ(1, Count(line)) << line;
}

TEST_F(ServiceTest, WindowRectAndRenderDataConventions) {
  Start();
  auto c = Connect(SocketPath());
  ASSERT_TRUE(c.client);
  const std::string uid = Signed(kAlice);
  // The script is x, y, width, height and a last number. With 0 last, "3,4,100,50,0" comes back as
  // it is, but a width of 0 or a height of -1 turns all four fields into 0, the position included.
  // With -2 last, all four are -1, so a client can tell an empty window from a failure.
  struct RectCase {
    const char* script;
    int x, y, w, h;
  };
  for (const RectCase& rc :
       {RectCase{"3,4,100,50,0", 3, 4, 100, 50}, RectCase{"7,8,0,50,0", 0, 0, 0, 0},
        RectCase{"7,8,10,-1,0", 0, 0, 0, 0}, RectCase{"7,8,10,10,-2", -1, -1, -1, -1}}) {
    c.client->RewriteEngineStat(uid, "test::rect", rc.script, false);
    // A fresh struct for each case, so no field can pass with a value left from the case before.
    WindowRect r;
    c.client->AcquireWindowRect(r, uid, "composition");
    EXPECT_EQ(rc.x, r.x) << rc.script;
    EXPECT_EQ(rc.y, r.y) << rc.script;
    EXPECT_EQ(rc.w, r.width) << rc.script;
    EXPECT_EQ(rc.h, r.height) << rc.script;
  }
  // The script is width, height, byte count and a last number. "4,2,32,0" gives 4 * 2 * 4 = 32
  // bytes. No bytes or a zero width gives empty data with size 0 by 0, and -1 last gives empty
  // data with -1 for both sizes.
  struct RenderCase {
    const char* script;
    size_t bytes;
    int w, h;
  };
  for (const RenderCase& rc :
       {RenderCase{"4,2,32,0", 32, 4, 2}, RenderCase{"4,2,0,0", 0, 0, 0},
        RenderCase{"0,2,32,0", 0, 0, 0}, RenderCase{"4,2,32,-1", 0, -1, -1}}) {
    c.client->RewriteEngineStat(uid, "test::render", rc.script, false);
    RenderData d;
    c.client->AcquireRenderData(d, uid, "status");
    EXPECT_EQ(rc.bytes, d.data.size()) << rc.script;
    EXPECT_EQ(rc.w, d.width) << rc.script;
    EXPECT_EQ(rc.h, d.height) << rc.script;
    // The cases without data have no second byte to look at.
    if (rc.bytes > 2) {
      EXPECT_EQ(1, d.data[1]);
    }
  }
}

TEST_F(ServiceTest, EventsArriveInOrderAndWhole) {
  Start();
  auto c = Connect(SocketPath());
  ASSERT_TRUE(c.client);
  const std::string uid = Signed(kAlice);
  c.client->RewriteEngineStat(uid, "test::emit", "1025:one", false);
  c.client->RewriteEngineStat(uid, "test::emit", "1029:status", false);
  // Asks for a payload of 20000 bytes by number, which a short script can do without carrying the
  // bytes itself.
  c.client->RewriteEngineStat(uid, "test::emit_sized", "1035:20000", false);
  std::vector<Event> events;
  c.client->AcquireEvent(events, uid);
  // Fatal, because the lines below index the vector. All three events were queued before the poll,
  // so one reply must carry them together and in order.
  ASSERT_EQ(3u, events.size());
  EXPECT_EQ(1025, events[0].event);
  // The payload keeps its terminating zero byte, so "one" arrives as 4 bytes.
  EXPECT_EQ(std::string("one", 4), events[0].data);
  EXPECT_EQ(1029, events[1].event);
  EXPECT_EQ(1035, events[2].event);
  ASSERT_EQ(20000u, events[2].data.size());
  // Byte i is expected to hold i % 251, for example 997 % 251 = 244 at the second sample. The step
  // is not a multiple of 251, so neighbouring samples differ and lost or shifted bytes show up.
  for (size_t i = 0; i < 20000; i += 997) EXPECT_EQ(static_cast<char>(i % 251), events[2].data[i]);
}

TEST_F(ServiceTest, EmptyPollReturnsAfterTheWait) {
  Start();
  auto c = Connect(SocketPath());
  ASSERT_TRUE(c.client);
  // Starts with two events, so the check below also proves that an empty reply clears the caller's
  // vector.
  std::vector<Event> events(2);
  const auto begin = std::chrono::steady_clock::now();
  c.client->AcquireEvent(events, Signed(kAlice));
  EXPECT_TRUE(events.empty());
  // The bound of 4 s shows that the poll really waited. The client's receive timeout of 30 s is
  // far longer, so the service ends the wait, not the client.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::seconds(4));
}

TEST_F(ServiceTest, RefusedIdentityGetsFallbackAnswersAndAnEmptyPollAtOnce) {
  // Set before Start, so the refusal is in place before the server runs or a panel is asked for.
  setenv("VEXA_TEST_PANEL_REFUSE", "mallory", 1);
  Start();
  auto c = Connect(SocketPath());
  ASSERT_TRUE(c.client);
  const std::string uid = Signed("mallory#im.module=fcitx5|im.name=vexa");
  // The fallback differs by call: Show gives -2, KeyDown gives 0 and the rectangle gives -1. A 0
  // from KeyDown alone therefore does not prove that a panel exists.
  EXPECT_EQ(-2, c.client->Show(uid, "status"));
  EXPECT_EQ(0, c.client->KeyDown(uid, 65));
  WindowRect r;
  c.client->AcquireWindowRect(r, uid, "status");
  EXPECT_EQ(-1, r.width);
  std::vector<Event> events;
  const auto begin = std::chrono::steady_clock::now();
  c.client->AcquireEvent(events, uid);
  EXPECT_TRUE(events.empty());
  // Less than the shortest wait that the empty poll test accepts, so this reply cannot have come
  // from a full wait.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(4));
  // An unsigned identity is refused by the panel's tag check the same way.
  EXPECT_EQ(-2, c.client->Show(kAlice, "status"));
  // Neither the refused nor the unsigned identity leaves an entry behind.
  EXPECT_EQ(0u, service_->handler()->panel_count());
}

TEST_F(ServiceTest, CallsAreAnsweredWhileTheClientsPollWaits) {
  Start("type_server=simple\n");
  auto poller = Connect(SocketPath());
  ASSERT_TRUE(poller.client);
  // A generated client handles one call at a time, so the waiting poll and the calls made
  // meanwhile need a connection each.
  auto caller = Connect(SocketPath());
  ASSERT_TRUE(caller.client);
  const std::string uid = Signed(kAlice);
  caller.client->Show(uid, "status");  // the panel exists before the poll
  // The lambda uses poller and uid by reference; poll.get() below ends the thread while both still
  // exist.
  auto poll = std::async(std::launch::async, [&] {
    std::vector<Event> events;
    poller.client->AcquireEvent(events, uid);
    return events;
  });
  for (int i = 0; i < 20; ++i) EXPECT_EQ(0, caller.client->KeyDown(uid, 65 + i));
  // If the poll has not yet reached the service, the event stays queued for it, so the result does
  // not depend on which comes first.
  caller.client->RewriteEngineStat(uid, "test::emit", "1025:x", false);
  auto events = poll.get();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(1025, events[0].event);
}

// Reads the descriptor's flags from /proc, where they are written in octal. The offset 6 skips
// "flags:" and strtoul skips the blank after it; "02000002" has the tested bit set and gives true.
// A descriptor that is not open has no such text and gives false.
bool CloseOnExec(int fd) {
  const std::string text = ReadFile("/proc/self/fdinfo/" + std::to_string(fd));
  const size_t at = text.find("flags:");
  if (at == std::string::npos) return false;
  return (strtoul(text.c_str() + at + 6, nullptr, 8) & 02000000) != 0;  // O_CLOEXEC
}

TEST_F(ServiceTest, ListeningAndAcceptedSocketsAreCloseOnExec) {
  Start();
  EXPECT_TRUE(CloseOnExec(service_->socket_fd()));
  auto c = Connect(SocketPath());
  ASSERT_TRUE(c.client);
  c.client->Show(Signed(kAlice), "status");  // accepted by now
  int checked = 0;
  for (int fd = 3; fd < 1024; ++fd) {
    sockaddr_un address{};
    socklen_t length = sizeof(address);
    // Fails for numbers that are not open and for descriptors that are not sockets, which leaves
    // only sockets to compare.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
    // An accepted socket reports the path of its listening socket, while the client's end was
    // never bound and reports an empty path. Only the service's two sockets pass.
    if (address.sun_family != AF_UNIX || SocketPath() != address.sun_path) continue;
    EXPECT_TRUE(CloseOnExec(fd)) << fd;
    ++checked;
  }
  EXPECT_EQ(2, checked);  // the listening socket and the accepted one
}

TEST_F(ServiceTest, OversizeStringClosesOnlyThatConnection) {
  Start();
  auto big = Connect(SocketPath());
  ASSERT_TRUE(big.client);
  auto other = Connect(SocketPath());
  ASSERT_TRUE(other.client);
  const std::string uid = Signed(kAlice);
  EXPECT_EQ(0, other.client->Show(uid, "status"));
  // The string is 20,971,520 bytes long. The client may notice the close while still writing or
  // only when reading the reply, so the check takes the base exception type.
  EXPECT_THROW(big.client->Show(uid, std::string(20 * 1024 * 1024, 'x')),
               apache::thrift::TException);
  EXPECT_EQ(0, other.client->Show(uid, "composition"));
  EXPECT_EQ(0, Count("show " + std::string(20, 'x')));
}

// Sends raw bytes on a connection of its own; true when the service closed it
// without answering.
bool ClosedWithoutAnswer(const std::string& bytes) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, SocketPath().c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return false;
  (void)!write(fd, bytes.data(), bytes.size());
  char byte;
  // Blocks until the service acts: 1 means that an answer began, 0 an orderly close and -1 an
  // error such as a reset.
  const ssize_t n = read(fd, &byte, 1);  // the service's answer, or its close
  close(fd);
  return n <= 0;
}

TEST_F(ServiceTest, MalformedMessagesEndOnlyTheirConnection) {
  Start();
  auto c = Connect(SocketPath());
  ASSERT_TRUE(c.client);
  const std::string uid = Signed(kAlice);
  // The explicit length keeps the zero bytes, at the first of which a plain C string would end: 4
  // + 4 + 4 + 4 + 1 = 17.
  const std::string reply_header("\x80\x01\x00\x02\x00\x00\x00\x04Show\x00\x00\x00\x01\x00", 17);
  for (const std::string& bytes : {
           reply_header,                                             // a reply from a client
           std::string("\x80\x02\x00\x01\x00\x00\x00\x04Show", 12),  // unknown version
           std::string("\x80\x01\x00\x01\x7f\xff\xff\xffShow", 12),  // name length beyond limits
           std::string("\x80\x01\x00\x01\x00\x00\x00\x04Show\x00\x00\x00\x01"
                       "\x0f\x00\x02\x0c\x7f\xff\xff\xff",
                       24),  // a list of 2^31 - 1 elements
       }) {
    EXPECT_TRUE(ClosedWithoutAnswer(bytes));
    // This connection was opened before the malformed ones and is used again after each, so it
    // must outlive them all.
    EXPECT_EQ(0, c.client->Show(uid, "status"));  // the service goes on
  }
}

// The threads of this process.
size_t ThreadCount() {
  size_t n = 0;
  // Each thread has one numbered entry here; "." and ".." are left out. If the directory cannot be
  // opened, the result is 0 and closedir is not called.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc/self/task"), &closedir);
  while (dirent* entry = dir ? readdir(dir.get()) : nullptr) n += entry->d_name[0] != '.';
  return n;
}

// Live panels stay under the bound whatever the number of identities; a
// released panel asked for again is set up as at first use; a panel goes
// once every connection that used it has closed.
TEST_F(ServiceTest, PanelsStayUnderTheBoundAndGoWithTheirConnections) {
  Start("[service]\nmax_panels=4\n");
  auto identity = [](int i) {
    return Signed("u" + std::to_string(i) + "#im.module=fcitx5|im.name=vexa");
  };
  auto first = Connect(SocketPath());
  ASSERT_TRUE(first.client);
  ASSERT_EQ(0, first.client->KeyDown(identity(0), 65));
  // Taken with one panel already live, so the comparison after the loop shows that released panels
  // leave no threads behind.
  const size_t threads = ThreadCount();
  constexpr int kIdentities = 1000;
  for (int i = 1; i < kIdentities; ++i) {
    ASSERT_EQ(0, first.client->KeyDown(identity(i), 65)) << i;
    ASSERT_LE(service_->handler()->panel_count(), 4u) << i;
  }
  EXPECT_EQ(threads, ThreadCount());
  EXPECT_EQ(kIdentities, Count("create_windows"));
  // 1000 panels were made and the last 4 are still live, so 996 have been destroyed.
  EXPECT_EQ(kIdentities - 4, Count("destroy"));
  first.client->KeyDown(identity(0), 66);  // released long ago: set up anew
  EXPECT_EQ(kIdentities + 1, Count("create_windows"));

  // Two connections share one identity's panel; the other panels of the
  // first connection go with it, the shared one with the second.
  auto second = Connect(SocketPath());
  ASSERT_TRUE(second.client);
  second.client->KeyDown(identity(0), 67);
  first.transport->close();
  // The service notices a closed connection on its own time, so the counts are read only after it
  // reports one connection left.
  ASSERT_TRUE(service_->handler()->wait_open_connections(1, 60));
  EXPECT_EQ(1u, service_->handler()->panel_count());
  EXPECT_EQ(kIdentities + 1, Count("create_windows"));
  second.client->KeyDown(identity(0), 68);  // still the same panel
  EXPECT_EQ(kIdentities + 1, Count("create_windows"));
  second.transport->close();
  ASSERT_TRUE(service_->handler()->wait_open_connections(0, 60));
  EXPECT_EQ(0u, service_->handler()->panel_count());
  // As many destroyed as created, 1001 of each: no panel is leaked and none is destroyed twice.
  EXPECT_EQ(kIdentities + 1, Count("destroy"));
}

TEST_F(ServiceTest, StopWakesAWaitingPollAndDestroysPanelsAfterTheServer) {
  Start();
  auto c = Connect(SocketPath());
  ASSERT_TRUE(c.client);
  const std::string uid = Signed(kAlice);
  c.client->Show(uid, "status");
  auto poll = std::async(std::launch::async, [&] {
    std::vector<Event> events;
    // The stop may end the poll with an empty reply or by closing the connection. Both leave the
    // vector empty, so the thread returns 0 either way.
    try {
      c.client->AcquireEvent(events, uid);
    } catch (const apache::thrift::TException&) {
    }
    return events.size();
  });
  // Let the poll reach the queue; either way the stop must not hang.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto begin = std::chrono::steady_clock::now();
  service_->Stop();
  // Shorter than a full poll wait, so Stop must have woken the poll instead of waiting for it to
  // run out.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(4));
  EXPECT_EQ(0u, poll.get());
  EXPECT_EQ(1, Count("destroy"));
  EXPECT_NE(0, access(SocketPath().c_str(), F_OK));  // the path socket is removed
}

}  // namespace
}  // namespace vexa::panel::thrift::testing
