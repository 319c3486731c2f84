// Settings entry points. Loading keyflow.ini and the by-name commands are not in this
// library yet; until then Reload only records where the settings came from.
#include <chrono>

#include "trace.h"
#include "vexa/keyflow/base_keyflow.h"

namespace vexa::keyflow {

int CBaseKeyFlow::Reload(const char* ini, const char* /*uid*/, const char* /*comment*/) {
  keyflow_ini_ = ini != nullptr ? ini : "";
  time_base_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return 0;
}

void CBaseKeyFlow::GetContextValueStringByContextIDString(const char* name, std::string& out) {
  if (CustomPhraseGetCommand(name, out)) return;
  VEXA_ERROR("reading context values by name is not available, name: [%s] ",
             name != nullptr ? name : "(none)");
}

void CBaseKeyFlow::SetContextValueByContextIDString(const char* name, const std::string& value,
                                                    bool /*notify*/) {
  if (CustomPhraseSetCommand(name, value) || UrlMailSetCommand(name)) return;
  VEXA_ERROR("writing context values by name is not available, name: [%s] ",
             name != nullptr ? name : "(none)");
}

}  // namespace vexa::keyflow
