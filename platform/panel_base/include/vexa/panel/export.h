// Export macros: shared libraries are built with -fvisibility=hidden and
// -fvisibility-inlines-hidden, so only what is marked here is seen by other
// libraries and plug-ins. Interface types whose RTTI crosses library boundaries
// are marked too.
#pragma once

// libvexa-panel-base.
#define VEXA_PANEL_BASE_EXPORT __attribute__((visibility("default")))
// The entry points of the panel client loader and the panel client libraries.
#define VEXA_PANEL_CLIENT_EXPORT __attribute__((visibility("default")))
