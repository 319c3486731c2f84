// The engine supervisor core driven directly, with real processors (the
// staged service host over the fake engine module) that inherit this
// process's environment, so each test scripts its processors with the fake
// engine's knobs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "composition_log.h"
#include "engine_faults.h"
#include "keyed_workers.h"
#include "processor_pool.h"
#include "service_harness.h"
#include "supervisor_core.h"
#include "vexa/engine/context_key.h"
#include "vexa/utility/engine_processor.h"
#include "vexa/utility/identity.h"

namespace vexa::test_engine_service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vexa::engine_service::CoreOptions;
using vexa::engine_service::SupervisorCore;
namespace es = vexa::engine_service;
using vexa::test_engine_faults::forked_children;
using vexa::test_engine_faults::process_ends;

constexpr char kModes[] = "kb_en_26key:English@en_us:English";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string fresh_uid() {
  static int next = 0;
  return "core-" + std::to_string(getpid()) + "-" + std::to_string(++next);
}

std::string fake_log() { return env("VEXA_TEST_SCRATCH") + "/core-fake.log"; }

// The calls the fake engines logged since the last open of `key`'s engine.
std::vector<std::string> calls_since_open(const std::string& key) {
  std::ifstream in(fake_log());
  std::vector<std::string> calls;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("open ", 0) == 0) {
      if (line.size() >= key.size() && line.compare(line.size() - key.size(), key.size(), key) == 0)
        calls.clear();
      continue;
    }
    calls.push_back(line);
  }
  return calls;
}

bool logged(const std::vector<std::string>& calls, const std::string& prefix) {
  for (const auto& c : calls)
    if (c.rfind(prefix, 0) == 0) return true;
  return false;
}

class CoreTest : public ::testing::Test {
 protected:
  // Sanitizer runs (VEXA_TEST_TIME_SCALE) are several times slower.
  static int time_scale() { return std::max(1, std::atoi(env("VEXA_TEST_TIME_SCALE").c_str())); }
  // Nothing here hangs unless a test makes it: a processor's call gets a
  // wide time-out, as on a loaded machine a call (one that touches megabytes
  // or waits on purpose included) can take longer than the 1 s it is given
  // by default.
  static std::string wide_call_timeout() { return "[thrift]\ncall_timeout_ms = 120000\n"; }
  // For a test about a processor that hangs: the default 1 s (several times
  // that in sanitizer runs, which are slower), appended to the settings.
  void short_call_timeout() {
    std::ofstream(ini_, std::ios::app)
        << "[thrift]\ncall_timeout_ms = " << 1000 * time_scale() << "\n";
  }
  // The watchdog's quiet period: 1 s, longer than any call here (which would
  // otherwise see its processor scanned while it runs).
  static int quiet_seconds() { return time_scale(); }

  void SetUp() override {
    const std::string ini = vexa::test_service::stage_application(
        ENGINE_SERVICE_HOST, fs::path(ENGINE_SERVICE_THRIFT).parent_path(),
        {"libvexa-engine-service-thrift.so"}, "engine.ini",
        std::string("[runtime]\ntype = inner\n[client]\ninner = ") + INNER_CLIENT +
            "\nthrift = " + THRIFT_CLIENT + "\n" + wide_call_timeout());
    fs::create_directories(fs::path(ini).parent_path() / "module.d");
    std::ofstream(fs::path(ini).parent_path() / "module.d" / "10-fake.conf")
        << "[module.d]\nname = fake\nlibrary = libvexa-engine-fake.so\nmodal = " << kModes << "\n";
    fs::create_directories(env("XDG_RUNTIME_DIR"));
    setenv("VEXA_FAKE_ENGINE_MODES", kModes, 1);
    setenv("VEXA_FAKE_ENGINE_LOG", fake_log().c_str(), 1);
    fs::remove(fake_log());
    ini_ = ini;
  }

  void TearDown() override {
    for (const char* knob :
         {"VEXA_FAKE_ENGINE_CRASH_AT", "VEXA_FAKE_ENGINE_FAULT_ONCE", "VEXA_FAKE_ENGINE_GROW_KB",
          "VEXA_FAKE_ENGINE_SHUT_AT", "VEXA_FAKE_ENGINE_EVENT", "VEXA_FAKE_ENGINE_EVENTS_PER_PUSH",
          "VEXA_FAKE_ENGINE_RSS_ANON_KB", "VEXA_FAKE_ENGINE_MAP_FILE", "VEXA_FAKE_ENGINE_DELAY_MS",
          "VEXA_FAKE_ENGINE_FORK_AT", "VEXA_FAKE_ENGINE_HANG_AT"})
      unsetenv(knob);
  }

  // The transport of the next processors fails on these calls (their
  // connections shut, the process lives); a restarted one does not fail.
  static void shut_at(const std::string& calls) {
    setenv("VEXA_FAKE_ENGINE_SHUT_AT", calls.c_str(), 1);
    setenv("VEXA_FAKE_ENGINE_FAULT_ONCE",
           (env("VEXA_TEST_SCRATCH") + "/once-" + fresh_uid()).c_str(), 1);
  }

  std::unique_ptr<SupervisorCore> make_core(es::WatchdogSettings watchdog = {},
                                            CoreOptions options = {}) {
    options.ini = ini_;
    if (options.executable.empty())
      options.executable = env("VEXA_APP_DIR") + "/bin/vexa-engine-service";
    options.processor_ready_ms = 60000;  // a wide net for loaded and sanitizer runs
    options.watchdog = watchdog;
    auto core = std::make_unique<SupervisorCore>(std::move(options));
    EXPECT_TRUE(core->start());
    return core;
  }

  // Kills the identity's processor and waits until the core has reaped it
  // (safety net 60 s).
  static void kill_processor(SupervisorCore& core, const std::string& uid) {
    const pid_t pid = core.processor_of(uid);
    ASSERT_GT(pid, 0);
    kill(pid, SIGKILL);
    for (int i = 0; i < 3000 && core.processor_of(uid) == pid; ++i)
      std::this_thread::sleep_for(20ms);
    ASSERT_EQ(core.processor_of(uid), -1);
  }

  static std::string composition(SupervisorCore& core, const std::string& uid) {
    is::engine::tagResult result;
    return core.acquire_result(uid, result) == 0 ? result.composition : "<failed>";
  }

