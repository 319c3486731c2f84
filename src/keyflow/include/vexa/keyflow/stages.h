// Services of the stage table that the key-flow core calls.
#pragma once

namespace vexa::keyflow {

class CBaseKeyFlow;

// Keeps the stage table (whose static registrations fill the registry) in the program.
void _Touch_STAGES_CPP_();

// The input method's category admits the V (U) mode: "pinyin" without double pinyin,
// or "pinyin9key".
bool HasVMode(CBaseKeyFlow* flow);
bool HasUMode(CBaseKeyFlow* flow);
// The composition is a V-mode (U-mode) input. No side effects.
bool IsVMode(CBaseKeyFlow* flow);
bool IsUMode(CBaseKeyFlow* flow);

}  // namespace vexa::keyflow
