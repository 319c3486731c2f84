// Detector: guesses the script variant of a UTF-8 Chinese text by counting
// marker characters and words of simplified, traditional, Hong Kong and
// Taiwan usage. Results: "simplified", "traditional", "hongkong", "taiwan".
//
// Thread safety: stateless; Detect may run concurrently.
#pragma once

#include <string>

namespace vexa::keyflow {

class Detector {
 public:
  // True with `region` set; false with `region` unchanged.
  bool Detect(const std::string& text, std::string& region) const;
};

}  // namespace vexa::keyflow
