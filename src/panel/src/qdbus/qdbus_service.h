// State of the Qt D-Bus panel service, one per process.
//
// Threads: the host's main thread (UI loop), the D-Bus thread (a QThread
// whose event loop takes every method call of the handler), the lanes (a
// bounded pool of worker threads that run each identity's calls in order
// and answer them; joined after the D-Bus thread), the signal thread,
// the wake-up runner, and the threads that raise panel events, which emit the
// handler's signals. On SIGINT or SIGTERM the signal thread quits the D-Bus
// thread and the UI loop; the main thread then joins the D-Bus thread. Panels
// stay until the process ends; their contexts are freed at exit.
#pragma once

#include <QDBusConnection>
#include <QThread>
#include <atomic>
#include <mutex>

#include "keyed_workers.h"
#include "qdbus/InputServicePanelHandler.h"
#include "service/front_ends.h"
#include "service/host_model.h"
#include "service/key_fates.h"
#include "service/wake_runner.h"
#include "vexa/remote/caller_check.h"
#include "vexa/remote/shutdown_signals.h"

namespace vexa::panel::qdbus_service {

class _DbusThread : public QThread {
 public:
  explicit _DbusThread(const QDBusConnection& connection) : connection_(connection) {}

 protected:
  void run() override;

 private:
  QDBusConnection connection_;
};

struct QdbusService {
  QdbusService();

  service::PanelRegistry registry;
  // Each identity's calls, one after another in the order they came, beside
  // the other identities' (a hung engine holds only its own identity).
  vexa::engine_service::KeyedWorkers lanes;
  // What became of each key press a front-end may give up on.
  service::KeyFates fates;
  // Set when the service ends: calls still waiting in the lanes are
  // answered with an error instead of reaching their panels.
  std::atomic<bool> ending{false};
  service::WakeRunner runner;
  vexa::remote::ShutdownSignals shutdown_signals;
  vexa::remote::CallerCheck callers;
  // Ends the service (through SIGTERM's orderly stop) once its front-ends
  // left. Qt answers a ping itself: a front-end counts from its first call.
  service::FrontEnds front_ends;

  std::mutex handler_mutex;
  InputServicePanelHandler* handler = nullptr;  // guarded by handler_mutex; never deleted
  int init_result = 0;                          // guarded by handler_mutex
};

QdbusService& service();

void panel_event_relay(int event, void* context, const char* data, unsigned long size);

}  // namespace vexa::panel::qdbus_service
