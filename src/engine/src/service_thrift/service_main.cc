// Entry point of the engine Thrift service plug-in. With ISE_NODE in the
// environment (any value) the process is the engine processor of one
// identity: it serves until a destroy call for that identity, then returns 0.
// Without it the process supervises one processor per identity until SIGINT
// or SIGTERM, then ends them and returns 0.
#include <cstdlib>
#include <string>

#include "engine_service.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/engine_processor.h"
#include "vexa/utility/thrift_setup.h"

#define VEXA_ENGINE_SERVICE_EXPORT __attribute__((visibility("default")))

namespace {

int _engine_service_main(int /*argc*/, char** argv, const std::string& ini,
                         const std::string& uid) {
  vexa::helper::install_exit_diagnostics("vexa-engine-service-thrift");
  VEXA_TRACE("_engine_service_main, argv[0]: [%s] ", argv && argv[0] ? argv[0] : "");
  if (std::getenv("ISE_NODE") == nullptr) {
    if (vexa::helper::InstallSafeSIGINTHandler() != 0) VEXA_ERROR("stop signal not installed ");
    is::engine::thrift::EngineProxyService service(ini);
    const int started = service.Start();
    if (started != 0) {
      // The stop signal's helper thread is joined before the host exits
      // (a thread left running would end the process with an abort).
      vexa::helper::ResetSafeSIGINTHandler();
      return started;
    }
    vexa::helper::ThriftOutputToLog(true);
    vexa::helper::WaitForStopSignal();
    service.Stop();
    vexa::helper::ThriftOutputToLog(false);
    vexa::helper::ResetSafeSIGINTHandler();
    return 0;
  }
  is::engine::thrift::EngineNodeService service(ini, uid);
  const int started = service.Start();
  if (started != 0) return started;
  is::engine::thrift::SignalReady();
  vexa::helper::WaitForStopSignal();
  service.Stop();
  return 0;
}

}  // namespace

extern "C" VEXA_ENGINE_SERVICE_EXPORT int engine_service_main(int argc, char** argv,
                                                              const char* ini, const char* uid) {
  if (ini == nullptr || uid == nullptr) return -1;
  const int code = _engine_service_main(argc, argv, ini, uid);
  if (code != 0) vexa::helper::log_exit_diagnostics("engine_service_main", code);
  return code;
}
