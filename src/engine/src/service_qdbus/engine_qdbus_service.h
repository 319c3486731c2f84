// State of the Qt D-Bus engine service, one per process.
//
// Threads: the event-loop thread (the caller of engine_service_main) runs
// every method call, the relay of events to the bus and the shutdown; the
// signal thread only queues the quit; the engine clients' event threads hand
// events to relay_engine_event; the core's reaper and watchdog threads are
// stopped and joined by the shutdown before anything is released.
#pragma once

#include <QByteArray>
#include <QObject>
#include <mutex>
#include <string>

#include "supervisor_core.h"
#include "vexa/remote/caller_check.h"

class InputServiceEngineHandler;
class InputServiceEngine;

namespace vexa::engine::qdbus_service {

// Ends the event loop with 2 when the service loses its name or its bus
// connection while serving, so that activation starts a fresh owner.
class BusWatch : public QObject {
  Q_OBJECT

 public Q_SLOTS:
  void name_lost(const QString& name);
  void disconnected();
};

struct QdbusEngineService {
  vexa::remote::CallerCheck callers;
  // Set before the object is registered, cleared after it is unregistered;
  // used on the event-loop thread only.
  vexa::engine_service::SupervisorCore* core = nullptr;

  std::mutex handler_mutex;
  InputServiceEngineHandler* handler = nullptr;  // guarded by handler_mutex
  InputServiceEngine* adaptor = nullptr;         // event-loop thread
  BusWatch* watch = nullptr;                     // event-loop thread
};

QdbusEngineService& service();

// The core's event sink: emits the handler's Event (an empty byte array for
// an event without payload); dropped once the handler is gone.
void relay_engine_event(const std::string& key, int event, const unsigned char* data,
                        unsigned long size);

}  // namespace vexa::engine::qdbus_service
