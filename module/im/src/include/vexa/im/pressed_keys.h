// CPressedKeys: the keys whose press went to the panel, per input context,
// until their release. A release whose press the panel did not see (the key
// went down while another input method had the context, or before a switch
// away and back) is not the panel's: sent to it, a Control or Shift release
// would end what looks like a lone tap there and switch its mode. Both
// front-ends pass such a release on to the application instead.
//
// Thread safety: the framework's event loop only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vexa::im {

class CPressedKeys {
 public:
  // Keys held down at once that are remembered; the oldest goes first.
  static constexpr size_t kMaxKeys = 32;

  void Press(uintptr_t context, int raw_code) {
    if (Find(context, raw_code) != keys_.end()) return;
    if (keys_.size() >= kMaxKeys) keys_.erase(keys_.begin());
    keys_.emplace_back(context, raw_code);
  }
  // True when the press went to the panel; the key is forgotten either way.
  bool Release(uintptr_t context, int raw_code) {
    const auto found = Find(context, raw_code);
    if (found == keys_.end()) return false;
    keys_.erase(found);
    return true;
  }
  // The context leaves the input method (or goes): its keys are no longer
  // the panel's.
  void Forget(uintptr_t context) {
    keys_.erase(std::remove_if(keys_.begin(), keys_.end(),
                               [context](const auto& key) { return key.first == context; }),
                keys_.end());
  }

 private:
  std::vector<std::pair<uintptr_t, int>>::iterator Find(uintptr_t context, int raw_code) {
    return std::find(keys_.begin(), keys_.end(), std::make_pair(context, raw_code));
  }

  std::vector<std::pair<uintptr_t, int>> keys_;
};

}  // namespace vexa::im
