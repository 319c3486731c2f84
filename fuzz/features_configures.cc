// Fuzzes the parser of keyflow.ini "configures" values and registers what it
// accepts, then queries the conversion graph (no OpenCC file is opened).
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "vexa/keyflow/features/convert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  vexa::keyflow::ChineseConvert convert;
  convert.SetSearchPaths({"/nonexistent"});
  std::istringstream lines(input);
  std::string line;
  int registered = 0;
  while (std::getline(lines, line) && registered < 32) {
    std::string file, src, dst, display;
    int weight = 0;
    if (!vexa::keyflow::ParseConfiguresValue(line, file, src, dst, display, weight)) continue;
    int id = 0;
    if (convert.RegisterConfig(file, src, dst, display, weight, id) == 0) ++registered;
  }
  for (int from = 1; from <= 4; ++from) {
    for (int to = 1; to <= 4; ++to) {
      std::vector<int> chain;
      if (registered) convert.FindChain(from, to, chain);
    }
  }
  return 0;
}