  static int push(SupervisorCore& core, const std::string& uid, int c) {
    std::vector<int> out;
    return core.push_chars(uid, {c}, out);
  }

  static std::string current_mode(SupervisorCore& core, const std::string& uid) {
    std::map<std::string, std::string> info;
    (void)core.acquire_information(uid, {"current_mode"}, info);
    const std::string text = info["current_mode"];
    const size_t at = text.find("mode = ");
    return at == std::string::npos ? "" : text.substr(at + 7, text.find(':', at) - at - 7);
  }

  std::string ini_;
};

TEST(CoreKeys, KeyDerivation) {
  struct Case {
    std::string identity, key;
  };
  const Case cases[] = {
      {"alice", "alice#unix_domain=force.sid"},
      {"alice#im.name=vexa|im.module=fcitx5|signature=00ff",
       "alice#im.module=fcitx5|im.name=vexa|unix_domain=force.sid"},
      {"alice#im.module=fcitx5|im.name=vexa",
       "alice#im.module=fcitx5|im.name=vexa|unix_domain=force.sid"},
      {"alice#unix_domain=force.sid|im.name=vexa", "alice#im.name=vexa|unix_domain=force.sid"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SupervisorCore::context_key(c.identity), c.key) << c.identity;
  EXPECT_EQ(SupervisorCore::context_key(std::string(es::kMaxIdentityBytes + 1, 'x')), "");
}

TEST(CoreKeys, BooleanKeysAndWatchdogSettings) {
  for (const char* yes : {"true", "True", "yes", "Y", "1", "on", "ON", "On"})
    EXPECT_TRUE(es::parse_ini_bool(yes)) << yes;
  for (const char* no : {"false", "no", "0", "off", "OFF", "", "maybe", "o"})
    EXPECT_FALSE(es::parse_ini_bool(no)) << no;
  const std::string ini = env("VEXA_TEST_SCRATCH") + "/watchdog.ini";
  std::ofstream(ini) << "[gdbus]\ncheck_proc_status_vmrss_size = yes\n"
                        "check_proc_status_vm_rss_size_timeout_second = 1\n"
                        "check_proc_status_vm_rss_size_limit_kb = 2048\n[qdbus]\n";
  const es::WatchdogSettings gdbus = es::read_watchdog_settings(ini, "gdbus");
  EXPECT_TRUE(gdbus.enabled);
  EXPECT_EQ(gdbus.quiet_seconds, 1);
  EXPECT_EQ(gdbus.limit_kb, 2048);
  const es::WatchdogSettings none = es::read_watchdog_settings(ini, "qdbus");
  EXPECT_FALSE(none.enabled);
  EXPECT_EQ(none.quiet_seconds, 30);
  EXPECT_EQ(none.limit_kb, 131072);
  EXPECT_EQ(es::read_rss_anon_kb(0), -1);
}

// One processor per key: the signed, unsigned and reordered forms share it;
// refused identities never make a context.
TEST_F(CoreTest, OneProcessorPerKeyAndRefusedIdentities) {
  auto core = make_core();
  const std::string uid = fresh_uid();
  EXPECT_EQ(core->set_mode(uid + "#a=1|b=2", "kb_en_26key", "en_us"), 0);
  EXPECT_EQ(core->clear(uid + "#b=2|a=1|signature=abc"), 0);
  EXPECT_EQ(core->context_count(), 1u);
  EXPECT_GT(core->processor_of(uid + "#a=1|b=2"), 0);
  EXPECT_EQ(core->clear(std::string(es::kMaxIdentityBytes + 1, 'x')), es::kNoProcessor);
  EXPECT_EQ(core->clear(fresh_uid() + "#im.module=..|im.name=vexa"), es::kNoProcessor);
  EXPECT_EQ(core->context_count(), 1u);
}

// Room for kMaxContexts identities and no more; a destroyed identity frees
// its room and its state (its next call starts afresh); an identity whose
// processor cannot start holds no room.
TEST_F(CoreTest, DestroyAndFailedStartsFreeTheirRoom) {
  auto core = make_core();
  std::vector<std::string> uids;
  for (size_t i = 0; i < es::kMaxContexts; ++i) {
    uids.push_back(fresh_uid());
    ASSERT_EQ(core->set_mode(uids.back(), "kb_en_26key", "en_us"), 0) << i;
  }
  EXPECT_EQ(core->set_mode(fresh_uid(), "kb_en_26key", "en_us"), es::kNoProcessor);
  const pid_t first = core->processor_of(uids[0]);
  EXPECT_EQ(core->destroy(uids[0]), 0);
  EXPECT_EQ(core->destroy(uids[1]), 0);
  EXPECT_EQ(core->context_count(), es::kMaxContexts - 2);
  EXPECT_EQ(core->processor_of(uids[0]), -1);
  EXPECT_NE(kill(first, 0), 0) << "the destroyed identity's processor ended";
  EXPECT_EQ(core->set_mode(fresh_uid(), "kb_en_26key", "en_us"), 0);
  EXPECT_EQ(core->clear(uids[0]), -2) << "no mode replayed: the engine's answer before any mode";
  EXPECT_EQ(core->context_count(), es::kMaxContexts);

  CoreOptions failing;
  failing.ini = ini_;
  failing.executable = "/bin/false";
  auto refused = std::make_unique<SupervisorCore>(failing);
  ASSERT_TRUE(refused->start());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(refused->page_up(fresh_uid()), es::kNoProcessor);
  EXPECT_EQ(refused->context_count(), 0u);
}

// A processor that forks (and whose child keeps its socket): the child ends
// with its processor, so a restarted processor gets the socket name, and the
// children of the processors left at shutdown end too.
TEST_F(CoreTest, WhatAProcessorForkedEndsWithIt) {
  setenv("VEXA_FAKE_ENGINE_FORK_AT", "clear:1", 1);
  auto core = make_core();
  const std::string uid = fresh_uid();
  ASSERT_EQ(core->set_mode(uid, "kb_en_26key", "en_us"), 0);
  ASSERT_EQ(core->clear(uid), 0);
  ASSERT_EQ(forked_children(fake_log()).size(), 1u);
  kill_processor(*core, uid);
  EXPECT_TRUE(process_ends(forked_children(fake_log())[0]));
  EXPECT_EQ(core->clear(uid), 0);
  ASSERT_EQ(forked_children(fake_log()).size(), 2u);
  core->request_shutdown();
  core->stop_processors();
  EXPECT_TRUE(process_ends(forked_children(fake_log())[1]));
}

// The pool both supervisors start their processors from: a processor that
// ends is reaped and its owner told (key and pid); at most max_processors are
// held, and a released one gives its room back.
TEST_F(CoreTest, ProcessorPoolReapsAndBoundsItsProcessors) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, pid_t>> ended;
  es::PoolPolicy policy;
  policy.executable = env("VEXA_APP_DIR") + "/bin/vexa-engine-service";
  policy.ready_ms = 60000;
  policy.max_processors = 2;
  policy.on_ended = [&](const std::string& key, pid_t pid) {
    std::lock_guard<std::mutex> lock(mutex);
    ended.emplace_back(key, pid);
    changed.notify_all();
  };
  es::ProcessorPool pool(policy);
  ASSERT_TRUE(pool.start());
  const std::string a_key = fresh_uid(), b_key = fresh_uid(), c_key = fresh_uid();
  es::Processor a, b, c;
  ASSERT_EQ(pool.launch(ini_, a_key, a), 0);
  ASSERT_EQ(pool.launch(ini_, b_key, b), 0);
  EXPECT_TRUE(a.running());
  EXPECT_EQ(pool.launch(ini_, c_key, c), -1) << "beyond max_processors";
  EXPECT_FALSE(c.held());
  EXPECT_EQ(pool.held(), 2u);

  const pid_t a_pid = a.pid;
  ASSERT_EQ(kill(a_pid, SIGKILL), 0);
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return !ended.empty(); }));
    EXPECT_EQ(ended, (std::vector<std::pair<std::string, pid_t>>{{a_key, a_pid}}));
  }
  EXPECT_FALSE(a.running());
  siginfo_t info{};
  EXPECT_EQ(waitid(P_PID, static_cast<id_t>(a_pid), &info, WEXITED | WNOHANG), -1)
      << "reaped by the watcher";
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(pool.launch(ini_, c_key, c), -1) << "an ended processor holds its room until released";
  pool.release(a);
  EXPECT_FALSE(a.held());
  EXPECT_EQ(a.pid, -1);
  ASSERT_EQ(pool.launch(ini_, c_key, c), 0);
  pool.release(b);
  pool.release(c);
  EXPECT_EQ(pool.held(), 0u);
  pool.stop();
}

