// The engine D-Bus services end to end: push_chars + acquire_result per
// keystroke through the D-Bus client, the bus, the service and a processor
// running the pinyin module, against the same keystroke on the in-process
// engine; and the time from a killed processor to the next successful call.
// Goals: overhead at most 0.5 ms at p50, total p99 at most 2 ms, recovery
// p99 at most 500 ms; the Qt D-Bus service within 20 % of the GDBus service
// at p50 and p99.
//
// BM_BusFloor is what no service can go below on the machine: a keystroke's
// two round trips through the same bus to the running service, answered by
// GDBus itself (org.freedesktop.DBus.Peer.Ping) without any handler of ours
// or a processor behind it.
//
// The repair rows (BM_Repair): "ni", the processor killed or hung or the
// service killed, then "hao" until 你好 commits; the stall rows (BM_Stall):
// the service stopped 1.3 s while a key waits mid-word, keys both typed raw
// and applied (goal: 0) and the longest wait. The same through a real Fcitx 5,
// whose own bound decides what is typed raw: engine_dbus_stall_bench
// (bench/common/stall_e2e.py).
//
// Run with VEXA_TEST_SCRATCH, HOME, XDG_RUNTIME_DIR and VEXA_APP_DIR pointing
// at a scratch folder, and VEXA_SOURCE_DIR / VEXA_BINARY_DIR at the trees
// (as the tests do).
#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <signal.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "../common/repair_typing.h"
#include "../panel_dbus/percentiles.h"
#include "file_text.h"
#include "service_harness.h"
#include "typing_app.h"
#include "vexa/engine/engine_client.h"
#include "vexa/engine/iengine.h"

namespace {

namespace fs = std::filesystem;
using vexa::bench_dbus::micros_since;

const char kIdentity[] = "bench#im.module=fcitx5|im.name=vexa";
const char kKeys[] = "nihao";

pid_t owner_pid();
void end_owner();

// The staged input method (pinyin module, lexicon) and the engine host; the
// bus activates the service of `type` on the first call.
struct Stage {
  std::string ise;  // the input method's engine INI
  std::string services;
  std::unique_ptr<vexa::test_service::PrivateBus> bus;

  Stage() {
    const std::string isp = vexa::test_files::stage_typing_app("[runtime]\ntype=inner\n");
    ise = (fs::path(isp).parent_path() / "ise.ini").string();
    services = vexa::test_service::scratch() + "/bench-services";
    fs::create_directories(services);
  }

  std::string active;  // the type of the last activation file

