// Entry point of the panel Thrift service plug-in: serves the panel over
// Thrift on a server thread and runs the IME windows' loop on the host's
// thread until SIGINT or SIGTERM.
#include <thread>

#include "thrift_panel_service.h"
#include "vexa/panel_service/service_base.h"
#include "vexa/trace/trace.h"
#include "vexa/ui/ui_app.h"
#include "vexa/utility/thrift_setup.h"

namespace {

// Ends the UI loop once the stop signal has come, so that main_loop returns.
void QuitUiOnStop() {
  vexa::helper::WaitForStopSignal();
  CUIApp::QuitMainLoop();
}

int _panel_service_main(int argc, char** argv, const char* ini) {
  vexa::panel::thrift::ThriftPanelService service(ini ? ini : "");
  if (vexa::helper::InstallSafeSIGINTHandler() != 0)
    VEXA_ERROR("install stop signal handler error ");
  const int started = service.Start();
  if (started != 0) {
    vexa::helper::ResetSafeSIGINTHandler();
    return started;
  }
  vexa::helper::ThriftOutputToLog(true);
  std::thread quitter(QuitUiOnStop);
  VEXA_TRACE("will call main_init ");
  (void)main_init(ini, argc, argv);  // without windows the service still answers
  VEXA_TRACE("call main_init finished ");
  VEXA_TRACE("will call main_loop ");
  main_loop(ini);
  VEXA_TRACE("call main_loop finished ");
  vexa::helper::WaitForStopSignal();
  quitter.join();
  vexa::helper::ResetSafeSIGINTHandler();
  service.Stop();
  vexa::helper::ThriftOutputToLog(false);
  return 0;
}

}  // namespace

extern "C" VEXA_PANEL_SERVICE_EXPORT int panel_service_main(int argc, char** argv,
                                                            const char* ini) {
  return _panel_service_main(argc, argv, ini);
}
