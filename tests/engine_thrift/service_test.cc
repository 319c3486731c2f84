// The supervising engine service (vexa-engine-service --type=thrift without
// ISE_NODE) with the fake engine, through the Thrift engine client, under
// the faults of the engine fault harness.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <set>

#include "composition_log.h"
#include "engine_faults.h"
#include "engine_test_util.h"
#include "socket_folder.h"
#include "test_certificates.h"
#include "vexa/utility/engine_processor.h"
#include "vexa/utility/identity.h"
#include "vexa/utility/thrift_setup.h"

namespace vexa::test_engine {
namespace {

using vexa::test_engine_faults::FaultService;
using vexa::test_engine_faults::forked_children;
using vexa::test_engine_faults::kCallBound;
using vexa::test_engine_faults::kReapBound;
using vexa::test_engine_faults::process_ends;
using vexa::test_engine_faults::scaled;
using vexa::test_socket_folder::IsSocketFile;
using vexa::test_socket_folder::LeaveStaleSocket;
using vexa::test_socket_folder::tagUnsafe;
using vexa::test_socket_folder::TakenPath;
using vexa::test_socket_folder::UnsafeFolder;
using Clock = std::chrono::steady_clock;

constexpr int kReached = -2;  // clear() before a mode: the engine answered

// The socket of this session's service (the name carries the session).
std::string socket_path() {
  return vexa::helper::engine_service_socket_name(env("XDG_RUNTIME_DIR") + "/vexa/engine.thrift");
}

// `thrift` adds lines to [thrift].
std::string stage(const std::string& name = "engine.ini", const std::string& inner = INNER_CLIENT,
                  const std::string& thrift = "") {
  (void)stage_engine("base.ini", "");
  const std::string ini = env("VEXA_APP_DIR") + "/etc/" + name;
  std::ofstream(ini) << "[runtime]\ntype = inner\n[client]\ninner = " << inner
                     << "\n[thrift]\nsocket_u_domain_cc = $XDG_RUNTIME_DIR/vexa/engine.thrift\n"
                     << call_timeout_line()
                     // A wide net for loaded and sanitizer runs (the later key counts).
                     << "processor_ready_ms = 120000\n"
                     << thrift;
  add_fake_module(ini);
  return ini;
}

// Waits (safety net 60 s) until the service's socket takes connections (its
// file is there a moment before the service listens).
void wait_for_socket() {
  sockaddr_un address{};
  const std::string path = socket_path();
  if (path.size() >= sizeof(address.sun_path)) return;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  for (int i = 0; i < 3000; ++i) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool answers =
        fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    if (fd >= 0) close(fd);
    if (answers) return;
    std::this_thread::sleep_for(20ms);
  }
}

struct Engine {
  is::engine::IEngine* e;
  Engine(const std::string& ini, const std::string& uid)
      : e(acquire_engine_client(ini.c_str(), uid.c_str())) {}
  ~Engine() { destroy_engine_client(e); }
  is::engine::IEngine* operator->() const { return e; }
};

// Runs `op`, checking it returns within the call bound; its answer.
template <class Op>
int bounded(Op&& op) {
  const auto begin = Clock::now();
  const int code = op();
  EXPECT_LT(Clock::now() - begin, scaled(kCallBound));
  return code;
}

std::string current_mode(is::engine::IEngine* engine) {
  std::map<std::string, std::string> info;
  (void)engine->acquire_information({"current_mode"}, info);
  return info["current_mode"];
}

std::string composition(is::engine::IEngine* engine) {
  is::engine::tagResult result;
  return engine->acquire_result(result) == 0 ? result.composition : "<failed>";
}

// The processor of `uid` among the service's; -1 when it has none.
pid_t processor_of(const FaultService& service, const std::string& uid) {
  for (pid_t pid : service.processors()) {
    if (FaultService::cmdline(pid).find("--uid=" + uid + std::string(1, '\0')) != std::string::npos)
      return pid;
  }
  return -1;
}

// The calls of `method` the process `pid` has taken (the lines of the
// connection-event log on which they entered its handler).
size_t calls_entered(pid_t pid, const std::string& method) {
  const std::string log = read_text(env("VEXA_THRIFT_CONN_EVENT_LOG"));
  const std::string own = "pid=" + std::to_string(pid) + " ";
  size_t count = 0;
  for (size_t at = 0, end; at < log.size(); at = end + 1) {
    end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    if (line.find(own) != std::string::npos &&
        line.find(" event=rpc_enter ") != std::string::npos &&
        line.find(" method=" + method + " ") != std::string::npos)
      ++count;
  }
  return count;
}

// The lines of `text` that contain `part`.
size_t lines_with(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.substr(at, end - at).find(part) != std::string::npos) ++count;
  }
  return count;
}

