// The Thrift panel client, obtained through the panel loader: key_down round
// trips over the Unix socket, and the time from an event the panel raises to
// the client's handler call on its event thread.
#include <condition_variable>
#include <mutex>

#include "bench_util.h"
#include "thrift_panel_service.h"
#include "vexa/panel/ipanel.h"
#include "vexa/panel/panel_client.h"
#include "vexa/utility/identity.h"

namespace {

using vexa::bench::Clock;

// Shared by both benchmarks, so `events` keeps growing across them and a waiter must compare it
// with a baseline it read earlier, not with a fixed number.
struct Fixture {
  std::unique_ptr<vexa::panel::thrift::ThriftPanelService> service;
  vexa::panel::IPanel* panel = nullptr;
  std::mutex mutex;
  std::condition_variable arrived;
  int events = 0;  // guarded by mutex

  // Order matters: PrepareScratch sets HOME and the XDG folders before the uid is signed, and the
  // service listens before the panel is acquired.
  Fixture() {
    const std::string ini = vexa::bench::PrepareScratch();
    service = std::make_unique<vexa::panel::thrift::ThriftPanelService>(ini);
    if (service->Start() != 0) abort();
    std::string uid = "bench#im.module=fcitx5|im.name=vexa";
    vexa::helper::signature_uid_with_comment(uid);
    const char* type = "ini";
    panel = acquire_panel(&type, ini.c_str(), uid.c_str());
    if (panel == nullptr) abort();
    panel->install(0, &Fixture::OnEvent, this);
  }
  // Runs on the client's event thread; `context` is the Fixture passed to install().
  static void OnEvent(int, void* context, const char*, unsigned long) {
    auto* f = static_cast<Fixture*>(context);
    std::lock_guard<std::mutex> lock(f->mutex);
    ++f->events;
    f->arrived.notify_all();
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void BM_ClientKeyDown(benchmark::State& state) {
  auto& f = Shared();
  // An untimed first call keeps first-use costs out of the samples.
  f.panel->key_down(65);
  std::vector<double> samples;
  for (auto _ : state) {
    const auto begin = Clock::now();
    benchmark::DoNotOptimize(f.panel->key_down(65));
    samples.push_back(vexa::bench::MicrosSince(begin));
  }
  vexa::bench::ReportPercentiles(state, samples);
}
BENCHMARK(BM_ClientKeyDown)->Iterations(20000);

void BM_ClientEventDelivery(benchmark::State& state) {
  auto& f = Shared();
  std::vector<double> samples;
  for (auto _ : state) {
    // Read before raising, and the lock is dropped again, since OnEvent needs it to count the
    // event.
    int before;
    {
      std::lock_guard<std::mutex> lock(f.mutex);
      before = f.events;
    }
    const auto raised = Clock::now();
    f.panel->rewrite_engine_stat("test::emit", "1025:x", false);
    std::unique_lock<std::mutex> lock(f.mutex);
    // An event that arrived before this wait already satisfies the predicate, so no wakeup is
    // lost. The sample includes waking this thread.
    f.arrived.wait(lock, [&] { return f.events > before; });
    samples.push_back(vexa::bench::MicrosSince(raised));
  }
  // With 2000 sorted samples, p50 is index 1000 and p99 index 1980.
  vexa::bench::ReportPercentiles(state, samples);
}
BENCHMARK(BM_ClientEventDelivery)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
