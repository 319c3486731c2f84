// libvexa-panel-client-dbus: CDBusPanel and the library's exports.
#include <dbus/dbus.h>

#include "client/client_core.h"
#include "client_dbus/dbus_transport.h"
#include "vexa/panel_dbus/dbus_panel.h"
#include "vexa/trace/trace.h"

namespace vexa::panel {

// The transport is built on *core_, so core_ has to exist first. The result of initialize() is
// dropped on purpose of the flow: the panel is constructed even when the session bus can't be
// reached.
CDBusPanel::CDBusPanel(const std::string& ini, const std::string& uid)
    : CBasePanel(uid),
      core_(std::make_unique<client::ClientCore>(*this, ini)),
      transport_(std::make_unique<client::DbusTransport>(
          *core_, client::read_ini_bool(ini, "dbus", "use_private_connection"))) {
  // The core gets a plain pointer; transport_ remains the owner, so the pointer is good only until
  // the destructor resets it.
  core_->set_transport(transport_.get());
  VEXA_TRACE("CDBusPanel::CDBusPanel, ini: [%s], uid: [%s], comment: [%s], sid: [%s] ", ini.c_str(),
             this->uid().c_str(), comment().c_str(), sid().c_str());
  (void)transport_->initialize();
}

// The transport holds a reference to the core, so it is destroyed here, before the members go,
// while core_ is still alive.
CDBusPanel::~CDBusPanel() { transport_.reset(); }

// Hands the host's connection to the transport of `panel`. A null argument, or a panel that is not
// a CDBusPanel, leaves everything as it was, and the caller is not told, nor does it learn whether
// lend() succeeded.
void CDBusPanel::setConnection(DBusConnection* connection, IPanel* panel) {
  VEXA_TRACE("func:%s, connection: [%p], panel: [%p] ", "setConnection",
             static_cast<void*>(connection), static_cast<void*>(panel));
  if (connection == nullptr || panel == nullptr) return;
  auto* client = dynamic_cast<CDBusPanel*>(panel);
  if (client != nullptr) (void)client->transport_->lend(connection);
}

// Asks the service over the caller's own connection to apply kDropKey for `uid`, with the serial
// as decimal text: serial 42 gives the arguments uid, kDropKey, "42", TRUE. It blocks up to
// timeout_ms and needs no panel object. The result is 1 only if the service answers with the int32
// 1; a missing reply, an error reply, another type or another number all give 0.
int CDBusPanel::dropKey(DBusConnection* connection, const std::string& uid, uint32_t serial,
                        int timeout_ms) {
  // Zero is not a valid D-Bus message serial, so there is nothing to drop.
  if (connection == nullptr || serial == 0) return 0;
  DBusMessage* m = dbus_message_new_method_call(client::kService, client::kPath, client::kInterface,
                                                "RewriteEngineStat");
  const std::string number = std::to_string(serial);
  const char* id = uid.c_str();
  const char* key = kDropKey;
  const char* value = number.c_str();
  const dbus_bool_t replace = TRUE;
  // libdbus reads each value through its address, which is why the arguments sit in named locals;
  // `number` must live until the append has copied its text.
  if (m == nullptr ||
      !dbus_message_append_args(m, DBUS_TYPE_STRING, &id, DBUS_TYPE_STRING, &key, DBUS_TYPE_STRING,
                                &value, DBUS_TYPE_BOOLEAN, &replace, DBUS_TYPE_INVALID)) {
    if (m != nullptr) dbus_message_unref(m);
    return 0;
  }
  // Only to the service that has the key: a new one never had it.
  dbus_message_set_auto_start(m, FALSE);
  DBusMessage* reply =
      dbus_connection_send_with_reply_and_block(connection, m, timeout_ms, nullptr);
  dbus_message_unref(m);
  dbus_int32_t applied = 0;
  if (reply == nullptr ||
      !dbus_message_get_args(reply, nullptr, DBUS_TYPE_INT32, &applied, DBUS_TYPE_INVALID)) {
    // Set again so that a failed read can't leave a value that looks like an answer.
    applied = 0;
  }
  if (reply != nullptr) dbus_message_unref(reply);
  VEXA_ERROR("a key got no answer in time: the service %s it ",
             applied == 1 ? "applied" : "did not apply");
  return applied == 1 ? 1 : 0;
}

// Asks the bus itself, not the service, so the question does not start the service. Returns 0 when
// the name is owned and -1 when it is not; other values tell the step that failed: -3 no
// connection, -4 no message, -5 arguments not appended, -8 no reply, -10 a reply that is not a
// boolean.
int CDBusPanel::check_service_has_owner() {
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* connection = dbus_bus_get(DBUS_BUS_SESSION, &error);
  if (connection == nullptr) {
    VEXA_ERROR("Connect to dbus failed:%s\n ", error.message != nullptr ? error.message : "");
    dbus_error_free(&error);
    return -3;
  }
  int result = -4;
  DBusMessage* m = dbus_message_new_method_call("org.freedesktop.DBus", "/", "org.freedesktop.DBus",
                                                "NameHasOwner");
  const char* name = client::kService;
  if (m == nullptr) {
    VEXA_ERROR("Create dbus message failed\n ");
  } else if (!dbus_message_append_args(m, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
    VEXA_ERROR("Out of Memory!\n ");
    result = -5;
  } else {
    // A timeout of -1 means libdbus's default timeout, so this can block for a while.
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, m, -1, &error);
    dbus_bool_t has = FALSE;
    if (reply == nullptr) {
      VEXA_ERROR("Reply Null\n ");
      result = -8;
    } else if (!dbus_message_get_args(reply, nullptr, DBUS_TYPE_BOOLEAN, &has, DBUS_TYPE_INVALID)) {
      VEXA_ERROR("Argument is not boolean!\n ");
      result = -10;
    } else {
      VEXA_TRACE("DBus service `%s` %s\n ", name, has ? "hasowner" : "noowner");
      result = has ? 0 : -1;
    }
    if (reply != nullptr) dbus_message_unref(reply);
  }
  if (m != nullptr) dbus_message_unref(m);
  dbus_error_free(&error);
  // dbus_bus_get returned the shared connection with a reference: it is released, and must not be
  // closed, since others in the process may use it.
  dbus_connection_unref(connection);
  return result;
}

VEXA_PANEL_CLIENT_FORWARDS(CDBusPanel)

}  // namespace vexa::panel

VEXA_PANEL_CLIENT_EXPORTS(VEXA_PANEL_CLIENT_DBUS_EXPORT, vexa::panel::CDBusPanel, dbus)