// True when every thread of the process `pid` is stopped (a SIGSTOP takes
// effect some time after kill() returns: until then its threads still serve).
bool all_threads_stopped(pid_t pid) {
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  size_t threads = 0;
  for (const auto& task : fs::directory_iterator(tasks, error)) {
    const std::string stat = read_text(task.path() / "stat");
    const size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size() || stat[name_end + 2] != 'T')
      return false;
    ++threads;
  }
  return !error && threads > 0;
}

// Waits (safety net 60 s) until `done` holds; whether it does.
template <class Done>
bool eventually(Done&& done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

struct ServiceTest : ::testing::Test {
  void TearDown() override {
    for (const char* knob :
         {"VEXA_FAKE_ENGINE_CRASH_AT", "VEXA_FAKE_ENGINE_HANG_AT", "VEXA_FAKE_ENGINE_FORK_AT",
          "VEXA_FAKE_ENGINE_FAULT_ONCE", "VEXA_ENGINE_NODE_LISTEN_DELAY_MS"})
      unsetenv(knob);
    fs::remove(socket_path());
  }
};

TEST_F(ServiceTest, FirstCallStartsOneProcessorSharedBySignedAndUnsigned) {
  const std::string ini = stage();
  FaultService service(host(), "thrift", ini);
  wait_for_socket();
  const std::string uid = fresh_uid() + "#im.name=x";
  Engine signed_engine(ini, vexa::test_service::signed_identity(uid));
  EXPECT_EQ(bounded([&] { return signed_engine->clear(); }), kReached);
  const auto processors = service.processors();
  ASSERT_EQ(processors.size(), 1u);
  const std::string cmdline = FaultService::cmdline(processors[0]);
  EXPECT_NE(cmdline.find("--uid=" + uid + std::string(1, '\0')), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("signature"), std::string::npos);
  Engine plain(ini, uid);
  EXPECT_EQ(plain->set_mode("kb_en_26key", "en_us"), 0);
  EXPECT_EQ(current_mode(signed_engine.e).empty(), false);
  EXPECT_EQ(service.processors(), processors);
  // Its two connections.
  const std::string log = read_text(env("VEXA_THRIFT_CONN_EVENT_LOG"));
  const std::string opened = "pid=" + std::to_string(processors[0]) + " ";
  size_t count = 0;
  for (size_t at = 0; (at = log.find(opened, at)) != std::string::npos; ++at)
    if (log.find("event=conn_open", at) < log.find('\n', at)) ++count;
  EXPECT_EQ(count, 2u);
}

TEST_F(ServiceTest, ListenDelayIsWaitedForWithOneFork) {
  const std::string ini = stage();
  // A delay a plain connect would fail on, well within the readiness wait
  // this INI gives the service, however slowly the processor itself starts.
  FaultService service(host(), "thrift", ini, {{"VEXA_ENGINE_NODE_LISTEN_DELAY_MS", "300"}});
  wait_for_socket();
  Engine engine(ini, fresh_uid());
  EXPECT_EQ(engine->clear(), kReached);
  EXPECT_EQ(service.processors().size(), 1u);
  EXPECT_EQ(service.process().output().find("create engine processor error"), std::string::npos);
}

// A crash or a hang in the middle of a call: one restart, the mode and the
// composition replayed, the call retried; no zombie left, one processor.
TEST_F(ServiceTest, CrashAndHangMidCallRestartReplayAndRetry) {
  struct Case {
    const char* knob;
    const char* value;
  };
  for (const Case& c : {Case{"VEXA_FAKE_ENGINE_CRASH_AT", "push_chars:2"},
                        Case{"VEXA_FAKE_ENGINE_HANG_AT", "push_chars:2"}}) {
    SCOPED_TRACE(c.knob);
    const std::string ini = stage();
    const std::string once = env("VEXA_TEST_SCRATCH") + "/" + fresh_uid("once");
    FaultService service(host(), "thrift", ini,
                         {{c.knob, c.value}, {"VEXA_FAKE_ENGINE_FAULT_ONCE", once}});
    wait_for_socket();
    Engine engine(ini, fresh_uid());
    ASSERT_EQ(engine->set_mode("kb_en_26key", "en_us"), 0);
    const std::string mode = current_mode(engine.e);
    std::vector<int> out;
    ASSERT_EQ(engine->push_chars({'a'}, out), 0);
    const auto before = service.processors();
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(bounded([&] { return engine->push_chars({'b'}, out); }), 0);
    EXPECT_EQ(current_mode(engine.e), mode);
    EXPECT_EQ(composition(engine.e), "ab") << "the composition typed before the fault is back";
    const auto after = service.processors();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after, before);
    EXPECT_TRUE(service.reaped_within(scaled(kReapBound)));
    fs::remove(socket_path());
  }
}

