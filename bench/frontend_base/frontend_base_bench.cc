// Cost of the input-method module base per keystroke, press and release
// together, as the Fcitx 5 add-on drives it (OnActivate and ShowUI before each
// key event), over a script of 1000 pinyin sentences.
//
// The panel stands in for the in-process panel: it answers at once and raises
// the events the in-process panel raises while typing (ShowWindow and
// SizeChanged of the composition window per letter, Commit and HideWindow
// when a sentence is committed with the space bar).
//
// Counters: exchanges/key (calls that would cross to a panel service; a batch
// is one), keys, and items_per_second (keystrokes per CPU second). Goals: at most 3 exchanges per
// keystroke in steady state, under 50 us of base CPU per keystroke.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../../module/im/src/module_state.h"
#include "vexa/im/im_module.h"
#include "vexa/im_module/plugins.h"
#include "vexa/panel/base_panel.h"

namespace {

struct tagWindow {
  int x = 0, y = 0, w = 0, h = 0;
};

// Answers at once and counts exchanges; raises typing events on keys.
class TypingPanel : public virtual vexa::panel::CBasePanel {
 public:
  TypingPanel() : CBasePanel("bench#im.module=bench|im.name=vexa") {}
  long exchanges = 0;
  int letters = 0;

  int create_windows() override { return Count(), -1; }
  int show(const std::string&) override { return Count(), 0; }
  int hide(const std::string&) override { return Count(), 0; }
  int page(const std::string&, const std::string&) override { return Count(), 0; }
  int move(const std::string& n, int x, int y) override {
    Count();
    Window(n).x = x, Window(n).y = y;
    return 0;
  }
  int skin(const std::string&) override { return Count(), 0; }
  int mode(const std::string&, const std::string&) override { return Count(), 0; }
  int resize(const std::string& n, int w, int h) override {
    Count();
    Window(n).w = w, Window(n).h = h;
    return 0;
  }
  int highlight_custom_key(const std::string&, const std::string&, bool) override { return 0; }
  int check_window_virtual() override { return Count(), -1; }
  int check_window_shown(const std::string&) override { return -1; }
  int acquire_engine_stat(const std::string& key, std::string& value) override {
    Count();
    if (key.rfind("__batch__", 0) == 0) {
      ++depth_;
      const int r = acquire_engine_stat_batch_decode(key, value);
      --depth_;
      return Decode(r);
    }
    value = key.find("follow") != std::string::npos ? "true" : "";
    return 0;
  }
  int rewrite_engine_stat(const std::string& key, const std::string& value, bool r) override {
    Count();
    ++depth_;
    const int result = rewrite_engine_stat_batch_decode(key, value, r);
    --depth_;
    return Decode(result);
  }
  int acquire_window_page(const std::string&, std::string&) override { return -1; }
  int acquire_window_rect(const std::string& n, int& x, int& y, int& w, int& h) override {
    Count();
    const tagWindow& r = Window(n);
    x = r.x, y = r.y, w = r.w, h = r.h;
    return 0;
  }
  int acquire_render_data(const std::string&, unsigned char*&, int&, int&, int&) override {
    return -1;
  }
  int acquire_workarea(int&, int&, int&, int&) override { return Count(), 0; }
  int key_down(int vkey) override;
  int key_up(int) override { return Count(), 1; }
  int touch_down(const std::string&, int, int) override { return 0; }
  int touch_up(const std::string&, int, int) override { return 0; }
  int touch_move(const std::string&, int, int) override { return 0; }

 private:
  // Calls made while a batch is decoded belong to that batch's exchange.
  void Count() {
    if (depth_ == 0) ++exchanges;
  }
  int Decode(int r) { return r > 0 ? 0 : r; }
  tagWindow& Window(const std::string& n) {
    return n == "status" ? status_ : n == "softkeyboard" ? soft_ : composition_;
  }
  void Raise(int event, const char* data, unsigned long size) { call(event, data, size); }
  void RaiseSize(int w, int h);

