// Fuzzes the double-pinyin scheme readers (both layouts) and decodes keys
// with whatever scheme they produce. The input is "<scheme text>\0<keys>".
#include <cstddef>
#include <cstdint>
#include <string>

#include "vexa/keyflow/features/shuangpin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t split = input.find('\0');
  std::string text = input.substr(0, split);
  std::string keys = split == std::string::npos ? "zhongguo'xian" : input.substr(split + 1);
  for (const char* type : {"default", "sogou"}) {
    vexa::keyflow::ShuangPinMap scheme =
        vexa::keyflow::LoadShuangPinMapByString(type, text.c_str());
    vexa::keyflow::ShuangPinMap again =
        vexa::keyflow::LoadShuangPinMapByString(type, scheme.String().c_str());
    for (bool mixed : {false, true}) {
      vexa::keyflow::CShuangPin decoder;
      decoder.Init(scheme, mixed);
      for (char key : keys) decoder.Decode(std::string(1, key));
      decoder.Init(again, !mixed);
      decoder.Decode(keys);
    }
  }
  return 0;
}
