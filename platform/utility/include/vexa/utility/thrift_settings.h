// Reading an endpoint record from [thrift] of a panel or engine INI file, for
// the serving and the connecting side. Each Thrift deliverable names the
// reader in its own namespace with a using-declaration (the services in the
// global namespace, the clients in vexa::panel and is::engine).
#pragma once

#include <SimpleIni.h>

#include <string>

#include "vexa/utility/thrift_export.h"
#include "vexa/utility/thrift_setup.h"

namespace vexa::helper {

using ThriftIni = CSimpleIniTempl<char, SI_GenericNoCase<char>, SI_ConvertA<char>>;

// The file name under `key` in [thrift] (or `default_value` when the key or
// the section is missing; the default itself when key is null). A null value
// gives ""; a value beginning with '/' or '\' is returned unchanged; any other
// is returned behind `prefix`, with no separator added.
VEXA_UTILITY_THRIFT_EXPORT std::string GetThriftSettings(std::string prefix, const ThriftIni* ini,
                                                         const char* key,
                                                         const char* default_value);

// Fills `record` (default-constructed by the caller) with the keys the
// serving side reads: file names of the server certificate and key, the
// endpoint, the kinds, workers and the two limits.
VEXA_UTILITY_THRIFT_EXPORT void FillServingThriftRecord(const ThriftIni& ini,
                                                        vexa::helper::tagThriftConfigure& record);

// The same for the connecting side: file names of the CA and the client
// certificate and key, the endpoint and the transport and protocol kinds.
VEXA_UTILITY_THRIFT_EXPORT void FillConnectingThriftRecord(
    const ThriftIni& ini, vexa::helper::tagThriftConfigure& record);

}  // namespace vexa::helper
