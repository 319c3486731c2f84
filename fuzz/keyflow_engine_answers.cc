// The engine's INI answers to "current_mode" and "modes", as the key flow reads them
// when it follows the engine's mode and builds the supported-mode list.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "keyflow_quiet_engine.h"
#include "vexa/keyflow/base_keyflow.h"

namespace {

class AnsweringEngine : public vexa::keyflow::fuzzing::QuietEngine {
 public:
  std::string answer;
  int acquire_information(const std::vector<std::string>& keys,
                          std::map<std::string, std::string>& values) override {
    for (const auto& key : keys) values[key] = answer;
    return 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AnsweringEngine engine;
  engine.answer.assign(reinterpret_cast<const char*>(data), size);
  vexa::keyflow::CBaseKeyFlow flow(&engine, 0, 0);
  flow.SyncCurrentModalByEngine(true, true);
  flow.UpdateSupportedModals(true);
  return 0;
}
