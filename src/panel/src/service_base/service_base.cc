#include "vexa/panel_service/service_base.h"

#include <sysexits.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "vexa/ime_ui/ime_ui.h"
#include "vexa/trace/trace.h"
#include "vexa/ui/ui_app.h"

extern "C" {

// InitApp reports nothing; a process it could not set up runs without
// windows (the panels then answer as a panel without windows does). Without a
// display there is nothing a panel service can show: it says so once and
// ends before it takes its bus name, with a status a service manager can
// tell apart (EX_UNAVAILABLE, 69), instead of Qt's abort.
int main_init(const char* ini, int argc, char** argv) {
  CImeUI::InitApp(argc, argv, ini != nullptr ? ini : "");
  const std::string problem = CUIApp::DisplayProblem();
  if (!problem.empty()) {
    VEXA_ERROR(
        "panel service cannot open the display (%s) and exits with status %d: it needs a "
        "graphical session, whose DISPLAY or WAYLAND_DISPLAY reaches D-Bus activation "
        "(dbus-update-activation-environment) ",
        problem.c_str(), EX_UNAVAILABLE);
    std::fflush(nullptr);
    _exit(EX_UNAVAILABLE);
  }
  return 0;
}

void main_loop(const char* /*ini*/) { CImeUI::MainLoop(); }
}
