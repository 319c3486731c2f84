// Modal strings: one input mode with its attributes as text, e.g.
//   "kb_zh_cn_pc_pinyin_26key:拼音@zh_cn:简体中文#page=26keyZhong|type=kb|priority=90"
//   "kb_direct:多语言键盘@ru_ru:Русский#multilanguage"
// The grammar is in docs/formats/modal-string.md.
//
// Thread safety: reentrant.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vexa/utility/export.h"

namespace vexa::helper {

// One input mode. Fields the text does not set are empty (priority 0).
struct VEXA_UTILITY_EXPORT TagInputModal {
  std::string language;
  std::string language_comment;
  std::string mode;
  std::string mode_comment;
  std::string page;
  std::string icon;
  std::string main_language;
  std::string sub_language;
  std::string mode_type;
  int32_t priority = 0;
  std::string category;
  std::vector<std::string> submode_keys;

  bool operator==(const TagInputModal&) const = default;
};

// Parses one modal string into `record`, which is overwritten (fields the text
// does not set become empty). Returns 0; -1 when text is null or has no "@"
// (then only the mode part, if any, is filled).
VEXA_UTILITY_EXPORT int string2modal(const char* text, TagInputModal& record);

// The modal string of a record: every non-empty field after "#" as a pair,
// priority only when not 0. string2modal(modal2string(r)) == r when no field
// holds a separator of the grammar.
VEXA_UTILITY_EXPORT std::string modal2string(const TagInputModal& record);

}  // namespace vexa::helper
