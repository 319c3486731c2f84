// The engine D-Bus services (vexa-engine-service --type=<service>) on a
// private bus, with processors running the fake engine, reached through the
// D-Bus engine client of the same kind loaded by the engine loader. Every
// service type runs the same suite: add a row to kServices.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine_faults.h"
#include "service_harness.h"
#include "socket_folder.h"
#include "vexa/engine/context_key.h"
#include "vexa/engine/engine_client.h"
#include "vexa/engine/iengine.h"
#include "vexa/utility/engine_processor.h"
#include "vexa/utility/identity.h"

namespace vexa::test_engine_service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using is::engine::IEngine;
using is::engine::t_candidate_type;
using vexa::test_engine_faults::FaultService;
using vexa::test_engine_faults::scaled;
using vexa::test_service::PrivateBus;
using vexa::test_socket_folder::TakenPath;
using Clock = std::chrono::steady_clock;

// How long any call may take after any fault: one repair and one retry.
constexpr auto kFaultCallBound = 3000ms;
constexpr char kMode[] = "kb_en_26key";
constexpr char kLanguage[] = "en_us";

struct ServiceKind {
  const char* type;          // vexa-engine-service --type=
  const char* client;        // the engine client type that reaches it
  int name_taken_status;     // a second instance's exit status
  size_t empty_event_bytes;  // the data bytes of an Event without payload
};

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string fresh_uid(const char* prefix = "tester") {
  static int next = 0;
  return std::string(prefix) + "-" + std::to_string(getpid()) + "-" + std::to_string(++next);
}

