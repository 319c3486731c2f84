// U mode (rare characters) input owned by each key flow.
#pragma once

namespace vexa::keyflow {

class UMode {
 public:
  UMode() = default;
  UMode(const UMode&) = delete;
  UMode& operator=(const UMode&) = delete;

  // Drops the typed text and the candidates.
  void Clear();
};

}  // namespace vexa::keyflow
