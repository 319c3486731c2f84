// The Qt D-Bus transport of the D-Bus clients of both sides: the owner
// watcher of the side's service, the subscription of the client's own signal
// handlers, and the calls, sent to the service name and waited for without a
// loop. The side's method table comes with the core's policy; names, signal
// form and event thread with its tagDbusSide. With an event thread the client
// has a session connection of its own, made on that thread together with the
// watcher, and its handlers move there, so that signals arrive whether or not
// the caller runs a Qt loop (Qt D-Bus relays signals through the loop of the
// thread the receiver lives in). Users link Qt5::DBus themselves
// (vexa::remote_qdbus).
//
// Thread safety: as the client core (one thread at a time).
#pragma once

#include <QDBusAbstractInterface>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QObject>
#include <QThread>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vexa/remote/dbus_transport.h"

namespace vexa::remote {

// Receives the owner changes of the service's name for one client (Qt's
// meta-object needs a QObject); the event thread's work runs on it.
class QdbusOwnerReceiver : public QObject {
  Q_OBJECT

 public:
  explicit QdbusOwnerReceiver(ClientCore& core) : core_(core) {}

 public Q_SLOTS:
  void owner_changed(const QString& name, const QString& old_owner, const QString& new_owner);

 private:
  ClientCore& core_;
};

// The receiver of one signal of the side's table: `slot` (a SLOT()
// signature taking the signal's arguments) of `object`, a handler of the
// client's that hands what it gets to deliver_signal().
struct SignalReceiver {
  const char* member;
  QObject* object;
  const char* slot;
};

class QdbusTransport : public DbusTransport {
 public:
  // With an event thread, starts it and makes the connection there.
  // REQUIRES: a QCoreApplication exists. `core` and `side` must outlive the
  // transport.
  QdbusTransport(ClientCore& core, const tagDbusSide& side);
  // Disconnects the signals; with an event thread, closes the connection,
  // ends and joins the thread.
  ~QdbusTransport() override;
  QdbusTransport(const QdbusTransport&) = delete;
  QdbusTransport& operator=(const QdbusTransport&) = delete;

  // The client's handlers of the side's signals, before the first
  // initialize(); with an event thread they move there. They must outlive
  // the transport.
  void set_signal_receivers(std::vector<SignalReceiver> receivers);
  // Connects the signals not yet connected and notes the owner. False
  // without a bus.
  bool initialize();

  // What a handler received, raised on `core`'s client when it carries the
  // client's identity (the event code: the handler's). Qt D-Bus hands a
  // receiver only the signals of the name's current owner (its match names
  // the service), which the core then knows as the sender.
  static void deliver_signal(ClientCore& core, const char* member, int event, const QString& uid,
                             const QByteArray& data, uint size);

  // The session connection the client uses.
  const QDBusConnection& connection() const { return *bus_; }
  // When set, the calls go through `proxy`, a generated proxy of the side's
  // interface on connection() that the client holds (it must outlive the
  // transport's calls); otherwise as plain method calls.
  void set_proxy(QDBusAbstractInterface* proxy) { proxy_ = proxy; }

  bool call_method(int method, const std::string& uid, const std::vector<tagArg>& args,
                   int timeout_ms, tagReply& reply, tagFailure& failure) override;
  bool reinitialize() override { return initialize(); }
  const char* name() const override { return "qdbus"; }

 private:
  // Runs `work` on the event thread and waits; without one, here.
  void run_on_thread(const std::function<void()>& work);
  // Connects (or disconnects) every signal receiver; true when each one
  // did.
  bool connect_signals(bool connect);

  QThread thread_;  // destroyed last; runs only with an event thread
  QdbusOwnerReceiver receiver_;
  std::vector<SignalReceiver> signal_receivers_;
  QString connection_name_;                       // the connection of our own, if any
  std::unique_ptr<QDBusConnection> bus_;          // made on the event thread, if any
  std::unique_ptr<QDBusServiceWatcher> watcher_;  // made and released there
  QDBusAbstractInterface* proxy_ = nullptr;       // the client's, when it calls through one
  bool connected_ = false;                        // every signal is connected
  std::string registered_kinds_;  // the argument kinds whose marshalling this client registered
};

}  // namespace vexa::remote
