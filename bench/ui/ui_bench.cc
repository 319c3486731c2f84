// A candidate window of 10 CJK candidates: building and painting it, and
// repainting after the composition text changes; then the default skin's
// desktop composition window redrawn for a keystroke, from a scripted result
// and through the real key flow and pinyin engine. Goal: the whole keystroke
// under 2 ms at p99 (the p50 and p99 counters, in microseconds); at device
// scale 2 (the /2 runs) within twice the time at scale 1.
//
// Run with QT_QPA_PLATFORM=offscreen, from the build tree (it finds the
// default skin and the pinyin dictionary there).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ime_test_util.h"
#include "keyflow_callback.h"
#include "vexa/engine/engine_client.h"
#include "vexa/ui/ui_app.h"
#include "vexa/ui/ui_builder.h"
#include "vexa/ui/ui_controls.h"
#include "vexa/ui/ui_resource.h"
#include "vexa/ui/ui_window.h"
#include "vexa/utility/key.h"
#include "window_ime.h"
#include "window_pc_composition.h"

namespace {

namespace fs = std::filesystem;

const char* kStyles = R"(<Global>
  <Font id="14" name="Microsoft YaHei" size="14"/>
  <Font id="18" name="Microsoft YaHei" size="18" default="true"/></Global>)";

const char* kCandidates[] = {"你好", "拟好", "你", "泥", "尼", "倪", "逆", "腻", "妮", "霓虹"};

std::string Layout() {
  std::string xml = R"(<VerticalLayout bkcolor="#fff8f8f8" inset="6,4,6,4" childpadding="2"
                         adapttochildsize="true" borderround="6,6">
      <Label name="composition" font="14" textcolor="#ff3070c0" height="22"/>
      <HorizontalLayout name="cands" childpadding="8" height="30" adapttochildsize="true">)";
  for (int i = 0; i < 10; ++i) {
    xml += "<Label font=\"18\" textcolor=\"#ff202020\" textpadding=\"4,0,4,0\" text=\"" +
           std::to_string(i + 1) + "." + kCandidates[i] + "\"/>";
  }
  return xml + "</HorizontalLayout></VerticalLayout>";
}

struct CandidateWindow {
  StyleManager styles;
  CUIWindow window;
  CandidateWindow() {
    CDialogBuilder::ParseStyleText(kStyles, &styles, nullptr);
    window.SetStyleCustom(&styles);
    CDialogBuilder builder;
    window.AttachRoot(builder.CreateFromText(Layout(), nullptr, &window));
    window.ReSize(window.GetRoot()->EstimateSize({0, 0}));
    window.Paint();
  }
};

// Per-iteration times as p50 and p99 counters (microseconds).
class Percentiles {
 public:
  void Start() { start_ = std::chrono::steady_clock::now(); }
  void Stop() {
    times_.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start_)
            .count());
  }
  void Report(benchmark::State& state) {
    if (times_.empty()) return;
    std::sort(times_.begin(), times_.end());
    state.counters["p50_us"] = times_[times_.size() / 2];
    state.counters["p99_us"] = times_[std::min(times_.size() - 1, times_.size() * 99 / 100)];
  }

 private:
  std::chrono::steady_clock::time_point start_;
  std::vector<double> times_;
};

void BM_BuildAndPaint(benchmark::State& state) {
  for (auto _ : state) {
    CandidateWindow w;
    benchmark::DoNotOptimize(w.window.GetPaintCount());
  }
  CandidateWindow w;
  state.counters["width"] = static_cast<double>(w.window.GetSize().cx);
}
BENCHMARK(BM_BuildAndPaint)->Unit(benchmark::kMicrosecond);

// The argument is the window's device scale (1 or 2): at 2 every paint
// fills four times the pixels.
void BM_RepaintAfterTextChange(benchmark::State& state) {
  CandidateWindow w;
  w.window.OnScaleChange(static_cast<double>(state.range(0)), static_cast<double>(state.range(0)),
                         true);
  w.window.Paint();
  auto* composition = static_cast<CUILabel*>(w.window.FindControl("composition"));
  const char* texts[] = {"ni", "nih", "nihao"};
  size_t i = 0;
  for (auto _ : state) {
    composition->SetText(texts[i++ % 3]);
    w.window.Paint();
  }
}
BENCHMARK(BM_RepaintAfterTextChange)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

std::string SkinParent() { return VEXA_BENCH_SKIN_PARENT; }

std::string WriteUiIni() {
  const std::string path = (fs::temp_directory_path() / "vexa-ui-bench.ini").string();
  ::setenv("VEXA_TEST_SCRATCH", fs::temp_directory_path().c_str(), 1);
  ::setenv("VEXA_SKIN_PARENT", SkinParent().c_str(), 1);
  return vexa::ime_ui::test::WriteUiIni("vexa-ui-bench.ini");
}