// The events an engine client raised.
class Recorder {
 public:
  static void record(int code, void* self, const char* data, unsigned long size) {
    auto* r = static_cast<Recorder*>(self);
    std::lock_guard<std::mutex> lock(r->mutex_);
    r->events_.emplace_back(code, std::string(data, size));
    r->cv_.notify_all();
  }
  // Waits (safety net 30 s) for an event of `code`; its data, or "<none>".
  std::string wait_for(int code) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::string found = "<none>";
    cv_.wait_for(lock, 30s, [&] {
      for (const auto& [c, d] : events_)
        if (c == code) {
          found = d;
          return true;
        }
      return false;
    });
    return found;
  }
  // Waits (safety net 30 s) for `count` events of `code`; their data.
  std::vector<std::string> wait_for(int code, size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::vector<std::string> found;
    cv_.wait_for(lock, 30s, [&] {
      found.clear();
      for (const auto& [c, d] : events_)
        if (c == code) found.push_back(d);
      return found.size() >= count;
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<int, std::string>> events_;
};

class EngineServiceTest : public ::testing::TestWithParam<ServiceKind> {
 protected:
  // One bus for the process: the clients' session connections are made once
  // per process. It activates the staged service from its activation file.
  static void SetUpTestSuite() {
    // The fake engine's script, also in the bus's environment (which an
    // activated service inherits).
    setenv("VEXA_FAKE_ENGINE_MODES", "kb_en_26key:English@en_us:English", 1);
    setenv("VEXA_FAKE_ENGINE_EVENT", "77", 1);
    setenv("VEXA_FAKE_ENGINE_CANDIDATES", "a=甲,乙", 1);
    setenv("VEXA_FAKE_ENGINE_LOG", fake_log().c_str(), 1);
    if (bus_ == nullptr) {
      fs::create_directories(activation_dir());
      bus_ = new PrivateBus(activation_dir());
    }
    if (QCoreApplication::instance() == nullptr) {
      static int argc = 1;
      static char name[] = "engine_service_test";
      static char* argv[] = {name, nullptr};
      new QCoreApplication(argc, argv);  // never runs its loop
    }
  }
  // The suite's last test is done: its bus goes with it.
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }

  static std::string activation_dir() { return env("VEXA_TEST_SCRATCH") + "/engine-services"; }

  void SetUp() override {
    ASSERT_TRUE(bus_->ok());
    ini_ = stage(GetParam().type, "");
    fs::remove(fake_log());
  }

  void TearDown() override {
    for (IEngine* e : clients_) destroy_engine(client_type_.c_str(), e);
    clients_.clear();
    if (service_) {
      service_->process().signal(SIGTERM);
      EXPECT_EQ(service_->process().wait_exit(), 0) << service_->process().output();
      service_.reset();
    }
    for (const char* knob :
         {"VEXA_FAKE_ENGINE_CRASH_AT", "VEXA_FAKE_ENGINE_HANG_AT", "VEXA_FAKE_ENGINE_FAULT_ONCE",
          "VEXA_FAKE_ENGINE_GROW_KB", "VEXA_FAKE_ENGINE_SHUT_AT", "VEXA_FAKE_ENGINE_MAP_FILE",
          "VEXA_FAKE_ENGINE_RSS_ANON_KB"})
      unsetenv(knob);
  }

  // The watchdog tests' processors are slow to answer on a loaded machine
  // (each call touches megabytes) but never hang: their calls get a wide
  // time-out, in [thrift] where stage() leaves the section open.
  static constexpr const char* kWatchdogThrift = "call_timeout_ms = 30000\n";

  static std::string fake_log() { return env("VEXA_TEST_SCRATCH") + "/fake-engine.log"; }

  // The staged application with the service plug-ins and etc/engine.ini
  // (`extra` appended).
  static std::string stage(const std::string& type, const std::string& extra) {
    const std::string ini = vexa::test_service::stage_application(
        ENGINE_SERVICE_HOST, fs::path(ENGINE_SERVICE_THRIFT).parent_path(),
        {"libvexa-engine-service-thrift.so", "libvexa-engine-service-" + type + ".so"},
        "engine.ini",
        std::string("[runtime]\ntype = inner\n[client]\ninner = ") + INNER_CLIENT +
            "\nthrift = " + THRIFT_CLIENT +
            "\n[thrift]\n"
            "processor_ready_ms = 120000\n"  // a wide net for loaded and sanitizer runs
            + extra);
    fs::create_directories(fs::path(ini).parent_path() / "module.d");
    std::ofstream(fs::path(ini).parent_path() / "module.d" / "10-fake.conf")
        << "[module.d]\nname = fake\nlibrary = libvexa-engine-fake.so\nmodal = "
           "kb_en_26key:English@en_us:English\n";
    fs::create_directories(env("XDG_RUNTIME_DIR"));
    return ini;
  }

  static std::string host() { return env("VEXA_APP_DIR") + "/bin/vexa-engine-service"; }

  void start_service(const std::map<std::string, std::string>& extra = {}) {
    ASSERT_TRUE(end_owner());
    service_ = std::make_unique<FaultService>(host(), GetParam().type, ini_, extra);
    ASSERT_TRUE(wait_for_owner(true)) << service_->process().output();
  }

  // True once "com.vexa.engine" has (or has no) owner (safety net 60 s).
  static bool wait_for_owner(bool owned) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bool ok = false;
    for (int i = 0; i < 3000 && !ok; ++i) {
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "NameHasOwner", g_variant_new("(s)", "com.vexa.engine"), G_VARIANT_TYPE("(b)"),
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      gboolean has = FALSE;
      if (reply != nullptr) {
        g_variant_get(reply, "(b)", &has);
        g_variant_unref(reply);
      }
      ok = (has != FALSE) == owned;
      if (!ok) std::this_thread::sleep_for(20ms);
    }
    g_object_unref(bus);
    return ok;
  }

  // Ends a service the bus started (a client's retry after a service ended
  // may have activated one); true once the name has no owner.
  static bool end_owner() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", "com.vexa.engine"),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    g_object_unref(bus);
    if (reply != nullptr) {
      guint32 pid = 0;
      g_variant_get(reply, "(u)", &pid);
      g_variant_unref(reply);
      kill(static_cast<pid_t>(pid), SIGTERM);
    }
    return wait_for_owner(false);
  }

  // A client of the service's kind for `identity`, released by TearDown.
  IEngine* client(const std::string& identity) {
    const std::string t = GetParam().client;
    const std::string path = env("VEXA_TEST_SCRATCH") + "/client-" + t + ".ini";
    std::ofstream(path) << "[runtime]\ntype=" << t << "\n[client]\n"
                        << t << "=" << VEXA_TEST_CLIENT_DIR << "/libvexa-engine-client-" << t
                        << ".so\n[" << t << "]\ncall_timeout_ms=120000\nstart_timeout_ms=120000\n";
    const char* type = "ini";
    IEngine* engine = acquire_engine(&type, path.c_str(), identity.c_str());
    if (engine != nullptr) {
      client_type_ = type;
      clients_.push_back(engine);
    }
    return engine;
  }

  // `op` answers within the bound after a fault; its answer.
  template <class Op>
  int bounded(Op&& op) {
    const auto begin = Clock::now();
    const int code = op();
    EXPECT_LT(Clock::now() - begin, scaled(kFaultCallBound));
    return code;
  }

  // True when the engine reports kMode as its current mode.
  static bool in_mode(IEngine* engine) {
    std::map<std::string, std::string> info;
    (void)engine->acquire_information({"current_mode"}, info);
    return info["current_mode"].find(std::string("mode = ") + kMode + ":") != std::string::npos;
  }

  static std::string composition(IEngine* engine) {
    is::engine::tagResult result;
    return engine->acquire_result(result) == 0 ? result.composition : "<failed>";
  }

  // The last call the fake engine logged.
  static std::string last_logged() {
    std::ifstream in(fake_log());
    std::string line, last;
    while (std::getline(in, line))
      if (!line.empty()) last = line;
    return last;
  }

  // The calls logged since the last engine opened.
  static std::vector<std::string> logged_since_open() {
    std::ifstream in(fake_log());
    std::vector<std::string> calls;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("open ", 0) == 0)
        calls.clear();
      else if (!line.empty())
        calls.push_back(line);
    }
    return calls;
  }

  static std::string candidates(IEngine* engine) {
    is::engine::tagResult result;
    if (engine->acquire_result(result) != 0) return "<failed>";
    std::string out;
    for (const auto& c : result.candidates[t_candidate_type::result]) out += c + ",";
    return out;
  }

  static PrivateBus* bus_;
  std::string ini_;
  std::string client_type_;
  std::vector<IEngine*> clients_;
  std::unique_ptr<FaultService> service_;
};

PrivateBus* EngineServiceTest::bus_ = nullptr;

// One processor per identity: the signed and the unsigned form share it; the
// processor gets the context key; the answers are the engine's.
TEST_P(EngineServiceTest, EachIdentityGetsOneProcessorAndItsAnswers) {
  start_service();
  const std::string uid = fresh_uid() + "#im.name=x";
  IEngine* plain = client(uid);
  IEngine* signed_form = client(vexa::test_service::signed_identity(uid));
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(signed_form, nullptr);
  EXPECT_EQ(plain->set_mode(kMode, kLanguage), 0);
  std::vector<int> out;
  EXPECT_EQ(plain->push_chars({'a'}, out), 0);
  EXPECT_EQ(candidates(signed_form), "甲,乙,");
  EXPECT_TRUE(in_mode(signed_form));
  ASSERT_EQ(service_->processors().size(), 1u);
  const std::string cmdline = FaultService::cmdline(service_->processors()[0]);
  EXPECT_NE(cmdline.find("--uid=" + is::engine::engine_context_key(uid)), std::string::npos)
      << cmdline;
  EXPECT_EQ(cmdline.find("signature"), std::string::npos) << cmdline;

  IEngine* other = client(fresh_uid());
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->set_mode(kMode, kLanguage), 0);
  EXPECT_EQ(service_->processors().size(), 2u);
}

