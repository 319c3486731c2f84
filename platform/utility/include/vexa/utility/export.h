// Export macros: shared libraries are built with -fvisibility=hidden and
// -fvisibility-inlines-hidden, so only what is marked here is seen by other
// libraries and plug-ins. Interface types whose RTTI crosses library boundaries
// are marked too.
#pragma once

#define VEXA_UTILITY_EXPORT __attribute__((visibility("default")))