// Ending goes down the policy's ladder: a processor that heeds the first
// rung is not killed; a hung one gets the last rung at once; once the pool
// stops, only SIGKILL is sent. (No watcher here: the ended processor stays a
// zombie until released, so the test can see how it ended.)
TEST_F(CoreTest, ProcessorPoolEndsAlongItsLadder) {
  es::PoolPolicy policy;
  policy.executable = env("VEXA_APP_DIR") + "/bin/vexa-engine-service";
  policy.ready_ms = 60000;
  policy.ladder = {{SIGINT, 60000, "SIGINT", "will send SIGKILL"},
                   {SIGKILL, 60000, "SIGKILL", "giving up"}};
  es::ProcessorPool pool(policy);
  auto ended_by = [](const es::Processor& p) {
    siginfo_t info{};
    if (waitid(static_cast<idtype_t>(3 /* P_PIDFD */), static_cast<id_t>(p.pidfd), &info,
               WEXITED | WNOWAIT | WNOHANG) != 0 ||
        info.si_pid == 0)
      return std::string("running");
    if (info.si_code == CLD_EXITED) return "exit " + std::to_string(info.si_status);
    return std::string(info.si_status == SIGKILL ? "SIGKILL" : "signal");
  };
  es::Processor polite, hung, late;
  ASSERT_EQ(pool.launch(ini_, fresh_uid(), polite), 0);
  ASSERT_EQ(pool.launch(ini_, fresh_uid(), hung), 0);
  ASSERT_EQ(pool.launch(ini_, fresh_uid(), late), 0);
  ASSERT_TRUE(pool.end(polite));
  EXPECT_NE(ended_by(polite), "SIGKILL");
  EXPECT_NE(ended_by(polite), "running");
  ASSERT_TRUE(pool.end(hung, /*hung=*/true));
  EXPECT_EQ(ended_by(hung), "SIGKILL");
  pool.stop();
  ASSERT_TRUE(pool.end(late));
  EXPECT_EQ(ended_by(late), "SIGKILL");
  for (es::Processor* p : {&polite, &hung, &late}) {
    const pid_t pid = p->pid;
    pool.release(*p);
    EXPECT_NE(kill(pid, 0), 0) << "reaped by release";
  }
}

// A new processor gets the last mode and values; a copy saved before any
// mode was set replays nothing; nothing is replayed without a copy.
TEST_F(CoreTest, ReplayAfterTheProcessorEnded) {
  auto core = make_core();
  const std::string uid = fresh_uid();
  const std::string key = SupervisorCore::context_key(uid);
  ASSERT_EQ(core->clear(uid), -2);  // the engine's answer before any mode
  EXPECT_FALSE(logged(calls_since_open(key), "set_"));
  kill_processor(*core, uid);
  EXPECT_EQ(core->clear(uid), -2);
  EXPECT_FALSE(logged(calls_since_open(key), "set_")) << "an invalid mode is not replayed";

  ASSERT_EQ(core->set_mode(uid, "kb_en_26key", "en_us"), 0);
  std::vector<int> out;
  ASSERT_EQ(core->set_values(uid, {{"k", "1"}, {"a", "2"}, {"z", "3"}}, out), 0);
  EXPECT_EQ(out, std::vector<int>{0});
  EXPECT_EQ(calls_since_open(key).back(), "set_values a=2 k=1 z=3") << "the map's key order";
  kill_processor(*core, uid);
  EXPECT_EQ(current_mode(*core, uid), "kb_en_26key");
  const auto calls = calls_since_open(key);
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "set_mode kb_en_26key en_us");
  EXPECT_EQ(calls[1], "set_values a=2 k=1 z=3") << "replayed in the same order";
}