// Events reach the identity's caller; SIGTERM while a processor streams
// them ends the service with 0 (no event reaches a released relay) and its
// processor with it.
TEST_P(EngineServiceTest, EventsReachTheIdentitysCallerUntilSigterm) {
  start_service({{"VEXA_FAKE_ENGINE_EVENTS_PER_PUSH", "20"}});
  IEngine* engine = client(fresh_uid());
  ASSERT_NE(engine, nullptr);
  Recorder events;
  engine->install(0, Recorder::record, &events);
  ASSERT_EQ(engine->set_mode(kMode, kLanguage), 0);
  std::vector<int> out;
  ASSERT_EQ(engine->push_chars({'a'}, out), 0);
  EXPECT_EQ(events.wait_for(77), "a");
  for (int i = 0; i < 4; ++i) ASSERT_EQ(engine->push_chars({'a'}, out), 0);
  const auto processors = service_->processors();
  ASSERT_EQ(processors.size(), 1u);
  service_->process().signal(SIGTERM);
  EXPECT_EQ(service_->process().wait_exit(), 0) << service_->process().output();
  EXPECT_NE(kill(processors[0], 0), 0);
  service_.reset();
}

// The very first call of a client already delivers its events, all of them
// in order: the identity's engine got its mode through another client, and
// the service reconnected to its processor since (the transport failed).
TEST_P(EngineServiceTest, FirstCallDeliversItsEvents) {
  start_service(
      {{"VEXA_FAKE_ENGINE_EVENTS_PER_PUSH", "3"},
       {"VEXA_FAKE_ENGINE_SHUT_AT", "page_up:1"},
       {"VEXA_FAKE_ENGINE_FAULT_ONCE", env("VEXA_TEST_SCRATCH") + "/" + fresh_uid("once")}});
  const std::string uid = fresh_uid();
  IEngine* first = client(uid);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->set_mode(kMode, kLanguage), 0);
  const auto processors = service_->processors();
  ASSERT_EQ(first->page_up(), 0);
  EXPECT_EQ(service_->processors(), processors) << "reconnected only";
  IEngine* engine = client(uid);
  ASSERT_NE(engine, nullptr);
  Recorder events;
  engine->install(0, Recorder::record, &events);
  std::vector<int> out;
  ASSERT_EQ(engine->push_chars({'a'}, out), 0);
  EXPECT_EQ(events.wait_for(77, 3), (std::vector<std::string>{"a",
                                                              std::string("a\0"
                                                                          "1",
                                                                          3),
                                                              std::string("a\0"
                                                                          "2",
                                                                          3)}));
}

// After each fault every call answers within the bound, the mode and the
// composition come back, one processor is left and nothing stays unreaped.
TEST_P(EngineServiceTest, FaultsAreRepairedAndTheModeReplayed) {
  struct Case {
    const char* name;
    const char* knob;
    const char* value;
  };
  for (const Case& c : {Case{"crash mid-call", "VEXA_FAKE_ENGINE_CRASH_AT", "push_chars:2"},
                        Case{"hang mid-call", "VEXA_FAKE_ENGINE_HANG_AT", "push_chars:2"},
                        Case{"killed between calls", nullptr, nullptr}}) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> knobs;
    if (c.knob != nullptr) {
      knobs = {{c.knob, c.value},
               {"VEXA_FAKE_ENGINE_FAULT_ONCE", env("VEXA_TEST_SCRATCH") + "/" + fresh_uid("once")}};
    }
    start_service(knobs);
    IEngine* engine = client(fresh_uid());
    ASSERT_NE(engine, nullptr);
    ASSERT_EQ(engine->set_mode(kMode, kLanguage), 0);
    std::vector<int> out;
    ASSERT_EQ(engine->push_chars({'a'}, out), 0);
    const pid_t first = service_->processors().at(0);
    if (c.knob == nullptr) {
      kill(first, SIGKILL);
      EXPECT_TRUE(service_->reaped_within(scaled(kFaultCallBound)));
    }
    // The faulting call itself (typed once, on the new processor, after the
    // composition typed before the fault), then the rest of a keystroke.
    out.clear();
    EXPECT_EQ(bounded([&] { return engine->push_chars({'a'}, out); }), 0);
    EXPECT_EQ(composition(engine), "aa");
    EXPECT_EQ(bounded([&] { return engine->clear(); }), 0);
    EXPECT_EQ(bounded([&] { return engine->push_chars({'a'}, out); }), 0);
    EXPECT_EQ(bounded([&] { return engine->page_down(); }), 0);
    EXPECT_EQ(candidates(engine), "甲,乙,");
    EXPECT_TRUE(in_mode(engine));
    const auto processors = service_->processors();
    ASSERT_EQ(processors.size(), 1u);
    EXPECT_NE(processors[0], first);
    EXPECT_TRUE(service_->reaped_within(scaled(kFaultCallBound)));
    TearDown();
  }
}

// The service ended hard and started again mid-session (its processors end
// with it): the client gives the new one the last mode, the values and the
// composition typed so far before its next call, and typing goes on.
TEST_P(EngineServiceTest, ARestartedServiceGetsTheModeAndValuesBack) {
  start_service();
  IEngine* engine = client(fresh_uid());
  ASSERT_NE(engine, nullptr);
  ASSERT_EQ(engine->set_mode(kMode, kLanguage), 0);
  ASSERT_EQ(engine->set_values({{"k", "v"}}), 0);
  std::vector<int> out;
  ASSERT_EQ(engine->push_chars({'a'}, out), 0);
  service_->process().signal(SIGKILL);
  (void)service_->process().wait_exit();
  service_.reset();
  start_service();
  ASSERT_EQ(engine->push_chars({'b'}, out), 0);
  EXPECT_EQ(composition(engine), "ab");
  EXPECT_TRUE(in_mode(engine));
  // In this order (after a clear of what the first call left when only its
  // reply told the client of the new owner).
  const auto calls = logged_since_open();
  const auto mode = std::find(calls.begin(), calls.end(), "set_mode kb_en_26key en_us");
  ASSERT_LE(mode + 3, calls.end());
  EXPECT_EQ(*(mode + 1), "set_values k=v");
  EXPECT_EQ(*(mode + 2), "push_chars");
}

