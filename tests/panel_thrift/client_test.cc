// The Thrift panel client, loaded through the panel loader with type "ini",
// against the panel Thrift service in a process of its own (the scripted
// in-process panel behind it).
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <sstream>
#include <thread>

#include "test_certificates.h"
#include "thrift_test_util.h"
#include "vexa/panel/ipanel.h"
#include "vexa/panel/panel_client.h"

extern char** environ;

namespace vexa::panel::thrift::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kAlice[] = "alice#im.module=fcitx5|im.name=vexa";

// The service process: started, stopped (SIGTERM), killed, frozen.
class ServiceProcess {
 public:
  explicit ServiceProcess(std::string ini) : ini_(std::move(ini)) {}
  ~ServiceProcess() { Kill(); }
  void Start() {
    int out[2];
    ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string program = PANEL_THRIFT_TEST_SERVICE;
    char* argv[] = {program.data(), ini_.data(), nullptr};
    ASSERT_EQ(0, posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ));
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    char line[16] = {};
    const ssize_t n = read(out[0], line, sizeof(line) - 1);  // "ready" once it listens
    close(out[0]);
    ASSERT_GT(n, 0) << "the service did not start";
  }
  int Stop() {
    if (pid_ <= 0) return -1;  // never kill(-1): every process of ours
    kill(pid_, SIGTERM);
    return Wait();
  }
  // For a service that must not start: its exit code.
  int RunToExit() {
    std::string program = PANEL_THRIFT_TEST_SERVICE;
    char* argv[] = {program.data(), ini_.data(), nullptr};
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0) return -1;
    return Wait();
  }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    Wait();
  }
  void Signal(int signal) {
    if (pid_ > 0) kill(pid_, signal);
  }
  // Stops the service and returns once it is stopped (kill alone returns before).
  void Freeze() {
    if (pid_ <= 0) return;
    kill(pid_, SIGSTOP);
    int status = 0;
    while (waitpid(pid_, &status, WUNTRACED) < 0 && errno == EINTR) {
    }
  }

 private:
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string ini_;
  pid_t pid_ = -1;
};

// Collects the events a panel raises, with the thread they came on.
struct EventSink {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<int, std::string>> events;
  std::thread::id thread;

  static void Handler(int event, void* context, const char* data, unsigned long size) {
    auto* sink = static_cast<EventSink*>(context);
    std::lock_guard<std::mutex> lock(sink->mutex);
    sink->events.emplace_back(event, std::string(data ? data : "", size));
    sink->thread = std::this_thread::get_id();
    sink->changed.notify_all();
  }
  bool WaitFor(size_t count, std::chrono::seconds bound = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, bound, [&] { return events.size() >= count; });
  }
  size_t Size() {
    std::lock_guard<std::mutex> lock(mutex);
    return events.size();
  }
};

int CountEntries(const char* folder) {
  int n = 0;
  if (DIR* dir = opendir(folder)) {
    while (readdir(dir) != nullptr) ++n;
    closedir(dir);
  }
  return n;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::set_terminate([] {
      fputs("an exception escaped into the caller\n", stderr);
      _exit(70);
    });
    log_ = Scratch() + "/panel.log";
    unlink(log_.c_str());
    setenv("VEXA_TEST_PANEL_LOG", log_.c_str(), 1);
    // A call time-out a loaded machine cannot outrun: a call that waits for
    // a fresh service setting up its panel is answered, not timed out.
    ini_ = IniWithCallTimeout("isp.ini", 60000);
    service_ = std::make_unique<ServiceProcess>(ini_);
  }
  void TearDown() override {
    if (panel_) destroy_panel(type_, panel_);
    service_.reset();
  }
  IPanel* Acquire(const std::string& uid) {
    type_ = "ini";
    panel_ = acquire_panel(&type_, ini_.c_str(), uid.c_str());
    return panel_;
  }
  static std::string IniWithCallTimeout(const std::string& name, int ms) {
    return WriteIni(name,
                    "socket_u_domain_cc=$XDG_RUNTIME_DIR/vexa/client.thrift\ncall_timeout_ms=" +
                        std::to_string(ms) + "\n");
  }
  std::string Log() { return ReadFile(log_); }
  // The log without its lookups: the event thread's polls add those at any time.
  std::string Operations() {
    std::istringstream in(Log());
    std::string kept;
    for (std::string line; std::getline(in, line);)
      if (line.rfind("acquire ", 0) != 0) kept += line + "\n";
    return kept;
  }
  int Acquires() {
    const std::string log = Log();
    int n = 0;
    for (size_t at = log.find("acquire "); at != std::string::npos;
         at = log.find("acquire ", at + 1))
      ++n;
    return n;
  }
  // The service logs a lookup when the event thread's next poll reaches it.
  void WaitForPollUnderWay() {
    const int before = Acquires();
    for (int i = 0; i < 3000 && Acquires() == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(Acquires(), before);
  }

  std::string log_, ini_;
  std::unique_ptr<ServiceProcess> service_;
  const char* type_ = "ini";
  IPanel* panel_ = nullptr;
};

