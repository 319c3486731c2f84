// The exports of libvexa-engine-client-inner: the engine client ABI of the
// loader (acquire_engine_client / destroy_engine_client) and the process-wide
// instance behind it.
#pragma once

#include "vexa/engine/export.h"

namespace is::engine {
class IEngine;
}

extern "C" {
VEXA_ENGINE_CLIENT_EXPORT is::engine::IEngine* acquire_inner_engine(const char* ini,
                                                                    const char* uid);
VEXA_ENGINE_CLIENT_EXPORT void destroy_inner_engine(is::engine::IEngine* engine);
VEXA_ENGINE_CLIENT_EXPORT is::engine::IEngine* acquire_engine_client(const char* ini,
                                                                     const char* uid);
VEXA_ENGINE_CLIENT_EXPORT void destroy_engine_client(is::engine::IEngine* engine);
}
