// libvexa-panel-client-gdbus: the panel over GDBus ([client] gdbus), through
// a proxy of com.vexa.panel. Its signals arrive in the GLib main
// context that was the thread default when the client was made.
//
// Thread safety: none; one thread uses the client and iterates that context.
#pragma once

#include <memory>
#include <string>

#include "vexa/panel/base_panel.h"
#include "vexa/panel_dbus/client_operations.h"
#include "vexa/panel_dbus/export.h"

namespace vexa::remote {
class GdbusTransport;
}  // namespace vexa::remote

namespace vexa::panel {
namespace client {
class ClientCore;
}  // namespace client

class VEXA_PANEL_CLIENT_GDBUS_EXPORT CGDBusPanel : public virtual CBasePanel {
 public:
  static constexpr const char kTransport[] = "gdbus";

  CGDBusPanel(const std::string& ini, const std::string& uid);
  ~CGDBusPanel() override;

  // 0 when the service name has an owner, -1 when not, -3 without a bus,
  // -2 when the question failed.
  static int check_service_has_owner();

  VEXA_PANEL_CLIENT_OPERATIONS

 private:
  std::unique_ptr<client::ClientCore> core_;
  std::unique_ptr<vexa::remote::GdbusTransport> transport_;
};

}  // namespace vexa::panel
