// The Qt D-Bus part of CQDBusEngine: a session connection of its own, made on
// a thread of this engine together with the Event receiver and the owner
// watcher, so that events arrive whether or not the caller runs a Qt loop
// (Qt D-Bus relays signals through the loop of the thread that made the
// connection); the generated proxy on it for the calls.
#pragma once

#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QObject>
#include <QThread>
#include <functional>
#include <memory>

#include "InputEngineProxy.h"
#include "client/engine_client_core.h"

namespace is::engine {

// Receives the service's Event for one engine (Qt's meta-object needs a
// QObject; the message shows the sender) and the owner changes of its name.
class EngineSignalHandler : public QObject {
  Q_OBJECT

 public:
  explicit EngineSignalHandler(vexa::remote::ClientCore& core) : core_(core) {}

 public Q_SLOTS:
  void callback_handler(const QString& uid, int signal, const QByteArray& data, uint size,
                        const QDBusMessage& message);
  void owner_changed(const QString& name, const QString& old_owner, const QString& new_owner);

 private:
  vexa::remote::ClientCore& core_;
};

namespace client {

class QdbusTransport : public ClientTransport {
 public:
  // Starts the event thread. REQUIRES: a QCoreApplication exists.
  explicit QdbusTransport(vexa::remote::ClientCore& core);
  // Disconnects, ends and joins the event thread.
  ~QdbusTransport() override;
  QdbusTransport(const QdbusTransport&) = delete;
  QdbusTransport& operator=(const QdbusTransport&) = delete;

  // Registers the D-Bus types, connects the Event relay once and notes the
  // owner. False without a bus.
  bool initialize();

  bool call(eMethod method, const std::string& uid, const std::vector<tagArg>& args, int timeout_ms,
            tagReply& reply, tagFailure& failure) override;
  bool reinitialize() override { return initialize(); }
  void log_failure(eMethod method, const tagFailure& failure) override;
  const char* name() const override { return "qdbus"; }

 private:
  // Runs `work` on the event thread and waits.
  void run_on_thread(const std::function<void()>& work);

  vexa::remote::ClientCore& core_;
  QThread thread_;  // destroyed last
  EngineSignalHandler handler_;
  QString connection_name_;
  std::unique_ptr<QDBusConnection> bus_;          // made on thread_
  std::unique_ptr<QDBusServiceWatcher> watcher_;  // made and released on thread_
  std::unique_ptr<InputEngineProxy> proxy_;
  bool connected_ = false;
};

}  // namespace client
}  // namespace is::engine
