// Modal strings come from engines and settings files.
#include <cstddef>
#include <cstdint>
#include <string>

#include "vexa/utility/modal.h"

namespace {

bool HasSeparator(const std::string& text, const char* separators) {
  return text.find_first_of(separators) != std::string::npos;
}

// True when every field avoids the separators that the grammar reserves, so
// that writing and reading the record again must give it back.
bool Writable(const vexa::helper::TagInputModal& r) {
  if (HasSeparator(r.mode, ":@#") || HasSeparator(r.mode_comment, "@") ||
      HasSeparator(r.language, ":@#") || HasSeparator(r.language_comment, "#")) {
    return false;
  }
  for (const std::string* value :
       {&r.page, &r.icon, &r.main_language, &r.sub_language, &r.mode_type, &r.category}) {
    if (HasSeparator(*value, "|=")) return false;
  }
  for (const std::string& key : r.submode_keys) {
    if (HasSeparator(key, "|,")) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  vexa::helper::TagInputModal record;
  vexa::helper::string2modal(text.c_str(), record);
  const std::string written = vexa::helper::modal2string(record);
  vexa::helper::TagInputModal again;
  if (vexa::helper::string2modal(written.c_str(), again) != 0) __builtin_trap();
  if (Writable(record) && !(again == record)) __builtin_trap();
  return 0;
}
