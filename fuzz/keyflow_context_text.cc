// Context values written by name as text, as remote engine-state writes arrive: the
// first byte picks the context, the rest is the value. A write never throws and answers
// 0 or -99. The key flow has no user file, so nothing reaches the disk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "vexa/keyflow/base_keyflow.h"

namespace {

class QuietEngine : public is::engine::IEngine {
 public:
  int acquire_result(is::engine::tagResult&) override { return 0; }
  int acquire_information(const std::vector<std::string>&,
                          std::map<std::string, std::string>&) override {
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

// Double-pinyin settings re-initialise the feature, which may copy scheme files.
bool TouchesFiles(int id) { return id == 75 || id == 76 || id == 78; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int id = 1 + data[0] % 192;
  const char* name =
      vexa::keyflow::ContextID2Name(static_cast<vexa::keyflow::t_context_id::e_type>(id));
  if (name == nullptr || TouchesFiles(id)) return 0;
  QuietEngine engine;
  vexa::keyflow::CBaseKeyFlow flow(&engine, 0, 0);
  const std::string value(reinterpret_cast<const char*>(data + 1), size - 1);
  const int rc = flow.SetContextValueByContextIDString(name, value, true);
  if (rc != 0 && rc != -99) std::abort();
  std::string out;
  flow.GetContextValueStringByContextIDString(name, out);
  return 0;
}
