/*
 * Decides which mode and language pairs are served and writes the two answer texts. All three
 * functions read one table, so a new row reaches each of them. The row order sets the numbering in
 * modes_text: mode_0, then mode_1.
 */
#include "modes.h"

namespace vexa::pinyin {
namespace {

struct ServedMode {
  const char* mode;
  const char* modal;  // modal string (docs/formats/modal-string.md)
};

const ServedMode kServed[] = {
    {kMode26Key,
     "kb_zh_cn_pc_pinyin_26key:拼音@zh_cn:简体中文#page=26keyZhong|main=zh|type=kb|priority=90|"
     "category=pinyin"},
    {kMode9Key,
     "kb_zh_cn_touch_pinyin_9key:九键拼音@zh_cn:简体中文#page=9key|main=zh|type=kb|priority=80|"
     "category=pinyin9key"},
};

}  // namespace

bool is_served(const std::string& mode, const std::string& language) {
  if (language != kLanguage) return false;
  for (const auto& served : kServed) {
    if (mode == served.mode) return true;
  }
  return false;
}

std::string modes_text() {
  std::string text = "[modes]\n";
  int index = 0;
  for (const auto& served : kServed) {
    text += "mode_" + std::to_string(index++) + " = " + served.modal + "\n";
  }
  return text;
}

std::string current_mode_text(const std::string& mode, const std::string& language) {
  // This text stays in the answer unless both the language and a row's mode match, so an unserved
  // pair still gets a complete section.
  std::string modal = "invalid:invalid@invalid:invalid#invalid";
  if (language == kLanguage) {
    for (const auto& served : kServed) {
      if (mode == served.mode) modal = served.modal;
    }
  }
  return "[current_mode]\nmode = " + modal + "\n";
}

}  // namespace vexa::pinyin
