// State of the GDBus panel service, one per process.
//
// Threads: the host's main thread (UI loop), the signal thread (runs the
// shutdown), the D-Bus thread (connects to the bus while the UI application
// starts, owns the bus name once the display is known to answer, exports the
// skeleton and runs every method handler in its own main context; the first
// calls build their panels' key flows while the application starts, and
// their windows wait for it), the wake-up runner, and
// the threads that raise panel events (normally the UI thread), which emit
// the signals, and the lanes (a bounded pool of worker threads that run each
// identity's calls in order, the lookups and panel operations included; the
// D-Bus thread only admits the caller and posts the call, and answers a
// front-end's drop note at once).
//
// Shutdown order (REQUIRED, so that no call reaches a destroyed panel): stop
// and join the runner; on the D-Bus thread unexport and drop the skeleton and
// quit its loop; join the D-Bus thread; run the calls left in the lanes and
// join their workers; destroy the panels and free their contexts; quit the
// UI loop. The UI resources are cleared once, by
// panel_service_main after the loop has ended.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "InputServicePanel.h"
#include "keyed_workers.h"
#include "service/front_ends.h"
#include "service/host_model.h"
#include "service/key_fates.h"
#include "service/wake_runner.h"
#include "vexa/remote/caller_check.h"
#include "vexa/remote/shutdown_signals.h"

namespace vexa::panel::gdbus_service {

struct GdbusService {
  GdbusService();

  service::PanelRegistry registry;
  // Each identity's calls, one after another in the order they came, beside
  // the other identities' (a hung engine holds only its own identity).
  vexa::engine_service::KeyedWorkers lanes;
  // What became of each key press a front-end may give up on.
  service::KeyFates fates;
  // Set by the shutdown: calls still waiting in the lanes are answered with
  // an error instead of reaching their panels.
  std::atomic<bool> ending{false};
  service::WakeRunner runner;
  vexa::remote::ShutdownSignals shutdown_signals;
  vexa::remote::CallerCheck callers;
  // Ends the service (through the orderly shutdown) once its front-ends left.
  service::FrontEnds front_ends;

  GMainContext* context = nullptr;  // the D-Bus thread's; created before it starts
  GMainLoop* loop = nullptr;
  std::thread dbus_thread;
  guint owner_id = 0;     // D-Bus thread only
  guint owner_watch = 0;  // NameOwnerChanged subscription; D-Bus thread only

  std::mutex emit_mutex;
  ComVexaPanel* skeleton = nullptr;  // guarded by emit_mutex

  std::mutex shutdown_mutex;
  bool shutdown_done = false;  // guarded by shutdown_mutex
  int exit_code = 0;           // guarded by shutdown_mutex
};

GdbusService& service();

// Bus-acquired work on the D-Bus thread: skeleton, handlers, export.
// Takes over the end of the bus connection from GLib (an orderly shutdown
// instead of a SIGTERM on GLib's thread), once per connection. D-Bus thread.
void watch_bus(GDBusConnection* connection);
void export_skeleton(GDBusConnection* connection);
// On the D-Bus thread: unexport and drop the skeleton.
void drop_skeleton();
// The relay installed on every panel.
void panel_event_relay(int event, void* context, const char* data, unsigned long size);
// Runs the shutdown once; later calls do nothing.
// `destroy_panels` false leaves the panels to the end of the process: at
// exit() the objects of libraries loaded later than the service (the
// panels' own instance lists) are gone already.
void shutdown_once(bool destroy_panels = true);

}  // namespace vexa::panel::gdbus_service