  void activate(const std::string& type) {
    if (!active.empty() && active != type) end_owner();
    active = type;
    const std::string ini = vexa::test_service::stage_application(
        VEXA_BENCH_ENGINE_HOST, fs::path(VEXA_BENCH_SERVICE_DIR).string(),
        {"libvexa-engine-service-thrift.so", "libvexa-engine-service-" + type + ".so"},
        "engine.ini",
        "[runtime]\ntype = inner\n[client]\ninner = libvexa-engine-client-inner.so\nthrift = "
        "libvexa-engine-client-thrift.so\n");
    std::ofstream(services + "/com.vexa.engine.service")
        << "[D-BUS Service]\nName=com.vexa.engine\nExec=" << std::getenv("VEXA_APP_DIR")
        << "/bin/vexa-engine-service --type=" << type << " --ini=" << ini << "\n";
    if (!bus) bus = std::make_unique<vexa::test_service::PrivateBus>(services);
  }
};

// The process that owns "com.vexa.engine" (-1 when none).
pid_t owner_pid() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", "com.vexa.engine"), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return -1;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

// Ends the service of another type that the bus activated before, so that
// the next call activates the one asked for.
void end_owner() {
  const pid_t pid = owner_pid();
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 3000 && owner_pid() == pid; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

Stage& stage() {
  static Stage s;
  return s;
}

is::engine::IEngine* open(const std::string& type, std::string& resolved) {
  if (QCoreApplication::instance() == nullptr) {
    static int argc = 1;
    static char name[] = "bench";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
  }
  // The in-process engine reads the input method's engine INI; a D-Bus client
  // an INI that names its library.
  std::string path = stage().ise;
  if (type != "inner") {
    stage().activate(type);
    path = vexa::test_service::scratch() + "/bench-" + type + ".ini";
    vexa::test_files::write_file(path, "[runtime]\ntype=" + type + "\n[client]\n" + type + "=" +
                                           VEXA_BENCH_CLIENT_DIR + "/libvexa-engine-client-" +
                                           type + ".so\n");
  }
  const char* t = "ini";
  is::engine::IEngine* engine = acquire_engine(&t, path.c_str(), kIdentity);
  resolved = t != nullptr ? t : "";
  if (engine != nullptr) (void)engine->set_mode("kb_zh_cn_pc_pinyin_26key", "zh_cn");
  return engine;
}

// One keystroke of "nihao" (the composition starts again every five keys,
// untimed): push_chars and acquire_result; the time it took in microseconds.
double keystroke(is::engine::IEngine* engine, int index, int& code) {
  if (index % 5 == 0) (void)engine->clear();
  auto begin = std::chrono::steady_clock::now();
  std::vector<int> out;
  code = engine->push_chars({kKeys[index % 5]}, out);
  is::engine::tagResult result;
  code |= engine->acquire_result(result);
  return micros_since(begin);
}

void BM_Keystroke(benchmark::State& state, const char* type) {
  std::string resolved;
  is::engine::IEngine* engine = open(type, resolved);
  if (engine == nullptr) {
    state.SkipWithError("no engine");
    return;
  }
  int code = 0;
  for (int i = 0; i < 50; ++i) (void)keystroke(engine, i, code);  // warm
  std::vector<double> samples;
  int i = 0;
  for (auto _ : state) samples.push_back(keystroke(engine, i++, code));
  vexa::bench_dbus::report(state, samples);
  destroy_engine(resolved.c_str(), engine);
}

// The processor of the service's only identity: the child of the name's owner.
pid_t processor_pid() {
  const pid_t service = owner_pid();
  if (service <= 0) return -1;
  // Processors are forked by one of the service's threads.
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(service) + "/task")) {
    const std::string children = vexa::test_files::read_file((task.path() / "children").string());
    if (!children.empty()) return static_cast<pid_t>(std::stol(children));
  }
  return -1;
}

void BM_Recovery(benchmark::State& state, const char* type) {
  std::string resolved;
  is::engine::IEngine* engine = open(type, resolved);
  if (engine == nullptr) {
    state.SkipWithError("no engine");
    return;
  }
  std::vector<double> samples;
  for (auto _ : state) {
    int code = 0;
    (void)keystroke(engine, 1, code);
    const pid_t pid = processor_pid();
    if (pid <= 0) {
      state.SkipWithError("no processor");
      break;
    }
    kill(pid, SIGKILL);
    auto begin = std::chrono::steady_clock::now();
    code = -1;
    for (int tries = 0; tries < 100 && code != 0; ++tries) (void)keystroke(engine, 1, code);
    samples.push_back(micros_since(begin));
  }
  vexa::bench_dbus::report(state, samples);
  destroy_engine(resolved.c_str(), engine);
}

// The processor of the identity whose name starts with `who`.
pid_t processor_of(const std::string& who) {
  const pid_t service = owner_pid();
  if (service <= 0) return -1;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(service) + "/task")) {
    std::istringstream children(vexa::test_files::read_file((task.path() / "children").string()));
    for (pid_t child; children >> child;) {
      const std::string cmdline =
          vexa::test_files::read_file("/proc/" + std::to_string(child) + "/cmdline");
      if (cmdline.find("--uid=" + who) != std::string::npos) return child;
    }
  }
  return -1;
}

// `none`: the same typing with a pause and no fault (the machine's floor for
// the rows of another identity).
enum class Fault { none, kill, hang, restart };
// What `none` waits in place of a fault: about as long as a hang's repair, so
// that the other identity types as many keys as during one.
constexpr auto kQuietStretch = std::chrono::milliseconds(450);

