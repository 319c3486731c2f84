#include "vexa/panel_service/service_base.h"

#include "vexa/ime_ui/ime_ui.h"
#include "vexa/ui/ui_app.h"

extern "C" {

int main_init(const char* ini, int argc, char** argv) {
  // The service's INI is the UI INI of the window sets the in-process panels
  // create. When it does not set the windows up (no control plug-in named),
  // the loop still runs so that the service serves its panels without
  // windows.
  CImeUI::InitApp(argc, argv, ini != nullptr ? ini : "");
  return CUIApp::Init(argc, argv) ? 0 : -1;
}

void main_loop(const char* /*ini*/) { CImeUI::MainLoop(); }
}
