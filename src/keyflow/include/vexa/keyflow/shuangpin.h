// Double-pinyin decoder owned by each key flow.
#pragma once

#include <string>

namespace vexa::keyflow {

class CShuangPin {
 public:
  CShuangPin() = default;
  virtual ~CShuangPin() = default;
  CShuangPin(const CShuangPin&) = delete;
  CShuangPin& operator=(const CShuangPin&) = delete;

  // Drops the pending keys and the hint; called whenever a composition ends.
  virtual void Clear();

  // The hint of the last decode (the full pinyin); empty after Clear.
  std::string full_pinyin;
};

}  // namespace vexa::keyflow