// The repair row's typing (type_through_fault) around `fault`.
double through_fault(is::engine::IEngine* engine, Fault fault, int& bad) {
  const pid_t processor = processor_of("bench");
  const double us = vexa::bench_repair::type_through_fault(
      engine,
      [&] {
        if (fault == Fault::none) {
          std::this_thread::sleep_for(kQuietStretch);
          return;
        }
        if (fault != Fault::restart) {
          // Never kill(-1): a processor not found would stop every process.
          if (processor > 0) kill(processor, fault == Fault::hang ? SIGSTOP : SIGKILL);
          return;
        }
        const pid_t service = owner_pid();
        if (service <= 0) return;
        kill(service, SIGKILL);
        for (int i = 0; i < 3000 && owner_pid() == service; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      },
      bad);
  if (fault == Fault::hang && processor > 0)
    kill(processor, SIGKILL);  // when the service has not yet
  return us;
}

void BM_Repair(benchmark::State& state, const char* type, Fault fault) {
  std::string resolved;
  is::engine::IEngine* engine = open(type, resolved);
  if (engine == nullptr) {
    state.SkipWithError("no engine");
    return;
  }
  std::vector<double> samples;
  int bad = 0;
  for (auto _ : state) samples.push_back(through_fault(engine, fault, bad));
  vexa::bench_dbus::report(state, samples);
  state.counters["wrong_commits"] = bad;
  destroy_engine(resolved.c_str(), engine);
}

// The service stopped for kStall while a key waits mid-word (type_through_stall):
// keys both typed raw and applied (goal: 0), the client's longest wait for a
// key, and the commits that were not 你好.
constexpr auto kStall = std::chrono::milliseconds(1300);

void BM_Stall(benchmark::State& state, const char* type) {
  std::string resolved;
  is::engine::IEngine* engine = open(type, resolved);
  if (engine == nullptr) {
    state.SkipWithError("no engine");
    return;
  }
  vexa::bench_repair::StallCount count;
  for (auto _ : state) {
    const pid_t service = owner_pid();
    if (service <= 0) {
      state.SkipWithError("no service");
      break;
    }
    vexa::bench_repair::type_through_stall(
        engine, [service] { vexa::bench_repair::stop_process(service); },
        [service] { kill(service, SIGCONT); }, kStall, count);
  }
  state.counters["keys_typed_and_applied"] = count.both;
  state.counters["keys_failed"] = count.raw;
  state.counters["wrong_commits"] = count.wrong;
  state.counters["longest_wait_ms"] = count.longest_wait_us / 1000.0;
  destroy_engine(resolved.c_str(), engine);
}

// A second identity types while the first one's processor is killed or hangs
// and is repaired; its worst keystroke per repair (goal: 50 ms). With no fault,
// the worst keystroke of the same stretch of typing: what the machine allows.
void BM_OtherIdentityDuring(benchmark::State& state, const char* type, Fault fault) {
  std::string resolved;
  is::engine::IEngine* engine = open(type, resolved);
  const char* t = "ini";
  const std::string path = vexa::test_service::scratch() + "/bench-" + std::string(type) + ".ini";
  is::engine::IEngine* other =
      acquire_engine(&t, path.c_str(), "other#im.module=fcitx5|im.name=vexa");
  if (engine == nullptr || other == nullptr ||
      other->set_mode("kb_zh_cn_pc_pinyin_26key", "zh_cn") != 0) {
    state.SkipWithError("no engine");
    return;
  }
  std::vector<double> samples;
  int bad = 0;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    double worst = 0;
    std::thread typing([&] {
      int code = 0;
      for (int i = 0; !done; ++i) worst = std::max(worst, keystroke(other, i, code));
    });
    (void)through_fault(engine, fault, bad);
    done = true;
    typing.join();
    samples.push_back(worst);
  }
  vexa::bench_dbus::report(state, samples);
  destroy_engine(t, other);
  destroy_engine(resolved.c_str(), engine);
}

// The other identity's worst keystroke in 50 typed right after 130 identities
// came and went (SetMode, then Destroy, straight on the bus): nothing they
// left may slow it (goal: as BM_OtherIdentityDuring with no fault).
void BM_OtherIdentityAfterMany(benchmark::State& state, const char* type) {
  std::string resolved;
  is::engine::IEngine* other = open(type, resolved);
  if (other == nullptr) {
    state.SkipWithError("no engine");
    return;
  }
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  auto call = [bus](const char* method, GVariant* args) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "com.vexa.engine", "/com/vexa/engine", "com.vexa.engine", method, args,
        G_VARIANT_TYPE("(i)"), G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
  };
  std::vector<double> samples;
  int round = 0;
  for (auto _ : state) {
    for (int i = 0; i < 130; ++i) {
      const std::string uid = "passing-" + std::to_string(round) + "-" + std::to_string(i) +
                              "#im.module=fcitx5|im.name=vexa";
      call("SetMode", g_variant_new("(sss)", uid.c_str(), "kb_zh_cn_pc_pinyin_26key", "zh_cn"));
      call("Destroy", g_variant_new("(s)", uid.c_str()));
    }
    ++round;
    double worst = 0;
    int code = 0;
    for (int i = 0; i < 50; ++i) worst = std::max(worst, keystroke(other, i, code));
    samples.push_back(worst);
  }
  vexa::bench_dbus::report(state, samples);
  if (!samples.empty())
    state.counters["worst_us"] = *std::max_element(samples.begin(), samples.end());
  g_object_unref(bus);
  destroy_engine(resolved.c_str(), other);
}

