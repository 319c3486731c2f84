// Fuzzes the pinyin engine's input handling: the first byte picks 26-key or
// 9-key mode, every further byte is one operation (a typed character, a
// choice, paging, clearing or backspace), each followed by acquire_result.
// The dictionary is built in, so nothing touches the disk.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "dictionary_load.h"
#include "pinyin_engine.h"

namespace {

constexpr char kDictionary[] =
    "你\tni\t900\n泥\tni\t20\n好\thao\t800\n号\thao\t300\n你好\tni hao\t500\n"
    "中\tzhong\t700\n国\tguo\t600\n中国\tzhong guo\t650\n中国人\tzhong guo ren\t90\n"
    "人\tren\t650\n西\txi\t100\n安\tan\t110\n西安\txi an\t50\n先\txian\t400\n"
    "世界\tshi jie\t300\n是\tshi\t900\n嗯\tn\t10\n米\tmi\t50\n";

std::shared_ptr<const vexa::pinyin::Dictionary> dictionary() {
  static std::shared_ptr<const vexa::pinyin::Dictionary> d =
      vexa::pinyin::parse_text_dictionary(kDictionary);
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  using is::engine::t_candidate_type;
  vexa::pinyin::PinyinEngine engine(dictionary());
  engine.set_mode(data[0] & 1 ? "kb_zh_cn_touch_pinyin_9key" : "kb_zh_cn_pc_pinyin_26key", "zh_cn");
  std::vector<int> out;
  is::engine::tagResult result;
  for (size_t i = 1; i < size; ++i) {
    uint8_t op = data[i];
    if (op < 0x80) {
      engine.push_chars({op}, out);
    } else if (op < 0x90) {
      engine.select_candidate(t_candidate_type::result, op & 0xF);
    } else if (op < 0xA0) {
      engine.select_candidate(t_candidate_type::pinyin, op & 0xF);
    } else if (op == 0xA0) {
      engine.page_down();
    } else if (op == 0xA1) {
      engine.page_up();
    } else if (op == 0xA2) {
      engine.clear();
    } else {
      engine.push_chars({8}, out);
    }
    engine.acquire_result(result);
    if (result.candidates[t_candidate_type::result].size() >
        vexa::pinyin::PinyinEngine::kPageSize) {
      __builtin_trap();
    }
  }
  return 0;
}