// One identity's processor hangs mid-call: the calls of another identity are
// answered meanwhile, before the hung one (whose processor the test ends:
// its wait is made longer than the test). So also after more identities came
// and went than the service keeps workers for: none of their calls, nor the
// hung one, runs on the bus thread.
TEST_P(EngineServiceTest, AHungIdentityHoldsNoOtherIdentity) {
  for (const int before : {0, 130}) {
    SCOPED_TRACE(std::to_string(before) + " identities before");
    ini_ = stage(GetParam().type, "call_timeout_ms = 600000\n");
    const std::string once = env("VEXA_TEST_SCRATCH") + "/" + fresh_uid("once");
    start_service(
        {{"VEXA_FAKE_ENGINE_HANG_AT", "push_chars:1"}, {"VEXA_FAKE_ENGINE_FAULT_ONCE", once}});
    if (before > 0) {
      GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      ASSERT_NE(bus, nullptr);
      auto call = [&](const char* method, GVariant* args) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "com.vexa.engine", "/com/vexa/engine", "com.vexa.engine", method, args,
            G_VARIANT_TYPE("(i)"), G_DBUS_CALL_FLAGS_NONE, 120000, nullptr, &error);
        int code = -12345;
        if (reply != nullptr) {
          g_variant_get(reply, "(i)", &code);
          g_variant_unref(reply);
        }
        g_clear_error(&error);
        return code;
      };
      for (int i = 0; i < before; ++i) {
        const std::string uid = fresh_uid("passing");
        ASSERT_EQ(call("SetMode", g_variant_new("(sss)", uid.c_str(), kMode, kLanguage)), 0);
        ASSERT_NE(call("Destroy", g_variant_new("(s)", uid.c_str())), -12345);
      }
      g_object_unref(bus);
    }
    const std::string hung_uid = fresh_uid("hung");
    IEngine* hung = client(hung_uid);
    IEngine* other = client(fresh_uid("other"));
    ASSERT_NE(hung, nullptr);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(hung->set_mode(kMode, kLanguage), 0);
    ASSERT_EQ(other->set_mode(kMode, kLanguage), 0);
    std::atomic<bool> answered{false};
    std::thread typing([&] {
      std::vector<int> out;
      EXPECT_EQ(hung->push_chars({'a'}, out), 0);
      answered = true;
    });
    for (int i = 0; i < 1500 && !fs::exists(once); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(once)) << "the hang began";
    std::vector<int> out;
    EXPECT_EQ(other->push_chars({'b'}, out), 0);
    EXPECT_EQ(composition(other), "b");
    EXPECT_FALSE(answered);
    for (pid_t pid : service_->processors())
      if (FaultService::cmdline(pid).find(hung_uid) != std::string::npos) kill(pid, SIGKILL);
    typing.join();
    EXPECT_TRUE(answered);
    EXPECT_EQ(composition(hung), "a");
    TearDown();
  }
}

