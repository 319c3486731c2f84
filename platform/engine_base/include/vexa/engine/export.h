// Export macros: shared libraries are built with -fvisibility=hidden and
// -fvisibility-inlines-hidden, so only what is marked here is seen by other
// libraries and plug-ins. Interface types whose RTTI crosses library boundaries
// are marked too.
#pragma once

// libvexa-engine-base.
#define VEXA_ENGINE_BASE_EXPORT __attribute__((visibility("default")))
// The entry points of the engine client loader and the engine client libraries.
#define VEXA_ENGINE_CLIENT_EXPORT __attribute__((visibility("default")))
