// libvexa-panel-service-gdbus: serves the panel interface on the session bus
// with GDBus. See gdbus/gdbus_service.h for the threads and the shutdown order.
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "gdbus/gdbus_service.h"
#include "service/ime_app.h"
#include "vexa/ime_ui/ime_ui.h"
#include "vexa/panel_service/export.h"
#include "vexa/panel_service/service_base.h"
#include "vexa/trace/trace.h"
#include "vexa/ui/ui_app.h"
#include "vexa/utility/loop_host.h"

extern "C" {
VEXA_PANEL_SERVICE_EXPORT char* _g_vexa_panel_ini_filename = nullptr;
VEXA_PANEL_SERVICE_EXPORT int panel_service_main(int argc, char** argv, const char* ini);
VEXA_PANEL_SERVICE_EXPORT unsigned int VEXAPanelServiceGDBusServerInitialization();
VEXA_PANEL_SERVICE_EXPORT void VEXAPanelServiceGDBusServerShutdown();
}

namespace vexa::panel::gdbus_service {
namespace {

struct FdWatch {
  vexa::helper::loop_ready_t ready;
  void* user;
};

gboolean on_fd_ready(gint, GIOCondition, gpointer data) {
  const auto* watch = static_cast<const FdWatch*>(data);
  watch->ready(watch->user);
  return G_SOURCE_CONTINUE;
}

// Descriptors that libraries would otherwise wait for on threads of their own
// (the custom-phrase import watchers) are waited for on the D-Bus thread.
void* watch_on_dbus_thread(void* host, int fd, vexa::helper::loop_ready_t ready, void* user) {
  GSource* source = g_unix_fd_source_new(fd, G_IO_IN);
  g_source_set_callback(source, G_SOURCE_FUNC(on_fd_ready), new FdWatch{ready, user},
                        [](gpointer data) { delete static_cast<FdWatch*>(data); });
  g_source_attach(source, static_cast<GMainContext*>(host));
  return source;  // our reference, dropped by unwatch
}

void unwatch_on_dbus_thread(void*, void* handle) {
  auto* source = static_cast<GSource*>(handle);
  g_source_destroy(source);
  g_source_unref(source);
}

// GLib asked for the name before it calls this: the panels' client library,
// which the first call needs, loads while the bus answers.
void on_bus_acquired(GDBusConnection* connection, const gchar*, gpointer) {
  export_skeleton(connection);
  service().registry.preload_client();
}

void on_name_acquired(GDBusConnection*, const gchar* name, gpointer) {
  VEXA_TRACE("GBusNameAcquired_Callback, Acquired bus name: %s  ", name);
}

void on_name_lost(GDBusConnection* connection, const gchar* name, gpointer) {
  if (connection == nullptr) {
    // No session bus: nobody can ever reach this service, and GLib does not
    // connect again. Leave through the ordinary shutdown path.
    bool served;  // the bus went away after the service was on it: an orderly end
    {
      std::lock_guard<std::mutex> lock(service().emit_mutex);
      served = service().skeleton != nullptr;
    }
    if (served) {
      VEXA_TRACE("GBusNameLost_Callback, the session bus ended, exiting ");
    } else {
      VEXA_ERROR("GBusNameLost_Callback, Error: Failed to connect to dbus, exiting ");
      std::lock_guard<std::mutex> lock(service().shutdown_mutex);
      service().exit_code = 1;
    }
    kill(getpid(), SIGTERM);  // the signal thread runs the orderly shutdown
  } else {
    VEXA_TRACE(
        "GBusNameLost_Callback, Error: Failed to get dbus name: %s (will NOT exit; will keep "
        "running and rely on GLib to re-acquire when possible) ",
        name);
  }
}

gboolean stop_on_dbus_thread(gpointer) {
  drop_skeleton();
  g_main_loop_quit(service().loop);
  return G_SOURCE_REMOVE;
}

gboolean own_name_on_dbus_thread(gpointer) {
  service().owner_id = VEXAPanelServiceGDBusServerInitialization();
  return G_SOURCE_REMOVE;
}

// Runs `function` on the D-Bus thread once its loop runs. Unlike
// g_main_context_invoke, never on the calling thread, even before the loop
// took the context.
void post_to_dbus_thread(GSourceFunc function) {
  GSource* source = g_idle_source_new();
  g_source_set_callback(source, function, nullptr, nullptr);
  g_source_attach(source, service().context);
  g_source_unref(source);
}

void dbus_thread_main() {
  GdbusService& s = service();
  g_main_context_push_thread_default(s.context);
  VEXA_TRACE("[DBUS] thread started, connecting while the UI application starts ");
  // The connection is made while the UI thread sets its application up; the
  // name is taken once the display is known to answer (panel_service_main).
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  watch_bus(connection);
  g_main_loop_run(s.loop);
  VEXA_TRACE("[DBUS] main loop quit (g_main_loop_run returned) ");
  if (s.owner_id != 0) g_bus_unown_name(s.owner_id);
  // Let pending callbacks of the name ownership run and release their data.
  while (g_main_context_iteration(s.context, FALSE)) {
  }
  if (connection != nullptr) g_object_unref(connection);
  g_main_context_pop_thread_default(s.context);
  VEXA_TRACE("[DBUS] thread exiting ");
}

void on_shutdown_signal(int signal) {
  VEXA_TRACE(
      "panel gdbus service caught shutdown signal: [%d], request main loop quit for graceful "
      "shutdown ",
      signal);
  shutdown_once();
  service::quit_main_loop();
}

}  // namespace

GdbusService::GdbusService()
    : registry(panel_event_relay, false),
      front_ends(service::kFrontEndGrace, [] { kill(getpid(), SIGTERM); }) {}

GdbusService& service() {
  // Never destroyed: threads that outlive static destruction may still read it.
  static GdbusService* const instance = new GdbusService();
  return *instance;
}

void shutdown_once(bool destroy_panels) {
  GdbusService& s = service();
  {
    std::lock_guard<std::mutex> lock(s.shutdown_mutex);
    if (s.shutdown_done) return;
    s.shutdown_done = true;
  }
  s.runner.stop();
  s.front_ends.stop();
  // Written only under shutdown_mutex before shutdown_done was set.
  if (s.dbus_thread.joinable()) {
    post_to_dbus_thread(stop_on_dbus_thread);
    s.dbus_thread.join();
  }
  s.ending = true;
  s.lanes.stop();
  if (destroy_panels) s.registry.destroy_all();
}

}  // namespace vexa::panel::gdbus_service