TEST_F(ClientTest, OperationsReachTheServiceWithTheirArguments) {
  service_->Start();
  const std::string passed = Signed(kAlice);
  IPanel* p = Acquire(passed);
  ASSERT_NE(nullptr, p);
  EXPECT_STREQ("thrift", type_);
  EXPECT_EQ(p, Acquire(passed));  // one object per (INI, identity)
  EXPECT_EQ(0, p->rewrite_engine_stat("test::answer::key_down", "1", false));
  EXPECT_EQ(1, p->key_down(65));
  EXPECT_EQ(0, p->key_up(66));
  EXPECT_EQ(0, p->show("status"));
  EXPECT_EQ(0, p->hide("composition"));
  EXPECT_EQ(0, p->page("t9keyboard", "p2"));
  EXPECT_EQ(0, p->move("status", -3, 4));
  EXPECT_EQ(0, p->skin("default"));
  EXPECT_EQ(0, p->mode("kb_zh_cn_pc_pinyin_26key", "zh_cn"));
  EXPECT_EQ(0, p->resize("status", 10, 20));
  EXPECT_EQ(0, p->check_window_virtual());
  EXPECT_EQ(0, p->touch_down("softkeyboard", 1, 2));
  EXPECT_EQ(0, p->touch_up("softkeyboard", 3, 4));
  EXPECT_EQ(0, p->touch_move("softkeyboard", 5, 6));
  EXPECT_EQ(0, p->rewrite_engine_stat("current_mode", "m1", true));
  std::string value = "old";
  EXPECT_EQ(0, p->acquire_engine_stat("current_mode", value));
  EXPECT_EQ("m1", value);
  EXPECT_EQ(0, p->acquire_engine_stat("unknown_key", value));  // always 0, always overwritten
  EXPECT_EQ("", value);
  int x = 7, y = 8, w = 9, h = 10;
  EXPECT_EQ(0, p->acquire_workarea(x, y, w, h));
  EXPECT_EQ(7, x);  // untouched
  EXPECT_EQ(10, h);
  const std::string before = Operations();
  EXPECT_EQ(-1, p->create_windows());
  EXPECT_EQ(before, Operations());  // no call for create_windows
  const std::string log = Log();
  for (const char* line :
       {"key_down 65", "key_up 66", "show status", "hide composition", "page t9keyboard p2",
        "move status -3,4", "skin default", "mode kb_zh_cn_pc_pinyin_26key zh_cn",
        "resize status 10,20", "check_window_virtual", "touch_down softkeyboard 1,2",
        "touch_up softkeyboard 3,4", "touch_move softkeyboard 5,6",
        "rewrite_engine_stat current_mode=m1 replace"})
    EXPECT_NE(std::string::npos, log.find(std::string("\n") + line + "\n")) << line;
  // Every call carries a signed identity; the poll carries it as passed.
  EXPECT_NE(std::string::npos, log.find("acquire " + passed + "\n"));
  EXPECT_EQ(std::string::npos, log.find("acquire " + std::string(kAlice) + "\n"));
}