// A replay the new engine refuses fails the call with -4; after two such
// replays the copy is dropped and the next calls reach the engine, which
// stays up (its own answer before any mode is -2).
TEST_F(CoreTest, FailingReplayIsDroppedAfterTwo) {
  auto core = make_core();
  const std::string uid = fresh_uid();
  ASSERT_EQ(core->set_mode(uid, "kb_en_26key", "en_us"), 0);
  setenv("VEXA_FAKE_ENGINE_MODES", "kb_fr:French@fr_fr:French", 1);  // new engines refuse en
  kill_processor(*core, uid);
  EXPECT_EQ(core->page_up(uid), es::kReplayFailed);
  EXPECT_EQ(core->page_up(uid), es::kReplayFailed);
  EXPECT_EQ(core->page_up(uid), -2);
  const pid_t pid = core->processor_of(uid);
  EXPECT_GT(pid, 0);
  EXPECT_EQ(core->page_up(uid), -2);
  EXPECT_EQ(core->processor_of(uid), pid);
}

// Whatever happens to the processor mid-composition, the next key continues
// the composition typed so far: the new processor gets the mode and every
// step since the composition was last empty, in order (a backspace among
// them), before the call that found the fault is applied once. A processor
// that does not answer is killed, not waited for.
TEST_F(CoreTest, CompositionSurvivesARepair) {
  struct Case {
    const char* name;
    const char* knob;  // the fault, on the fifth push
  };
  for (const Case& c :
       {Case{"crash mid-call", "VEXA_FAKE_ENGINE_CRASH_AT"},
        Case{"hang mid-call", "VEXA_FAKE_ENGINE_HANG_AT"}, Case{"killed between calls", nullptr}}) {
    SCOPED_TRACE(c.name);
    if (c.knob != nullptr) {
      setenv(c.knob, "push_chars:5", 1);
      setenv("VEXA_FAKE_ENGINE_FAULT_ONCE",
             (env("VEXA_TEST_SCRATCH") + "/once-" + fresh_uid()).c_str(), 1);
    }
    const bool hang = c.knob != nullptr && std::strcmp(c.knob, "VEXA_FAKE_ENGINE_HANG_AT") == 0;
    if (hang) short_call_timeout();
    auto core = make_core();
    const std::string uid = fresh_uid();
    const std::string key = SupervisorCore::context_key(uid);
    ASSERT_EQ(core->set_mode(uid, "kb_en_26key", "en_us"), 0);
    for (int typed : {int{'n'}, int{'i'}, int{'x'}, 8}) ASSERT_EQ(push(*core, uid, typed), 0);
    ASSERT_EQ(composition(*core, uid), "ni");
    const pid_t first = core->processor_of(uid);
    if (c.knob == nullptr) kill_processor(*core, uid);
    EXPECT_EQ(push(*core, uid, 'h'), 0);
    EXPECT_EQ(push(*core, uid, 'a'), 0);
    EXPECT_EQ(composition(*core, uid), "niha");
    EXPECT_NE(core->processor_of(uid), first);
    EXPECT_EQ(current_mode(*core, uid), "kb_en_26key");
    const auto calls = calls_since_open(key);
    ASSERT_GE(calls.size(), 7u);
    EXPECT_EQ(calls[0], "set_mode kb_en_26key en_us");
    for (size_t i = 1; i <= 6; ++i) EXPECT_EQ(calls[i], "push_chars") << i;
    if (c.knob != nullptr) unsetenv(c.knob);
    if (hang) std::ofstream(ini_, std::ios::app) << wide_call_timeout();
  }
}

// A composition that cannot be rebuilt (longer than the steps kept) is never
// continued into a wrong one: the next step answers kCompositionLost without
// being applied, the composition is empty, and typing goes on from there.
TEST_F(CoreTest, ACompositionThatCannotBeRebuiltIsDroppedNotContinued) {
  auto core = make_core();
  const std::string uid = fresh_uid();
  ASSERT_EQ(core->set_mode(uid, "kb_en_26key", "en_us"), 0);
  for (size_t i = 0; i <= es::CompositionLog::kMaxSteps; ++i) ASSERT_EQ(push(*core, uid, 'a'), 0);
  kill_processor(*core, uid);
  EXPECT_EQ(push(*core, uid, 'b'), es::kCompositionLost);
  EXPECT_EQ(composition(*core, uid), "");
  EXPECT_EQ(push(*core, uid, 'c'), 0);
  EXPECT_EQ(composition(*core, uid), "c");
  EXPECT_EQ(current_mode(*core, uid), "kb_en_26key");
}

// A processor that cannot start is not started again on every call: after
// three failed starts the calls answer at once for 2 s, then for twice as
// long after each further failure (the core's clock).
TEST_F(CoreTest, FailedStartsBackOff) {
  const std::string starts = env("VEXA_TEST_SCRATCH") + "/starts-" + fresh_uid();
  const std::string script = env("VEXA_TEST_SCRATCH") + "/failing-host-" + fresh_uid();
  std::ofstream(script) << "#!/bin/sh\necho start >> '" << starts << "'\nexit 1\n";
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  std::atomic<int64_t> now{1000};
  CoreOptions options;
  options.executable = script;
  options.clock_ms = [&now] { return now.load(); };
  auto core = make_core({}, std::move(options));
  const std::string uid = fresh_uid();
  auto started = [&] {
    std::ifstream in(starts);
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  };
  struct Step {
    int64_t advance_ms;
    int starts_after;
  };
  const Step steps[] = {{0, 1},    {0, 2},    {0, 3},  // three failures
                        {0, 3},    {1999, 3},          // quiet
                        {1, 4},                        // tried once more
                        {3999, 4}, {1, 5}};            // quiet doubled
  for (const Step& step : steps) {
    now += step.advance_ms;
    EXPECT_EQ(core->clear(uid), es::kNoProcessor);
    EXPECT_EQ(started(), step.starts_after) << "at " << now.load();
  }
}

