// The UI application calls the services make besides main_init/main_loop.
// Thread safety: quit_main_loop may be called from any thread.
#pragma once

#include "vexa/ui/ui_app.h"

namespace vexa::panel::service {

inline void quit_main_loop() { CUIApp::QuitMainLoop(); }
inline void clear_global_resource() { GlobalManager::ClearResource(); }

}  // namespace vexa::panel::service
