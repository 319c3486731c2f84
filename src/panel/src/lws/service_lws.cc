// libvexa-panel-service-lws: serves the panel to WebSocket clients. The host's
// main thread runs the UI loop; the server thread serves; a signal thread
// takes SIGINT and SIGTERM, ends serving and then the UI loop.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "lws/lws_panel_server.h"
#include "lws/port_file.h"
#include "lws/settings.h"
#include "service/ime_app.h"
#include "vexa/panel_service/export.h"
#include "vexa/panel_service/service_base.h"
#include "vexa/remote/shutdown_signals.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/files.h"

extern "C" {
VEXA_PANEL_SERVICE_EXPORT int panel_service_main(int argc, char** argv, const char* ini);
}

namespace vexa::panel::lws_service {
namespace {

std::atomic<int> g_stop{0};
static_assert(std::atomic<int>::is_always_lock_free);

}  // namespace

// Reads [lws] and creates the server; null (with an error line) when the
// service cannot serve, which ends it with an error status.
std::unique_ptr<lws_panel_server> create_server(const std::string& ini) {
  tagSettings settings;
  int rc = read_settings(ini, settings);
  if (rc != 0) {
    VEXA_ERROR("load ini file error, code: [%d], ini file: [%s] ", rc, ini.c_str());
    return nullptr;
  }
  if (!iface_is_loopback(settings.iface) && settings.policy.token.empty()) {
    VEXA_ERROR("will not serve on the interface [%s] without a token: set [lws] token_file ",
               settings.iface.c_str());
    return nullptr;
  }
  // The server would serve plain text without both: never instead of TLS.
  if (settings.ssl && (settings.cert.empty() || settings.key.empty())) {
    VEXA_ERROR(
        "can not create the lws panel server: is_support_ssl is on but "
        "server_cert_filepath or server_private_key_filepath is not set ");
    return nullptr;
  }
  VEXA_TRACE("will create lws panel server on port: [%d] ", settings.port);
  auto server = std::make_unique<lws_panel_server>(
      settings.port, settings.iface_or_null(), settings.ssl, settings.ca_or_null(),
      settings.cert_or_null(), settings.key_or_null(), settings.policy);
  if (!server->ok()) {
    VEXA_ERROR("can not create the lws panel server on port: [%d] ", settings.port);
    return nullptr;
  }
  server->set_ini(ini);
  VEXA_TRACE("create lws panel server on port: [%d] finished ", server->port());
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0') (void)write_port_file(runtime, server->port());
  return server;
}

// The serving loop; the server itself is created and destroyed by the main
// thread, before and after this thread runs.
void lws_server_thread(lws_panel_server* server) {
  VEXA_TRACE("lws_server_thread ");
  while (g_stop.load() == 0) {
    if (server->run(1000) < 0) break;
  }
}

void stop_serving(lws_panel_server* server) {
  g_stop.store(1);
  if (server != nullptr) server->wake();
}

}  // namespace vexa::panel::lws_service

extern "C" int panel_service_main(int argc, char** argv, const char* ini) {
  namespace ws = vexa::panel::lws_service;
  std::string ini_path = ini != nullptr ? ini : "";
  vexa::remote::ShutdownSignals::block();
  vexa::remote::ShutdownSignals signals;

  VEXA_TRACE("will call main_init ");
  int init = main_init(ini_path.c_str(), argc, argv);
  VEXA_TRACE("call main_init finished ");
  if (init != 0) {
    VEXA_ERROR("panel lws service: the UI application did not start: [%d] ", init);
    return 1;
  }
  std::unique_ptr<ws::lws_panel_server> server = ws::create_server(ini_path);
  if (server == nullptr) return 1;
  VEXA_TRACE("will start lws_server_thread ");
  std::thread server_thread(ws::lws_server_thread, server.get());
  VEXA_TRACE("start lws_server_thread successed ");
  // SIGINT and SIGTERM end serving, then the UI loop, so the process ends.
  ws::lws_panel_server* serving = server.get();
  (void)signals.start([serving](int) {
    ws::stop_serving(serving);
    vexa::panel::service::quit_main_loop();
  });

  VEXA_TRACE("will call main_loop ");
  main_loop(ini_path.c_str());
  VEXA_TRACE("call main_loop finished ");
  signals.stop();
  ws::stop_serving(server.get());
  server_thread.join();
  server->destroy_panels();  // detached from the server first, then released
  server.reset();
  return 0;
}
