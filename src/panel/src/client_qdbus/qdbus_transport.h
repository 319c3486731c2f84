// The Qt D-Bus part of CQDBusPanel: the generated proxy, the signal receiver
// and the owner watcher, the calls.
#pragma once

#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QObject>
#include <memory>

#include "InputPanelProxy.h"
#include "client/client_core.h"

namespace vexa::panel {

// Receives the 11 signals of the service for one client (Qt's meta-object
// needs a QObject; the message shows the sender).
class PanelSignalHandler : public QObject {
  Q_OBJECT

 public:
  explicit PanelSignalHandler(client::ClientCore& core) : core_(core) {}

 public slots:
  void callback_handler(const QString& uid, const QByteArray& data, uint size,
                        const QDBusMessage& message);
  void owner_changed(const QString& name, const QString& old_owner, const QString& new_owner);

 private:
  client::ClientCore& core_;
};

namespace client {

class QdbusTransport : public ClientTransport {
 public:
  explicit QdbusTransport(ClientCore& core);
  ~QdbusTransport() override;

  // Connects the signals not yet connected. False without a usable proxy.
  bool initialize();

  bool call(eMethod method, const std::string& uid, const std::vector<tagArg>& args, int timeout_ms,
            tagReply& reply, tagFailure& failure) override;
  bool reinitialize() override { return initialize(); }
  int failure_result(eMethod method, const tagFailure& failure) override;
  bool failure_clears_outputs() const override { return true; }
  void log_failure(eMethod method, const tagFailure& failure) override;
  const char* name() const override { return "qdbus"; }

 private:
  ClientCore& core_;
  PanelSignalHandler handler_;
  InputPanelProxy proxy_;
  QDBusServiceWatcher watcher_;
  bool connected_ = false;
};

}  // namespace client
}  // namespace vexa::panel
