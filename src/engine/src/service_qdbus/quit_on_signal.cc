/*
 * Turns a shutdown signal, or a failed wait for one, into a queued quit of the Qt event loop.
 */
#include "quit_on_signal.h"

#include <QMetaObject>

#include "vexa/trace/trace.h"

namespace vexa::engine::qdbus_service {

bool quit_on_shutdown_signals(vexa::remote::ShutdownSignals& shutdown, QCoreApplication* app) {
  return shutdown.start([app](int signal) {
    if (signal != 0) {
      VEXA_ERROR(
          "engine qdbus service caught shutdown signal: [%d], request app.quit for graceful "
          "shutdown ",
          signal);
    } else {
      VEXA_ERROR("engine qdbus service sigwait failed, request app.quit for graceful shutdown ");
    }
    // With app as the context object, the lambda runs on app's thread, not the calling one.
    QMetaObject::invokeMethod(
        app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
  });
}

}  // namespace vexa::engine::qdbus_service
