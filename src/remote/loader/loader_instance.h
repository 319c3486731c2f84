// The words that tell the panel loader from the engine loader. Exactly one of
// VEXA_LOADER_PANEL and VEXA_LOADER_ENGINE is defined by the build, together
// with VEXA_LOADER_SOURCE, the source name that trace lines carry.
#pragma once

#if defined(VEXA_LOADER_PANEL) == defined(VEXA_LOADER_ENGINE)
#error "define exactly one of VEXA_LOADER_PANEL and VEXA_LOADER_ENGINE"
#endif

#if defined(VEXA_LOADER_PANEL)
#include "vexa/panel/panel_client.h"
#define LOADER_NAMESPACE vexa::panel
#define LOADER_OBJECT IPanel
#define LOADER_WORD "panel"
#define LOADER_ACQUIRE acquire_panel
#define LOADER_DESTROY destroy_panel
#else
#include "vexa/engine/engine_client.h"
#define LOADER_NAMESPACE is::engine
#define LOADER_OBJECT IEngine
#define LOADER_WORD "engine"
#define LOADER_ACQUIRE acquire_engine
#define LOADER_DESTROY destroy_engine
#endif

namespace LOADER_NAMESPACE {
using Object = LOADER_OBJECT;
// What a client library exports: acquire_panel_client and destroy_panel_client,
// or acquire_engine_client and destroy_engine_client.
inline constexpr const char kAcquireSymbol[] = "acquire_" LOADER_WORD "_client";
inline constexpr const char kDestroySymbol[] = "destroy_" LOADER_WORD "_client";
}  // namespace LOADER_NAMESPACE
