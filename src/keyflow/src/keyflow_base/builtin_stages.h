// The stages built into the library (stages/stage_table.def). Their handlers take the
// StageContext of the key flow that installed them, never the key flow itself; stages
// registered from outside through IKeyFlow::RegisterStage keep the IKeyFlow* handler.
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

// Registers a built-in stage through IKeyFlow::RegisterStage and keeps `handler` for the
// record. The record's own IKeyFlow* handler declines every key (answers 0 with an error
// line): only a key flow that installed the record runs the stage. A name registered
// twice keeps its first record and handler. Returns 0.
int RegisterBuiltInStage(const std::string& name, const std::set<int>& keys,
                         IKeyFlow::t_key_action::e_type action,
                         IKeyFlow::t_keyflow_state::e_type state, const std::set<int>& modifiers,
                         const std::vector<t_context_entry>& conditions, StageHandler handler);

// The built-in handler of a registered record; null for a stage registered from outside.
StageHandler BuiltInHandlerOf(const IKeyFlow::t_key_flow_entry* entry);

}  // namespace vexa::keyflow
