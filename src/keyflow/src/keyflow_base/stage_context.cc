// The stages' view of the key flow (stages/stage_context.h), and the stage predicates of
// the key flow's interface, which take the key flow itself.
#include "stages/stage_context.h"

#include "keyflow_base/keyflow_p.h"
#include "stages/stage_support.h"

namespace vexa::keyflow {
namespace {

class KeyFlowStageContext final : public StageContext {
 public:
  KeyFlowStageContext(CBaseKeyFlow& flow, KeyFlowPrivate& core) : flow_(flow), core_(core) {}

#define VEXA_STAGE_CONTEXT_FORWARD(result, name, parameters, arguments) \
  result name parameters override { return flow_.name arguments; }
  VEXA_STAGE_CONTEXT_OPERATIONS(VEXA_STAGE_CONTEXT_FORWARD)
#undef VEXA_STAGE_CONTEXT_FORWARD

  uint32_t held_modifiers() override { return core_.held_modifiers(); }
  IPrediction* predictor() override { return core_.predictor(); }
  void RaiseModeToggled() override { flow_.call(IKeyFlow::EventCode::ModeToggled, "", 0); }

 private:
  CBaseKeyFlow& flow_;
  KeyFlowPrivate& core_;
};

}  // namespace

std::unique_ptr<StageContext> KeyFlowPrivate::MakeStageContext() {
  return std::make_unique<KeyFlowStageContext>(*q_, *this);
}

StageContext* stage::Context(IKeyFlow* flow) {
  return KeyFlowPrivate::Of(*static_cast<CBaseKeyFlow*>(flow)).stage_context_.get();
}

bool HasVMode(CBaseKeyFlow* flow) { return stage::HasVMode(stage::Context(flow)); }
bool HasUMode(CBaseKeyFlow* flow) { return stage::HasUMode(stage::Context(flow)); }
bool IsVMode(CBaseKeyFlow* flow) { return stage::IsVMode(stage::Context(flow)); }
bool IsUMode(CBaseKeyFlow* flow) { return stage::IsUMode(stage::Context(flow)); }
bool HasUrlOrMailMode(CBaseKeyFlow* flow) { return stage::HasUrlOrMailMode(stage::Context(flow)); }
bool IsUrlOrMailMode(CBaseKeyFlow* flow) { return stage::IsUrlOrMailMode(stage::Context(flow)); }

}  // namespace vexa::keyflow
