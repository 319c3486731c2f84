// Export macros of the panel service libraries: only what these macros mark
// leaves a library; everything else is hidden.
#pragma once

#define VEXA_PANEL_SERVICE_BASE_EXPORT __attribute__((visibility("default")))
// The C entry points of the service plug-ins (panel_service_main, ...).
#define VEXA_PANEL_SERVICE_EXPORT __attribute__((visibility("default")))