// The service ended hard and started again: the client's connection opens
// again, and the new service first gets the last mode and values, then the
// composition under way, before the call that found the old connection gone
// goes again. A composition too long to rebuild is dropped: the next step
// answers -5 unsent, and typing goes on from an empty composition.
TEST_F(ServiceTest, ARestartedServiceGetsTheModeValuesAndCompositionBack) {
  struct Case {
    size_t typed;             // pushes of 'a' before the restart
    int next;                 // the answer of pushing 'b' after it
    std::string composition;  // then
  };
  const size_t too_many = vexa::engine_service::CompositionLog::kMaxSteps + 1;
  for (const Case& c : {Case{1, 0, "ab"}, Case{too_many, -5, ""}}) {
    SCOPED_TRACE(c.typed);
    const std::string ini = stage();
    auto service = std::make_unique<FaultService>(host(), "thrift", ini);
    wait_for_socket();
    Engine engine(ini, fresh_uid());
    ASSERT_EQ(engine->set_mode("kb_en_26key", "en_us"), 0);
    ASSERT_EQ(engine->set_values({{"k", "v"}}), 0);
    const std::string mode = current_mode(engine.e);
    std::vector<int> out;
    for (size_t i = 0; i < c.typed; ++i) ASSERT_EQ(engine->push_chars({'a'}, out), 0);
    service->process().signal(SIGKILL);
    (void)service->process().wait_exit();
    fs::remove(socket_path());
    service = std::make_unique<FaultService>(host(), "thrift", ini);
    wait_for_socket();
    EXPECT_EQ(current_mode(engine.e), mode) << "the first call after the restart is answered";
    EXPECT_EQ(engine->push_chars({'b'}, out), c.next);
    EXPECT_EQ(composition(engine.e), c.composition);
    ASSERT_EQ(engine->push_chars({'c'}, out), 0);
    EXPECT_EQ(composition(engine.e), c.composition + "c");
    const std::string log = read_text(fake_log());
    const size_t opened = log.rfind("open ");
    ASSERT_NE(opened, std::string::npos);
    EXPECT_NE(log.find("set_values k=v", opened), std::string::npos) << "the new processor's";
    service.reset();
    fs::remove(socket_path());
  }
}

// What the caller cleared while the service was away (a key answered
// meanwhile, Escape) stays cleared: the restarted service gets the mode
// back, never those letters.
TEST_F(ServiceTest, ACompositionClearedWhileTheServiceWasAwayNeverComesBack) {
  const std::string ini = stage();
  auto service = std::make_unique<FaultService>(host(), "thrift", ini);
  wait_for_socket();
  Engine engine(ini, fresh_uid());
  ASSERT_EQ(engine->set_mode("kb_en_26key", "en_us"), 0);
  const std::string mode = current_mode(engine.e);
  std::vector<int> out;
  ASSERT_EQ(engine->push_chars({'a'}, out), 0);
  service->process().signal(SIGKILL);
  (void)service->process().wait_exit();
  fs::remove(socket_path());
  EXPECT_NE(engine->clear(), 0) << "no service to clear";
  service = std::make_unique<FaultService>(host(), "thrift", ini);
  wait_for_socket();
  EXPECT_EQ(current_mode(engine.e), mode) << "the mode is kept";
  ASSERT_EQ(engine->push_chars({'b'}, out), 0);
  EXPECT_EQ(composition(engine.e), "b");
  service.reset();
  fs::remove(socket_path());
}