// Processor sockets: a path in the user's private runtime folder, named by a
// digest of the supervisor's random token and the sid (never the sid
// itself), so that nobody can take it beforehand.
TEST_F(CoreTest, ProcessorSocketsAreInThePrivateRuntimeFolder) {
  // A runtime folder of a usual length: the scratch folder's own can be too
  // long for a socket path (and then rightly gets the abstract name).
  char short_runtime[] = "/tmp/vexa-run-XXXXXX";
  ASSERT_NE(mkdtemp(short_runtime), nullptr) << std::strerror(errno);
  const std::string scratch_runtime = env("XDG_RUNTIME_DIR");
  setenv("XDG_RUNTIME_DIR", short_runtime, 1);
  struct Restore {
    std::string runtime, scratch;
    ~Restore() {
      setenv("XDG_RUNTIME_DIR", scratch.c_str(), 1);
      std::error_code ignored;
      fs::remove_all(runtime, ignored);
    }
  } restore{short_runtime, scratch_runtime};
  auto core = make_core();
  const std::string uid = fresh_uid();
  ASSERT_EQ(core->clear(uid), -2);
  std::string sid;
  ASSERT_EQ(vexa::helper::uid2sid(SupervisorCore::context_key(uid), sid), 0);
  const vexa::helper::ProcessorSocket socket = vexa::helper::engine_processor_socket(sid);
  EXPECT_FALSE(socket.abstract);
  EXPECT_EQ(fs::path(socket.name).parent_path(), fs::path(env("XDG_RUNTIME_DIR")) / "vexa");
  EXPECT_EQ(socket.name.find(sid.substr(0, 16)), std::string::npos);
  struct stat st {};
  ASSERT_EQ(lstat(socket.name.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  ASSERT_EQ(lstat(fs::path(socket.name).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(vexa::helper::engine_socket_token().size(), 32u);
  // Each start gets a name of its own, and an ended processor's file goes.
  const pid_t first = core->processor_of(uid);
  ASSERT_GT(first, 0);
  ASSERT_EQ(kill(first, SIGKILL), 0);
  ASSERT_EQ(core->clear(uid), -2);
  ASSERT_NE(core->processor_of(uid), first);
  const vexa::helper::ProcessorSocket second = vexa::helper::engine_processor_socket(sid);
  EXPECT_NE(second.name, socket.name);
  EXPECT_FALSE(fs::exists(socket.name)) << "the killed processor's socket file is removed";
  ASSERT_EQ(lstat(second.name.c_str(), &st), 0);
  (void)core->destroy(uid);
  EXPECT_EQ(core->processor_of(uid), -1);
  EXPECT_FALSE(fs::exists(second.name)) << "a destroyed processor's socket file is removed";
  // Without a runtime folder: an abstract name, as unforeseeable.
  const std::string runtime = env("XDG_RUNTIME_DIR");
  unsetenv("XDG_RUNTIME_DIR");
  const vexa::helper::ProcessorSocket fallback = vexa::helper::engine_processor_socket(sid);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  EXPECT_TRUE(fallback.abstract);
  EXPECT_EQ(fallback.name.find(sid.substr(0, 16)), std::string::npos);
}

// One worker per key: a key's jobs run in the order posted; a blocked key
// holds none of the others; the waiting jobs of a key are bounded; stop runs
// what was posted and refuses the rest.
TEST(KeyedWorkers, KeysRunApartEachInOrder) {
  es::KeyedWorkers workers;
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> ran;
  auto record = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    ran.push_back(what);
    cv.notify_all();
  };
  bool held = false;
  ASSERT_TRUE(workers.post("a", [&] {
    std::unique_lock<std::mutex> lock(mutex);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    ran.push_back("a1");
  }));
  ASSERT_TRUE(workers.post("a", [&] { record("a2"); }));
  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE(workers.post("b", [&, i] { record("b" + std::to_string(i)); }));
  {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait_for(lock, 30s, [&] { return held && ran.size() >= 3; });
    EXPECT_EQ(ran, (std::vector<std::string>{"b1", "b2", "b3"})) << "while a is held";
  }
  size_t taken = 0;
  while (workers.post("a", [] {})) ++taken;
  EXPECT_EQ(taken, es::KeyedWorkers::kMaxPending - 1);
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  cv.notify_all();
  workers.stop();
  EXPECT_EQ(ran, (std::vector<std::string>{"b1", "b2", "b3", "a1", "a2"}));
  EXPECT_FALSE(workers.post("c", [] {}));
  EXPECT_EQ(workers.workers(), 0u);
}

// Keys beyond the worker bound wait for a free worker and never run on the
// posting thread; workers of keys that went away end; afterwards a hung key
// holds no other key's jobs.
TEST(KeyedWorkers, BoundedWorkersRetireAndNeverRunOnThePoster) {
  es::KeyedWorkers workers;
  constexpr size_t kKeys = es::KeyedWorkers::kMaxWorkers + 2;
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  size_t done = 0;
  size_t on_poster = 0;
  const std::thread::id poster = std::this_thread::get_id();
  for (size_t i = 0; i < kKeys; ++i) {
    ASSERT_TRUE(workers.post("identity" + std::to_string(i), [&] {
      std::unique_lock<std::mutex> lock(mutex);
      cv.wait(lock, [&] { return open; });
      if (std::this_thread::get_id() == poster) ++on_poster;
      ++done;
      cv.notify_all();
    }));
  }
  EXPECT_EQ(workers.workers(), es::KeyedWorkers::kMaxWorkers);
  EXPECT_EQ(workers.keys(), kKeys);
  {
    std::unique_lock<std::mutex> lock(mutex);
    open = true;
    cv.notify_all();
    cv.wait_for(lock, 60s, [&] { return done == kKeys; });
    EXPECT_EQ(done, kKeys);
    EXPECT_EQ(on_poster, 0u);
  }
  for (int i = 0; i < 3000 && workers.workers() > es::KeyedWorkers::kIdleWorkers; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_LE(workers.workers(), es::KeyedWorkers::kIdleWorkers) << "idle workers ended";

  bool hung = false, release = false, answered = false;
  ASSERT_TRUE(workers.post("hung", [&] {
    std::unique_lock<std::mutex> lock(mutex);
    hung = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  }));
  ASSERT_TRUE(workers.post("owner", [&] {
    std::lock_guard<std::mutex> lock(mutex);
    answered = std::this_thread::get_id() != poster;
    cv.notify_all();
  }));
  {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait_for(lock, 60s, [&] { return hung && answered; });
    EXPECT_TRUE(answered) << "the owner's job ran on a worker while another key hung";
    release = true;
    cv.notify_all();
  }
  workers.stop();
  EXPECT_EQ(workers.workers(), 0u);
}

// set_mode and destroy are never retried: -999, and the next call starts a
// new processor with the requested mode.
TEST_F(CoreTest, SetModeAndDestroyAreNotRetried) {
  struct Case {
    const char* crash;
    bool set_mode;
  };
  for (const Case& c : {Case{"set_mode:1", true}, Case{"destroy:1", false}}) {
    SCOPED_TRACE(c.crash);
    setenv("VEXA_FAKE_ENGINE_CRASH_AT", c.crash, 1);
    setenv("VEXA_FAKE_ENGINE_FAULT_ONCE",
           (env("VEXA_TEST_SCRATCH") + "/once-" + fresh_uid()).c_str(), 1);
    auto core = make_core();
    const std::string uid = fresh_uid();
    const std::string key = SupervisorCore::context_key(uid);
    if (!c.set_mode) {
      ASSERT_EQ(core->set_mode(uid, "kb_en_26key", "en_us"), 0);
    }
    const int failed =
        c.set_mode ? core->set_mode(uid, "kb_en_26key", "en_us") : core->destroy(uid);
    EXPECT_EQ(failed, es::kCallFailed);
    EXPECT_EQ(core->processor_of(uid), -1);
    // The next call starts a new processor with the requested (or last) mode.
    EXPECT_EQ(core->page_up(uid), 0);
    EXPECT_EQ(current_mode(*core, uid), "kb_en_26key");
    const auto calls = calls_since_open(key);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "set_mode kb_en_26key en_us");
  }
}

// The burst rule on the clock the core is given: the third transport failure
// of a frequent method, each within 1.5 s of the one before, restarts the
// processor although it lives and reconnecting helped; a longer gap starts
// the count again; set_values has no burst rule.
TEST_F(CoreTest, BurstOfTransportFailuresRestarts) {
  struct Case {
    const char* name;
    es::Method method;
    int64_t steps_ms[3];  // the clock's advance before each failing call
    bool restarted;       // the third failure restarted the processor
  };
  const Case cases[] = {
      {"within the window", es::Method::kPageDown, {0, 100, 1500}, true},
      {"a gap resets", es::Method::kPageDown, {0, 100, 1501}, false},
      {"set_values", es::Method::kSetValues, {0, 100, 100}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every other call fails: the failing one, then its retry on the
    // reconnected client.
    shut_at(std::string(es::method_name(c.method)) + ":1,3,5");
    std::atomic<int64_t> now{1000};
    CoreOptions options;
    options.clock_ms = [&now] { return now.load(); };
    auto core = make_core({}, std::move(options));
    const std::string uid = fresh_uid();
    const std::string key = SupervisorCore::context_key(uid);
    ASSERT_EQ(core->set_mode(uid, "kb_en_26key", "en_us"), 0);
    const pid_t first = core->processor_of(uid);
    for (int i = 0; i < 3; ++i) {
      now += c.steps_ms[i];
      std::vector<int> out;
      const int code = c.method == es::Method::kPageDown
                           ? core->page_down(uid)
                           : core->set_values(uid, {{"k", std::to_string(i)}}, out);
      EXPECT_EQ(code, 0) << i;
      if (i < 2) {
        EXPECT_EQ(core->processor_of(uid), first) << "reconnected only, " << i;
      }
    }
    EXPECT_EQ(core->processor_of(uid) != first, c.restarted);
    EXPECT_GT(core->processor_of(uid), 0);
    EXPECT_EQ(current_mode(*core, uid), "kb_en_26key");
  }
}

// A transport failure with a live processor reconnects only when its socket
// answers the probe; an over-long sid fails the probe and restarts it.
TEST_F(CoreTest, LiveProcessorReconnectsUnlessTheProbeFails) {
  struct Case {
    es::Method method;
    bool long_sid;
  };
  for (const Case& c : {Case{es::Method::kSetValues, false}, Case{es::Method::kPageUp, false},
                        Case{es::Method::kSetValues, true}, Case{es::Method::kPageUp, true}}) {
    SCOPED_TRACE(std::string(es::method_name(c.method)) + (c.long_sid ? " long sid" : ""));
    shut_at(std::string(es::method_name(c.method)) + ":1");
    CoreOptions options;
    if (c.long_sid)
      options.recovery_probe_sid = [](const std::string& sid) {
        return sid + std::string(100, 'x');
      };
    auto core = make_core({}, std::move(options));
    const std::string uid = fresh_uid();
    const std::string key = SupervisorCore::context_key(uid);
    ASSERT_EQ(core->set_mode(uid, "kb_en_26key", "en_us"), 0);
    const pid_t first = core->processor_of(uid);
    std::vector<int> out;
    const int code = c.method == es::Method::kSetValues ? core->set_values(uid, {{"k", "v"}}, out)
                                                        : core->page_up(uid);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(core->processor_of(uid) == first, !c.long_sid);
    EXPECT_GT(core->processor_of(uid), 0);
    if (c.method == es::Method::kSetValues) {
      EXPECT_EQ(out, std::vector<int>{0});
      EXPECT_EQ(calls_since_open(key).back(), "set_values k=v");
    }
  }
}

// The first push of a new client relays its events, in order: on a new
// processor, and after a reconnect to a live one (whose earlier client left
// an event poll behind).
TEST_F(CoreTest, FirstCallRelaysItsEvents) {
  shut_at("page_up:1");
  setenv("VEXA_FAKE_ENGINE_EVENT", "77", 1);
  setenv("VEXA_FAKE_ENGINE_EVENTS_PER_PUSH", "3", 1);
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> events;
  CoreOptions options;
  options.on_event = [&](const std::string&, int event, const unsigned char* data,
                         unsigned long size) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::to_string(event) + ":" +
                     std::string(reinterpret_cast<const char*>(data), size));
    cv.notify_all();
  };
  auto core = make_core({}, std::move(options));
  const std::string uid = fresh_uid();
  ASSERT_EQ(core->set_mode(uid, "kb_en_26key", "en_us"), 0);
  const pid_t pid = core->processor_of(uid);
  std::vector<int> out;
  for (const char* typed : {"a", "ab"}) {
    SCOPED_TRACE(typed);
    ASSERT_EQ(core->push_chars(uid, {typed[std::strlen(typed) - 1]}, out), 0);
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait_for(lock, 30s, [&] { return events.size() >= 3; });
    const std::string e = std::string("77:") + typed;
    EXPECT_EQ(events, (std::vector<std::string>{e,
                                                e + std::string("\0"
                                                                "1",
                                                                2),
                                                e + std::string("\0"
                                                                "2",
                                                                2)}));
    events.clear();
    lock.unlock();
    // The transport fails (the processor lives on): a reconnect.
    ASSERT_EQ(core->page_up(uid), 0);
    ASSERT_EQ(core->processor_of(uid), pid);
  }
}

TEST_F(CoreTest, VoiceSizesAndPinyinSelection) {
  auto core = make_core();
  const std::string uid = fresh_uid();
  const std::string key = SupervisorCore::context_key(uid);
  ASSERT_EQ(core->set_mode(uid, "kb_en_26key", "en_us"), 0);
  const unsigned char bytes[4] = {1, 2, 3, 4};
  struct Case {
    size_t size;
    const char* logged;
  };
  for (const Case& c : {Case{10, "push_voice_data 4"}, Case{2, "push_voice_data 2"},
                        Case{0, "push_voice_data 0"}}) {
    (void)core->push_voice_data(uid, bytes, 4, c.size, false);
    ASSERT_FALSE(calls_since_open(key).empty());
    EXPECT_EQ(calls_since_open(key).back(), c.logged);
  }
  (void)core->select_candidate(uid, 5, 3);
  EXPECT_EQ(calls_since_open(key).back(), "select_candidate 1 3");
  (void)core->select_candidate(uid, 0, 2);
  EXPECT_EQ(calls_since_open(key).back(), "select_candidate 0 2");
}

TEST_F(CoreTest, ShutdownRefusesCallsAndEndsProcessors) {
  auto core = make_core();
  const std::string uid = fresh_uid();
  ASSERT_EQ(core->set_mode(uid, "kb_en_26key", "en_us"), 0);
  const pid_t pid = core->processor_of(uid);
  core->request_shutdown();
  core->request_shutdown();
  EXPECT_EQ(core->page_up(uid), es::kShuttingDown);
  EXPECT_EQ(core->clear(fresh_uid()), es::kShuttingDown);
  EXPECT_EQ(core->context_count(), 1u);
  core->stop_processors();
  EXPECT_NE(kill(pid, 0), 0);
}

// A processor whose RssAnon reaches the limit gets SIGINT once no call came
// for the quiet period; the next call starts a new one with the mode.
TEST_F(CoreTest, WatchdogEndsAGrownProcessor) {
  setenv("VEXA_FAKE_ENGINE_GROW_KB", "16384", 1);  // kept per call
  es::WatchdogSettings watchdog;
  watchdog.enabled = true;
  watchdog.quiet_seconds = quiet_seconds();
  watchdog.limit_kb = 16384;
  auto core = make_core(watchdog);
  const std::string uid = fresh_uid();
  ASSERT_EQ(core->set_mode(uid, "kb_en_26key", "en_us"), 0);
  const pid_t pid = core->processor_of(uid);
  ASSERT_GE(es::read_rss_anon_kb(pid), watchdog.limit_kb);
  for (int i = 0; i < 3000 && core->processor_of(uid) == pid; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(core->processor_of(uid), -1);
  unsetenv("VEXA_FAKE_ENGINE_GROW_KB");
  EXPECT_EQ(current_mode(*core, uid), "kb_en_26key");
}

// The limit is inclusive: RssAnon at the limit ends the processor, one kB
// below leaves it (the watchdog's reading is what the test gives it).
TEST_F(CoreTest, WatchdogLimitIsInclusive) {
  constexpr int kLimit = 65536;
  for (const int rss : {kLimit, kLimit - 1}) {
    SCOPED_TRACE(rss);
    std::mutex mutex;
    std::condition_variable cv;
    int scans = 0;
    es::WatchdogSettings watchdog;
    watchdog.enabled = true;
    watchdog.quiet_seconds = quiet_seconds();
    watchdog.limit_kb = kLimit;
    CoreOptions options;
    options.read_rss_kb = [&](pid_t) {
      std::lock_guard<std::mutex> lock(mutex);
      ++scans;
      cv.notify_all();
      return rss;
    };
    auto core = make_core(watchdog, std::move(options));
    const std::string uid = fresh_uid();
    ASSERT_EQ(core->set_mode(uid, "kb_en_26key", "en_us"), 0);
    const pid_t pid = core->processor_of(uid);
    {
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return scans > 0; }));
    }
    if (rss >= kLimit) {
      for (int i = 0; i < 3000 && core->processor_of(uid) == pid; ++i)
        std::this_thread::sleep_for(20ms);
      EXPECT_EQ(core->processor_of(uid), -1);
    } else {
      // A call re-arms the watchdog (and waits for the scan under way); a
      // processor it had signalled would be gone by the next scan.
      EXPECT_EQ(core->clear(uid), 0);
      {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return scans > 1; }));
      }
      EXPECT_EQ(kill(pid, 0), 0);
      EXPECT_EQ(core->processor_of(uid), pid);
    }
    core.reset();  // joins the watchdog before the reader's state goes
  }
}

