// Fuzzes V mode with arbitrary typed text: form recognition, the calculator's
// scanner and evaluator, and value printing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "vexa/keyflow/features/vmode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string typed(reinterpret_cast<const char*>(data), size);
  vexa::keyflow::VMode vmode;
  vmode.Decode("v" + typed);
  vmode.Decode("\b");
  vmode.Clear();
  vmode.Decode(typed);
  return 0;
}
