// Simplified/traditional conversion owned by each key flow.
#pragma once

#include <string>

namespace vexa::keyflow {

class ChineseConvert {
 public:
  ChineseConvert() = default;
  ChineseConvert(const ChineseConvert&) = delete;
  ChineseConvert& operator=(const ChineseConvert&) = delete;

  // Reads [CHINESE_CONVERT] of the system keyflow.ini; 0 on success, negative otherwise.
  int Reload(const std::string& keyflow_ini);
};

}  // namespace vexa::keyflow