// What the watchdog read, through the core's own reader (RssAnon of
// /proc/<pid>/status), for tests that wait for its scans.
class Readings {
 public:
  // With `settle_kb`, the reader gives a processor that holds its RssAnon
  // at that value a moment to bring it back there when its own allocations
  // moved it just before the scan (up to 2 s, then it reads what is there).
  std::function<int(pid_t)> reader(int settle_kb = 0) {
    return [this, settle_kb](pid_t pid) {
      int kb = es::read_rss_anon_kb(pid);
      for (int i = 0; settle_kb > 0 && kb != settle_kb && kb >= 0 && i < 400; ++i) {
        std::this_thread::sleep_for(5ms);
        kb = es::read_rss_anon_kb(pid);
      }
      std::lock_guard<std::mutex> lock(mutex_);
      kb_.push_back(kb);
      cv_.notify_all();
      return kb;
    };
  }
  // The reading of the n-th scan (1-based; one context per core here) once
  // it came (safety net 60 s); -2 without it.
  int wait_for(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, 60s, [&] { return kb_.size() >= n; }) ? kb_[n - 1] : -2;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return kb_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<int> kb_;
};

long status_kb(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return -1;
}

// The watchdog's own reading: a processor whose RssAnon is held at the limit
// is ended, one held a kB below the limit is left (a second scan still finds
// it); a large mapped file, resident but not anonymous, does not count.
// Limits are set from a processor measured first (sanitizer runs have bigger
// ones).
TEST_F(CoreTest, WatchdogReadsAnonymousMemoryAgainstTheLimit) {
  const long page_kb = sysconf(_SC_PAGESIZE) / 1024;
  long baseline = 0;
  {
    auto probe = make_core();
    const std::string uid = fresh_uid();
    ASSERT_EQ(probe->set_mode(uid, "kb_en_26key", "en_us"), 0);
    baseline = es::read_rss_anon_kb(probe->processor_of(uid));
    ASSERT_GT(baseline, 1);
  }
  const int held = static_cast<int>((baseline / page_kb + 4096) * page_kb);  // +16 MB
  const std::string mapped = env("VEXA_TEST_SCRATCH") + "/mapped-" + fresh_uid();
  {
    std::ofstream out(mapped, std::ios::binary);
    const std::string block(1 << 20, 'm');
    for (int i = 0; i < 64; ++i) out << block;
  }
  struct Case {
    const char* name;
    const char* knob;
    std::string value;
    int limit_kb;
    bool ended;  // after a scan that read what was held (or the mapping)
  };
  const Case cases[] = {
      {"at the limit", "VEXA_FAKE_ENGINE_RSS_ANON_KB", std::to_string(held), held, true},
      {"a kB below", "VEXA_FAKE_ENGINE_RSS_ANON_KB", std::to_string(held), held + 1, false},
      {"mapped file", "VEXA_FAKE_ENGINE_MAP_FILE", mapped, held, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool map = std::string(c.knob) == "VEXA_FAKE_ENGINE_MAP_FILE";
    setenv(c.knob, c.value.c_str(), 1);
    // The processor's own allocations may move RssAnon by a page just before
    // a scan (seen in sanitizer runs): what follows must match that reading,
    // but it says nothing of the edge, so the row runs again (three times at
    // most).
    bool exact = false;
    for (int attempt = 1; attempt <= 3 && !exact; ++attempt) {
      SCOPED_TRACE(attempt);
      Readings readings;
      es::WatchdogSettings watchdog;
      watchdog.enabled = true;
      watchdog.quiet_seconds = quiet_seconds();
      watchdog.limit_kb = c.limit_kb;
      CoreOptions options;
      options.read_rss_kb = readings.reader(map ? 0 : held);
      auto core = make_core(watchdog, std::move(options));
      const std::string uid = fresh_uid();
      ASSERT_EQ(core->set_mode(uid, "kb_en_26key", "en_us"), 0);
      const pid_t pid = core->processor_of(uid);
      if (map) {
        EXPECT_GE(status_kb(pid, "VmRSS:"), c.limit_kb) << "the mapping is resident";
      }
      const int kb = readings.wait_for(1);
      ASSERT_NE(kb, -2) << "no scan";
      exact = map ? kb < c.limit_kb : kb == held;
      if (exact) {
        EXPECT_EQ(kb >= c.limit_kb, c.ended);
      }
      if (kb >= c.limit_kb) {
        for (int i = 0; i < 3000 && core->processor_of(uid) == pid; ++i)
          std::this_thread::sleep_for(20ms);
        EXPECT_EQ(core->processor_of(uid), -1);
      } else {
        // A call re-arms the watchdog; a processor the first scan had
        // signalled would be gone by the second.
        EXPECT_EQ(core->clear(uid), 0);
        const int again = readings.wait_for(2);
        ASSERT_NE(again, -2) << "no second scan";
        if (again < c.limit_kb) {
          EXPECT_EQ(kill(pid, 0), 0);
          EXPECT_EQ(core->processor_of(uid), pid);
        }
      }
      core.reset();  // joins the watchdog before the readings go
    }
    EXPECT_TRUE(exact) << (map ? "the mapping counted" : "no scan read what was held");
    unsetenv(c.knob);
  }
  fs::remove(mapped);
}

// While calls come more often than the quiet period the watchdog does not
// scan; once they stop, it does.
TEST_F(CoreTest, WatchdogDoesNotScanWhileCallsKeepComing) {
  Readings readings;
  es::WatchdogSettings watchdog;
  watchdog.enabled = true;
  watchdog.quiet_seconds = quiet_seconds();
  CoreOptions options;
  options.read_rss_kb = readings.reader();
  auto core = make_core(watchdog, std::move(options));
  const std::string uid = fresh_uid();
  ASSERT_EQ(core->set_mode(uid, "kb_en_26key", "en_us"), 0);
  const std::chrono::milliseconds quiet(1000 * quiet_seconds());
  auto longest_gap = std::chrono::steady_clock::duration::zero();
  auto last = std::chrono::steady_clock::now();
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(quiet / 10);
    ASSERT_EQ(core->clear(uid), 0);
    longest_gap = std::max(longest_gap, std::chrono::steady_clock::now() - last);
    last = std::chrono::steady_clock::now();
  }
  // Only a machine that stalled a whole quiet period between two calls
  // could have seen a scan.
  if (longest_gap < quiet * 8 / 10) {
    EXPECT_EQ(readings.count(), 0u);
  }
  EXPECT_NE(readings.wait_for(1), -2) << "the scan comes once the calls stop";
  core.reset();
}