// Two Peer.Ping round trips to the service of `type`, as a keystroke's two
// calls would go.
void BM_BusFloor(benchmark::State& state, const char* type) {
  stage().activate(type);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  auto ping = [bus]() {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "com.vexa.engine", "/com/vexa/engine", "org.freedesktop.DBus.Peer", "Ping", nullptr,
        G_VARIANT_TYPE_UNIT, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  };
  for (int i = 0; i < 50; ++i) {
    if (!ping()) {
      state.SkipWithError("no service");
      g_object_unref(bus);
      return;
    }
  }
  std::vector<double> samples;
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    (void)ping();
    (void)ping();
    samples.push_back(micros_since(begin));
  }
  vexa::bench_dbus::report(state, samples);
  g_object_unref(bus);
}

BENCHMARK_CAPTURE(BM_Keystroke, inner, "inner")->Iterations(5000);
BENCHMARK_CAPTURE(BM_Keystroke, gdbus, "gdbus")->Iterations(5000);
BENCHMARK_CAPTURE(BM_BusFloor, gdbus, "gdbus")->Iterations(5000);
BENCHMARK_CAPTURE(BM_Recovery, gdbus, "gdbus")->Iterations(30);
BENCHMARK_CAPTURE(BM_Keystroke, qdbus, "qdbus")->Iterations(5000);
BENCHMARK_CAPTURE(BM_Recovery, qdbus, "qdbus")->Iterations(30);
BENCHMARK_CAPTURE(BM_Repair, gdbus_kill, "gdbus", Fault::kill)->Iterations(20);
BENCHMARK_CAPTURE(BM_Repair, gdbus_hang, "gdbus", Fault::hang)->Iterations(20);
BENCHMARK_CAPTURE(BM_Repair, gdbus_restart, "gdbus", Fault::restart)->Iterations(10);
BENCHMARK_CAPTURE(BM_Stall, gdbus, "gdbus")->Iterations(5)->UseRealTime();
BENCHMARK_CAPTURE(BM_OtherIdentityDuring, gdbus_none, "gdbus", Fault::none)->Iterations(10);
BENCHMARK_CAPTURE(BM_OtherIdentityDuring, gdbus_kill, "gdbus", Fault::kill)->Iterations(10);
BENCHMARK_CAPTURE(BM_OtherIdentityDuring, gdbus_hang, "gdbus", Fault::hang)->Iterations(10);
BENCHMARK_CAPTURE(BM_Repair, qdbus_kill, "qdbus", Fault::kill)->Iterations(20);
BENCHMARK_CAPTURE(BM_Repair, qdbus_hang, "qdbus", Fault::hang)->Iterations(20);
BENCHMARK_CAPTURE(BM_Repair, qdbus_restart, "qdbus", Fault::restart)->Iterations(10);
BENCHMARK_CAPTURE(BM_Stall, qdbus, "qdbus")->Iterations(5)->UseRealTime();
BENCHMARK_CAPTURE(BM_OtherIdentityDuring, qdbus_none, "qdbus", Fault::none)->Iterations(10);
BENCHMARK_CAPTURE(BM_OtherIdentityDuring, qdbus_kill, "qdbus", Fault::kill)->Iterations(10);
BENCHMARK_CAPTURE(BM_OtherIdentityDuring, qdbus_hang, "qdbus", Fault::hang)->Iterations(10);
BENCHMARK_CAPTURE(BM_OtherIdentityAfterMany, gdbus, "gdbus")->Iterations(3);
BENCHMARK_CAPTURE(BM_OtherIdentityAfterMany, qdbus, "qdbus")->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
