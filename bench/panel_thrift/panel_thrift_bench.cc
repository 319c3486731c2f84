// The panel Thrift service: KeyDown round trips over its Unix socket with the
// generated client, and the time from a panel event to the return of the
// long poll that carries it. The service runs in process over the scripted
// in-process panel, so the numbers are the transport's and the handler's.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "InputServicePanel.h"
#include "bench_util.h"
#include "thrift_panel_service.h"
#include "vexa/utility/identity.h"

namespace {

using vexa::bench::Clock;

struct Fixture {
  std::unique_ptr<vexa::panel::thrift::ThriftPanelService> service;
  std::string uid = "bench#im.module=fcitx5|im.name=vexa";
  Fixture() {
    service =
        std::make_unique<vexa::panel::thrift::ThriftPanelService>(vexa::bench::PrepareScratch());
    if (service->Start() != 0) abort();
    vexa::helper::signature_uid_with_comment(uid);
  }
  std::shared_ptr<vexa::panel::thrift::InputServicePanelClient> Connect() {
    vexa::helper::tagThriftConfigure config;
    config.socket_u_domain_cc = "$XDG_RUNTIME_DIR/vexa/panel.thrift";
    vexa::helper::ThriftTransport transport;
    vexa::helper::ThriftProtocol protocol;
    if (vexa::helper::ThriftClientInitialization(config, transport, protocol) != 0) abort();
    return std::make_shared<vexa::panel::thrift::InputServicePanelClient>(protocol);
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void BM_KeyDownRoundTrip(benchmark::State& state) {
  auto& f = Shared();
  auto client = f.Connect();
  client->KeyDown(f.uid, 65);  // the panel exists before timing
  std::vector<double> samples;
  for (auto _ : state) {
    const auto begin = Clock::now();
    benchmark::DoNotOptimize(client->KeyDown(f.uid, 65));
    samples.push_back(vexa::bench::MicrosSince(begin));
  }
  vexa::bench::ReportPercentiles(state, samples);
}
BENCHMARK(BM_KeyDownRoundTrip)->Iterations(20000);

// A poller thread keeps one long poll waiting; each iteration raises one
// event and waits until the poll that carries it has returned.
void BM_EventToPollReturn(benchmark::State& state) {
  auto& f = Shared();
  auto caller = f.Connect();
  auto poller = f.Connect();
  caller->KeyDown(f.uid, 65);
  std::mutex mutex;
  std::condition_variable returned;
  std::vector<Clock::time_point> returns;  // guarded by mutex
  std::atomic<bool> running{true};
  std::thread thread([&] {
    while (running) {
      std::vector<vexa::panel::thrift::Event> events;
      poller->AcquireEvent(events, f.uid);
      if (events.empty()) continue;
      std::lock_guard<std::mutex> lock(mutex);
      returns.push_back(Clock::now());
      returned.notify_all();
    }
  });
  std::vector<double> samples;
  for (auto _ : state) {
    std::unique_lock<std::mutex> lock(mutex);
    const size_t before = returns.size();
    lock.unlock();
    const auto raised = Clock::now();
    caller->RewriteEngineStat(f.uid, "test::emit", "1025:x", false);
    lock.lock();
    returned.wait(lock, [&] { return returns.size() > before; });
    samples.push_back(std::chrono::duration<double, std::micro>(returns.back() - raised).count());
  }
  running = false;
  caller->RewriteEngineStat(f.uid, "test::emit", "1025:end", false);
  thread.join();
  vexa::bench::ReportPercentiles(state, samples);
}
BENCHMARK(BM_EventToPollReturn)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