TEST_F(ClientTest, WindowRectAndRenderDataTables) {
  service_->Start();
  IPanel* p = Acquire(Signed(kAlice));
  struct RectCase {
    const char* script;
    int ret, x, y, w, h;
  };
  for (const RectCase& c :
       {RectCase{"3,4,100,50,0", 0, 3, 4, 100, 50}, RectCase{"3,4,0,0,0", 0, 0, 0, 0, 0},
        RectCase{"3,4,10,10,-2", -1, 11, 12, 13, 14}}) {
    p->rewrite_engine_stat("test::rect", c.script, false);
    int x = 11, y = 12, w = 13, h = 14;
    EXPECT_EQ(c.ret, p->acquire_window_rect("status", x, y, w, h)) << c.script;
    EXPECT_EQ(c.x, x) << c.script;
    EXPECT_EQ(c.y, y) << c.script;
    EXPECT_EQ(c.w, w) << c.script;
    EXPECT_EQ(c.h, h) << c.script;
  }
  struct RenderCase {
    const char* script;
    int capacity;
    bool null_buffer;
    int ret, size;
  };
  for (const RenderCase& c :
       {RenderCase{"4,2,32,0", 32, false, 0, 32}, RenderCase{"4,2,32,0", 31, false, -12, 32},
        RenderCase{"4,2,32,0", 64, true, -11, 32}, RenderCase{"4,2,0,0", 64, false, 0, 0},
        RenderCase{"4,2,32,-1", 64, false, -1, 64}}) {
    p->rewrite_engine_stat("test::render", c.script, false);
    std::vector<unsigned char> storage(64, 0xee);
    unsigned char* buffer = c.null_buffer ? nullptr : storage.data();
    int w = -5, h = -5, size = c.capacity;
    EXPECT_EQ(c.ret, p->acquire_render_data("status", buffer, w, h, size)) << c.script;
    EXPECT_EQ(c.size, size) << c.script << " " << c.capacity;
    if (c.ret == 0 && c.size > 0) {
      EXPECT_EQ(1, storage[1]);
      EXPECT_EQ(0xee, storage[32]);  // no terminator added
    }
  }
  p->rewrite_engine_stat("test::render", "0,0,0,0", false);
  std::vector<unsigned char> storage(8);
  unsigned char* buffer = storage.data();
  int w = 1, h = 1, size = 8;
  EXPECT_EQ(0, p->acquire_render_data("status", buffer, w, h, size));
  EXPECT_EQ(nullptr, buffer);
  EXPECT_EQ(0, w + h + size);
}

TEST_F(ClientTest, EventsInOrderOnTheEventThreadAndTheEventSwitch) {
  service_->Start();
  IPanel* p = Acquire(Signed(kAlice));
  EventSink sink;
  p->install(0, &EventSink::Handler, &sink);
  p->rewrite_engine_stat("test::emit", "1025:one", false);
  p->rewrite_engine_stat("test::emit_sized", "1035:20000", false);
  ASSERT_TRUE(sink.WaitFor(2));
  EXPECT_NE(std::this_thread::get_id(), sink.thread);
  EXPECT_EQ(1025, sink.events[0].first);
  EXPECT_EQ(std::string("one", 4), sink.events[0].second);
  EXPECT_EQ(20000u, sink.events[1].second.size());
  // Stopped: the poll under way still delivers, none starts after it.
  WaitForPollUnderWay();
  EXPECT_EQ(0, p->stop_acquire_event());
  p->rewrite_engine_stat("test::emit", "1029:status", false);
  ASSERT_TRUE(sink.WaitFor(3));
  p->rewrite_engine_stat("test::emit", "1030:status", false);
  // The service's wait passes with no poll to take the event...
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(3u, sink.Size());
  EXPECT_EQ(0, p->start_acquire_event());
  ASSERT_TRUE(sink.WaitFor(4));  // ...and the next poll takes it
  EXPECT_EQ(1030, sink.events[3].first);
}

TEST_F(ClientTest, EventsResumeAfterTheServiceRestartsAndNothingLeaks) {
  service_->Start();
  IPanel* p = Acquire(Signed(kAlice));
  EventSink sink;
  p->install(0, &EventSink::Handler, &sink);
  p->rewrite_engine_stat("test::emit", "1025:a", false);
  ASSERT_TRUE(sink.WaitFor(1));
  service_->Kill();
  EXPECT_EQ(-5, p->key_down(65));  // the service is gone: no throw, no hang
  std::this_thread::sleep_for(std::chrono::seconds(3));
  service_->Start();
  EXPECT_EQ(0, p->rewrite_engine_stat("test::emit", "1025:b", false));
  ASSERT_TRUE(sink.WaitFor(2));
  const int fds = CountEntries("/proc/self/fd"), threads = CountEntries("/proc/self/task");
  for (int round = 0; round < 50; ++round) {
    service_->Kill();
    service_->Start();
    // A call may meet the old connection once; the next one reopens it.
    if (p->rewrite_engine_stat("test::emit", "1025:c", false) != 0) {
      ASSERT_EQ(0, p->rewrite_engine_stat("test::emit", "1025:c", false));
    }
    ASSERT_TRUE(sink.WaitFor(3 + round)) << round;
  }
  EXPECT_EQ(fds, CountEntries("/proc/self/fd"));
  EXPECT_EQ(threads, CountEntries("/proc/self/task"));
}

