// The Thrift engine client: push_chars + acquire_result per keystroke to an
// engine processor running the pinyin module (unix_domain=force.sid) and
// through the supervising engine service, against the same keystrokes on
// the in-process engine; and the supervising service's recovery from a
// killed processor to the next successful call.
//
// The repair rows: "ni", then the fault (processor killed, processor hung
// by SIGSTOP, service killed and started again), then "hao" and the first
// candidate, typed again until 你好 commits; the time from the signal to that
// commit (goal for the hang: under 1 s) and the commits that were not 你好
// (goal: none). BM_Stall: the service stopped 1.3 s while a key waits
// mid-word: keys both typed raw and applied (goal: 0) and the longest wait
// (through a real Fcitx 5: engine_thrift_stall_bench, bench/common/stall_e2e.py).
// BM_OtherIdentityDuring: the worst keystroke of a second
// identity while the first one's killed or hung processor is repaired (goal:
// none over 50 ms); with no fault, the worst keystroke of the same stretch of
// typing, what the machine allows. BM_OtherIdentityAfterMany: the worst of
// 50 keystrokes of an identity right after 130 others came and went.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/repair_typing.h"
#include "vexa/engine/engine_client.h"
#include "vexa/engine/iengine.h"
#include "vexa/utility/engine_processor.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A staged application folder holding the input method "vexa" of Fcitx 5
// with the pinyin module and lexicon; returns its ise.ini.
std::string Stage() {
  static std::string ini;
  if (!ini.empty()) return ini;
  char folder[] = "/tmp/vexa-bench-engine-client-XXXXXX";
  if (mkdtemp(folder) == nullptr) abort();
  const std::string app = folder;
  setenv("VEXA_APP_DIR", app.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", app.c_str(), 1);
  setenv("VEXA_THRIFT_CONN_EVENT_LOG", (app + "/events.log").c_str(), 1);
  const fs::path im = app + "/etc/modules/im/fcitx5/vexa";
  fs::create_directories(im);
  fs::copy(fs::path(VEXA_SOURCE_DIR) / "data/etc/modules/im/fcitx5/vexa/module.d", im / "module.d");
  fs::create_directories(app + "/share/dict/pinyin");
  fs::create_symlink(fs::path(VEXA_BINARY_DIR) / "share/dict/pinyin/pinyin_simp.lex",
                     app + "/share/dict/pinyin/pinyin_simp.lex");
  fs::create_directories(app + "/bin");
  fs::create_directories(app + "/lib/x86_64-linux-gnu");
  fs::create_symlink(ENGINE_SERVICE_HOST, app + "/bin/vexa-engine-service");
  fs::create_symlink(ENGINE_SERVICE_THRIFT,
                     app + "/lib/x86_64-linux-gnu/libvexa-engine-service-thrift.so");
  ini = (im / "ise.ini").string();
  std::ofstream(ini) << "[runtime]\ntype = inner\n[client]\ninner = " << INNER_CLIENT
                     << "\nthrift = " << THRIFT_CLIENT
                     << "\n[thrift]\nsocket_u_domain_cc = $XDG_RUNTIME_DIR/vexa/engine.thrift\n";
  return ini;
}

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double MicrosSince(Clock::time_point begin) {
  return std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
}

// Types "nihao" (cleared after each word), push_chars + acquire_result per key.
void TypeWords(benchmark::State& state, is::engine::IEngine* engine) {
  if (engine == nullptr || engine->set_mode("kb_zh_cn_pc_pinyin_26key", "zh_cn") != 0) {
    state.SkipWithError("no engine");
    return;
  }
  const std::string word = "nihao";
  std::vector<double> samples;
  std::vector<int> out;
  is::engine::tagResult result;
  size_t i = 0;
  for (auto _ : state) {
    const auto begin = Clock::now();
    out.clear();
    engine->push_chars({word[i % word.size()]}, out);
    engine->acquire_result(result);
    samples.push_back(MicrosSince(begin));
    if (++i % word.size() == 0) engine->clear();
  }
  std::sort(samples.begin(), samples.end());
  state.counters["p50_us"] = samples[samples.size() / 2];
  state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

void BM_InProcessEngine(benchmark::State& state) {
  const char* type = "inner";
  const std::string uid = "bench#im.module=fcitx5|im.name=vexa";
  is::engine::IEngine* engine = acquire_engine(&type, Stage().c_str(), uid.c_str());
  TypeWords(state, engine);
}
BENCHMARK(BM_InProcessEngine)->Iterations(5000)->UseRealTime();

void BM_ThriftClientToProcessor(benchmark::State& state) {
  const std::string ini = Stage();
  const std::string uid =
      "bench-" + std::to_string(getpid()) + "#im.module=fcitx5|im.name=vexa|unix_domain=force.sid";
  vexa::helper::SpawnedProcessor p;
  vexa::helper::SpawnOptions options;
  options.executable = std::string(getenv("VEXA_APP_DIR")) + "/bin/vexa-engine-service";
  if (vexa::helper::spawn_engine_processor(ini, uid, p, options) != 0) {
    state.SkipWithError("processor did not start");
    return;
  }
  const char* type = "thrift";
  is::engine::IEngine* engine = acquire_engine(&type, ini.c_str(), uid.c_str());
  TypeWords(state, engine);
  destroy_engine("thrift", engine);
  kill(p.pid, SIGKILL);
  waitpid(p.pid, nullptr, 0);
  close(p.pidfd);
}
BENCHMARK(BM_ThriftClientToProcessor)->Iterations(5000)->UseRealTime();

// The supervising engine service on the staged application, for the
// benchmark's life.
struct Service {
  pid_t pid = -1;
  Service() { Start(); }
  void Start() {
    const std::string ini = Stage();
    const std::string host = std::string(getenv("VEXA_APP_DIR")) + "/bin/vexa-engine-service";
    const std::string socket = vexa::helper::engine_service_socket_name(
        std::string(getenv("XDG_RUNTIME_DIR")) + "/vexa/engine.thrift");
    fs::remove(socket);
    pid = fork();
    if (pid == 0) {
      const std::string ini_arg = "--ini=" + ini;
      execl(host.c_str(), host.c_str(), "--type=thrift", ini_arg.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 3000 && !fs::exists(socket); ++i) usleep(10000);
  }
  ~Service() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  // Killed (its processors end with it) and started again.
  void Restart() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    Start();
  }
  // Its engine processors.
  std::vector<pid_t> processors() const {
    std::vector<pid_t> out;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
      std::ifstream in(task.path() / "children");
      for (pid_t child; in >> child;) out.push_back(child);
    }
    return out;
  }
};

std::string ServiceUid(const char* name) {
  return std::string(name) + "-" + std::to_string(getpid()) + "#im.module=fcitx5|im.name=vexa";
}

void BM_ThriftClientThroughService(benchmark::State& state) {
  Service service;
  const char* type = "thrift";
  const std::string uid = ServiceUid("bench-service");
  is::engine::IEngine* engine = acquire_engine(&type, Stage().c_str(), uid.c_str());
  TypeWords(state, engine);
  destroy_engine("thrift", engine);
}
BENCHMARK(BM_ThriftClientThroughService)->Iterations(5000)->UseRealTime();

// The processor killed: time from the kill to the end of the next
// successful call (restart, replay of the mode, retry).
void BM_RecoveryAfterProcessorCrash(benchmark::State& state) {
  Service service;
  const char* type = "thrift";
  const std::string uid = ServiceUid("bench-recovery");
  is::engine::IEngine* engine = acquire_engine(&type, Stage().c_str(), uid.c_str());
  if (engine == nullptr || engine->set_mode("kb_zh_cn_pc_pinyin_26key", "zh_cn") != 0) {
    state.SkipWithError("no engine");
    return;
  }
  std::vector<double> samples;
  for (auto _ : state) {
    const auto begin = Clock::now();
    for (pid_t pid : service.processors()) kill(pid, SIGKILL);
    while (engine->clear() != 0) {
    }
    samples.push_back(MicrosSince(begin) / 1000.0);
  }
  destroy_engine("thrift", engine);
  std::sort(samples.begin(), samples.end());
  state.counters["p50_ms"] = samples[samples.size() / 2];
  state.counters["p99_ms"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}
BENCHMARK(BM_RecoveryAfterProcessorCrash)->Iterations(50)->UseRealTime();

enum class Fault { none, kill, hang, restart };
// What `none` waits in place of a fault: about as long as a hang's repair, so
// that the other identity types as many keys as during one.
constexpr auto kQuietStretch = std::chrono::milliseconds(450);

void Report(benchmark::State& state, std::vector<double> samples, const char* unit) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters[std::string("p50_") + unit] = samples[samples.size() / 2];
  state.counters[std::string("p99_") + unit] =
      samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

// The repair row's typing (type_through_fault) around `fault`; milliseconds.
double ThroughFault(Service& service, is::engine::IEngine* engine, Fault fault, int& bad) {
  std::vector<pid_t> processors;
  for (pid_t pid : service.processors())
    if (FileText("/proc/" + std::to_string(pid) + "/cmdline").find("bench-repair") !=
        std::string::npos)
      processors.push_back(pid);
  const double us = vexa::bench_repair::type_through_fault(
      engine,
      [&] {
        if (fault == Fault::none) {
          std::this_thread::sleep_for(kQuietStretch);
          return;
        }
        if (fault == Fault::restart) service.Restart();
        for (pid_t pid : processors) kill(pid, fault == Fault::hang ? SIGSTOP : SIGKILL);
      },
      bad);
  for (pid_t pid : processors) kill(pid, SIGKILL);  // a hung one the service did not end yet
  return us / 1000.0;
}

is::engine::IEngine* ModeEngine(const std::string& uid) {
  const char* type = "thrift";
  is::engine::IEngine* engine = acquire_engine(&type, Stage().c_str(), uid.c_str());
  if (engine != nullptr && engine->set_mode("kb_zh_cn_pc_pinyin_26key", "zh_cn") != 0) {
    destroy_engine("thrift", engine);
    return nullptr;
  }
  return engine;
}

void BM_Repair(benchmark::State& state, Fault fault) {
  Service service;
  is::engine::IEngine* engine = ModeEngine(ServiceUid("bench-repair"));
  if (engine == nullptr) {
    state.SkipWithError("no engine");
    return;
  }
  std::vector<double> samples;
  int bad = 0;
  for (auto _ : state) samples.push_back(ThroughFault(service, engine, fault, bad));
  destroy_engine("thrift", engine);
  Report(state, samples, "ms");
  state.counters["wrong_commits"] = bad;
}
BENCHMARK_CAPTURE(BM_Repair, kill, Fault::kill)->Iterations(20)->UseRealTime();
BENCHMARK_CAPTURE(BM_Repair, hang, Fault::hang)->Iterations(20)->UseRealTime();
BENCHMARK_CAPTURE(BM_Repair, restart, Fault::restart)->Iterations(10)->UseRealTime();

// The supervising service stopped for kStall while a key waits mid-word
// (type_through_stall): keys both typed raw and applied (goal: 0), the
// client's longest wait for a key, and the commits that were not 你好.
constexpr auto kStall = std::chrono::milliseconds(1300);

void BM_Stall(benchmark::State& state) {
  Service service;
  is::engine::IEngine* engine = ModeEngine(ServiceUid("bench-stall"));
  if (engine == nullptr) {
    state.SkipWithError("no engine");
    return;
  }
  vexa::bench_repair::StallCount count;
  for (auto _ : state) {
    const pid_t pid = service.pid;
    vexa::bench_repair::type_through_stall(
        engine, [pid] { vexa::bench_repair::stop_process(pid); }, [pid] { kill(pid, SIGCONT); },
        kStall, count);
  }
  destroy_engine("thrift", engine);
  state.counters["keys_typed_and_applied"] = count.both;
  state.counters["keys_failed"] = count.raw;
  state.counters["wrong_commits"] = count.wrong;
  state.counters["longest_wait_ms"] = count.longest_wait_us / 1000.0;
}
BENCHMARK(BM_Stall)->Iterations(5)->UseRealTime();

void BM_OtherIdentityDuring(benchmark::State& state, Fault fault) {
  Service service;
  is::engine::IEngine* engine = ModeEngine(ServiceUid("bench-repair"));
  is::engine::IEngine* other = ModeEngine(ServiceUid("bench-other"));
  if (engine == nullptr || other == nullptr) {
    state.SkipWithError("no engine");
    return;
  }
  std::vector<double> samples;
  int bad = 0;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    double worst = 0;
    std::thread typing([&] {
      std::vector<int> out;
      is::engine::tagResult result;
      for (size_t i = 0; !done; ++i) {
        const auto begin = Clock::now();
        out.clear();
        (void)other->push_chars({"nihao"[i % 5]}, out);
        (void)other->acquire_result(result);
        worst = std::max(worst, MicrosSince(begin) / 1000.0);
        if (i % 5 == 4) (void)other->clear();
      }
    });
    (void)ThroughFault(service, engine, fault, bad);
    done = true;
    typing.join();
    samples.push_back(worst);
  }
  destroy_engine("thrift", other);
  destroy_engine("thrift", engine);
  Report(state, samples, "ms");
}
BENCHMARK_CAPTURE(BM_OtherIdentityDuring, none, Fault::none)->Iterations(10)->UseRealTime();
BENCHMARK_CAPTURE(BM_OtherIdentityDuring, kill, Fault::kill)->Iterations(10)->UseRealTime();
BENCHMARK_CAPTURE(BM_OtherIdentityDuring, hang, Fault::hang)->Iterations(10)->UseRealTime();

// The other identity's worst keystroke in 50 typed right after 130 identities
// came and went (each set its mode, then was destroyed): nothing they left
// may slow it (goal: as BM_OtherIdentityDuring with no fault).
constexpr int kPassingIdentities = 130;

void BM_OtherIdentityAfterMany(benchmark::State& state) {
  Service service;
  is::engine::IEngine* other = ModeEngine(ServiceUid("bench-other"));
  if (other == nullptr) {
    state.SkipWithError("no engine");
    return;
  }
  std::vector<double> samples;
  int round = 0;
  for (auto _ : state) {
    for (int i = 0; i < kPassingIdentities; ++i) {
      const std::string name = "bench-passing-" + std::to_string(round) + "-" + std::to_string(i);
      is::engine::IEngine* passing = ModeEngine(ServiceUid(name.c_str()));
      if (passing == nullptr) continue;
      (void)passing->destroy();
      destroy_engine("thrift", passing);
    }
    ++round;
    double worst = 0;
    std::vector<int> out;
    is::engine::tagResult result;
    for (size_t i = 0; i < 50; ++i) {
      const auto begin = Clock::now();
      out.clear();
      (void)other->push_chars({"nihao"[i % 5]}, out);
      (void)other->acquire_result(result);
      worst = std::max(worst, MicrosSince(begin) / 1000.0);
      if (i % 5 == 4) (void)other->clear();
    }
    samples.push_back(worst);
  }
  destroy_engine("thrift", other);
  Report(state, samples, "ms");
  if (!samples.empty())
    state.counters["worst_ms"] = *std::max_element(samples.begin(), samples.end());
}
BENCHMARK(BM_OtherIdentityAfterMany)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
