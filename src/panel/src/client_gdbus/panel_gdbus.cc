// libvexa-panel-client-gdbus: CGDBusPanel and the library's exports.
#include "client/client_core.h"
#include "vexa/panel_dbus/gdbus_panel.h"
#include "vexa/remote/gdbus_transport.h"
#include "vexa/trace/trace.h"

namespace vexa::panel {

// The core comes first because the transport is built on it. A failed initialize() is not
// reported: the panel exists with or without a connection.
CGDBusPanel::CGDBusPanel(const std::string& ini, const std::string& uid)
    : CBasePanel(uid),
      core_(std::make_unique<client::ClientCore>(*this, ini)),
      transport_(std::make_unique<vexa::remote::GdbusTransport>(*core_, client::kPanelDbusSide)) {
  core_->set_transport(transport_.get());
  VEXA_TRACE("CGDBusPanel::CGDBusPanel, ini: [%s], uid: [%s], comment: [%s], sid: [%s] ",
             ini.c_str(), this->uid().c_str(), comment().c_str(), sid().c_str());
  (void)transport_->initialize();
}

// The transport was given *core_, so it is destroyed while the core is still alive.
CGDBusPanel::~CGDBusPanel() { transport_.reset(); }

// Asks the bus whether the service's name is owned: 0 for yes, -1 for no, -2 when the question
// failed, -3 without a session bus. It uses its own reference to the connection, not the panel's
// transport.
int CGDBusPanel::check_service_has_owner() {
  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (connection == nullptr) {
    VEXA_ERROR("Connect to dbus failed:%s\n ", error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
    return -3;
  }
  // With "(b)" as the expected type, GDBus turns any other reply into an error, so the unpacking
  // below can rely on a boolean. The -1 selects the default timeout.
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", client::kService), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, &error);
  // Released before the reply is examined, so both paths below are covered.
  g_object_unref(connection);
  if (reply == nullptr) {
    VEXA_ERROR("Check dbus service `%s` hasowner failed:%s\n ", client::kService, error->message);
    g_error_free(error);
    return -2;
  }
  gboolean has = FALSE;
  g_variant_get(reply, "(b)", &has);
  g_variant_unref(reply);
  VEXA_TRACE("DBus service `%s` %s\n ", client::kService, has ? "hasowner" : "noowner");
  return has ? 0 : -1;
}

VEXA_PANEL_CLIENT_FORWARDS(CGDBusPanel)

}  // namespace vexa::panel

VEXA_PANEL_CLIENT_EXPORTS(VEXA_PANEL_CLIENT_GDBUS_EXPORT, vexa::panel::CGDBusPanel, gdbus)
