// vexa-uinput as root under the uinput shim on a private system-like bus with
// the shipped policy. Goals: SimulateKeyClick round trip p99 <= 1 ms; a key
// held by a caller that goes is released within 100 ms.
//
// Run as root (the service refuses to run otherwise).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <memory>

#include "harness.h"
#include "percentiles.h"
#include "token.h"

namespace {

using namespace vexa::uinput::testing;
using vexa::bench_dbus::micros_since;

struct Running {
  PublicFolder app;
  SystemBus bus{ShippedPolicy()};
  std::unique_ptr<ServiceProcess> service;
  std::string token = DefaultToken(vexa::uinput::MinuteOf(kClock));

  Running() {
    ServiceOptions options;
    options.bus_address = bus.address();
    options.app_dir = app.path();
    options.control = "clock=" + std::to_string(kClock);
    options.folder = app.path();
    service = std::make_unique<ServiceProcess>(options);
    if (!service->WaitUntilServing()) throw std::runtime_error(service->Messages());
  }
};

bool NotRoot(benchmark::State& state) {
  if (geteuid() == 0) return false;
  state.SkipWithError("vexa-uinput must be run as root");
  return true;
}

// Round trips of `call` on one caller's connection.
template <typename Call>
void RoundTrips(benchmark::State& state, Call call) {
  if (NotRoot(state)) return;
  Running r;
  Caller caller(r.bus.address());
  call(caller, r.token);
  std::vector<double> samples;
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(call(caller, r.token));
    samples.push_back(micros_since(begin));
  }
  vexa::bench_dbus::report(state, samples);
}

void BM_SimulateKeyClickRoundTrip(benchmark::State& state) {
  RoundTrips(state, [](Caller& caller, const std::string& token) {
    return caller.Call("SimulateKeyClick", 65, token).result;
  });
}
BENCHMARK(BM_SimulateKeyClickRoundTrip)->Iterations(5000)->UseRealTime();

// The bus alone, for comparison: GetVersion writes nothing.
void BM_GetVersionRoundTrip(benchmark::State& state) {
  RoundTrips(state, [](Caller& caller, const std::string&) { return caller.GetVersion().ok; });
}
BENCHMARK(BM_GetVersionRoundTrip)->Iterations(5000)->UseRealTime();

// From closing the connection of a caller that holds Shift to the release
// in the device record.
void BM_ReleaseAfterCallerGoes(benchmark::State& state) {
  if (NotRoot(state)) return;
  Running r;
  std::vector<double> samples;
  for (auto _ : state) {
    state.PauseTiming();
    Caller caller(r.bus.address());
    caller.Call("SimulateKeyDown", 16, r.token);
    const size_t from = r.service->Device().size();
    state.ResumeTiming();
    auto begin = std::chrono::steady_clock::now();
    caller.Close();
    const bool released = WaitForFile(r.service->device_log(), [&](const std::string&) {
      return r.service->Events(from).size() >= 2;
    });
    samples.push_back(micros_since(begin));
    if (!released) state.SkipWithError("no release");
  }
  vexa::bench_dbus::report(state, samples);
}
BENCHMARK(BM_ReleaseAfterCallerGoes)->Iterations(200)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