// Two sessions of one user that share the runtime folder, each on its own
// bus, each have a service and processors of their own: one identity typing
// in both at once keeps each session's letters in its own composition.
TEST_F(ServiceTest, SessionsSharingARuntimeFolderKeepTheirTextApart) {
  constexpr char kBus[] = "DBUS_SESSION_BUS_ADDRESS";
  const char* outer = getenv(kBus);
  const std::string saved = outer != nullptr ? outer : "";
  struct Restore {
    bool had;
    std::string value;
    ~Restore() {
      if (had)
        setenv("DBUS_SESSION_BUS_ADDRESS", value.c_str(), 1);
      else
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  } restore{outer != nullptr, saved};
  const std::string uid = fresh_uid("session");
  struct Session {
    std::string bus;
    std::string ini;
    std::unique_ptr<FaultService> service;
    std::unique_ptr<Engine> engine;
  };
  Session sessions[2] = {
      {"unix:path=/nonexistent/a,guid=0123456789abcdef0123456789abcdef", "", nullptr, nullptr},
      {"unix:path=/nonexistent/b,guid=fedcba9876543210fedcba9876543210", "", nullptr, nullptr}};
  std::set<std::string> sockets;
  for (size_t i = 0; i < 2; ++i) {
    Session& s = sessions[i];
    setenv(kBus, s.bus.c_str(), 1);
    // An INI of each session (one client object per INI and identity here).
    s.ini = stage("session" + std::to_string(i) + ".ini");
    fs::remove(socket_path());
    s.service = std::make_unique<FaultService>(host(), "thrift", s.ini,
                                               std::map<std::string, std::string>{{kBus, s.bus}});
    wait_for_socket();
    sockets.insert(socket_path());
    s.engine = std::make_unique<Engine>(s.ini, uid);
    ASSERT_EQ((*s.engine)->set_mode("kb_en_26key", "en_us"), 0);
  }
  EXPECT_EQ(sockets.size(), 2u) << "a socket per session";
  auto type = [&](Session& s, const std::string& letters) {
    std::vector<int> out;
    for (char letter : letters) EXPECT_EQ((*s.engine)->push_chars({letter}, out), 0);
  };
  std::thread a([&] {
    type(sessions[0], "nih");
    type(sessions[0], "ao");
  });
  std::thread b([&] { type(sessions[1], "zhongguo"); });
  a.join();
  b.join();
  EXPECT_EQ(composition(sessions[0].engine->e), "nihao");
  EXPECT_EQ(composition(sessions[1].engine->e), "zhongguo");
  const pid_t first = processor_of(*sessions[0].service, uid);
  const pid_t second = processor_of(*sessions[1].service, uid);
  EXPECT_GT(first, 0);
  EXPECT_GT(second, 0);
  EXPECT_NE(first, second);
  for (Session& s : sessions) {
    s.engine.reset();
    s.service.reset();
    setenv(kBus, s.bus.c_str(), 1);
    fs::remove(socket_path());
  }
}

// One identity's processor hangs in the middle of a call (its engine hangs,
// or the processor is stopped): another identity is started and answered
// meanwhile, while the hung call waits (every wait of the service and its
// clients is longer than the test, so no call ends by a time-out). Once the
// hung processor is killed, the hung call is repaired like any call whose
// processor died: a new processor, the mode replayed, the call retried and
// answered; the identity types on in its mode, the other keeps its processor.
TEST_F(ServiceTest, AHungIdentityHoldsNoOtherIdentity) {
  struct Case {
    const char* what;
    bool stop;  // SIGSTOP the processor; else the engine hangs in push_chars
  };
  for (const Case& c : {Case{"the engine hangs", false}, Case{"the processor is stopped", true}}) {
    SCOPED_TRACE(c.what);
    fs::remove(socket_path());
    const std::string ini = stage("engine.ini", INNER_CLIENT, "call_timeout_ms = 600000\n");
    const std::string once = env("VEXA_TEST_SCRATCH") + "/" + fresh_uid("once");
    std::map<std::string, std::string> knobs;
    if (!c.stop)
      knobs = {{"VEXA_FAKE_ENGINE_HANG_AT", "push_chars:1"}, {"VEXA_FAKE_ENGINE_FAULT_ONCE", once}};
    FaultService service(host(), "thrift", ini, knobs);
    wait_for_socket();
    const std::string hung_uid = fresh_uid("hung"), other_uid = fresh_uid("other");
    Engine hung(ini, hung_uid), other(ini, other_uid);
    ASSERT_EQ(hung->set_mode("kb_en_26key", "en_us"), 0);
    const std::string mode = current_mode(hung.e);
    const pid_t before = processor_of(service, hung_uid);
    ASSERT_GT(before, 0);
    if (c.stop) {
      ASSERT_EQ(kill(before, SIGSTOP), 0);
      ASSERT_TRUE(eventually([&] { return all_threads_stopped(before); }));
    }
    std::atomic<bool> answered{false};
    std::atomic<int> code{1};
    std::thread typing([&] {
      std::vector<int> out;
      code = hung->push_chars({'a'}, out);
      answered = true;
    });
    // The service took the call, and (the engine's hang) the engine began it.
    const bool began = eventually([&] {
      return calls_entered(service.pid(), "push_chars") >= 1 && (c.stop || fs::exists(once));
    });
    EXPECT_TRUE(began) << "the hung call is under way";
    if (began) {
      EXPECT_EQ(other->set_mode("kb_en_26key", "en_us"), 0) << "its processor starts meanwhile";
      std::vector<int> out;
      EXPECT_EQ(other->push_chars({'b'}, out), 0);
      EXPECT_EQ(composition(other.e), "b");
      EXPECT_FALSE(answered);
      EXPECT_EQ(processor_of(service, hung_uid), before) << "nothing repaired the hung one yet";
    }
    const pid_t others = processor_of(service, other_uid);
    // Still the service's unreaped child (unless the service replaced it).
    if (processor_of(service, hung_uid) == before) kill(before, SIGKILL);
    typing.join();
    EXPECT_EQ(code, 0) << "the retry in a new processor answers";
    EXPECT_EQ(composition(hung.e), "a");
    EXPECT_EQ(current_mode(hung.e), mode);
    std::vector<int> out;
    EXPECT_EQ(hung->push_chars({'c'}, out), 0);
    EXPECT_EQ(composition(hung.e), "ac");
    const pid_t after = processor_of(service, hung_uid);
    EXPECT_GT(after, 0);
    EXPECT_NE(after, before);
    EXPECT_GT(others, 0);
    EXPECT_EQ(processor_of(service, other_uid), others);
    EXPECT_EQ(composition(other.e), "b");
    EXPECT_EQ(service.processors().size(), 2u);
  }
}

TEST_F(ServiceTest, UnstartableProcessorFailsAtOnceThenRestsAfterThree) {
  const std::string ini = stage("broken.ini", "/nonexistent/libvexa-engine-client-inner.so");
  FaultService service(host(), "thrift", ini);
  wait_for_socket();
  Engine engine(ini, fresh_uid());
  auto failures = [&] {
    const std::string out = service.process().output();
    size_t n = 0;
    for (size_t at = 0; (at = out.find("create engine processor error", at)) != std::string::npos;
         ++at)
      ++n;
    return n;
  };
  for (int i = 0; i < 4; ++i) EXPECT_EQ(bounded([&] { return engine->clear(); }), -1);
  EXPECT_EQ(failures(), 3u);  // the fourth call did not fork
  EXPECT_TRUE(service.processors().empty());
  EXPECT_TRUE(service.reaped_within(scaled(kReapBound)));
  // After the quiet time it tries again.
  for (int i = 0; i < 3000 && failures() == 3u; ++i) {
    (void)engine->clear();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(failures(), 4u);
}

TEST_F(ServiceTest, KilledProcessorsAreReapedAndRestartedWithFlatCounts) {
  const std::string ini = stage();
  FaultService service(host(), "thrift", ini);
  wait_for_socket();
  Engine a(ini, fresh_uid()), b(ini, fresh_uid());
  ASSERT_EQ(a->set_mode("kb_en_26key", "en_us"), 0);
  ASSERT_EQ(b->clear(), kReached);
  // Two at once.
  auto both = service.processors();
  ASSERT_EQ(both.size(), 2u);
  for (pid_t pid : both) kill(pid, SIGKILL);
  EXPECT_TRUE(service.reaped_within(scaled(kReapBound * 5)));
  const std::string mode = current_mode(a.e);
  EXPECT_EQ(bounded([&] { return b->clear(); }), kReached);
  EXPECT_EQ(service.processors().size(), 2u);
  // Restarts leave the service's descriptors and threads as they were.
  const int fds = service.fd_count(), threads = service.thread_count();
  for (int i = 0; i < 50; ++i) {
    std::vector<pid_t> pids = service.processors();
    for (pid_t pid : pids) kill(pid, SIGKILL);
    EXPECT_EQ(bounded([&] { return a->set_mode("kb_en_26key", "en_us"); }), 0);
    EXPECT_EQ(bounded([&] { return b->clear(); }), kReached);
  }
  EXPECT_TRUE(service.reaped_within(scaled(kReapBound * 5)));
  EXPECT_LE(service.fd_count(), fds + 2);
  EXPECT_LE(service.thread_count(), threads + 1);
  EXPECT_EQ(current_mode(a.e), mode);
}

// Plain, and with use_ssl=true in the INI: then the service, the processor
// it starts (both serving), the engine client and the service's processor
// connections (connecting) all speak SSL with the configured files, and a
// client that trusts another CA reaches nothing.
TEST_F(ServiceTest, EventsReachTheClient) {
  const vexa::test::TestCertificates keys =
      vexa::test::MakeTestCertificates(env("VEXA_TEST_SCRATCH") + "/keys");
  ASSERT_TRUE(keys.ok);
  const std::string ssl = "use_ssl = true\nserver_crt_filename = " + keys.server_crt +
                          "\nserver_key_filename = " + keys.server_key +
                          "\nclient_crt_filename = " + keys.client_crt +
                          "\nclient_key_filename = " + keys.client_key + "\nca_crt_filename = ";
  for (const std::string& thrift : {std::string(), ssl + keys.ca}) {
    SCOPED_TRACE(thrift.empty() ? "plain" : "ssl");
    fs::remove(socket_path());  // the last service's, so that the wait is for this one
    const std::string ini = stage("engine.ini", INNER_CLIENT, thrift);
    FaultService service(host(), "thrift", ini);
    wait_for_socket();
    Engine engine(ini, fresh_uid());
    EventRecorder events;
    events.install(engine.e);
    ASSERT_EQ(engine->set_mode("kb_en_26key", "en_us"), 0);
    std::vector<int> out;
    ASSERT_EQ(engine->push_chars({'a'}, out), 0);
    auto got = events.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, 77);
    EXPECT_EQ(got[0].data, "a");
    // After the processor is killed: restarted, mode and composition
    // replayed (the replayed push raises its event again), events again.
    for (pid_t pid : service.processors()) kill(pid, SIGKILL);
    ASSERT_EQ(bounded([&] { return engine->push_chars({'b'}, out); }), 0);
    got = events.wait_for(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].data, "a");
    EXPECT_EQ(got[2].data, "ab");
    if (thrift.empty()) continue;
    Engine refused(stage("distrusting.ini", INNER_CLIENT, ssl + keys.other_ca), fresh_uid());
    EXPECT_EQ(bounded([&] { return refused->clear(); }), -100);
  }
}

