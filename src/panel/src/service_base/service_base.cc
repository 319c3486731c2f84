#include "vexa/panel_service/service_base.h"

#include "vexa/ime_ui/ime_ui.h"

extern "C" {

// InitApp reports nothing; a process it could not set up runs without
// windows (the panels then answer as a panel without windows does).
int main_init(const char* ini, int argc, char** argv) {
  CImeUI::InitApp(argc, argv, ini != nullptr ? ini : "");
  return 0;
}

void main_loop(const char* /*ini*/) { CImeUI::MainLoop(); }
}
