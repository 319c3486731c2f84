// The engine processor: push_chars and acquire_result round trips to a real
// processor (fake engine module), the connection tracer's cost per request
// in process, and spawn to ready.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "InputServiceEngine.h"
#include "conn_tracing.h"
#include "engine_service.h"
#include "vexa/utility/engine_processor.h"
#include "vexa/utility/thrift_setup.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace thrift = is::engine::thrift;

// A staged application folder in a temp folder; returns the engine INI.
std::string Stage() {
  // The staging runs once per process: later calls return the same path, so Host, Running and the
  // spawn loop can call this freely without a second folder or changed environment.
  static std::string ini;
  if (!ini.empty()) return ini;
  char folder[] = "/tmp/vexa-bench-engine-XXXXXX";
  if (mkdtemp(folder) == nullptr) abort();
  const std::string app = folder;
  // Host reads this variable back to build the executable's path, so it has to be set before Host
  // returns.
  setenv("VEXA_APP_DIR", app.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", app.c_str(), 1);
  setenv("VEXA_THRIFT_CONN_EVENT_LOG", (app + "/events.log").c_str(), 1);
  // The pair kb_en_26key and en_us appears again in the modal line of 10-fake.conf below and in
  // the set_mode call in Running; change the three together.
  setenv("VEXA_FAKE_ENGINE_MODES", "kb_en_26key:English@en_us:English", 1);
  setenv("VEXA_FAKE_ENGINE_CANDIDATES", "a=A1,A2,A3", 1);
  fs::create_directories(app + "/bin");
  fs::create_directories(app + "/lib/x86_64-linux-gnu");
  fs::create_directories(app + "/etc/module.d");
  // create_symlink throws when the link already exists; the fresh mkdtemp folder rules that out.
  fs::create_symlink(ENGINE_SERVICE_HOST, app + "/bin/vexa-engine-service");
  fs::create_symlink(ENGINE_SERVICE_THRIFT,
                     app + "/lib/x86_64-linux-gnu/libvexa-engine-service-thrift.so");
  ini = app + "/etc/engine.ini";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a spawned processor is given its path.
  std::ofstream(ini) << "[runtime]\ntype = inner\n[client]\ninner = " << INNER_CLIENT << "\n";
  std::ofstream(app + "/etc/module.d/10-fake.conf")
      << "[module.d]\nname = fake\nlibrary = libvexa-engine-fake.so\n"
         "modal = kb_en_26key:English@en_us:English\n";
  return ini;
}

// Stage comes first because it sets VEXA_APP_DIR; getenv could otherwise return null, from which a
// std::string must not be built.
std::string Host() {
  (void)Stage();
  return std::string(getenv("VEXA_APP_DIR")) + "/bin/vexa-engine-service";
}

// Sorts the caller's samples in place, so their time order is lost. With 5000 samples p50 is the
// element at index 2500 and p99 the one at 4950.
void Report(benchmark::State& state, std::vector<double>& samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["p50_us"] = samples[samples.size() / 2];
  state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

double MicrosSince(Clock::time_point begin) {
  return std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
}

// One live processor with a connected client, for the length of a scope. The uid given to the
// spawn also yields the endpoint and goes with each call, so it must stay the same throughout. A
// failed spawn or connection aborts the whole run.
struct Running {
  vexa::helper::SpawnedProcessor p;
  std::string uid;
  std::unique_ptr<thrift::InputServiceEngineClient> client;
  vexa::helper::ThriftTransport transport;
  explicit Running(const std::string& id) : uid(id) {
    vexa::helper::SpawnOptions options;
    options.executable = Host();
    if (vexa::helper::spawn_engine_processor(Stage(), uid, p, options) != 0) abort();
    vexa::helper::tagThriftConfigure config;
    thrift::ProcessorEndpoint(uid, config);
    vexa::helper::ThriftProtocol protocol;
    if (vexa::helper::ThriftClientInitialization(config, transport, protocol) != 0) abort();
    client = std::make_unique<thrift::InputServiceEngineClient>(protocol);
    // The mode is set here, before a caller starts its clock, so it is not part of the keystroke
    // samples.
    client->set_mode(uid, "kb_en_26key", "en_us");
  }
  ~Running() {
    // The destructor body runs before the members are destroyed, so the process is gone by the
    // time the client and transport are released. waitpid reaps the child, which would otherwise
    // stay a zombie until the benchmark exits.
    kill(p.pid, SIGKILL);
    waitpid(p.pid, nullptr, 0);
    close(p.pidfd);
  }
};

void BM_PushCharsAcquireResult(benchmark::State& state) {
  Running r("bench-" + std::to_string(getpid()));
  std::vector<double> samples;
  std::vector<int32_t> out;
  thrift::Result result;
  for (auto _ : state) {
    const auto begin = Clock::now();
    r.client->push_chars(out, r.uid, {'a'});
    r.client->acquire_result(result, r.uid);
    // Two calls were timed, so a pair that took 120 us is recorded as 60.
    samples.push_back(MicrosSince(begin) / 2);  // per round trip
    // Clearing keeps the input from growing from one pass to the next. It comes after the sample,
    // so it counts in the benchmark's own time but not in p50 or p99.
    r.client->clear(r.uid);
  }
  Report(state, samples);
}
BENCHMARK(BM_PushCharsAcquireResult)->Iterations(5000)->UseRealTime();

// One request through the generated processor, with and without the tracer
// (state.range(0)), over memory buffers: the tracer's cost per request.
void BM_TracerCost(benchmark::State& state) {
  auto handler = std::make_shared<thrift::InputServiceEngineNull>();
  auto in = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  auto out = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  auto iprot = std::make_shared<apache::thrift::protocol::TBinaryProtocol>(in);
  auto oprot = std::make_shared<apache::thrift::protocol::TBinaryProtocol>(out);
  std::shared_ptr<apache::thrift::TProcessor> processor;
  thrift::VEXAInputServiceEngineProcessorFactory factory(handler);
  if (state.range(0) != 0)
    processor = factory.getProcessor(apache::thrift::TConnectionInfo{iprot, oprot, in});
  else
    processor = std::make_shared<thrift::InputServiceEngineProcessor>(handler);
  // A client built on one protocol writes to it as well, so its requests land in `in`, where the
  // processor reads them.
  thrift::InputServiceEngineClient writer(iprot);
  std::vector<double> samples;
  for (auto _ : state) {
    writer.send_page_down("u");
    // Nobody reads the replies; without the reset they would pile up and the buffer's growth would
    // show in the samples.
    out->resetBuffer();
    const auto begin = Clock::now();
    processor->process(iprot, oprot, nullptr);
    samples.push_back(MicrosSince(begin));
  }
  Report(state, samples);
}
BENCHMARK(BM_TracerCost)->Arg(0)->Arg(1)->Iterations(20000);

void BM_SpawnToReady(benchmark::State& state) {
  std::vector<double> samples;
  int n = 0;
  for (auto _ : state) {
    const auto begin = Clock::now();
    vexa::helper::SpawnedProcessor p;
    vexa::helper::SpawnOptions options;
    options.executable = Host();
    (void)Stage();
    // The counter gives each spawn its own uid, spawn-1, spawn-2 and so on.
    if (vexa::helper::spawn_engine_processor(Stage(), "spawn-" + std::to_string(++n), p, options) !=
        0)
      abort();
    samples.push_back(MicrosSince(begin) / 1000.0);
    state.PauseTiming();
    kill(p.pid, SIGKILL);
    // Waiting here means the old processor has ended before the next spawn is timed.
    waitpid(p.pid, nullptr, 0);
    close(p.pidfd);
    state.ResumeTiming();
  }
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["p50_ms"] = samples[samples.size() / 2];
  // The samples are sorted, so the last is the slowest. With 30 of them a p99 index, 30 * 99 / 100
  // = 29, would pick the same one.
  state.counters["max_ms"] = samples.back();
}
BENCHMARK(BM_SpawnToReady)->Iterations(30)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
