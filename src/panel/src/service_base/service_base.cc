#include "vexa/panel_service/service_base.h"

#include "vexa/ui/ui_app.h"

extern "C" {

int main_init(const char* /*ini*/, int argc, char** argv) {
  // The UI INI is read by the window sets the in-process panels create.
  return CUIApp::Init(argc, argv) ? 0 : -1;
}

void main_loop(const char* /*ini*/) { CUIApp::MainLoop(); }
}