namespace {

using vexa::panel::gdbus_service::GdbusService;
using vexa::panel::gdbus_service::service;

// A shutdown signal that came while the UI application started.
bool shutting_down() {
  GdbusService& s = service();
  std::lock_guard<std::mutex> lock(s.shutdown_mutex);
  return s.shutdown_done;
}

// The UI toolkit may end the process itself, with exit(), when its display
// goes (Qt does once the X server or the compositor has ended, as at the end
// of a session): the service then stops its threads here, in the orderly
// path's order, before the process's static objects go. The panels stay:
// the static objects of the libraries loaded after this handler was set
// (the panels' instance lists) are gone by now. Nothing when it already
// did, or on the D-Bus thread, which cannot join itself.
void shutdown_at_exit() {
  GdbusService& s = service();
  {
    std::lock_guard<std::mutex> lock(s.shutdown_mutex);
    if (s.shutdown_done || !s.dbus_thread.joinable() ||
        s.dbus_thread.get_id() == std::this_thread::get_id()) {
      return;
    }
  }
  VEXA_TRACE("the process exits before the service shut down (its display went?): shutting down ");
  CUIApp::GetBridge().End();  // calls waiting for the UI thread return at once
  vexa::panel::gdbus_service::shutdown_once(/*destroy_panels=*/false);
  s.shutdown_signals.stop(/*give_mask_back=*/false);  // the process ends: never by a late SIGTERM
}

// Checks at unload or exit that the service shut down before it returned.
struct PanelHandlerCleaner {
  ~PanelHandlerCleaner() {
    GdbusService& s = service();
    std::lock_guard<std::mutex> lock(s.shutdown_mutex);
    if (!s.shutdown_done && s.dbus_thread.joinable()) {
      VEXA_ERROR("PanelHandlerCleaner: the service did not shut down ");
      return;
    }
    VEXA_TRACE("PanelHandlerCleaner: All resources cleaned up ");
  }
} g_cleaner;

}  // namespace

