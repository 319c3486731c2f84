// State of the Qt D-Bus engine service, one per process.
//
// Threads: the event-loop thread (the caller of engine_service_main) runs
// every method call, the sending of events and the shutdown; the signal
// thread only queues the quit; the engine clients' event threads hand events
// to relay_engine_event, which emits the handler's Event: Qt queues it to the
// event loop, so events leave in the order they came. The core's reaper and
// watchdog are joined by the shutdown before anything is released, and the
// clients (with their event threads) before the handler.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "keyed_workers.h"
#include "supervisor_core.h"
#include "vexa/remote/caller_check.h"

class InputServiceEngineHandler;
class InputServiceEngine;

namespace vexa::engine::qdbus_service {

// The connections that called with an identity, per context key: its events
// go to them only (the most recent kMaxReceivers; at most kMaxKeys keys).
// Event-loop thread only.
class EventReceivers {
 public:
  static constexpr size_t kMaxReceivers = 8;
  static constexpr size_t kMaxKeys = 2 * vexa::engine_service::kMaxContexts;

  void remember(const std::string& identity, const std::string& sender);
  const std::deque<std::string>* of(const std::string& key) const;
  void clear() { receivers_.clear(); }

 private:
  std::map<std::string, std::deque<std::string>> receivers_;
};

// On the event-loop thread: sends the events to their receivers, and ends
// the event loop with 2 when the service loses its name or its bus
// connection while serving, so that activation starts a fresh owner.
class BusRelay : public QObject {
  Q_OBJECT

 public Q_SLOTS:
  void send_event(const QString& uid, int signal, const QByteArray& data, uint size);
  void name_lost(const QString& name);
  void disconnected();
};

struct QdbusEngineService {
  vexa::remote::CallerCheck callers;
  // Set before the object is registered, cleared after it is unregistered;
  // used on the event-loop thread only.
  vexa::engine_service::SupervisorCore* core = nullptr;
  EventReceivers receivers;  // event-loop thread
  // The calls of each identity, apart from the others'; stopped before the
  // core goes.
  vexa::engine_service::KeyedWorkers workers;

  std::mutex handler_mutex;
  InputServiceEngineHandler* handler = nullptr;  // guarded by handler_mutex
  BusRelay* relay = nullptr;                     // event-loop thread
};

QdbusEngineService& service();

// The core's event sink: emits the handler's Event (an empty byte array for
// an event without payload); dropped once the handler is gone.
void relay_engine_event(const std::string& key, int event, const unsigned char* data,
                        unsigned long size);

}  // namespace vexa::engine::qdbus_service