TEST_F(ClientTest, SigtermDuringPollsAndCallsStopsTheServiceInOrder) {
  service_->Start();
  IPanel* p = Acquire(Signed(kAlice));
  ASSERT_EQ(0, p->show("status"));
  WaitForPollUnderWay();
  std::atomic<bool> calling{true};
  std::thread caller([&] {
    while (calling) (void)p->key_down(65);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto begin = Clock::now();
  EXPECT_EQ(0, service_->Stop());  // under ASan a leak would make this non-zero
  // A hang would wait out the service's 5 s long poll.
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(4));
  calling = false;
  caller.join();
}

// Calls `call` until it answers 0 (safety net: a minute): with a short call
// time-out a loaded machine may need several calls to reach a service that
// is starting or was just resumed.
template <class Call>
int UntilAnswered(Call call) {
  const auto end = Clock::now() + std::chrono::seconds(60);
  int ret = call();
  while (ret != 0 && Clock::now() < end) ret = call();
  return ret;
}

TEST_F(ClientTest, FrozenServiceCostsACallTimeOutNotAHang) {
  ini_ = IniWithCallTimeout("short-isp.ini", 500);
  service_->Start();
  IPanel* p = Acquire(Signed(kAlice));
  EXPECT_EQ(0, UntilAnswered([&] { return p->key_down(65); }));
  service_->Freeze();
  const auto begin = Clock::now();
  EXPECT_EQ(-5, p->key_down(66));
  // 500 ms call time-out; the bound leaves room for a loaded machine.
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(4));
  service_->Signal(SIGCONT);
  // The next call reopens the connection.
  EXPECT_EQ(0, UntilAnswered([&] { return p->key_down(67); }));
}

TEST_F(ClientTest, RefusedIdentityPollsRarely) {
  setenv("VEXA_TEST_PANEL_REFUSE", "mallory", 1);
  service_->Start();
  unsetenv("VEXA_TEST_PANEL_REFUSE");
  const std::string uid = Signed("mallory#im.module=fcitx5|im.name=vexa");
  timespec cpu0{}, cpu1{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
  Acquire(uid);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
  const std::string log = Log();
  int polls = 0;
  for (size_t at = log.find("acquire " + uid); at != std::string::npos;
       at = log.find("acquire " + uid, at + 1))
    ++polls;
  EXPECT_LT(polls, 5 * 20);
  EXPECT_LE(polls, 12);  // 100 ms doubling: about 6 in 5 s
  const double cpu = (cpu1.tv_sec - cpu0.tv_sec) + (cpu1.tv_nsec - cpu0.tv_nsec) / 1e9;
  EXPECT_LT(cpu, 0.5);
}

TEST_F(ClientTest, DestroyDuringAPollReturnsAtOnce) {
  service_->Start();
  IPanel* p = Acquire(Signed(kAlice));
  EXPECT_EQ(0, p->show("status"));  // the panel and its queue exist; the poll waits
  WaitForPollUnderWay();
  const auto begin = Clock::now();
  destroy_panel(type_, p);
  panel_ = nullptr;
  // Waiting the poll out would take the service's 5 s.
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(4));
}

