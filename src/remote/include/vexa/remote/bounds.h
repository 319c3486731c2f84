// The bounds that the panel side and the engine side share: where the
// in-process panel's engine INI is, and how long the engine client it loads
// waits for a call. The engine clients read their bound here, and the
// front-ends read the same value to check their own bounds against it.
#pragma once

#include <SimpleIni.h>

#include <string>

namespace vexa::remote {

// The engine clients' bound on a call when their INI names none (the
// Thrift, GDBus and Qt D-Bus engine clients): a service that stalls a few
// seconds without ending keeps its composition.
inline constexpr int kEngineCallTimeoutMs = 5000;

// A path named in isp.ini: a relative one under the application folder;
// empty when the result is not inside it (or `value` is empty).
std::string path_under_application(const std::string& value);

// A path named by [other] `key` of a loaded panel INI: a relative one under
// the application folder; `fallback` when the key is absent, and when the
// path leaves the application folder (error line).
std::string isp_other_path(CSimpleIniA& isp, const char* key, const std::string& fallback);

// The engine INI the in-process panel of the input method whose isp.ini is
// `isp_ini` hands its engine: [other] engine, else the ise.ini beside it.
// Empty when isp.ini cannot be read.
std::string engine_ini_of_isp(const std::string& isp_ini);

// How long the engine client that `engine_ini` selects ([runtime] type)
// waits for a call: [<type>] call_timeout_ms of that file (1..599999), else
// kEngineCallTimeoutMs, for the clients that reach a service (thrift,
// gdbus, qdbus); 0 for an engine with no such bound (in process, or a type
// that refuses every call) and for a file that cannot be read.
int engine_call_bound_ms(const std::string& engine_ini);

}  // namespace vexa::remote
