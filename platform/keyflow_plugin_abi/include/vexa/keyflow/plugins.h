// Run-time plug-ins a key flow uses: the keyboard status manager and the prediction
// library. Both are loaded with the settings and stay loaded for the life of the process.
#pragma once

#include <string>
#include <vector>

// Marks a plug-in's entry points, which stay visible when the plug-in is built with
// hidden visibility.
#define VEXA_KEYFLOW_PLUGIN_EXPORT __attribute__((visibility("default")))

namespace vexa::keyflow {

// Operations table of the keyboard status manager. The five queries answer non-zero
// for "yes".
struct t_keyboard_status_manage_ops {
  int (*init)(const char* keyflow_ini);  // 0 on success
  int (*is_shift_down)();
  int (*is_ctrl_down)();
  int (*is_alt_down)();
  int (*is_caps_locked)();
  int (*is_num_locked)();
};

// Exported by the manager as "vexa_load_keyboard_status_manage_symbols".
using t_load_keyboard_status_manage_symbols = t_keyboard_status_manage_ops* (*)();

// The predictor made by the prediction library. The key flow never deletes it: the
// library's releaser does.
class IPrediction {
 public:
  virtual ~IPrediction() = default;
  // Follow-up candidates for the committed text in `context` (or for nothing), in
  // display order; `max_size` is passed unchanged (-1: no limit of the key flow's).
  virtual std::vector<std::string> predict(const std::vector<std::string>& context,
                                           int max_size) = 0;
  // The text to commit for entry `index` of the list the last predict returned.
  virtual std::string select(int index) = 0;
  // Forgets the predictor's state.
  virtual void reset() = 0;
};

// Exported by the library as "vexa_prediction_creater" and "vexa_prediction_releaser".
using t_prediction_creater = IPrediction* (*)(const char* lm, const char* words);
using t_prediction_releaser = void (*)(IPrediction* predictor);

}  // namespace vexa::keyflow
