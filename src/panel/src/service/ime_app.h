// The IME windows' application calls the services make besides
// main_init/main_loop.
// Thread safety: quit_main_loop may be called from any thread.
#pragma once

#include "vexa/ime_ui/ime_ui.h"

namespace vexa::panel::service {

inline void quit_main_loop() { CImeUI::QuitMainLoop(); }
inline void clear_global_resource() { CImeUI::ClearGlobalResource(); }

}  // namespace vexa::panel::service
