// Per-key costs of the input features and OpenCC set-up cost. Goals: every
// per-key path under 100 us, converter construction under 50 ms.
#include <benchmark/benchmark.h>

#include <opencc/SimpleConverter.hpp>

#include "vexa/keyflow/features/convert.h"
#include "vexa/keyflow/features/shuangpin.h"
#include "vexa/keyflow/features/umode.h"
#include "vexa/keyflow/features/vmode.h"

namespace vexa::keyflow {
namespace {

// Each pass decodes one key on top of those before it, so the mean covers inputs of 1 to 23
// letters. After the 23rd the decoder is cleared and the word starts again, with that Clear inside
// the measured time.
void BM_ShuangPinKey(benchmark::State& state) {
  CShuangPin decoder;
  decoder.Init(LoadShuangPinMapByString("default", kBuiltinShuangPinScheme), state.range(0) != 0);
  const std::string keys = "zhongguorenmingongheguo";
  size_t i = 0;
  for (auto _ : state) {
    if (i == keys.size()) {
      decoder.Clear();
      i = 0;
    }
    benchmark::DoNotOptimize(decoder.Decode(std::string(1, keys[i++])));
  }
  state.SetLabel(state.range(0) ? "mixed" : "pure");
}
BENCHMARK(BM_ShuangPinKey)->Arg(0)->Arg(1);

// A 56-character text (the default composition limit) with nested list
// functions and every operator: the calculator's worst case per key.
void BM_VModeWorstCase(benchmark::State& state) {
  const std::string text = "vmax(1,2*3^2,avg(4,5!,6),stdev(7,8,9))+sin(1)/2mod3-4";
  // The text has 53 characters, so three digits are added and it ends in "-4111". A text longer
  // than 56 would wrap the unsigned subtraction and make the string constructor throw.
  std::string padded = text + std::string(56 - text.size(), '1');
  for (auto _ : state) {
    // A new VMode each pass, so the time includes its construction and the decoding of the whole
    // text at once.
    VMode vmode;
    benchmark::DoNotOptimize(vmode.Decode(padded));
  }
}
BENCHMARK(BM_VModeWorstCase);

void BM_UModeKey(benchmark::State& state) {
  UMode umode;
  umode.Init();
  for (auto _ : state) {
    // Cleared each time so that "u" is the first key in every pass.
    umode.Clear();
    benchmark::DoNotOptimize(umode.Decode("u"));
  }
}
BENCHMARK(BM_UModeKey);

// The reported time is for all six candidates together, not for one.
void BM_ConvertPage(benchmark::State& state) {
  ChineseConvert convert;
  convert.SetSearchPaths({"/usr/share/opencc"});
  int id = 0, src = 0, dst = 0;
  convert.RegisterConfig("s2t.json", "simplified", "traditional", "simplified:traditional|1", 1,
                         id);
  // The names must match those registered above, as the numbers looked up here select the
  // conversion.
  convert.RegionFromString("simplified", src);
  convert.RegionFromString("traditional", dst);
  const char* page[6] = {"后发", "中国", "发展", "头发", "皇后", "里面"};
  for (auto _ : state) {
    for (const char* candidate : page) {
      std::string out;
      convert.Convert(src, dst, candidate, out);
      benchmark::DoNotOptimize(out);
    }
  }
}
BENCHMARK(BM_ConvertPage);

// The converter goes out of scope inside the loop, so its destruction is timed along with its
// construction.
void BM_ConverterConstruction(benchmark::State& state) {
  for (auto _ : state) {
    opencc::SimpleConverter converter("/usr/share/opencc/s2t.json");
    benchmark::DoNotOptimize(&converter);
  }
}
BENCHMARK(BM_ConverterConstruction)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vexa::keyflow

BENCHMARK_MAIN();
