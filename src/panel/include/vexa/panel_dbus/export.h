// Export macros of the D-Bus panel client libraries: only what these macros
// mark leaves a library; everything else is hidden.
#pragma once

#define VEXA_PANEL_CLIENT_SDBUS_EXPORT __attribute__((visibility("default")))
#define VEXA_PANEL_CLIENT_DBUS_EXPORT __attribute__((visibility("default")))
#define VEXA_PANEL_CLIENT_GDBUS_EXPORT __attribute__((visibility("default")))
#define VEXA_PANEL_CLIENT_QDBUS_EXPORT __attribute__((visibility("default")))
