// libvexa-panel-client-dbus: the panel over libdbus ([client] dbus).
//
// The client works on the process's shared session connection (isp.ini
// [dbus] use_private_connection: a private one), or on a connection the host
// lends it, and never dispatches it: its signals arrive when the host
// dispatches that connection.
//
// Thread safety: none; the host's thread uses the client and dispatches the
// connection.
#pragma once

#include <memory>
#include <string>

#include "vexa/panel/base_panel.h"
#include "vexa/panel_dbus/client_operations.h"
#include "vexa/panel_dbus/export.h"

typedef struct DBusConnection DBusConnection;

namespace vexa::panel {
namespace client {
class ClientCore;
class DbusTransport;
}  // namespace client

class VEXA_PANEL_CLIENT_DBUS_EXPORT CDBusPanel : public virtual CBasePanel {
 public:
  static constexpr const char kTransport[] = "dbus";

  CDBusPanel(const std::string& ini, const std::string& uid);
  ~CDBusPanel() override;

  // 0 when the service name has an owner, -1 when not; -3 without a session
  // bus, -4 .. -10 when the question could not be asked or answered.
  static int check_service_has_owner();

  // Lends the host's connection to `panel` when it is a CDBusPanel (no effect
  // on panels of other transports): its calls and signals use that
  // connection from now on, so signals arrive when the host dispatches it.
  static void setConnection(DBusConnection* connection, IPanel* panel);

  VEXA_PANEL_CLIENT_OPERATIONS

 private:
  std::unique_ptr<client::ClientCore> core_;
  std::unique_ptr<client::DbusTransport> transport_;
};

}  // namespace vexa::panel