// A call that runs longer than the quiet period is not quiet: no scan while
// it runs; the period starts again at its end.
TEST_F(CoreTest, WatchdogDoesNotScanWhileACallRuns) {
  std::atomic<int> scans{0};
  es::WatchdogSettings watchdog;
  watchdog.enabled = true;
  watchdog.quiet_seconds = quiet_seconds();
  CoreOptions options;
  options.read_rss_kb = [&](pid_t) {
    ++scans;
    return 1;
  };
  auto core = make_core(watchdog, std::move(options));
  const std::string uid = fresh_uid();
  ASSERT_EQ(core->set_mode(uid, "kb_en_26key", "en_us"), 0);
  // The processor's calls from now on take three quiet periods.
  setenv("VEXA_FAKE_ENGINE_DELAY_MS", std::to_string(3000 * quiet_seconds()).c_str(), 1);
  kill_processor(*core, uid);
  const int before = scans.load();
  EXPECT_EQ(core->clear(uid), 0);  // a new processor: replay, then the slow call
  EXPECT_EQ(scans.load(), before);
  unsetenv("VEXA_FAKE_ENGINE_DELAY_MS");
  for (int i = 0; i < 3000 && scans.load() == before; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_GT(scans.load(), before) << "the scan comes after the call";
}

}  // namespace
}  // namespace vexa::test_engine_service
