// libvexa-panel-client-qdbus: the panel over Qt D-Bus ([client] qdbus),
// through the session connection of the process. Its signals arrive, each at
// a PanelSignalHandler of its own, through the Qt event loop of the thread
// that made the client, which the host must run.
//
// Thread safety: none; the thread that made the client uses it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vexa/panel/base_panel.h"
#include "vexa/panel_dbus/client_operations.h"
#include "vexa/panel_dbus/export.h"

class InputPanelProxy;
class QByteArray;
class QString;

namespace vexa::panel {
class PanelSignalHandler;
namespace client {
class ClientCore;
class QdbusTransport;
}  // namespace client

class VEXA_PANEL_CLIENT_QDBUS_EXPORT CQDBusPanel : public virtual CBasePanel {
 public:
  static constexpr const char kTransport[] = "qdbus";

  CQDBusPanel(const std::string& ini, const std::string& uid);
  ~CQDBusPanel() override;

  // 0 when the service name has an owner, -1 when not, -2 when the question
  // failed, -3 when the bus is not usable.
  static int check_service_has_owner();

  VEXA_PANEL_CLIENT_OPERATIONS

 private:
  // The body of PanelSignalHandler::callback_handler: a signal of the service
  // raised as the handler's event when it carries this panel's identity.
  static void signal_received(PanelSignalHandler& handler, const QString& uid,
                              const QByteArray& data, unsigned int size);

  std::unique_ptr<client::ClientCore> core_;
  // One per signal, built before the proxy and destroyed after it.
  std::vector<std::unique_ptr<PanelSignalHandler>> handlers_;
  std::unique_ptr<client::QdbusTransport> transport_;
  // The generated proxy of com.vexa.panel: every call goes through it.
  std::unique_ptr<InputPanelProxy> proxy_;
};

}  // namespace vexa::panel
