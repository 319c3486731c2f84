// The D-Bus panel clients against the GDBus panel service (scripted panel):
// key_down round trip per transport through the loader, and a bare sd-bus
// call of the same method as the anchor. Goals: p99 under 0.5 ms for sd-bus
// and libdbus; overhead over the bare call under 0.05 ms. Also the stop of
// the clients' loop objects.
//
// Run with VEXA_TEST_SCRATCH, HOME, XDG_CONFIG_HOME and VEXA_APP_DIR pointing
// at a scratch folder (as the tests do).
#include <benchmark/benchmark.h>
#include <systemd/sd-bus.h>

#include <QCoreApplication>
#include <memory>

#include "../panel_dbus/percentiles.h"
#include "file_text.h"
#include "harness.h"
#include "vexa/panel/ipanel.h"
#include "vexa/panel/panel_client.h"
#include "vexa/panel_dbus/dbus_panel.h"
#include "vexa/panel_dbus/sdbus_panel.h"

namespace {

using namespace vexa::test_panel;
using vexa::bench_dbus::micros_since;

struct Service {
  PrivateBus bus;
  std::unique_ptr<ServiceProcess> service;
  Service() {
    setenv("VEXA_SCRIPTED_PANEL_LOG", "/dev/null", 1);
    service = std::make_unique<ServiceProcess>("libvexa-panel-service-gdbus.so",
                                               stage_application(build_paths().scripted_panel));
    BusCaller().wait_for_service();
  }
};

Service& shared() {
  static Service service;
  return service;
}

const std::string kIdentity = "bench#im.module=fcitx5|im.name=vexa";

void BM_ClientKeyDown(benchmark::State& state, const char* transport) {
  shared();
  if (std::string(transport) == "qdbus" && QCoreApplication::instance() == nullptr) {
    static int argc = 1;
    static char name[] = "bench";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
  }
  std::string ini = std::string(getenv("VEXA_TEST_SCRATCH")) + "/" + transport + ".ini";
  vexa::test_files::write_file(ini, std::string("[runtime]\ntype=") + transport + "\n[client]\n" +
                                        transport + "=" + VEXA_BENCH_CLIENT_DIR +
                                        "/libvexa-panel-client-" + transport + ".so\n");
  const char* type = "ini";
  vexa::panel::IPanel* panel =
      acquire_panel(&type, ini.c_str(), signed_identity(kIdentity).c_str());
  if (panel == nullptr) {
    state.SkipWithError("no panel");
    return;
  }
  panel->key_down(65);
  std::vector<double> samples;
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(panel->key_down(65));
    samples.push_back(micros_since(begin));
  }
  vexa::bench_dbus::report(state, samples);
  destroy_panel(type, panel);
}
BENCHMARK_CAPTURE(BM_ClientKeyDown, sdbus, "sdbus")->Iterations(5000);
BENCHMARK_CAPTURE(BM_ClientKeyDown, dbus, "dbus")->Iterations(5000);
BENCHMARK_CAPTURE(BM_ClientKeyDown, gdbus, "gdbus")->Iterations(5000);
BENCHMARK_CAPTURE(BM_ClientKeyDown, qdbus, "qdbus")->Iterations(5000);

// The anchor: the same KeyDown as one bare sd-bus call.
void BM_BareSdbusKeyDown(benchmark::State& state) {
  shared();
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) {
    state.SkipWithError("no bus");
    return;
  }
  std::string uid = signed_identity(kIdentity);
  std::vector<double> samples;
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    sd_bus_message* reply = nullptr;
    sd_bus_call_method(bus, "com.vexa.panel", "/com/vexa/panel", "com.vexa.panel", "KeyDown",
                       nullptr, &reply, "su", uid.c_str(), 65u);
    sd_bus_message_unref(reply);
    samples.push_back(micros_since(begin));
  }
  vexa::bench_dbus::report(state, samples);
  sd_bus_flush_close_unref(bus);
}
BENCHMARK(BM_BareSdbusKeyDown)->Iterations(5000);

// How long stop() of a running loop object takes (it joins the loop's
// thread). Goals: under 50 ms for the libdbus loop (its dispatch round),
// under 1 ms for the sd-bus loop (woken at once).
template <typename Client, typename Loop, typename... Args>
void LoopStop(benchmark::State& state, Args... args) {
  shared();
  std::string ini = std::string(getenv("VEXA_TEST_SCRATCH")) + "/loop.ini";
  vexa::test_files::write_file(
      ini, "[sdbus]\ncreate_sdbus_by_self=true\n[dbus]\nuse_private_connection=true\n");
  Client client(ini, signed_identity(kIdentity));
  Loop loop(&client, args...);
  std::vector<double> samples;
  for (auto _ : state) {
    loop.start();
    auto begin = std::chrono::steady_clock::now();
    loop.stop();
    samples.push_back(micros_since(begin));
  }
  vexa::bench_dbus::report(state, samples);
}
void BM_DbusLoopStop(benchmark::State& state) {
  LoopStop<vexa::panel::CDBusPanel, vexa::panel::CDBUSPanelExtend0>(state, false);
}
void BM_SdbusLoopStop(benchmark::State& state) {
  LoopStop<vexa::panel::CSDBusPanel, vexa::panel::CSBUSPanelExtend0>(state);
}
BENCHMARK(BM_DbusLoopStop)->Iterations(100);
BENCHMARK(BM_SdbusLoopStop)->Iterations(100);

}  // namespace

BENCHMARK_MAIN();
