// The engine's INI answers to "current_mode" and "modes", as the key flow reads them
// when it follows the engine's mode and builds the supported-mode list.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "vexa/keyflow/base_keyflow.h"

namespace {

class AnsweringEngine : public is::engine::IEngine {
 public:
  std::string answer;
  int acquire_result(is::engine::tagResult&) override { return 0; }
  int acquire_information(const std::vector<std::string>& keys,
                          std::map<std::string, std::string>& values) override {
    for (const auto& key : keys) values[key] = answer;
    return 0;
  }
  int push_chars(const std::vector<int>&, std::vector<int>&) override { return 0; }
  int push_coordinates(const std::vector<std::pair<int, int>>&, std::vector<int>&) override {
    return 0;
  }
  int push_voice_data(const unsigned char*, int, bool) override { return 0; }
  int select_candidate(is::engine::t_candidate_type::e_type, int) override { return 0; }
  int page_up() override { return 0; }
  int page_down() override { return 0; }
  int set_values(const std::map<std::string, std::string>&) override { return 0; }
  int set_mode(std::string, std::string) override { return 0; }
  int clear() override { return 0; }
  int destroy() override { return 0; }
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
