// The custom-phrase store owned by each key flow.
#pragma once

#include <cstdint>
#include <string>

namespace vexa::keyflow {

struct CustomEntry {
  std::string code;
  uint16_t position = 0;
  std::string phrase;
  bool enabled = true;
  uint8_t level = 0;  // 0 user entry, 1 system dictionary entry
};

// Level chosen by an export: 0 user entries, 1 system entries, any other value all.
using CustomPhraseLevelFilter = int;

class CustomPhraseStore {
 public:
  CustomPhraseStore() = default;
  CustomPhraseStore(const CustomPhraseStore&) = delete;
  CustomPhraseStore& operator=(const CustomPhraseStore&) = delete;

  // True once the store has been opened.
  bool initialized() const;
};

}  // namespace vexa::keyflow
