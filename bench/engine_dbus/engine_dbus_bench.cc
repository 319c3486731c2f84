// The D-Bus engine clients against the scripted engine service: page_up and
// push_chars round trip per transport through the loader, p50/p99. Goals:
// p50 under 0.15 ms, p99 under 0.5 ms.
//
// Run with VEXA_TEST_SCRATCH, HOME and VEXA_APP_DIR pointing at a scratch
// folder (as the tests do).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <memory>
#include <string>

#include "../panel_dbus/percentiles.h"
#include "fake_engine_service.h"
#include "file_text.h"
#include "service_harness.h"
#include "vexa/engine/engine_client.h"
#include "vexa/engine/iengine.h"

namespace {

using vexa::bench_dbus::micros_since;
using vexa::test_service::FakeEngineService;
using vexa::test_service::PrivateBus;

// The bus is declared first, so it is up before the fake service is built and is torn down after
// it.
struct Service {
  PrivateBus bus{FakeEngineService::activation_dir()};
  FakeEngineService fake;
};

// Built on the first call and kept until exit, so every row talks to the same bus and service.
Service& shared() {
  static Service service;
  return service;
}

const char kIdentity[] = "bench#im.module=fcitx5|im.name=vexa";

// Times `call` on an engine loaded for `transport`, one sample per iteration; set-up failures skip
// the row.
template <typename Call>
void round_trip(benchmark::State& state, const char* transport, Call call) {
  if (!shared().fake.ok()) {
    state.SkipWithError("no service");
    return;
  }
  // QCoreApplication keeps references to argc and argv, so they are static; one instance serves
  // all later rows.
  if (QCoreApplication::instance() == nullptr) {
    static int argc = 1;
    static char name[] = "bench";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
  }
  // For "gdbus" this writes gdbus.ini, whose [client] key gdbus names
  // libvexa-engine-client-gdbus.so.
  std::string ini = vexa::test_service::scratch() + "/" + transport + ".ini";
  vexa::test_files::write_file(ini, std::string("[runtime]\ntype=") + transport + "\n[client]\n" +
                                        transport + "=" + VEXA_BENCH_CLIENT_DIR +
                                        "/libvexa-engine-client-" + transport + ".so\n");
  // Passed by address: destroy_engine must get the value acquire_engine leaves here.
  const char* type = "ini";
  is::engine::IEngine* engine = acquire_engine(&type, ini.c_str(), kIdentity);
  if (engine == nullptr) {
    state.SkipWithError("no engine");
    return;
  }
  // Left untimed, or the start-up cost would land in the first sample.
  call(engine);  // activation and first answer
  std::vector<double> samples;
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(call(engine));
    samples.push_back(micros_since(begin));
  }
  vexa::bench_dbus::report(state, samples);
  destroy_engine(type, engine);
}

void BM_PageUp(benchmark::State& state, const char* transport) {
  round_trip(state, transport, [](is::engine::IEngine* e) { return e->page_up(); });
}
void BM_PushChars(benchmark::State& state, const char* transport) {
  // Both keys travel in one call, so a sample is one round trip, not two.
  round_trip(state, transport, [](is::engine::IEngine* e) {
    std::vector<int> out;
    return e->push_chars({'n', 'i'}, out);
  });
}
// With 5000 samples, about 50 lie above the p99.
BENCHMARK_CAPTURE(BM_PageUp, gdbus, "gdbus")->Iterations(5000);
BENCHMARK_CAPTURE(BM_PageUp, qdbus, "qdbus")->Iterations(5000);
BENCHMARK_CAPTURE(BM_PushChars, gdbus, "gdbus")->Iterations(5000);
BENCHMARK_CAPTURE(BM_PushChars, qdbus, "qdbus")->Iterations(5000);

}  // namespace

BENCHMARK_MAIN();
