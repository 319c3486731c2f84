// The in-process panel with the real key flow, pinyin engine module and
// windows:
// - the time from key_down of the space that ends "nihao" to the Commit
//   event carrying "你好", and the time of key_down of a letter while
//   composing, in the asynchronous key mode (goal: key_down to Commit under
//   1 ms at p99);
// - key to repainted candidate window: from key_down of a letter to the end
//   of the desktop composition window's next paint, in the asynchronous
//   (Arg 1) and the synchronous (Arg 0) key mode; goal p50 <= 3 ms and
//   p99 <= 8 ms in the asynchronous mode through the real windows on X11
//   (run it under Xvfb with QT_QPA_PLATFORM=xcb: `cmake --build <dir>
//   --target panel_repaint_bench`); and the UI-thread wake-ups per second of
//   idling after typing (goal 0).
// The p50 and p99 counters are in microseconds.
//
// Run from the build tree: it stages the shipped input method from the
// source and build trees into a temp application folder.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "typing_app.h"
#include "vexa/ime_ui/ime_ui.h"
#include "vexa/panel/ipanel.h"
#include "vexa/ui/ui_app.h"
#include "vexa/ui/ui_window.h"
#include "vexa/utility/identity.h"
#include "vexa/utility/key.h"

extern "C" {
vexa::panel::IPanel* acquire_inner_panel(const char* ini, const char* uid);
void destroy_inner_panel(vexa::panel::IPanel* panel);
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kValid = vexa::helper::kKeyStateValid;

std::string g_isp;
std::atomic<int64_t> g_commit_ns{0};  // steady clock of the last Commit

void OnEvent(int code, void*, const char*, unsigned long) {
  if (code == vexa::panel::IPanel::Commit) {
    g_commit_ns = Clock::now().time_since_epoch().count();
  }
}

void Report(benchmark::State& state, std::vector<double>& samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["p50_us"] = samples[samples.size() / 2];
  state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

struct Session {
  vexa::panel::IPanel* panel = nullptr;
  Session() {
    std::string uid = "bench#im.module=fcitx5|im.name=vexa";
    if (vexa::helper::signature_uid_with_comment(uid) != 0) abort();
    panel = acquire_inner_panel(g_isp.c_str(), uid.c_str());
    if (panel == nullptr || panel->create_windows() != 0) abort();
    panel->install(0, &OnEvent, nullptr);
  }
  ~Session() { destroy_inner_panel(panel); }
  void Key(int vk) {
    panel->key_down(vk | kValid);
    panel->key_up(vk | kValid);
  }
};

void BM_SpaceKeyDownToCommit(benchmark::State& state) {
  Session s;
  std::vector<double> samples;
  for (auto _ : state) {
    for (char c : std::string("NIHAO")) s.Key(c);
    g_commit_ns = 0;
    const auto begin = Clock::now();
    s.panel->key_down(32 | kValid);
    const int64_t committed = g_commit_ns;
    if (committed == 0) {
      state.SkipWithError("no commit");
      break;
    }
    const double us = (committed - begin.time_since_epoch().count()) / 1000.0;
    samples.push_back(us);
    state.SetIterationTime(us / 1e6);
    s.panel->key_up(32 | kValid);
  }
  Report(state, samples);
}
BENCHMARK(BM_SpaceKeyDownToCommit)->UseManualTime()->Iterations(2000);

void BM_LetterKeyDown(benchmark::State& state) {
  Session s;
  std::vector<double> samples;
  const std::string letters = "NIHAOZHONGGUO";
  size_t i = 0;
  for (auto _ : state) {
    if (i == letters.size()) {
      state.PauseTiming();
      s.Key(27);  // Escape: a fresh composition
      i = 0;
      state.ResumeTiming();
    }
    const auto begin = Clock::now();
    s.panel->key_down(letters[i] | kValid);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    s.panel->key_up(letters[i++] | kValid);
  }
  Report(state, samples);
}
BENCHMARK(BM_LetterKeyDown)->Iterations(5000);

// Paints of the desktop composition window, reported by the UI thread.
struct PaintWatch {
  std::mutex mutex;
  std::condition_variable painted;
  uint64_t count = 0;  // guarded by mutex
  Clock::time_point last;

  static PaintWatch& Get() {
    static PaintWatch watch;
    return watch;
  }
  static void OnPaint(CUIWindow* window) {
    if (window->GetWindowName() != "composition") return;
    PaintWatch& w = Get();
    std::lock_guard lock(w.mutex);
    ++w.count;
    w.last = Clock::now();
    w.painted.notify_all();
  }
  uint64_t Count() {
    std::lock_guard lock(mutex);
    return count;
  }
  // The time of the first paint after `seen` paints; nullopt after the
  // safety net (a key that changed nothing on show).
  std::optional<Clock::time_point> After(uint64_t seen) {
    std::unique_lock lock(mutex);
    if (!painted.wait_for(lock, std::chrono::seconds(2), [&] { return count > seen; }))
      return std::nullopt;
    return last;
  }
};

void BM_KeyToRepaint(benchmark::State& state) {
  const bool async = state.range(0) != 0;
  Session s;
  if (s.panel->rewrite_engine_stat("config_key_click_system_async", async ? "true" : "false",
                                   true) != 0 ||
      s.panel->show("composition") != 0) {
    state.SkipWithError("no panel");
    return;
  }
  PaintWatch& watch = PaintWatch::Get();
  CUIWindow::SetPaintObserver(&PaintWatch::OnPaint);
  std::vector<double> samples;
  const std::string letters = "WOSHIZHONGGUOREN";
  size_t i = 0;
  for (auto _ : state) {
    if (i == letters.size()) {
      const uint64_t seen = watch.Count();
      s.Key(27);  // Escape: a fresh composition, its window hidden
      (void)watch.After(seen);
      i = 0;
    }
    const uint64_t seen = watch.Count();
    const auto begin = Clock::now();
    s.Key(letters[i++]);
    const auto painted = watch.After(seen);
    if (!painted) {
      state.SkipWithError("a key left the window unpainted");
      break;
    }
    const double us = std::chrono::duration<double, std::micro>(*painted - begin).count();
    samples.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  CUIWindow::SetPaintObserver(nullptr);
  s.Key(27);
  // Idling: the UI thread must not wake while nothing is typed.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const uint64_t before = CUIApp::GetWakeUpCount();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  state.counters["idle_wakeups_per_s"] = (CUIApp::GetWakeUpCount() - before) / 2.0;
  Report(state, samples);
}
BENCHMARK(BM_KeyToRepaint)->Arg(1)->Arg(0)->UseManualTime()->Iterations(1000);

}  // namespace

int main(int argc, char** argv) {
  char folder[] = "/tmp/vexa-bench-panel-XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  const std::string root = folder;
  setenv("HOME", root.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
  setenv("VEXA_APP_DIR", (root + "/app").c_str(), 1);
  setenv("VEXA_SOURCE_DIR", VEXA_SOURCE_DIR, 1);
  setenv("VEXA_BINARY_DIR", VEXA_BINARY_DIR, 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  g_isp = vexa::test_files::stage_typing_app(
      "[runtime]\ntype=inner\n[client]\ninner=libvexa-panel-client-inner.so\n",
      {{"default.mode", "kb_zh_cn_pc_pinyin_26key"},
       {"default.language", "zh_cn"},
       {"key_click_system_async", "true"},
       {"repeat_key_throttle_enable", "false"}});
  CImeUI::InitApp(argc, argv, g_isp.c_str());
  benchmark::Initialize(&argc, argv);
  // The UI loop runs on this thread, the benchmarks on a worker, as in a
  // panel service.
  std::thread runner([] {
    while (!CUIApp::IsLoopRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    benchmark::RunSpecifiedBenchmarks();
    CImeUI::QuitMainLoop();
  });
  CImeUI::MainLoop();
  runner.join();
  benchmark::Shutdown();
  return 0;
}
