// Plug-ins with scripted outcomes, one library per outcome (chosen by a definition):
//   KSM_FAILING_INIT  the keyboard status manager whose init fails
//   KSM_NULL_OPS      the manager's loader answers null
//   PREDICTION_COUNTS a predictor library that counts creations and releases
//   (none)            a library without any entry point
#include <string>
#include <vector>

#include "vexa/keyflow/plugins.h"

#define EXPORT extern "C" __attribute__((visibility("default")))
#define EXPORT_DATA(decl)                      \
  extern "C" {                                 \
  __attribute__((visibility("default"))) decl; \
  }

#if defined(KSM_FAILING_INIT)
EXPORT_DATA(char vexa_test_init_path[4096] = {0})
namespace {
int Init(const char* path) {
  std::string(path).copy(vexa_test_init_path, sizeof(vexa_test_init_path) - 1);
  return -5;
}
int Yes() { return 1; }
vexa::keyflow::t_keyboard_status_manage_ops g_ops = {Init, Yes, Yes, Yes, Yes, Yes};
}  // namespace
EXPORT vexa::keyflow::t_keyboard_status_manage_ops* vexa_load_keyboard_status_manage_symbols() {
  return &g_ops;
}
#elif defined(KSM_NULL_OPS)
EXPORT vexa::keyflow::t_keyboard_status_manage_ops* vexa_load_keyboard_status_manage_symbols() {
  return nullptr;
}
#elif defined(PREDICTION_COUNTS)
EXPORT_DATA(int vexa_test_created = 0)
EXPORT_DATA(int vexa_test_released = 0)
namespace {
class Echo : public vexa::keyflow::IPrediction {
 public:
  std::vector<std::string> predict(const std::vector<std::string>& context, int) override {
    return context;
  }
  std::string select(int) override { return ""; }
  void reset() override {}
};
Echo g_echo;
}  // namespace
EXPORT vexa::keyflow::IPrediction* vexa_prediction_creater(const char*, const char*) {
  ++vexa_test_created;
  return &g_echo;
}
EXPORT void vexa_prediction_releaser(vexa::keyflow::IPrediction*) { ++vexa_test_released; }
#else
EXPORT_DATA(int vexa_test_nothing = 0)
#endif