TEST_F(ClientTest, UnconfiguredPanelAnswersMinus100WithoutAThread) {
  const int threads = CountEntries("/proc/self/task");
  // No service: the first connection fails.
  IPanel* p = Acquire(Signed(kAlice));
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(threads, CountEntries("/proc/self/task"));
  std::string value = "kept";
  int x = 1, y = 2, w = 3, h = 4;
  EXPECT_EQ(-100, p->key_down(65));
  EXPECT_EQ(-100, p->show("status"));
  EXPECT_EQ(-100, p->acquire_engine_stat("current_mode", value));
  EXPECT_EQ(-100, p->acquire_window_rect("status", x, y, w, h));
  EXPECT_EQ(-100, p->reconnect());
  EXPECT_EQ("kept", value);
  EXPECT_EQ(10, x + y + w + h);
  // INI missing: the same (the library is asked directly; the loader needs the INI).
  void* library = dlopen(PANEL_CLIENT_THRIFT, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(nullptr, library);
  auto acquire = reinterpret_cast<acquire_panel_client_t>(dlsym(library, "acquire_thrift_panel"));
  auto destroy = reinterpret_cast<destroy_panel_client_t>(dlsym(library, "destroy_thrift_panel"));
  ASSERT_TRUE(acquire && destroy);
  EXPECT_EQ(nullptr, acquire("", "bob"));
  IPanel* q = acquire((Scratch() + "/missing.ini").c_str(), "bob#im.name=vexa");
  ASSERT_NE(nullptr, q);
  EXPECT_EQ(-100, q->key_up(1));
  EXPECT_EQ(threads, CountEntries("/proc/self/task"));
  destroy(q);
  dlclose(library);
}

// A client whose set-up failed (no service yet) sets up again on a later
// call, once its back-off has passed, and then serves calls and events.
TEST_F(ClientTest, FailedSetUpIsTriedAgainOnALaterCall) {
  IPanel* p = Acquire(Signed(kAlice));
  ASSERT_NE(nullptr, p);
  EventSink sink;
  p->install(0, &EventSink::Handler, &sink);
  EXPECT_EQ(-100, p->show("status"));
  service_->Start();
  // Calls answer -100 until the back-off lets the next try through.
  int answer = -100;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (answer == -100 && Clock::now() < deadline) {
    answer = p->key_down(65);
    if (answer == -100) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(-100, answer);
  EXPECT_NE(std::string::npos, Operations().find("key_down")) << Operations();
  p->rewrite_engine_stat("test::emit", "1025:late", false);
  ASSERT_TRUE(sink.WaitFor(1));
  EXPECT_EQ(1025, sink.events[0].first);
}

// use_ssl=true on both sides: the service and the client's two connections
// speak SSL with the configured files (relative names behind the prefix);
// a client that trusts another CA, or speaks plain, reaches nothing; a
// service whose key is missing does not start at all.
TEST_F(ClientTest, SslEndpointServesOnlyClientsThatTrustItsCertificate) {
  const std::string folder = Scratch() + "/keys";
  const vexa::test::TestCertificates keys = vexa::test::MakeTestCertificates(folder);
  ASSERT_TRUE(keys.ok);
  const std::string endpoint =
      "socket_u_domain_cc=$XDG_RUNTIME_DIR/vexa/ssl.thrift\ncall_timeout_ms=60000\nprefix=" +
      folder + "/\nserver_crt_filename=server.crt\nserver_key_filename=server.key\n";
  const std::string client_files =
      "client_crt_filename=client.crt\nclient_key_filename=client.key\n";
  service_ =
      std::make_unique<ServiceProcess>(WriteIni("ssl-service.ini", endpoint + "use_ssl=true\n"));
  service_->Start();
  struct Case {
    const char* name;
    std::string client;
    bool served;
  };
  for (const Case& c : {Case{"ssl", "use_ssl=true\nca_crt_filename=ca.pem\n", true},
                        Case{"other ca", "use_ssl=true\nca_crt_filename=other-ca.pem\n", false},
                        Case{"plain", "use_ssl=false\n", false}}) {
    ini_ =
        WriteIni(std::string("ssl-client-") + c.name + ".ini", endpoint + client_files + c.client);
    IPanel* p = Acquire(Signed(kAlice));
    ASSERT_NE(nullptr, p) << c.name;
    EventSink sink;
    p->install(0, &EventSink::Handler, &sink);
    if (c.served) {
      EXPECT_EQ(0, p->show("status")) << c.name;
      p->rewrite_engine_stat("test::emit", "1025:secure", false);
      ASSERT_TRUE(sink.WaitFor(1)) << c.name;
      EXPECT_EQ(std::string("secure", 7), sink.events[0].second);
    } else {
      EXPECT_LT(p->show("hidden"), 0) << c.name;
    }
    destroy_panel(type_, p);
    panel_ = nullptr;
  }
  EXPECT_NE(std::string::npos, Operations().find("show status"));
  EXPECT_EQ(std::string::npos, Operations().find("show hidden")) << Operations();
  EXPECT_EQ(0, service_->Stop());

  ServiceProcess keyless(WriteIni("ssl-keyless.ini", endpoint + "use_ssl=true\n"
                                                                "server_key_filename=none.key\n"));
  EXPECT_EQ(12, keyless.RunToExit());  // set-up refused (-2), nothing served
}

}  // namespace
}  // namespace vexa::panel::thrift::testing
