// The Qt D-Bus transport of the D-Bus clients of both sides: the signal
// receiver and the owner watcher of the side's service, and the calls, sent
// to the service name and waited for without a loop. The side's method table
// comes with the core's policy; names, signal form and event thread with its
// tagDbusSide. With an event thread the client has a session connection of
// its own, made on that thread together with the receiver and the watcher,
// so that signals arrive whether or not the caller runs a Qt loop (Qt D-Bus
// relays signals through the loop of the thread that made the connection).
// Users link Qt5::DBus themselves (vexa::remote_qdbus).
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

// Receives the service's signals for one client (Qt's meta-object needs a
// QObject; the message shows the sender) and the owner changes of its name.
class QdbusSignalReceiver : public QObject {
  Q_OBJECT

 public:
  explicit QdbusSignalReceiver(ClientCore& core) : core_(core) {}

 public Q_SLOTS:
  // A signal of eSignalForm::kByMember.
  void on_signal(const QString& uid, const QByteArray& data, uint size,
                 const QDBusMessage& message);
  // A signal of eSignalForm::kWithEvent.
  void on_event(const QString& uid, int event, const QByteArray& data, uint size,
                const QDBusMessage& message);
  void owner_changed(const QString& name, const QString& old_owner, const QString& new_owner);

 private:
  ClientCore& core_;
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

  // Connects the signals not yet connected and notes the owner. False
  // without a bus.
  bool initialize();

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
  // Connects (or disconnects) every signal of the policy's table; true when
  // each one did.
  bool connect_signals(bool connect);

  QThread thread_;  // destroyed last; runs only with an event thread
  QdbusSignalReceiver receiver_;
  QString connection_name_;                       // the connection of our own, if any
  std::unique_ptr<QDBusConnection> bus_;          // made on the event thread, if any
  std::unique_ptr<QDBusServiceWatcher> watcher_;  // made and released there
  QDBusAbstractInterface* proxy_ = nullptr;       // the client's, when it calls through one
  bool connected_ = false;                        // every signal is connected
  std::string registered_kinds_;  // the argument kinds whose marshalling this client registered
};

}  // namespace vexa::remote