extern "C" {

unsigned int VEXAPanelServiceGDBusServerInitialization() {
  return g_bus_own_name(G_BUS_TYPE_SESSION, "com.vexa.panel", G_BUS_NAME_OWNER_FLAGS_NONE,
                        vexa::panel::gdbus_service::on_bus_acquired,
                        vexa::panel::gdbus_service::on_name_acquired,
                        vexa::panel::gdbus_service::on_name_lost, nullptr, nullptr);
}

void VEXAPanelServiceGDBusServerShutdown() { vexa::panel::gdbus_service::shutdown_once(); }

int panel_service_main(int argc, char** argv, const char* ini) {
  GdbusService& s = service();
  std::string ini_path = ini != nullptr ? ini : "";
  s.registry.set_ini(ini_path, /*bounded=*/true);  // the lanes hold the panels they use
  vexa::remote::ShutdownSignals::block();
  s.shutdown_signals.start(vexa::panel::gdbus_service::on_shutdown_signal);
  _g_vexa_panel_ini_filename = strdup(ini_path.c_str());

  s.context = g_main_context_new();
  s.loop = g_main_loop_new(s.context, FALSE);
  const vexa::helper::loop_host host{vexa::panel::gdbus_service::watch_on_dbus_thread,
                                     vexa::panel::gdbus_service::unwatch_on_dbus_thread, s.context};
  vexa::helper::set_loop_host(&host);
  {
    // Under the lock, so that a shutdown that already ran sees no thread and
    // one that runs later finds it.
    std::lock_guard<std::mutex> lock(s.shutdown_mutex);
    if (!s.shutdown_done) s.dbus_thread = std::thread(vexa::panel::gdbus_service::dbus_thread_main);
  }
  // Runs before the static objects' destructors, which were made before.
  static const bool at_exit = std::atexit(shutdown_at_exit) == 0;
  (void)at_exit;

  // The name is taken only with a display to serve: without one main_init
  // ends the process before. Once the display answers, the name is taken
  // while the UI application starts, so that the first call builds its
  // identity's key flow meanwhile; its windows wait for the application.
  const bool early = CUIApp::ProbeDisplay(argc, argv).empty() && !shutting_down();
  if (early) {
    CImeUI::AnnounceApp();
    vexa::panel::gdbus_service::post_to_dbus_thread(
        vexa::panel::gdbus_service::own_name_on_dbus_thread);
  }
  VEXA_TRACE("will call main_init, ini: [%s] ", ini_path.c_str());
  int init = main_init(ini_path.c_str(), argc, argv);
  VEXA_TRACE("call main_init finished, ini: [%s] ", ini_path.c_str());
  if (init != 0) {
    VEXA_ERROR("panel gdbus service: the UI application did not start: [%d] ", init);
    std::lock_guard<std::mutex> lock(s.shutdown_mutex);
    s.exit_code = 1;
  } else if (!shutting_down()) {
    if (!early) {
      vexa::panel::gdbus_service::post_to_dbus_thread(
          vexa::panel::gdbus_service::own_name_on_dbus_thread);
    }
    VEXA_TRACE("will call main_loop ");
    main_loop(ini_path.c_str());
    VEXA_TRACE("[EXIT] call main_loop finished ");
  } else {
    // No loop will run: calls that the first requests queued for it are
    // released at once.
    CUIApp::GetBridge().End();
  }

  vexa::panel::gdbus_service::shutdown_once();        // when the loop ended for another reason
  s.shutdown_signals.stop(/*give_mask_back=*/false);  // the process ends: never by a late SIGTERM
  vexa::panel::service::clear_global_resource();
  vexa::helper::set_loop_host(nullptr);
  g_main_loop_unref(s.loop);
  g_main_context_unref(s.context);
  s.loop = nullptr;
  s.context = nullptr;
  free(_g_vexa_panel_ini_filename);
  _g_vexa_panel_ini_filename = nullptr;
  std::lock_guard<std::mutex> lock(s.shutdown_mutex);
  return s.exit_code;
}
}
