// Reactions to notified context writes.
#include <cstring>

#include "vexa/keyflow/base_keyflow.h"

namespace vexa::keyflow {
namespace {

// The flow state number of a state_flow text; 0 for a text that is none of the names.
int FlowStateNumber(const char* text) {
  static const char* const kNames[] = {"idle", "urlmail", "chinese", "handwriting", "multilingual"};
  if (text[0] == '\0') return -1;
  for (int i = 0; i < 5; ++i)
    if (std::strcmp(text, kNames[i]) == 0) return i + 1;
  return 0;
}

}  // namespace

void CBaseKeyFlow::context_setting_handler(t_context_id::e_type id) {
  if (id == t_context_id::state_flow) {
    const int number = FlowStateNumber(GetContextStringValue(t_context_id::state_flow));
    if (number != 0) SetContextInt32Value(t_context_id::state_flow_enum, number, true);
  }
}

}  // namespace vexa::keyflow
