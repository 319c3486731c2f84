// The panel services on a private bus with the scripted panel: KeyDown round
// trip (a plain GDBus caller), the time from a panel event to the Commit
// signal at the caller, and D-Bus activation to the first answer. Goals:
// p99 under 0.5 ms, activation under 1 s.
//
// Run with VEXA_TEST_SCRATCH, HOME, XDG_CONFIG_HOME and VEXA_APP_DIR pointing
// at a scratch folder (as the tests do).
#include <benchmark/benchmark.h>

#include <memory>

#include "file_text.h"
#include "harness.h"
#include "percentiles.h"

namespace {

using namespace vexa::test_panel;
using vexa::bench_dbus::micros_since;

struct Running {
  PrivateBus bus;
  std::unique_ptr<ServiceProcess> service;
  std::unique_ptr<BusCaller> caller;
  std::string uid = signed_identity("bench#im.module=fcitx5|im.name=vexa");

  explicit Running(const std::string& plugin) {
    std::string ini = stage_application(build_paths().scripted_panel);
    service = std::make_unique<ServiceProcess>(plugin, ini);
    caller = std::make_unique<BusCaller>();
    caller->wait_for_service();
    caller->call_ret("KeyDown", g_variant_new("(su)", uid.c_str(), 65u));
  }
};

void BM_KeyDownRoundTrip(benchmark::State& state, const char* plugin) {
  setenv("VEXA_SCRIPTED_PANEL_LOG", "/dev/null", 1);
  Running r(plugin);
  std::vector<double> samples;
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(
        r.caller->call_ret("KeyDown", g_variant_new("(su)", r.uid.c_str(), 65u)));
    samples.push_back(micros_since(begin));
  }
  vexa::bench_dbus::report(state, samples);
}
BENCHMARK_CAPTURE(BM_KeyDownRoundTrip, gdbus, "libvexa-panel-service-gdbus.so")->Iterations(5000);
BENCHMARK_CAPTURE(BM_KeyDownRoundTrip, qdbus, "libvexa-panel-service-qdbus.so")->Iterations(5000);

// From the call that makes the panel raise Commit to the signal's arrival.
void BM_CommitSignalLatency(benchmark::State& state) {
  Running r("libvexa-panel-service-gdbus.so");
  std::vector<double> samples;
  for (auto _ : state) {
    r.caller->clear_signals();
    auto begin = std::chrono::steady_clock::now();
    r.caller->call_ret("RewriteEngineStat",
                       g_variant_new("(sssb)", r.uid.c_str(), "script.emit", "1025:x", 0));
    r.caller->wait_signals(1);
    samples.push_back(micros_since(begin));
  }
  vexa::bench_dbus::report(state, samples);
}
BENCHMARK(BM_CommitSignalLatency)->Iterations(2000);

// The first KeyDown on a bus whose service is started by activation.
void BM_ActivationToFirstAnswer(benchmark::State& state) {
  std::string dir = std::string(getenv("VEXA_TEST_SCRATCH")) + "/services";
  std::string text = vexa::test_files::read_file(VEXA_BENCH_ACTIVATION_FILE);
  std::string app = getenv("VEXA_APP_DIR");
  for (auto at = text.find("@VEXA_APP_DIR@"); at != std::string::npos;
       at = text.find("@VEXA_APP_DIR@")) {
    text.replace(at, 14, app);
  }
  vexa::test_files::write_file(dir + "/com.vexa.panel.service", text);
  stage_application(build_paths().scripted_panel);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  std::string uid = signed_identity("bench#im.module=fcitx5|im.name=vexa");
  std::vector<double> samples;
  for (auto _ : state) {
    PrivateBus bus(dir);
    BusCaller caller;
    auto begin = std::chrono::steady_clock::now();
    caller.call_ret("KeyDown", g_variant_new("(su)", uid.c_str(), 65u));
    samples.push_back(micros_since(begin));
    state.PauseTiming();
    // The activated service ends when its bus goes (GDBus exits on close).
    state.ResumeTiming();
  }
  vexa::bench_dbus::report(state, samples);
}
BENCHMARK(BM_ActivationToFirstAnswer)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
