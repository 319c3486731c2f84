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
#define LOADER_WORD "panel"
#define LOADER_ACQUIRE acquire_panel
#define LOADER_DESTROY destroy_panel
namespace vexa::panel {
using Object = IPanel;
inline constexpr const char kAcquireSymbol[] = "acquire_panel_client";
inline constexpr const char kDestroySymbol[] = "destroy_panel_client";
}  // namespace vexa::panel
#else
#include "vexa/engine/engine_client.h"
#define LOADER_NAMESPACE is::engine
#define LOADER_WORD "engine"
#define LOADER_ACQUIRE acquire_engine
#define LOADER_DESTROY destroy_engine
namespace is::engine {
using Object = IEngine;
inline constexpr const char kAcquireSymbol[] = "acquire_engine_client";
inline constexpr const char kDestroySymbol[] = "destroy_engine_client";
}  // namespace is::engine
#endif
