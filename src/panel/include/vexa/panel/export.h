// Export macros of the panel client libraries: each is built with hidden
// visibility and exports only its client entry points.
#pragma once

// libvexa-panel-client-thrift: acquire_panel_client, destroy_panel_client and
// their aliases acquire_thrift_panel, destroy_thrift_panel.
#define VEXA_PANEL_CLIENT_THRIFT_EXPORT __attribute__((visibility("default")))
// libvexa-panel-client-inner: acquire_panel_client, destroy_panel_client and
// their aliases acquire_inner_panel, destroy_inner_panel.
#define VEXA_PANEL_CLIENT_INNER_EXPORT __attribute__((visibility("default")))
// The panel client loader libvexa-panel-client (vexa/panel/panel_client.h).
#define VEXA_PANEL_CLIENT_EXPORT __attribute__((visibility("default")))
