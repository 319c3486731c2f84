// Key definitions of the direct-commit keyboards.
#pragma once

#include <string>
#include <vector>

#include "vexa/keyflow/export.h"

namespace vexa::keyflow {

// One condition of a key: when `condition` ("double_click", "last_commit", "last_key")
// holds against `meta` (items separated by "|"), `value` is committed.
struct VEXA_KEYFLOW_EXPORT tagConditionValue {
  std::string key;
  std::string value;
  std::string condition;
  std::string meta;
};

// One key definition: `value` is committed when no condition holds.
struct VEXA_KEYFLOW_EXPORT tagDirectCommitValue {
  std::string section;
  std::string value;
  std::vector<tagConditionValue> conditions;
};

}  // namespace vexa::keyflow