TEST_F(ServiceTest, SigtermEndsTheServiceAndItsProcessors) {
  // The processors' socket files in the runtime folder.
  auto processor_sockets = [] {
    std::set<std::string> found;
    std::error_code error;
    const std::string session = vexa::helper::engine_session_part();
    const std::string prefix = session.empty() ? "e" : "e" + session + ".";
    for (const auto& entry : fs::directory_iterator(env("XDG_RUNTIME_DIR") + "/vexa", error)) {
      const std::string name = entry.path().filename().string();
      if (name.size() == prefix.size() + 32 && name.rfind(prefix, 0) == 0)
        found.insert(entry.path().string());
    }
    return found;
  };
  const std::set<std::string> before = processor_sockets();
  const std::string ini = stage();
  FaultService service(host(), "thrift", ini);
  wait_for_socket();
  {
    Engine engine(ini, fresh_uid());
    ASSERT_EQ(engine->clear(), kReached);
  }
  const auto processors = service.processors();
  ASSERT_EQ(processors.size(), 1u);
  std::set<std::string> made;
  for (const std::string& path : processor_sockets())
    if (before.count(path) == 0) made.insert(path);
  EXPECT_EQ(made.size(), 1u) << "the processor's socket file";
  const int pidfd = vexa::helper::pidfd_open_process(processors[0]);
  service.process().signal(SIGTERM);
  EXPECT_EQ(service.process().wait_exit(), 0) << service.process().output();
  pollfd pfd{pidfd, POLLIN, 0};
  EXPECT_EQ(poll(&pfd, 1, 60000), 1);
  close(pidfd);
  for (const std::string& path : made) EXPECT_FALSE(fs::exists(path)) << "removed: " << path;
}

