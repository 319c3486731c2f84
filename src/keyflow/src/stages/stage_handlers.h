// The handler of every built-in stage, one function per stage, named after it. A handler
// takes the raw virtual-key code, the key action and the StageContext of the key flow that
// dispatches the key, and returns exactly 1 when it handled the key; any other value hands
// the key on to the next stage.
#pragma once

#include "stages/stage_context.h"
#include "vexa/keyflow/ikeyflow.h"

namespace vexa::keyflow {

#define VEXA_STAGE(name, ...) \
  int name(int vkey, IKeyFlow::t_key_action::e_type action, StageContext* flow);
#include "stages/stage_table.def"
#undef VEXA_STAGE

}  // namespace vexa::keyflow