// SIGTERM ends the service with 0 and takes its processors with it; a
// second SIGTERM during a slow shutdown ends it at once, also with 0. Each
// end leaves no socket file of the service's processors, also where two
// sessions share the runtime folder.
TEST_P(EngineServiceTest, SigtermEndsInOrder) {
  // The socket files of the processors of the session `part` names (this
  // one's when empty) in the runtime folder.
  auto processor_sockets = [](std::string part = "") {
    if (part.empty()) part = vexa::helper::engine_session_part();
    std::set<std::string> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(env("XDG_RUNTIME_DIR") + "/vexa", error)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("e" + part + ".", 0) == 0) found.insert(entry.path().string());
    }
    return found;
  };
  // Those of `now` that `before` did not have.
  auto made_since = [](const std::set<std::string>& before, const std::set<std::string>& now) {
    std::set<std::string> made;
    for (const std::string& path : now)
      if (before.count(path) == 0) made.insert(path);
    return made;
  };
  const std::set<std::string> before = processor_sockets();
  start_service();
  IEngine* engine = client(fresh_uid());
  ASSERT_NE(engine, nullptr);
  ASSERT_EQ(engine->set_mode(kMode, kLanguage), 0);
  const auto processors = service_->processors();
  ASSERT_EQ(processors.size(), 1u);
  std::set<std::string> made;
  for (const std::string& path : processor_sockets())
    if (before.count(path) == 0) made.insert(path);
  EXPECT_EQ(made.size(), 1u) << "the processor's socket file";
  service_->process().signal(SIGTERM);
  EXPECT_EQ(service_->process().wait_exit(), 0) << service_->process().output();
  EXPECT_NE(kill(processors[0], 0), 0);  // ended and reaped before the service returned
  for (const std::string& path : made) EXPECT_FALSE(fs::exists(path)) << "removed: " << path;
  EXPECT_TRUE(wait_for_owner(false));
  service_.reset();

  // A processor that hangs keeps the first shutdown waiting (until its
  // call's time-out; GDBus: a second signal ends the service at once, its
  // processors with it). No socket file of its processors is left.
  const bool second_signal_ends = GetParam().type == std::string("gdbus");
  if (second_signal_ends) ini_ = stage(GetParam().type, "call_timeout_ms = 600000\n");
  const std::string once = env("VEXA_TEST_SCRATCH") + "/" + fresh_uid("once");
  start_service({{"VEXA_FAKE_ENGINE_HANG_AT", "clear:1"}, {"VEXA_FAKE_ENGINE_FAULT_ONCE", once}});
  IEngine* hanging = client(fresh_uid());
  IEngine* other = client(fresh_uid());
  ASSERT_NE(hanging, nullptr);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(hanging->set_mode(kMode, kLanguage), 0);  // its processor started
  ASSERT_EQ(other->set_mode(kMode, kLanguage), 0);
  std::thread call([&] { (void)hanging->clear(); });
  for (int i = 0; i < 1500 && !fs::exists(once); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(fs::exists(once)) << "the hang began";
  EXPECT_EQ(made_since(before, processor_sockets()).size(), 2u);
  service_->process().signal(SIGTERM);
  if (second_signal_ends) {
    // The second signal once the first was taken (two pending ones are one).
    for (int i = 0; i < 1500 && service_->process().output().find("caught shutdown signal") ==
                                    std::string::npos;
         ++i)
      std::this_thread::sleep_for(20ms);
    service_->process().signal(SIGTERM);
  }
  EXPECT_EQ(service_->process().wait_exit(30s), 0) << service_->process().output();
  call.join();
  service_.reset();
  EXPECT_EQ(made_since(before, processor_sockets()), std::set<std::string>())
      << "no socket file of a processor of the hung service left";
  ini_ = stage(GetParam().type, "");

  // Two sessions, each with its own bus and service, in one runtime folder;
  // in each, two identities' processors, in this one a processor restarted
  // after a kill. The end of one service (SIGTERM; its bus gone) takes the
  // socket files of all its processors and none of the other's.
  struct BusAddress {
    std::string saved = env("DBUS_SESSION_BUS_ADDRESS");
    ~BusAddress() { setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1); }
  } ours;
  auto second_bus = std::make_unique<PrivateBus>();  // the process's bus address is its now
  const std::string theirs = vexa::helper::engine_session_part();
  setenv("DBUS_SESSION_BUS_ADDRESS", ours.saved.c_str(), 1);
  ASSERT_TRUE(second_bus->ok());
  ASSERT_NE(theirs, vexa::helper::engine_session_part());
  const std::set<std::string> theirs_before = processor_sockets(theirs);
  start_service();
  FaultService second(host(), GetParam().type, ini_,
                      {{"DBUS_SESSION_BUS_ADDRESS", second_bus->address()}});
  IEngine* first_identity = client(fresh_uid());
  IEngine* second_identity = client(fresh_uid());
  ASSERT_NE(first_identity, nullptr);
  ASSERT_NE(second_identity, nullptr);
  ASSERT_EQ(first_identity->set_mode(kMode, kLanguage), 0);
  ASSERT_EQ(second_identity->set_mode(kMode, kLanguage), 0);
  ASSERT_EQ(service_->processors().size(), 2u);
  kill(service_->processors()[0], SIGKILL);
  EXPECT_TRUE(service_->reaped_within(scaled(kFaultCallBound)));
  std::vector<int> out;
  EXPECT_EQ(first_identity->push_chars({'a'}, out), 0);
  EXPECT_EQ(second_identity->push_chars({'a'}, out), 0);
  EXPECT_EQ(service_->processors().size(), 2u);
  {
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        second_bus->address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(bus, nullptr) << (error != nullptr ? error->message : "");
    for (int i = 0; i < 2; ++i) {
      const std::string uid = fresh_uid("second");
      int code = -12345;
      // Until the second service owns its name (safety net 60 s).
      for (int tries = 0; tries < 3000 && code == -12345; ++tries) {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "com.vexa.engine", "/com/vexa/engine", "com.vexa.engine", "SetMode",
            g_variant_new("(sss)", uid.c_str(), kMode, kLanguage), G_VARIANT_TYPE("(i)"),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, 120000, nullptr, nullptr);
        if (reply != nullptr) {
          g_variant_get(reply, "(i)", &code);
          g_variant_unref(reply);
        } else {
          std::this_thread::sleep_for(20ms);
        }
      }
      EXPECT_EQ(code, 0);
    }
    g_object_unref(bus);
  }
  EXPECT_EQ(second.processors().size(), 2u);
  EXPECT_EQ(made_since(before, processor_sockets()).size(), 2u) << "this session's processors";
  EXPECT_EQ(made_since(theirs_before, processor_sockets(theirs)).size(), 2u)
      << "the second session's processors";
  service_->process().signal(SIGTERM);
  EXPECT_EQ(service_->process().wait_exit(), 0) << service_->process().output();
  service_.reset();
  EXPECT_EQ(made_since(before, processor_sockets()), std::set<std::string>())
      << "no socket file of this session's processors left";
  EXPECT_EQ(made_since(theirs_before, processor_sockets(theirs)).size(), 2u)
      << "the second session's stay while its service serves";
  second_bus.reset();
  setenv("DBUS_SESSION_BUS_ADDRESS", ours.saved.c_str(), 1);
  EXPECT_EQ(second.process().wait_exit(), 2) << second.process().output();
  EXPECT_EQ(made_since(theirs_before, processor_sockets(theirs)), std::set<std::string>())
      << "no socket file of the second session's processors left";
}

// A second instance ends; the first keeps serving.
TEST_P(EngineServiceTest, NameOwnedElsewhereEndsTheSecondInstance) {
  start_service();
  FaultService second(host(), GetParam().type, ini_);
  EXPECT_EQ(second.process().wait_exit(), GetParam().name_taken_status)
      << second.process().output();
  IEngine* engine = client(fresh_uid());
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->set_mode(kMode, kLanguage), 0);
}

