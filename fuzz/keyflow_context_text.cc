// Context values written by name as text, as remote engine-state writes arrive: the
// first byte picks the context, the rest is the value. A write never throws and answers
// 0 or -99. The key flow has no user file, so nothing reaches the disk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "keyflow_quiet_engine.h"
#include "vexa/keyflow/base_keyflow.h"

namespace {

// Double-pinyin settings re-initialise the feature, which may copy scheme files.
bool TouchesFiles(int id) { return id == 75 || id == 76 || id == 78; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int id = 1 + data[0] % 192;
  const char* name =
      vexa::keyflow::ContextID2Name(static_cast<vexa::keyflow::t_context_id::e_type>(id));
  if (name == nullptr || TouchesFiles(id)) return 0;
  vexa::keyflow::fuzzing::QuietEngine engine;
  vexa::keyflow::CBaseKeyFlow flow(&engine, 0, 0);
  const std::string value(reinterpret_cast<const char*>(data + 1), size - 1);
  const int rc = flow.SetContextValueByContextIDString(name, value, true);
  if (rc != 0 && rc != -99) std::abort();
  std::string out;
  flow.GetContextValueStringByContextIDString(name, out);
  return 0;
}