// A raw client of the service's socket.
struct Raw {
  vexa::helper::ThriftTransport transport;
  std::unique_ptr<is::engine::thrift::InputServiceEngineClient> client;
  Raw() {
    vexa::helper::tagThriftConfigure config;
    config.socket_u_domain_cc = socket_path();
    config.recv_timeout_ms = 60000;
    vexa::helper::ThriftProtocol protocol;
    if (vexa::helper::ThriftClientInitialization(config, transport, protocol) == 0)
      client = std::make_unique<is::engine::thrift::InputServiceEngineClient>(protocol);
  }
};

// Lines a peer can make the service or a processor write again and again
// (a connection opened and closed, a mode nobody knows) are limited per
// site: many of them leave far fewer lines.
TEST_F(ServiceTest, LinesAPeerCanRepeatAreLimited) {
  constexpr int kRepeats = 200;
  const std::string ini = stage();
  FaultService service(host(), "thrift", ini);
  wait_for_socket();
  for (int i = 0; i < kRepeats; ++i) {
    Raw raw;
    ASSERT_TRUE(raw.client);
  }
  Engine engine(ini, fresh_uid());
  for (int i = 0; i < kRepeats; ++i) EXPECT_NE(engine->set_mode("no_such_mode", "en_us"), 0);
  const std::string output = service.process().output();
  EXPECT_LT(lines_with(output, "thrift connection open"), static_cast<size_t>(kRepeats / 2));
  EXPECT_LT(lines_with(output, "thrift connection close"), static_cast<size_t>(kRepeats / 2));
  EXPECT_GT(lines_with(output, "no module find by parameters"), 0u);
  EXPECT_LT(lines_with(output, "no module find by parameters"), static_cast<size_t>(kRepeats / 2));
}