// A processor whose socket path something else holds (a file, or another
// server listening there) does not start: the call fails, one line says why
// and names the path, and what holds the path is left as it was.
TEST_P(EngineServiceTest, AProcessorWhoseSocketPathIsTakenSaysSoInOneLine) {
  struct Case {
    const char* what;
    bool listening;
    std::string says;
  };
  for (const Case& c : {Case{"a file", false, "socket path is taken"},
                        Case{"a server", true, "socket path is served by another instance"}}) {
    SCOPED_TRACE(c.what);
    // The processors' socket names come from this token, the number of the
    // start and the identity: this is the service's first start.
    start_service({{"VEXA_ENGINE_SOCKET_TOKEN", vexa::helper::engine_socket_token()}});
    const std::string uid = fresh_uid();
    std::string sid;
    ASSERT_EQ(vexa::helper::uid2sid(is::engine::engine_context_key(uid), sid), 0);
    const vexa::helper::ProcessorSocket socket = vexa::helper::engine_processor_socket(
        sid, vexa::helper::engine_processor_start_token(vexa::helper::engine_socket_token(), 1));
    ASSERT_FALSE(socket.abstract) << "the runtime folder is too long for socket paths";
    TakenPath taken(socket.name, c.listening);
    ASSERT_TRUE(taken.ok()) << std::strerror(errno);
    const std::string state = taken.state();
    IEngine* engine = client(uid);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->clear(), -1);
    EXPECT_TRUE(service_->processors().empty());
    const std::string output = service_->process().output();
    auto lines_with = [&](const std::string& part) {
      size_t count = 0;
      for (size_t at = 0, end; at < output.size(); at = end + 1) {
        end = output.find('\n', at);
        if (end == std::string::npos) end = output.size();
        if (output.substr(at, end - at).find(part) != std::string::npos) ++count;
      }
      return count;
    };
    EXPECT_EQ(lines_with(c.says), 1u) << output;
    EXPECT_EQ(lines_with(c.says + ": " + socket.name), 1u) << "the line names the path";
    EXPECT_EQ(taken.state(), state);
    TearDown();
  }
}

// The processors of a killed service leave their socket files behind; the
// next service of the session removes them as it starts. Sockets something
// listens on, those of another session and other files stay.
TEST_P(EngineServiceTest, StaleProcessorSocketsOfTheSessionGoAtStart) {
  const fs::path folder = fs::path(env("XDG_RUNTIME_DIR")) / "vexa";
  const std::string session = vexa::helper::engine_session_part();
  ASSERT_FALSE(session.empty()) << "no session bus address";
  auto ours = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().filename().string().rfind("e" + session + ".", 0) == 0)
        names.insert(entry.path().filename().string());
    return names;
  };
  const std::set<std::string> before = ours();
  // Two services killed, each with a processor that served.
  std::set<std::string> left;
  for (int round = 0; round < 2; ++round) {
    start_service();
    IEngine* engine = client(fresh_uid());
    ASSERT_NE(engine, nullptr);
    ASSERT_EQ(engine->set_mode(kMode, kLanguage), 0);
    service_->process().signal(SIGKILL);
    (void)service_->process().wait_exit();
    service_.reset();
    for (const std::string& name : ours())
      if (before.count(name) == 0) left.insert(name);
  }
  ASSERT_EQ(left.size(), 2u) << "each processor leaves its socket file";
  // Its processor ends with the service: nothing listens there any more.
  for (const std::string& name : left)
    for (int i = 0; i < 3000 && vexa::test_socket_folder::Listening((folder / name).string()); ++i)
      std::this_thread::sleep_for(20ms);
  const std::string hex(32, 'a');
  const fs::path other =
      folder / ("e" + std::string(session == "00000000" ? "11111111" : "00000000") + "." + hex);
  ASSERT_TRUE(vexa::test_socket_folder::LeaveStaleSocket(other.string()));
  TakenPath live((folder / ("e" + session + "." + std::string(32, 'b'))).string(), true);
  TakenPath file((folder / ("e" + session + "." + std::string(32, 'c'))).string(), false);
  ASSERT_TRUE(live.ok() && file.ok());
  start_service();
  IEngine* engine = client(fresh_uid());
  ASSERT_NE(engine, nullptr);
  ASSERT_EQ(engine->set_mode(kMode, kLanguage), 0);
  for (const std::string& name : left) EXPECT_FALSE(fs::exists(folder / name)) << name;
  EXPECT_TRUE(fs::exists(other)) << "another session's socket stays";
  EXPECT_EQ(live.state(), "listening");
  EXPECT_EQ(file.state(), TakenPath::kContent);
  fs::remove(other);
}

// No display: the service serves all the same.
TEST_P(EngineServiceTest, ServesWithoutADisplay) {
  start_service({{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}});
  IEngine* engine = client(fresh_uid());
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->set_mode(kMode, kLanguage), 0);
}

// The bus starts the service from its activation file on the first call.
// Only this test leaves an activation file to the bus: elsewhere a call that
// comes after a service ended must not start a stray one.
TEST_P(EngineServiceTest, ActivationAnswersTheFirstCall) {
  ASSERT_TRUE(end_owner());
  const std::string file = activation_dir() + "/com.vexa.engine.service";
  std::ofstream(file) << "[D-BUS Service]\nName=com.vexa.engine\nExec=" << host()
                      << " --type=" << GetParam().type << " --ini=" << ini_ << "\n";
  IEngine* engine = client(fresh_uid());
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->set_mode(kMode, kLanguage), 0);
  EXPECT_TRUE(end_owner());
  fs::remove(file);
}

TEST_P(EngineServiceTest, RefusesCallersOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a caller as another user";
  start_service();
  const std::string out = vexa::test_service::run_program(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/dbus-send",
       "--print-reply", "--dest=com.vexa.engine", "/com/vexa/engine", "com.vexa.engine.Clear",
       "string:" + fresh_uid()});
  EXPECT_NE(out.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << out;
  EXPECT_TRUE(service_->processors().empty());
}