// Keystroke to redraw of the default skin's desktop composition window with
// 10 candidates that change with every key.
void BM_KeystrokeRedrawDefaultSkin(benchmark::State& state) {
  vexa::ime_ui::test::FakeCallback callback;
  vexa::ime_ui::test::FakeNotify notify;
  callback.states[eInputState::result_changed] = 1;
  callback.states[eInputState::pc_composition_show_predict] = 1;
  callback.states[eInputState::pc_cands_size] = 18;
  callback.states[eInputState::pc_comps_size] = 14;
  CWindowIme ime(WriteUiIni());
  ime.Init(&callback, &notify);
  ime.CreateImeWindow(nullptr);
  ime.Show("softkeyboard", false);
  ime.Show("composition", true);
  CWindowPcComposition* win = ime.GetPcCompWnd();
  // A first key shows the window (which fits itself to the screen once);
  // the device scale is set after it.
  callback.result.candidates.assign(std::begin(kCandidates), std::end(kCandidates));
  callback.result.composition = "n";
  ime.KeyDown('N', 0);
  const double scale = static_cast<double>(state.range(0));
  win->OnScaleChange(scale, scale, true);
  Percentiles times;
  int key = 0;
  for (auto _ : state) {
    state.PauseTiming();
    callback.result.composition = std::string("nihao").substr(0, 1 + key % 5);
    callback.result.candidates.clear();
    for (int i = 0; i < 10; ++i) callback.result.candidates.push_back(kCandidates[(i + key) % 10]);
    callback.result.page_size = 10;
    ++key;
    state.ResumeTiming();
    times.Start();
    ime.KeyDown('A' + key % 26, 0);
    win->Paint();
    times.Stop();
  }
  times.Report(state);
  state.counters["width"] = static_cast<double>(win->GetSize().cx);
  state.counters["device_width"] = static_cast<double>(win->GetDeviceSize().cx);
}
BENCHMARK(BM_KeystrokeRedrawDefaultSkin)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// Keystroke through the key flow and the pinyin engine module to the redraw:
// "nihao" typed again and again, Escape in between.
void BM_KeystrokeThroughKeyflow(benchmark::State& state) {
  const fs::path app = fs::temp_directory_path() / "vexa-ui-bench-app";
  fs::create_directories(app / "share/dict/pinyin");
  fs::copy(fs::path(VEXA_BENCH_DATA) / "etc", app / "etc",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  fs::copy_file(VEXA_BENCH_PINYIN_DICT,
                app / "share/dict/pinyin" / fs::path(VEXA_BENCH_PINYIN_DICT).filename(),
                fs::copy_options::overwrite_existing);
  ::setenv("VEXA_APP_DIR", app.c_str(), 1);
  const char* type = "ini";
  const std::string ise = (app / "etc/modules/im/fcitx5/vexa/ise.ini").string();
  is::engine::IEngine* engine =
      acquire_engine(&type, ise.c_str(), "bench#im.module=fcitx5|im.name=vexa");
  if (!engine) {
    state.SkipWithError("no engine");
    return;
  }
  std::vector<std::string> names;
  vexa::keyflow::IKeyFlow::AcquireAllStageNames(names);
  std::unique_ptr<vexa::keyflow::IKeyFlow> flow(
      vexa::keyflow::IKeyFlow::CreateKeyflowByNames(names, engine));
  flow->SetMode("kb_zh_cn_pc_pinyin_26key", "zh_cn", vexa::keyflow::IKeyFlow::t_mode_from::stage);
  flow->SetContextBooleanValue(vexa::keyflow::t_context_id::config_repeat_key_throttle_enable,
                               false, true);
  {
    vexa::ime_ui::test::KeyflowCallback callback(flow.get());
    vexa::ime_ui::test::FakeNotify notify;
    CWindowIme ime(WriteUiIni());
    ime.Init(&callback, &notify);
    ime.CreateImeWindow(nullptr);
    ime.Show("softkeyboard", false);
    ime.Show("composition", true);
    CWindowPcComposition* win = ime.GetPcCompWnd();
    Percentiles times;
    const std::string keys = "NIHAO\x1b";
    size_t i = 0;
    for (auto _ : state) {
      const int vk = keys[i++ % keys.size()] | vexa::helper::kKeyStateValid;
      times.Start();
      ime.KeyDown(vk, 0);
      ime.KeyUp(vk, 0);
      win->Paint();
      times.Stop();
    }
    times.Report(state);
  }
  flow.reset();
  destroy_engine(type, engine);
}
BENCHMARK(BM_KeystrokeThroughKeyflow)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  CUIApp::Init(argc, argv);
  CResourceMgr::SetImageSearchPriority({"png"});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
