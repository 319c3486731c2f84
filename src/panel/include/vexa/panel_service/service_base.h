// libvexa-panel-service-base: runs the IME windows' application for a panel
// service. The host's main thread calls main_init and then stays in
// main_loop, and so becomes the UI thread.
#pragma once

#include "vexa/panel_service/export.h"

extern "C" {

// Sets the UI application up on the calling thread with `ini` as the UI INI.
// Returns 0, or -1 when the application cannot be set up. When the display
// cannot be opened it writes one error line and ends the process with status
// 69 (EX_UNAVAILABLE): a panel service has nothing to show without one.
VEXA_PANEL_SERVICE_BASE_EXPORT int main_init(const char* ini, int argc, char** argv);

// Runs the UI loop on the calling thread until it is quit. `ini` is not read.
VEXA_PANEL_SERVICE_BASE_EXPORT void main_loop(const char* ini);
}