// What the service converts between the bus and the engine, called without
// a client: an event without payload, the voice sizes (the smaller of size
// and the bytes sent, compared unsigned), the pinyin selection and the
// values of SetValues.
TEST_P(EngineServiceTest, BusArgumentsReachTheEngineConverted) {
  start_service();
  const std::string uid = fresh_uid();
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  auto call = [&](const char* method, GVariant* args, const char* type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "com.vexa.engine", "/com/vexa/engine", "com.vexa.engine", method, args,
        G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, &error);
    EXPECT_NE(reply, nullptr) << method << ": " << (error != nullptr ? error->message : "");
    g_clear_error(&error);
    if (reply != nullptr) g_variant_unref(reply);
  };
  struct Event {
    bool seen = false;
    gsize bytes = 0;
    guint32 size = 0;
  } event;
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus, nullptr, "com.vexa.engine", "Event", "/com/vexa/engine", nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
         GVariant* parameters, gpointer data) {
        auto* e = static_cast<Event*>(data);
        GVariant* payload = g_variant_get_child_value(parameters, 2);
        e->bytes = g_variant_n_children(payload);
        g_variant_unref(payload);
        g_variant_get_child(parameters, 3, "u", &e->size);
        e->seen = true;
      },
      &event, nullptr);
  call("SetMode", g_variant_new("(sss)", uid.c_str(), kMode, kLanguage), "(i)");
  const gint32 backspace = 8;  // on an empty composition: an event without payload
  call("PushChars",
       g_variant_new("(s@ai)", uid.c_str(),
                     g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, &backspace, 1, 4)),
       "(ai)");
  EXPECT_TRUE(vexa::test_service::iterate_until(context, 60s, [&event] { return event.seen; }));
  EXPECT_EQ(event.size, 0u);
  EXPECT_EQ(event.bytes, GetParam().empty_event_bytes);

  const guint8 voice[4] = {1, 2, 3, 4};
  struct Voice {
    guint32 size;
    const char* logged;
  };
  for (const Voice& v : {Voice{10, "push_voice_data 4"}, Voice{2, "push_voice_data 2"},
                         Voice{0xffffffffu, "push_voice_data 4"}}) {
    call("PushVoiceData",
         g_variant_new("(s@ayub)", uid.c_str(),
                       g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, voice, 4, 1), v.size, FALSE),
         "(i)");
    EXPECT_EQ(last_logged(), v.logged) << v.size;
  }
  call("SelectCandidate", g_variant_new("(sii)", uid.c_str(), 5, 3), "(i)");
  EXPECT_EQ(last_logged(), "select_candidate 1 3");

  // SetValues: every pair reaches the engine, a key sent twice keeps its
  // first value; a new processor gets the same values replayed.
  GVariantBuilder values;
  g_variant_builder_init(&values, G_VARIANT_TYPE("a{ss}"));
  for (const auto& [key, value] :
       std::vector<std::pair<const char*, const char*>>{{"b", "2"}, {"a", "1"}, {"b", "3"}})
    g_variant_builder_add(&values, "{ss}", key, value);
  call("SetValues", g_variant_new("(sa{ss})", uid.c_str(), &values), "(ai)");
  EXPECT_EQ(last_logged(), "set_values a=1 b=2");
  const auto processors = service_->processors();
  ASSERT_EQ(processors.size(), 1u);
  kill(processors[0], SIGKILL);
  EXPECT_TRUE(service_->reaped_within(scaled(kFaultCallBound)));
  call("Clear", g_variant_new("(s)", uid.c_str()), "(i)");
  // The push above is still the composition under way: it comes back first.
  EXPECT_EQ(logged_since_open(),
            (std::vector<std::string>{"set_mode kb_en_26key en_us", "set_values a=1 b=2",
                                      "push_chars", "clear"}));

  g_dbus_connection_signal_unsubscribe(bus, subscription);
  g_object_unref(bus);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

