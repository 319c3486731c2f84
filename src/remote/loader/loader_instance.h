// The words that tell one client loader from the other. The library that
// compiles client_loader.cc defines them (vexa_client_loader in
// src/remote/CMakeLists.txt):
//   VEXA_LOADER_HEADER     its public header, declaring the two exports
//   VEXA_LOADER_NAMESPACE  the namespace of its records (vexa::panel)
//   VEXA_LOADER_OBJECT     the interface it hands out, in that namespace (IPanel)
//   VEXA_LOADER_WORD       the word of its names and messages (panel)
//   VEXA_LOADER_SOURCE     the source name its trace lines carry
#pragma once

#if !defined(VEXA_LOADER_HEADER) || !defined(VEXA_LOADER_NAMESPACE) || \
    !defined(VEXA_LOADER_OBJECT) || !defined(VEXA_LOADER_WORD) || !defined(VEXA_LOADER_SOURCE)
#error "a client loader is built through vexa_client_loader(), which names its words"
#endif

#include VEXA_LOADER_HEADER

#define LOADER_STRING_(x) #x
#define LOADER_STRING(x) LOADER_STRING_(x)
#define LOADER_JOIN_(a, b) a##b
#define LOADER_JOIN(a, b) LOADER_JOIN_(a, b)

#define LOADER_NAMESPACE VEXA_LOADER_NAMESPACE
#define LOADER_WORD LOADER_STRING(VEXA_LOADER_WORD)
#define LOADER_ACQUIRE LOADER_JOIN(acquire_, VEXA_LOADER_WORD)
#define LOADER_DESTROY LOADER_JOIN(destroy_, VEXA_LOADER_WORD)

namespace LOADER_NAMESPACE {
using Object = VEXA_LOADER_OBJECT;
// What a client library exports: acquire_panel_client and destroy_panel_client,
// or acquire_engine_client and destroy_engine_client.
inline constexpr const char kAcquireSymbol[] = "acquire_" LOADER_WORD "_client";
inline constexpr const char kDestroySymbol[] = "destroy_" LOADER_WORD "_client";
}  // namespace LOADER_NAMESPACE
