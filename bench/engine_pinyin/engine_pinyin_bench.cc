// The pinyin engine's speed and size:
//   Keystroke: push_chars + acquire_result per typed character over a script
//     of 1000 sentences made of dictionary phrases (fixed seed), reported as
//     p50/p99/max in microseconds. Each sentence is typed whole, then chosen
//     candidate by candidate until it commits. Goal: p99 under 1 ms.
//   OpenModule: start-up in a fresh process: loading the module, its first
//     open_engine (the shipped lexicon image mapped and checked), set_mode and
//     the first typed key's candidates; and the resident memory it adds.
//     Goals: under 100 ms, under 40 MB.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dictionary_load.h"
#include "pinyin_engine.h"
#include "vexa/engine/engine_module.h"

namespace {

using Clock = std::chrono::steady_clock;

// Multi-syllable phrases of the dictionary, as typed spellings.
std::vector<std::string> phrase_spellings() {
  std::ifstream in(VEXA_PINYIN_DICT_TEXT);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    std::stringstream fields(line);
    std::string text, syllables;
    if (line.empty() || line[0] == '#' || !std::getline(fields, text, '\t') ||
        !std::getline(fields, syllables, '\t') || syllables.find(' ') == std::string::npos) {
      continue;
    }
    syllables.erase(std::remove(syllables.begin(), syllables.end(), ' '), syllables.end());
    out.push_back(syllables);
  }
  return out;
}

// 1000 sentences of two to four phrases each.
std::vector<std::string> typing_script() {
  auto phrases = phrase_spellings();
  std::mt19937 random(20261214);
  std::uniform_int_distribution<size_t> pick(0, phrases.size() - 1), count(2, 4);
  std::vector<std::string> sentences;
  for (int i = 0; i < 1000; ++i) {
    std::string sentence;
    for (size_t n = count(random); n > 0; --n) sentence += phrases[pick(random)];
    sentences.push_back(sentence.substr(0, vexa::pinyin::PinyinEngine::kMaxInput));
  }
  return sentences;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

void type_sentence(vexa::pinyin::PinyinEngine& engine, const std::string& sentence,
                   std::vector<double>& micros) {
  std::vector<int> out;
  is::engine::tagResult result;
  for (char c : sentence) {
    auto start = Clock::now();
    engine.push_chars({c}, out);
    engine.acquire_result(result);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  for (int guard = 0; guard < 64 && result.commit.empty(); ++guard) {
    if (engine.select_candidate(is::engine::t_candidate_type::result, 0) != 0) break;
    engine.acquire_result(result);
  }
  engine.clear();
}

void Keystroke(benchmark::State& state) {
  static std::shared_ptr<const vexa::pinyin::Dictionary> dictionary =
      vexa::pinyin::load_dictionary(VEXA_PINYIN_DICT);
  static const std::vector<std::string> script = typing_script();
  vexa::pinyin::PinyinEngine engine(dictionary);
  engine.set_mode("kb_zh_cn_pc_pinyin_26key", "zh_cn");
  std::vector<double> micros;
  for (auto _ : state) {
    micros.clear();
    for (const auto& sentence : script) type_sentence(engine, sentence, micros);
  }
  state.counters["keys"] = static_cast<double>(micros.size());
  state.counters["p50_us"] = percentile(micros, 0.50);
  state.counters["p99_us"] = percentile(micros, 0.99);
  state.counters["max_us"] = percentile(micros, 1.0);
}
BENCHMARK(Keystroke)->Iterations(3)->Unit(benchmark::kMillisecond);

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Only the first open maps the lexicon, so this runs once per process.
void OpenModule(benchmark::State& state) {
  std::string ini = std::string(VEXA_BENCH_SCRATCH) + "/pinyin-bench.ini";
  std::ofstream(ini) << "[pinyin]\ndictionary = " << VEXA_PINYIN_DICT << "\n";
  long before = resident_kib();
  double millis = 0;
  size_t candidates = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    void* module = dlopen(VEXA_PINYIN_MODULE, RTLD_NOW | RTLD_LOCAL);
    auto open = module ? reinterpret_cast<open_engine_t>(dlsym(module, "open_engine")) : nullptr;
    is::engine::IEngine* engine = open ? open(ini.c_str(), "bench") : nullptr;
    if (engine == nullptr) {
      state.SkipWithError("cannot open the pinyin module");
      return;
    }
    std::vector<int> out;
    is::engine::tagResult result;
    engine->set_mode("kb_zh_cn_pc_pinyin_26key", "zh_cn");
    engine->push_chars({'n'}, out);
    engine->acquire_result(result);
    millis = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    candidates = result.candidates[is::engine::t_candidate_type::result].size();
  }
  state.counters["startup_ms"] = millis;
  state.counters["first_page"] = static_cast<double>(candidates);
  state.counters["added_rss_mb"] = static_cast<double>(resident_kib() - before) / 1024.0;
  state.counters["rss_mb"] = static_cast<double>(resident_kib()) / 1024.0;
}
BENCHMARK(OpenModule)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