  int depth_ = 0;
  tagWindow composition_{0, 0, 200, 40}, status_{1336, 912, 200, 40}, soft_{420, 520, 1080, 432};
};

void TypingPanel::RaiseSize(int w, int h) {
  char record[kSizeChangedRecordBytes] = "composition";
  std::memcpy(record + kSizeChangedNameBytes, &w, 4);
  std::memcpy(record + kSizeChangedNameBytes + 4, &h, 4);
  Raise(SizeChanged, record, sizeof record);
}

int TypingPanel::key_down(int vkey) {
  Count();
  if (vkey == ' ') {
    letters = 0;
    static const char kText[] = "输入法测试";
    Raise(Commit, kText, sizeof kText);
    Raise(HideWindow, "composition", 12);
    return 1;
  }
  if (++letters == 1) Raise(ShowWindow, "composition", 12);
  RaiseSize(40 + 12 * letters, 40);
  return 1;
}

void Dispatch(int event, void* attachment, const char* data, unsigned long length) {
  auto* m = static_cast<CInputMethodModule*>(attachment);
  switch (event) {
    case vexa::panel::IPanel::Commit:
      m->OnCommit(data);
      break;
    case vexa::panel::IPanel::ShowWindow:
      m->OnShowWindow(data);
      break;
    case vexa::panel::IPanel::SizeChanged: {
      int w = 0, h = 0;
      if (length >= vexa::panel::IPanel::kSizeChangedRecordBytes) {
        std::memcpy(&w, data + vexa::panel::IPanel::kSizeChangedNameBytes, 4);
        std::memcpy(&h, data + vexa::panel::IPanel::kSizeChangedNameBytes + 4, 4);
      }
      m->OnSizeChanged(data, w, h);
      break;
    }
    default:
      break;
  }
}

// One 1920 x 1080 monitor, as a multi-monitor module answers it.
int MonitorQuery(int code, int* x, int* y, int* w, int* h, void*) {
  if (code == 5) return *w = 1920, *h = 1080, 0;
  *x = 0, *y = 0, *w = 1920, *h = 1080;
  return 0;
}
vexa_module_multi_monitor g_monitors = {nullptr, MonitorQuery};

class BenchModule : public CInputMethodModule {
 public:
  explicit BenchModule(TypingPanel* panel) : CInputMethodModule("vexa", Dispatch) {
    PreReload();  // no files: every setting at its default, no plug-in modules
    State().mm_ = &g_monitors;
    State().panel_ = panel;
    (void)panel->install(0, Dispatch, this);
    SetClock([this] { return now; });
  }
  ~BenchModule() override {
    (void)State().panel_->remove(0);
    State().panel_ = nullptr;  // the benchmark owns it
  }
  int64_t now = 1;
  int CommitText(const std::string& text) override { return static_cast<int>(text.size()) & 0; }
  int ForwardKeySync(int) override { return 0; }
  int AfterSendFakeKey(int) override { return 0; }
  int RegisterTrayMenu(const std::string&, void (*)(void*), void*) override { return 0; }
  int SetTrayMenuVisable(const std::string&, bool) override { return 0; }
  void GetCursorRectangle(int& x, int& y, int& w, int& h) override {
    x = 300, y = 400, w = 2, h = 20;
  }
};

// 1000 sentences of pinyin syllables, each ended by the space bar.
std::string Script() {
  static const char* const kSyllables[] = {"wo",  "men", "shi",   "zhong", "guo", "ren",  "de",
                                           "hao", "xue", "sheng", "ni",    "jin", "tian", "qu"};
  std::mt19937 random(7);
  std::string script;
  for (int s = 0; s < 1000; ++s) {
    const int words = 2 + static_cast<int>(random() % 6);
    for (int w = 0; w < words; ++w) script += kSyllables[random() % 14];
    script += ' ';
  }
  return script;
}

void BM_TypeScript(benchmark::State& state) {
  const std::string script = Script();
  TypingPanel panel;
  BenchModule module(&panel);
  module.OnActivate();
  module.ShowUI();
  long keys = 0;
  panel.exchanges = 0;
  for (auto _ : state) {
    for (char c : script) {
      const int vkey = c == ' ' ? ' ' : c - 'a' + 'A';
      module.now += 60;
      module.OnActivate();
      module.ShowUI();
      benchmark::DoNotOptimize(module.OnKeyDown(vkey));
      module.OnActivate();
      module.ShowUI();
      benchmark::DoNotOptimize(module.OnKeyUp(vkey));
      ++keys;
    }
  }
  state.counters["keys"] = static_cast<double>(keys);
  state.counters["exchanges/key"] =
      static_cast<double>(panel.exchanges) / static_cast<double>(keys > 0 ? keys : 1);
  state.SetItemsProcessed(keys);  // CPU per keystroke: 1 / items_per_second
}
BENCHMARK(BM_TypeScript)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
