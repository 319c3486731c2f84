// libvexa-panel-client-sdbus: CSDBusPanel and the library's exports.
#include "client/client_core.h"
#include "client_sdbus/sdbus_transport.h"
#include "vexa/panel_dbus/sdbus_panel.h"
#include "vexa/trace/trace.h"

namespace vexa::panel {

// Builds the transport on the core, then opens a bus only if the ini setting asks for it.
// Otherwise nothing is opened here, and a bus has to come through setBus().
CSDBusPanel::CSDBusPanel(const std::string& ini, const std::string& uid)
    : CBasePanel(uid),
      core_(std::make_unique<client::ClientCore>(*this, ini)),
      transport_(std::make_unique<client::SdbusTransport>(*core_)) {
  core_->set_transport(transport_.get());
  if (client::read_ini_bool(ini, "sdbus", "create_sdbus_by_self")) {
    transport_->open_own();
  } else {
    VEXA_TRACE("CSDBusPanel::initialize, create sdbus by others ");
  }
}

CSDBusPanel::~CSDBusPanel() {
  VEXA_TRACE("CSDBusPanel cleanup starting ");
  transport_.reset();  // matches first: no signal reaches a dying client
  VEXA_TRACE("CSDBusPanel cleanup finished ");
}

// Lends the host's bus to the transport of `panel`. A null argument or a panel of another class is
// ignored without notice to the caller.
void CSDBusPanel::setBus(sd_bus* bus, IPanel* panel) {
  VEXA_TRACE("func:%s, bus: [%p], panel: [%p] ", "setBus", static_cast<void*>(bus),
             static_cast<void*>(panel));
  if (bus == nullptr || panel == nullptr) return;
  auto* client = dynamic_cast<CSDBusPanel*>(panel);
  if (client != nullptr) client->transport_->lend(bus);
}

// Opens a separate connection to the user bus just for this question, so it works without a lent
// bus and does not touch one. Returns 0 when the name is owned, -1 when it is not, -2 when the
// call failed and -3 when no bus could be opened.
int CSDBusPanel::check_service_has_owner() {
  sd_bus* raw = nullptr;
  int r = sd_bus_open_user(&raw);
  if (r < 0) {
    VEXA_ERROR("Connect to dbus failed: %d ", -r);
    return -3;
  }
  // Takes ownership once the open has succeeded, so each return below releases the bus.
  std::unique_ptr<sd_bus, client::BusUnref> bus(raw);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s",
                         client::kService);
  if (r < 0) {
    VEXA_ERROR("Check dbus service `%s` hasowner failed: %s ", client::kService,
               error.message != nullptr ? error.message : "");
    sd_bus_error_free(&error);
    return -2;
  }
  int has = 0;
  // sd-bus stores a 'b' as an int, so `has` must not be a C++ bool. A reply that can't be read
  // counts as no owner and leads to -1.
  if (sd_bus_message_read_basic(reply, 'b', &has) <= 0) has = 0;
  VEXA_TRACE("DBus service `%s` %s ", client::kService, has ? "hasowner" : "noowner");
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return has ? 0 : -1;
}

VEXA_PANEL_CLIENT_FORWARDS(CSDBusPanel)

}  // namespace vexa::panel

VEXA_PANEL_CLIENT_EXPORTS(VEXA_PANEL_CLIENT_SDBUS_EXPORT, vexa::panel::CSDBusPanel, sdbus)
