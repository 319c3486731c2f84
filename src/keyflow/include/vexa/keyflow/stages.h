// Services of the stage table that the key-flow core calls.
#pragma once

#include "vexa/keyflow/export.h"

namespace vexa::keyflow {

class CBaseKeyFlow;

// Keeps the stage table (whose static registrations fill the registry) in the program.
VEXA_KEYFLOW_EXPORT void _Touch_STAGES_CPP_();

// The input method's category admits the V (U) mode: "pinyin" without double pinyin,
// or "pinyin9key".
VEXA_KEYFLOW_EXPORT bool HasVMode(CBaseKeyFlow* flow);
VEXA_KEYFLOW_EXPORT bool HasUMode(CBaseKeyFlow* flow);
// The composition is a V-mode (U-mode) input. No side effects.
VEXA_KEYFLOW_EXPORT bool IsVMode(CBaseKeyFlow* flow);
VEXA_KEYFLOW_EXPORT bool IsUMode(CBaseKeyFlow* flow);

}  // namespace vexa::keyflow
