// Reading an endpoint record from [thrift] of a panel INI file. One source
// serves both Thrift deliverables; each carries its own copy (the service's
// in the global namespace, the client's in vexa::panel).
#pragma once

#include <SimpleIni.h>

#include <string>

#include "vexa/utility/thrift_setup.h"

#ifdef VEXA_THRIFT_SETTINGS_CLIENT
namespace vexa::panel {
#endif

using ThriftIni = CSimpleIniTempl<char, SI_GenericNoCase<char>, SI_ConvertA<char>>;

// The file name under `key` in [thrift] (or `default_value` when the key or
// the section is missing; the default itself when key is null). A null value
// gives ""; a value beginning with '/' or '\' is returned unchanged; any other
// is returned behind `prefix`, with no separator added.
std::string GetThriftSettings(std::string prefix, const ThriftIni* ini, const char* key,
                              const char* default_value);

// Fills `record` (default-constructed by the caller) with the keys the
// serving side reads: file names of the server certificate and key, the
// endpoint, the kinds, workers and the two limits.
void FillServingThriftRecord(const ThriftIni& ini, vexa::helper::tagThriftConfigure& record);

// The same for the connecting side: file names of the CA and the client
// certificate and key, the endpoint and the transport and protocol kinds.
void FillConnectingThriftRecord(const ThriftIni& ini, vexa::helper::tagThriftConfigure& record);

#ifdef VEXA_THRIFT_SETTINGS_CLIENT
}  // namespace vexa::panel
#endif