TEST_F(ServiceTest, EventWaitFollowsPositiveValuesOnly) {
  const std::string ini = stage();
  FaultService service(host(), "thrift", ini);
  wait_for_socket();
  Raw raw;
  ASSERT_TRUE(raw.client);
  const std::string uid = fresh_uid();
  ASSERT_EQ(raw.client->set_mode(uid, "kb_en_26key", "en_us"), 0);
  auto set_values_lines = [] {
    const std::string log = read_text(fake_log());
    size_t n = 0;
    for (size_t at = 0; (at = log.find("\nset_values ", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  const size_t before = set_values_lines();
  // 1 second, then values that leave it: each poll ends well before the default 5 s.
  for (const char* value : {"1", "0", "-1", "x"}) {
    std::vector<int32_t> codes;
    raw.client->set_values(codes, uid, {{"timeout_aquire_event", value}});
    EXPECT_EQ(codes, std::vector<int32_t>{0}) << value;
    std::vector<is::engine::thrift::Event> events;
    const auto begin = Clock::now();
    raw.client->acquire_event(events, uid);
    EXPECT_TRUE(events.empty());
    EXPECT_LT(Clock::now() - begin, 4s) << value;
  }
  EXPECT_EQ(set_values_lines(), before + 4);  // the key reaches the processor every time
}

// Room for 64 identities of at most 16383 bytes, as on the D-Bus services;
// a destroyed identity frees its room, and its processor ends.
TEST_F(ServiceTest, IdentitiesAreBoundedAndDestroyFreesTheirRoom) {
  const std::string ini = stage();
  FaultService service(host(), "thrift", ini);
  wait_for_socket();
  Raw raw;
  ASSERT_TRUE(raw.client);
  std::vector<std::string> uids;
  for (int i = 0; i < 64; ++i) {
    uids.push_back(fresh_uid());
    ASSERT_EQ(raw.client->clear(uids.back()), kReached) << i;
  }
  struct Row {
    const char* what;
    std::string uid;
  } refused[] = {{"the 65th", fresh_uid()}, {"16384 bytes", std::string(16384, 'x')}};
  for (const Row& row : refused) EXPECT_EQ(raw.client->clear(row.uid), -1) << row.what;
  EXPECT_EQ(service.processors().size(), 64u);
  EXPECT_EQ(raw.client->destroy(uids[0]), kReached) << "the engine's answer before any mode";
  EXPECT_EQ(service.processors().size(), 63u);
  EXPECT_EQ(raw.client->clear(fresh_uid()), kReached);
  EXPECT_EQ(raw.client->clear(uids[1]), kReached);
  EXPECT_EQ(raw.client->clear(uids[0]), -1) << "its room went to the new identity";
}

// A processor that forks (and whose child keeps its socket): the child ends
// with its processor, so a restarted processor gets the socket name, and the
// service's SIGTERM ends the children too.
TEST_F(ServiceTest, WhatAProcessorForkedEndsWithIt) {
  const std::string ini = stage();
  FaultService service(host(), "thrift", ini, {{"VEXA_FAKE_ENGINE_FORK_AT", "clear:1"}});
  wait_for_socket();
  Raw raw;
  ASSERT_TRUE(raw.client);
  const std::string uid = fresh_uid();
  ASSERT_EQ(raw.client->set_mode(uid, "kb_en_26key", "en_us"), 0);
  ASSERT_EQ(raw.client->clear(uid), 0);
  ASSERT_EQ(forked_children(fake_log()).size(), 1u);
  const auto processors = service.processors();
  ASSERT_EQ(processors.size(), 1u);
  kill(processors[0], SIGKILL);
  EXPECT_TRUE(process_ends(forked_children(fake_log())[0]));
  EXPECT_EQ(raw.client->clear(uid), 0);
  ASSERT_EQ(forked_children(fake_log()).size(), 2u);
  service.process().signal(SIGTERM);
  EXPECT_EQ(service.process().wait_exit(), 0) << service.process().output();
  EXPECT_TRUE(process_ends(forked_children(fake_log())[1]));
}

// A processor whose socket path something else holds (a file, or another
// server listening there) does not start: the call answers -1, one line
// says why, and what holds the path is left as it was.
TEST_F(ServiceTest, AProcessorWhoseSocketPathIsTakenSaysSoInOneLine) {
  struct Case {
    const char* what;
    bool listening;
    const char* says;
  };
  for (const Case& c : {Case{"a file", false, "socket path is taken"},
                        Case{"a server", true, "socket path is served by another instance"}}) {
    SCOPED_TRACE(c.what);
    fs::remove(socket_path());
    const std::string ini = stage();
    // The processors' socket names come from this token, the number of the
    // start and the identity: this is the service's first start.
    FaultService service(host(), "thrift", ini,
                         {{"VEXA_ENGINE_SOCKET_TOKEN", vexa::helper::engine_socket_token()}});
    wait_for_socket();
    const std::string uid = fresh_uid();
    std::string sid;
    ASSERT_EQ(vexa::helper::uid2sid(uid, sid), 0);
    const vexa::helper::ProcessorSocket endpoint = vexa::helper::engine_processor_socket(
        sid, vexa::helper::engine_processor_start_token(vexa::helper::engine_socket_token(), 1));
    ASSERT_FALSE(endpoint.abstract)
        << "the runtime folder is too long for socket paths: " << endpoint.name;
    TakenPath taken(endpoint.name, c.listening);
    ASSERT_TRUE(taken.ok()) << strerror(errno);
    const std::string state = taken.state();
    Raw raw;
    ASSERT_TRUE(raw.client);
    EXPECT_EQ(raw.client->clear(uid), -1);
    EXPECT_TRUE(service.processors().empty());
    const std::string output = service.process().output();
    EXPECT_EQ(lines_with(output, c.says), 1u) << output;
    EXPECT_EQ(lines_with(output, c.says + (": " + endpoint.name)), 1u) << "the line names the path";
    EXPECT_EQ(taken.state(), state);
  }
}

// A failure exit status (254 is -2), not a signal's 128 + n.
bool failed_cleanly(int status) { return status > 0 && (status < 128 || status > 128 + 64); }

// What keeps the service from listening ends it with a failure status, not
// a crash; a second instance leaves the running one serving.
TEST_F(ServiceTest, NoListeningEndsCleanlyAndASecondInstanceStandsBack) {
  const std::string ini = stage();
  fs::create_directories(fs::path(socket_path()).parent_path());
  std::ofstream(socket_path()) << "data\n";
  {
    FaultService blocked(host(), "thrift", ini);
    const int status = blocked.process().wait_exit();
    EXPECT_TRUE(failed_cleanly(status)) << status << blocked.process().output();
  }
  EXPECT_EQ(read_text(socket_path()), "data\n");
  fs::remove(socket_path());

  FaultService first(host(), "thrift", ini);
  wait_for_socket();
  FaultService second(host(), "thrift", ini);
  const int status = second.process().wait_exit();
  EXPECT_TRUE(failed_cleanly(status)) << status << second.process().output();
  Raw raw;
  ASSERT_TRUE(raw.client);
  EXPECT_EQ(raw.client->clear(fresh_uid()), kReached);
}

// A socket folder that others may write to, or that is another user's: the
// service ends with a failure status, and the socket a killed server left
// there stays, as does the folder.
void ExpectAnUnsafeFolderRefused(const std::string& ini, const tagUnsafe& unsafe) {
  SCOPED_TRACE(unsafe.what);
  const std::string folder = fs::path(socket_path()).parent_path();
  UnsafeFolder made(folder, unsafe);
  ASSERT_TRUE(made.ok());
  ASSERT_TRUE(LeaveStaleSocket(socket_path())) << strerror(errno);
  const std::string before = made.state();
  {
    FaultService refused(host(), "thrift", ini);
    const int status = refused.process().wait_exit();
    EXPECT_TRUE(failed_cleanly(status)) << status << refused.process().output();
  }
  EXPECT_TRUE(IsSocketFile(socket_path()));
  EXPECT_EQ(made.state(), before);
}

TEST_F(ServiceTest, ASocketFolderOthersMayWriteToIsRefused) {
  const std::string ini = stage();
  for (const tagUnsafe& unsafe : {tagUnsafe{"everyone may write", 0777, false},
                                  tagUnsafe{"the group may write", 0770, false}})
    ExpectAnUnsafeFolderRefused(ini, unsafe);
  // In its own private folder the same service starts, over the stale socket.
  FaultService service(host(), "thrift", ini);
  Raw raw;
  for (int i = 0; i < 3000 && !raw.client; ++i) {
    std::this_thread::sleep_for(20ms);
    raw = Raw();
  }
  ASSERT_TRUE(raw.client);
  EXPECT_EQ(raw.client->clear(fresh_uid()), kReached);
}

TEST_F(ServiceTest, AnotherUsersSocketFolderIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "not root: the folder cannot be given to another user";
  ExpectAnUnsafeFolderRefused(stage(), {"another user's", 0700, true});
}

// Identities whose processors failed to start hold no room: after more of
// them than there is room for, as many new identities as the bound allows
// are served once processors start again.
TEST_F(ServiceTest, FailedStartsFreeTheirRoom) {
  const std::string ini = stage("engine.ini", "/nonexistent/libvexa-engine-client-inner.so");
  FaultService service(host(), "thrift", ini);
  wait_for_socket();
  Raw raw;
  ASSERT_TRUE(raw.client);
  for (int i = 0; i < 70; ++i) ASSERT_EQ(raw.client->clear(fresh_uid()), -1) << i;
  EXPECT_TRUE(service.processors().empty());
  (void)stage();  // the processors started from now on load the engine
  for (int i = 0; i < 64; ++i) ASSERT_EQ(raw.client->clear(fresh_uid()), kReached) << i;
  EXPECT_EQ(raw.client->clear(fresh_uid()), -1) << "the bound stands";
  EXPECT_EQ(service.processors().size(), 64u);
}

TEST_F(ServiceTest, ACallerLeavingMidCallLeavesTheProcessorUp) {
  const std::string ini = stage();
  FaultService service(host(), "thrift", ini, {{"VEXA_FAKE_ENGINE_DELAY_MS", "300"}});
  wait_for_socket();
  const std::string uid = fresh_uid();
  Engine engine(ini, uid);
  ASSERT_EQ(engine->clear(), kReached);
  const auto processors = service.processors();
  ASSERT_EQ(processors.size(), 1u);
  {
    Raw raw;
    ASSERT_TRUE(raw.client);
    raw.client->send_clear(uid);  // and gone before the answer
  }
  EXPECT_EQ(engine->clear(), kReached);
  EXPECT_EQ(service.processors(), processors);
}

}  // namespace
}  // namespace vexa::test_engine