// The watchdog keys of the service's own section: a processor at the limit
// gets SIGINT once no call came for the quiet period; the next call starts
// a new one with the mode.
TEST_P(EngineServiceTest, WatchdogFollowsTheServiceSection) {
  ini_ = stage(GetParam().type, kWatchdogThrift + std::string("[") + GetParam().type +
                                    "]\ncheck_proc_status_vmrss_size = yes\n"
                                    "check_proc_status_vm_rss_size_timeout_second = 1\n"
                                    "check_proc_status_vm_rss_size_limit_kb = 16384\n");
  start_service({{"VEXA_FAKE_ENGINE_GROW_KB", "16384"}});
  IEngine* engine = client(fresh_uid());
  ASSERT_NE(engine, nullptr);
  ASSERT_EQ(engine->set_mode(kMode, kLanguage), 0);
  ASSERT_EQ(service_->processors().size(), 1u);
  for (int i = 0; i < 3000 && !service_->processors().empty(); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(service_->processors().empty());
  EXPECT_TRUE(in_mode(engine));
}

// A value of a process's status file, in kB (-1 when unreadable).
long status_kb(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return -1;
}

// The watchdog's verdict on `pid` once it has scanned it (safety net 60 s):
// "ok" or "too large" with the reading in kB, or "" without a scan.
struct Verdict {
  std::string verdict;
  long kb = -1;
};
Verdict watchdog_verdict(FaultService& service, pid_t pid) {
  const std::string prefix = "proc: [" + std::to_string(pid) + "]'s vm rss: [";
  for (int i = 0; i < 3000; ++i) {
    const std::string out = service.process().output();
    const size_t at = out.find(prefix);
    if (at != std::string::npos) {
      const std::string line = out.substr(at, out.find('\n', at) - at);
      const long kb = std::strtol(line.c_str() + prefix.size(), nullptr, 10);
      if (line.find("is ok") != std::string::npos) return {"ok", kb};
      if (line.find("too large") != std::string::npos) return {"too large", kb};
    }
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

size_t watchdog_scans(FaultService& service) {
  const std::string out = service.process().output();
  size_t count = 0;
  for (size_t at = out.find("'s vm rss: ["); at != std::string::npos;
       at = out.find("'s vm rss: [", at + 1))
    ++count;
  return count;
}

// The watchdog's limit against the processor's anonymous memory, with limits
// set relative to a processor measured first (sanitizer runs have bigger
// ones): RssAnon held at the limit ends it, held a kB below leaves it (the
// watchdog read exactly what was held); a large mapped file, resident but not
// anonymous, does not count.
TEST_P(EngineServiceTest, WatchdogCountsOnlyAnonymousMemory) {
  constexpr long kMappedKb = 65536;
  start_service();
  IEngine* probe = client(fresh_uid());
  ASSERT_NE(probe, nullptr);
  ASSERT_EQ(probe->set_mode(kMode, kLanguage), 0);
  ASSERT_EQ(service_->processors().size(), 1u);
  const long baseline = status_kb(service_->processors()[0], "RssAnon:");
  ASSERT_GT(baseline, 0);
  TearDown();

  const long page_kb = sysconf(_SC_PAGESIZE) / 1024;
  const long held = (baseline / page_kb + 4096) * page_kb;  // 16 MB more
  const std::string mapped = env("VEXA_TEST_SCRATCH") + "/mapped-" + fresh_uid();
  {
    std::ofstream out(mapped, std::ios::binary);
    const std::string block(1 << 20, 'm');
    for (long i = 0; i < kMappedKb / 1024; ++i) out << block;
  }
  struct Case {
    const char* name;
    const char* knob;
    std::string value;
    long limit_kb;
    const char* verdict;
  };
  const Case cases[] = {
      {"held at the limit", "VEXA_FAKE_ENGINE_RSS_ANON_KB", std::to_string(held), held,
       "too large"},
      {"held a kB below the limit", "VEXA_FAKE_ENGINE_RSS_ANON_KB", std::to_string(held), held + 1,
       "ok"},
      {"mapped file", "VEXA_FAKE_ENGINE_MAP_FILE", mapped, baseline + kMappedKb / 2, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool map = std::string(c.knob) == "VEXA_FAKE_ENGINE_MAP_FILE";
    // The processor's own allocations may move RssAnon by a page just before
    // a scan (seen in sanitizer runs): the verdict must match that reading,
    // but it says nothing of the edge, so the row runs again (three times at
    // most).
    bool exact = false;
    for (int attempt = 1; attempt <= 3 && !exact; ++attempt) {
      SCOPED_TRACE(attempt);
      ini_ = stage(GetParam().type, kWatchdogThrift + std::string("[") + GetParam().type +
                                        "]\ncheck_proc_status_vmrss_size = yes\n"
                                        "check_proc_status_vm_rss_size_timeout_second = 1\n"
                                        "check_proc_status_vm_rss_size_limit_kb = " +
                                        std::to_string(c.limit_kb) + "\n");
      start_service({{c.knob, c.value}});
      IEngine* engine = client(fresh_uid());
      ASSERT_NE(engine, nullptr);
      ASSERT_EQ(engine->set_mode(kMode, kLanguage), 0);
      ASSERT_EQ(service_->processors().size(), 1u);
      const pid_t pid = service_->processors()[0];
      if (map) {
        EXPECT_GE(status_kb(pid, "VmRSS:"), c.limit_kb) << "the mapping is resident";
      }
      const Verdict verdict = watchdog_verdict(*service_, pid);
      ASSERT_NE(verdict.verdict, "") << "no scan";
      EXPECT_EQ(verdict.verdict == "too large", verdict.kb >= c.limit_kb) << verdict.kb;
      exact = map ? verdict.kb < c.limit_kb : verdict.kb == held;
      if (exact) {
        EXPECT_EQ(verdict.verdict, c.verdict);
      }
      if (verdict.verdict == "ok") {
        EXPECT_EQ(kill(pid, 0), 0);
        EXPECT_EQ(service_->processors(), std::vector<pid_t>{pid});
      } else {
        EXPECT_TRUE(service_->reaped_within(scaled(kFaultCallBound)));
        EXPECT_TRUE(in_mode(engine));
      }
      TearDown();
    }
    EXPECT_TRUE(exact) << (map ? "the mapping counted" : "no scan read what was held");
  }
  fs::remove(mapped);
}

// While calls come more often than the quiet period the watchdog does not
// scan; once they stop, it scans (a limit of 1 kB ends the processor).
TEST_P(EngineServiceTest, WatchdogWaitsForAQuietPeriod) {
  ini_ = stage(GetParam().type, kWatchdogThrift + std::string("[") + GetParam().type +
                                    "]\ncheck_proc_status_vmrss_size = yes\n"
                                    "check_proc_status_vm_rss_size_timeout_second = 1\n"
                                    "check_proc_status_vm_rss_size_limit_kb = 1\n");
  start_service();
  IEngine* engine = client(fresh_uid());
  ASSERT_NE(engine, nullptr);
  ASSERT_EQ(engine->set_mode(kMode, kLanguage), 0);
  const pid_t pid = service_->processors().at(0);
  auto longest_gap = Clock::duration::zero();
  auto last = Clock::now();
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(engine->clear(), 0);
    longest_gap = std::max(longest_gap, Clock::now() - last);
    last = Clock::now();
  }
  // Only a machine that stalled a whole quiet period between two calls
  // could have seen a scan.
  if (longest_gap < 800ms) {
    EXPECT_EQ(watchdog_scans(*service_), 0u);
    EXPECT_EQ(service_->processors(), std::vector<pid_t>{pid});
  }
  EXPECT_EQ(watchdog_verdict(*service_, pid).verdict, "too large");
  EXPECT_TRUE(service_->reaped_within(scaled(kFaultCallBound)));
}

// GDBus: the name is requested on the loop and its loss ends the service
// with 2; an empty payload goes out as one zero byte. Qt D-Bus: the name is
// registered before the loop and its refusal ends the service with 1; an
// empty payload is an empty array.
const ServiceKind kServices[] = {{"gdbus", "gdbus", 2, 1}, {"qdbus", "qdbus", 1, 0}};

INSTANTIATE_TEST_SUITE_P(Services, EngineServiceTest, ::testing::ValuesIn(kServices),
                         [](const auto& info) { return std::string(info.param.type); });

}  // namespace
}  // namespace vexa::test_engine_service
