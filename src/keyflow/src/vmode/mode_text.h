// Typing and choosing shared by V mode and U mode.
#pragma once

#include <string>
#include <vector>

namespace vexa::keyflow {

// Appends the typed `chars` to `text`; 0x08 removes the last byte (if any).
inline void ApplyTypedChars(std::string& text, const std::string& chars) {
  for (char ch : chars) {
    if (ch == 0x08) {
      if (!text.empty()) text.pop_back();
    } else {
      text += ch;
    }
  }
}

// Copies candidate `index` into `out`: 0, or -1 (out untouched) when out of range.
inline int CopyCandidate(const std::vector<std::string>& candidates, int index, std::string& out) {
  if (index < 0 || index >= static_cast<int>(candidates.size())) return -1;
  out = candidates[index];
  return 0;
}

}  // namespace vexa::keyflow
