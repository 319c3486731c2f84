// Typing through the key flow: the 1000 pinyin sentences of typing_script.tsv (generated
// by scripts/make_typing_script.py) are typed key by key into a key flow with every
// stage, over the real pinyin engine module loaded by the in-process engine client.
//
// Reports per key (press and release together): p50, p99 and max latency, and the
// allocations (global operator new calls). Goal: p99 under 1 ms including the engine.
//
// Usage: keyflow_bench [rounds]   (default 3; the first round is a warm-up)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "vexa/engine/engine_client.h"
#include "vexa/keyflow/base_keyflow.h"
#include "vexa/utility/key.h"

namespace {

std::atomic<long> g_allocations{0};

}  // namespace

// GCC pairs the replaced operator new with free() below and warns wrongly.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

namespace fs = std::filesystem;
using vexa::keyflow::CBaseKeyFlow;
using vexa::keyflow::IKeyFlow;
using Clock = std::chrono::steady_clock;

struct Sentence {
  std::vector<int> keys;  // raw virtual keys
  std::string text;
};

std::vector<Sentence> LoadScript(const char* path) {
  std::vector<Sentence> script;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t tab = line.find('\t');
    Sentence s;
    const std::string keys = line.substr(0, tab);
    s.text = tab == std::string::npos ? "" : line.substr(tab + 1);
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys.compare(i, 7, "{space}") == 0) {
        s.keys.push_back(32);
        i += 6;
      } else {
        s.keys.push_back(std::toupper(static_cast<unsigned char>(keys[i])));
      }
    }
    script.push_back(std::move(s));
  }
  return script;
}

// A private application folder holding the shipped engine configuration and dictionary.
std::string PrepareAppFolder() {
  const fs::path app =
      fs::temp_directory_path() / ("vexa-keyflow-bench-" + std::to_string(getpid()));
  fs::create_directories(app / "share/dict/pinyin");
  fs::copy(fs::path(VEXA_SOURCE_DATA) / "etc", app / "etc",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  fs::copy_file(VEXA_PINYIN_DICT, app / "share/dict/pinyin" / fs::path(VEXA_PINYIN_DICT).filename(),
                fs::copy_options::overwrite_existing);
  setenv("VEXA_APP_DIR", app.c_str(), 1);
  return app.string();
}

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
  std::nth_element(v.begin(), v.begin() + k, v.end());
  return v[k];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::vector<Sentence> script = LoadScript(VEXA_TYPING_SCRIPT);
  const std::string app = PrepareAppFolder();
  const char* type = "ini";
  const std::string ini = app + "/etc/modules/im/fcitx5/vexa/ise.ini";
  is::engine::IEngine* engine =
      acquire_engine(&type, ini.c_str(), "bench#im.module=fcitx5|im.name=vexa");
  if (engine == nullptr) {
    std::fprintf(stderr, "no engine from %s\n", ini.c_str());
    return 1;
  }
  std::vector<std::string> names;
  IKeyFlow::AcquireAllStageNames(names);
  std::unique_ptr<CBaseKeyFlow> flow(
      static_cast<CBaseKeyFlow*>(IKeyFlow::CreateKeyflowByNames(names, engine)));
  flow->SetMode("kb_zh_cn_pc_pinyin_26key", "zh_cn", IKeyFlow::t_mode_from::stage);
  // The script types faster than a hand: the repeat throttle would drop keys.
  flow->SetContextBooleanValue(vexa::keyflow::t_context_id::config_repeat_key_throttle_enable,
                               false, true);

  std::vector<double> micros;
  long keys = 0, allocations = 0, exact = 0;
  for (int round = 0; round < rounds; ++round) {
    const bool measured = round > 0 || rounds == 1;
    for (const Sentence& s : script) {
      std::string committed;
      for (int raw : s.keys) {
        const int code = raw | vexa::helper::kKeyStateValid;
        const long allocs_before = g_allocations.load();
        const auto start = Clock::now();
        flow->OnKeyAction(code, IKeyFlow::t_key_action::down, IKeyFlow::t_key_from::system);
        committed += flow->GetContextStringValue(vexa::keyflow::t_context_id::result_commit);
        flow->OnKeyAction(code, IKeyFlow::t_key_action::up, IKeyFlow::t_key_from::system);
        const auto end = Clock::now();
        if (!measured) continue;
        micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        allocations += g_allocations.load() - allocs_before;
        ++keys;
      }
      if (measured && committed == s.text) ++exact;
    }
  }
  std::vector<double> sorted = micros;
  const double p50 = Percentile(sorted, 0.50), p99 = Percentile(sorted, 0.99);
  const double max = sorted.empty() ? 0 : *std::max_element(sorted.begin(), sorted.end());
  std::printf("keyflow typing: %zu sentences x %d measured round(s), %ld keys\n", script.size(),
              rounds > 1 ? rounds - 1 : 1, keys);
  std::printf("per key: p50 %.1f us, p99 %.1f us, max %.1f us, allocations %.1f\n", p50, p99, max,
              keys ? static_cast<double>(allocations) / keys : 0.0);
  std::printf("sentences committed as scripted: %ld\n", exact);
  std::printf("goal p99 < 1000 us: %s\n", p99 < 1000 ? "met" : "MISSED");
  flow.reset();
  destroy_engine(type, engine);
  std::error_code ignored;
  fs::remove_all(app, ignored);
  return 0;
}
