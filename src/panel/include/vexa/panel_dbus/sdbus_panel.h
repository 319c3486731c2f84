// libvexa-panel-client-sdbus: the panel over sd-bus ([client] sdbus).
//
// By default the client opens no connection of its own: its host lends one
// with setBus (the Fcitx 5 front-end lends its framework's bus after every
// reload), so that the service's signals are dispatched by the host's event
// loop on the host's thread. With isp.ini [sdbus] create_sdbus_by_self the
// client opens a user-bus connection of its own, which nothing dispatches.
// A call made before any connection exists opens an own connection.
//
// Thread safety: none; the host's loop thread uses the client and dispatches
// the lent bus.
#pragma once

#include <memory>
#include <string>

#include "vexa/panel/base_panel.h"
#include "vexa/panel_dbus/client_operations.h"
#include "vexa/panel_dbus/export.h"

typedef struct sd_bus sd_bus;

namespace vexa::panel {
namespace client {
class ClientCore;
class SdbusTransport;
}  // namespace client

class VEXA_PANEL_CLIENT_SDBUS_EXPORT CSDBusPanel : public virtual CBasePanel {
 public:
  static constexpr const char kTransport[] = "sdbus";

  CSDBusPanel(const std::string& ini, const std::string& uid);
  ~CSDBusPanel() override;

  // Lends `bus` to `panel` when it is an sd-bus client: later calls use it
  // and the 11 signal matches are registered on it. The client takes its own
  // reference and releases exactly that one. A null bus or panel, or a panel
  // of another transport, changes nothing.
  static void setBus(sd_bus* bus, IPanel* panel);
  // 0 when the service name has an owner, -1 when not, -3 without a bus,
  // -2 when the question failed.
  static int check_service_has_owner();

  VEXA_PANEL_CLIENT_OPERATIONS

 private:
  std::unique_ptr<client::ClientCore> core_;
  std::unique_ptr<client::SdbusTransport> transport_;
};

}  // namespace vexa::panel
