// CPanelCaller on a host's sd-bus connection.
#include "client/client_core.h"
#include "client_sdbus/sdbus_transport.h"
#include "vexa/panel_dbus/panel_caller.h"

namespace vexa::panel {

// Gives a caller whose transport takes its own reference on the host's bus, or null when the bus
// is null.
std::unique_ptr<CPanelCaller> CPanelCaller::OnSdBus(sd_bus* bus, const std::string& uid,
                                                    const std::string& ini) {
  if (bus == nullptr) return nullptr;
  auto core = std::make_unique<client::CallerCore>(uid, ini);
  auto transport = std::make_unique<client::SdbusTransport>(*core);
  transport->lend_for_calls(bus);
  // The transport keeps a reference to the core; moving the pointer below leaves the core at its
  // address.
  core->own_transport(std::move(transport));
  return std::unique_ptr<CPanelCaller>(new CPanelCaller(std::move(core)));
}

}  // namespace vexa::panel
