// Services of the stage table that the key-flow core calls.
#pragma once

#include "vexa/keyflow/export.h"

namespace vexa::keyflow {

class CBaseKeyFlow;

// Keeps the stage table (whose static registrations fill the registry) in the program;
// writes a trace line.
VEXA_KEYFLOW_EXPORT void _Touch_STAGES_CPP_();

// The input method's category admits the V (U) mode: "pinyin" without double pinyin,
// or "pinyin9key".
VEXA_KEYFLOW_EXPORT bool HasVMode(CBaseKeyFlow* flow);
VEXA_KEYFLOW_EXPORT bool HasUMode(CBaseKeyFlow* flow);
// The composition is a V-mode (U-mode) input. No side effects.
VEXA_KEYFLOW_EXPORT bool IsVMode(CBaseKeyFlow* flow);
VEXA_KEYFLOW_EXPORT bool IsUMode(CBaseKeyFlow* flow);
// The language admits URL and e-mail completion ("zh_cn").
VEXA_KEYFLOW_EXPORT bool HasUrlOrMailMode(CBaseKeyFlow* flow);
// The key flow is in URL/e-mail input, or (when the key flow's own address mode is off)
// the composition looks like a web or mail address.
VEXA_KEYFLOW_EXPORT bool IsUrlOrMailMode(CBaseKeyFlow* flow);
// The number of characters of a UTF-8 text (bytes that start a character).
VEXA_KEYFLOW_EXPORT int GetUtf8StrLen(const char* text);

}  // namespace vexa::keyflow
