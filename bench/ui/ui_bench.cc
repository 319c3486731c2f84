// A candidate window of 10 CJK candidates: building and painting it, and
// repainting after the composition text changes. Goal: a repaint under
// 2 ms, so a keystroke's redraw never costs a frame.
//
// Run with QT_QPA_PLATFORM=offscreen.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "vexa/ui/ui_app.h"
#include "vexa/ui/ui_builder.h"
#include "vexa/ui/ui_controls.h"
#include "vexa/ui/ui_window.h"

namespace {

const char* kStyles = R"(<Global>
  <Font id="14" name="Microsoft YaHei" size="14"/>
  <Font id="18" name="Microsoft YaHei" size="18" default="true"/></Global>)";

const char* kCandidates[] = {"你好", "拟好", "你", "泥", "尼", "倪", "逆", "腻", "妮", "霓虹"};

std::string Layout() {
  std::string xml = R"(<VerticalLayout bkcolor="#fff8f8f8" inset="6,4,6,4" childpadding="2"
                         adapttochildsize="true" borderround="6,6">
      <Label name="composition" font="14" textcolor="#ff3070c0" height="22"/>
      <HorizontalLayout name="cands" childpadding="8" height="30">)";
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

void BM_BuildAndPaint(benchmark::State& state) {
  for (auto _ : state) {
    CandidateWindow w;
    benchmark::DoNotOptimize(w.window.GetPaintCount());
  }
}
BENCHMARK(BM_BuildAndPaint)->Unit(benchmark::kMicrosecond);

void BM_RepaintAfterTextChange(benchmark::State& state) {
  CandidateWindow w;
  auto* composition = static_cast<CUILabel*>(w.window.FindControl("composition"));
  const char* texts[] = {"ni", "nih", "nihao"};
  size_t i = 0;
  for (auto _ : state) {
    composition->SetText(texts[i++ % 3]);
    w.window.Paint();
  }
}
BENCHMARK(BM_RepaintAfterTextChange)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  CUIApp::Init(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
