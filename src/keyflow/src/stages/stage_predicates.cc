// Predicates on the key flow's context shared by the stages and the core.
#include "trace.h"
#include "vexa/keyflow/base_keyflow.h"
#include "vexa/keyflow/stages.h"

namespace vexa::keyflow {
namespace {

bool CategoryAdmitsModes(CBaseKeyFlow* flow) {
  const std::string category = flow->GetContextStringValue(t_context_id::current_category);
  if (category == "pinyin" && !flow->GetContextBooleanValue(t_context_id::config_shuangpin_enable))
    return true;
  return category == "pinyin9key";
}

bool CompositionStartsWith(CBaseKeyFlow* flow, char first) {
  if (!flow->HasContextValue(t_context_id::result_composition)) return false;
  return flow->GetContextStringValue(t_context_id::result_composition)[0] == first;
}

}  // namespace

void _Touch_STAGES_CPP_() { VEXA_TRACE("Touch Stages CPP "); }

bool HasVMode(CBaseKeyFlow* flow) { return CategoryAdmitsModes(flow); }
bool HasUMode(CBaseKeyFlow* flow) { return CategoryAdmitsModes(flow); }
bool IsVMode(CBaseKeyFlow* flow) { return CompositionStartsWith(flow, 'v') && HasVMode(flow); }
bool IsUMode(CBaseKeyFlow* flow) { return CompositionStartsWith(flow, 'u') && HasUMode(flow); }

}  // namespace vexa::keyflow
