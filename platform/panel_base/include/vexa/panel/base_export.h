// Export macros: shared libraries are built with -fvisibility=hidden and
// -fvisibility-inlines-hidden, so only what is marked here is seen by other
// libraries and plug-ins. Interface types whose RTTI crosses library boundaries
// are marked too.
#pragma once

// libvexa-panel-base (the panel clients' vexa/panel/export.h shares the folder).
#define VEXA_PANEL_BASE_EXPORT __attribute__((visibility("default")))
