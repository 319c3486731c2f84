// The stages built into the library (stages/stage_table.def). Their handlers take the
// StageContext of a key flow, never the key flow itself; stages registered from outside
// through IKeyFlow::RegisterStage keep the IKeyFlow* handler. The record of a built-in
// stage still publishes a working IKeyFlow* handler (RunWithStageContext).
//
// Thread safety: registration runs during static initialisation; afterwards the
// built-in handlers are only read.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "vexa/keyflow/ikeyflow.h"

namespace vexa::keyflow {

class StageContext;

// Exactly 1 means the stage handled the key, as for IKeyFlow::t_stage_handler.
using StageHandler = int (*)(int vkey, IKeyFlow::t_key_action::e_type action, StageContext* flow);

// The StageContext of `flow` when it is a key flow of this library (checked, never a
// blind cast); null with an error line for null or any other IKeyFlow.
StageContext* StageContextOf(IKeyFlow* flow);

// The IKeyFlow* handler of a built-in record: runs `handler` with the given key flow's
// own StageContext, as the dispatch of that key flow would; declines (0) a key flow that
// is not one of ours.
template <StageHandler handler>
int RunWithStageContext(int vkey, IKeyFlow::t_key_action::e_type action, IKeyFlow* flow) {
  StageContext* context = StageContextOf(flow);
  return context == nullptr ? 0 : handler(vkey, action, context);
}

// A built-in handler and the IKeyFlow* handler its record publishes.
struct BuiltInHandler {
  StageHandler run;
  IKeyFlow::t_stage_handler record;
};
template <StageHandler handler>
constexpr BuiltInHandler BuiltIn() {
  return {handler, &RunWithStageContext<handler>};
}

// Registers a built-in stage through IKeyFlow::RegisterStage with `handler.record` as the
// record's handler and keeps `handler.run` for the record, which the dispatch calls with
// its StageContext directly. A name registered twice keeps its first record and handler.
// Returns 0.
int RegisterBuiltInStage(const std::string& name, const std::set<int>& keys,
                         IKeyFlow::t_key_action::e_type action,
                         IKeyFlow::t_keyflow_state::e_type state, const std::set<int>& modifiers,
                         const std::vector<t_context_entry>& conditions, BuiltInHandler handler);

// The built-in handler of a registered record; null for a stage registered from outside.
StageHandler BuiltInHandlerOf(const IKeyFlow::t_key_flow_entry* entry);

}  // namespace vexa::keyflow
