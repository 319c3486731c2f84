// SIGINT and SIGTERM end the Qt D-Bus engine service's event loop: every
// signal queues a quit of the application (it runs on the event-loop thread
// once that thread gets to it, so a signal taken before the loop runs is not
// lost), and so does a failed wait for the signals, so that the service stops
// in order instead of running on deaf to them. A further signal only logs and
// queues the quit again.
#pragma once

#include <QCoreApplication>

#include "vexa/remote/shutdown_signals.h"

namespace vexa::engine::qdbus_service {

// Starts `shutdown` with that handler; false when its thread cannot be set up.
bool quit_on_shutdown_signals(vexa::remote::ShutdownSignals& shutdown, QCoreApplication* app);

}  // namespace vexa::engine::qdbus_service
