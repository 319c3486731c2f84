// The panel Thrift service without the UI, as a process of its own: serves
// until SIGINT or SIGTERM and exits 0 after an orderly stop. Prints "ready"
// once it listens. Usage: panel_thrift_test_service <isp.ini>
#include <cstdio>

#include "thrift_panel_service.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (vexa::helper::InstallSafeSIGINTHandler() != 0) return 3;
  vexa::panel::thrift::ThriftPanelService service(argv[1]);
  const int started = service.Start();
  if (started != 0) {
    vexa::helper::ResetSafeSIGINTHandler();
    return 10 - started;
  }
  std::puts("ready");
  std::fflush(stdout);
  vexa::helper::WaitForStopSignal();
  vexa::helper::ResetSafeSIGINTHandler();
  service.Stop();
  return 0;
}
