// V mode (numerals, dates, calculator) input owned by each key flow.
#pragma once

namespace vexa::keyflow {

class VMode {
 public:
  VMode() = default;
  VMode(const VMode&) = delete;
  VMode& operator=(const VMode&) = delete;

  // Drops the typed text and the candidates.
  void Clear();
};

}  // namespace vexa::keyflow
