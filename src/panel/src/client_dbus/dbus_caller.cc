// CPanelCaller on a host's libdbus connection, and the host's questions to
// the bus daemon.
#include <dbus/dbus.h>

#include <cstring>

#include "client/client_core.h"
#include "client_dbus/dbus_transport.h"
#include "vexa/panel_dbus/panel_caller.h"

namespace vexa::panel {

// Makes a caller that borrows the host's connection. Answers to its asynchronous calls arrive when
// the host dispatches that connection or waits on the call handle.
std::unique_ptr<CPanelCaller> CPanelCaller::OnDBus(DBusConnection* connection,
                                                   const std::string& uid, const std::string& ini) {
  if (connection == nullptr) return nullptr;
  auto core = std::make_unique<client::CallerCore>(uid, ini);
  // The transport keeps a reference to the core while the core owns the transport. The core lives
  // on the heap, so that reference stays valid when the unique_ptr moves into the CPanelCaller.
  auto transport = std::make_unique<client::DbusTransport>(*core, false);
  // Takes a reference of its own and adds neither match rules nor a filter, so the host's
  // connection receives no extra signals on account of this caller.
  transport->lend_for_calls(connection);
  core->own_transport(std::move(transport));
  return std::unique_ptr<CPanelCaller>(new CPanelCaller(std::move(core)));
}

namespace bus_daemon {
namespace {

// Calls a method of the bus daemon with one string argument (none when
// null); the reply or null.
DBusMessage* Ask(DBusConnection* connection, const char* method, const char* argument,
                 int timeout_ms) {
  if (connection == nullptr) return nullptr;
  DBusMessage* m = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method);
  if (m == nullptr) return nullptr;
  if (argument != nullptr &&
      !dbus_message_append_args(m, DBUS_TYPE_STRING, &argument, DBUS_TYPE_INVALID)) {
    dbus_message_unref(m);
    return nullptr;
  }
  // Blocks the calling thread for up to `timeout_ms`. libdbus turns an error reply into a null
  // result, so a refusal by the bus and a time-out look the same here. The caller must unref a
  // reply it gets.
  DBusMessage* reply =
      dbus_connection_send_with_reply_and_block(connection, m, timeout_ms, nullptr);
  dbus_message_unref(m);
  return reply;
}

// Without a reply `out` keeps its old value, while a reply that is not a uint32 still writes to
// it; use `out` only when the result is true.
bool AskUint(DBusConnection* connection, const char* method, const char* name, uint32_t& out,
             int timeout_ms) {
  DBusMessage* reply = Ask(connection, method, name, timeout_ms);
  if (reply == nullptr) return false;
  dbus_uint32_t value = 0;
  const bool ok =
      dbus_message_get_args(reply, nullptr, DBUS_TYPE_UINT32, &value, DBUS_TYPE_INVALID);
  dbus_message_unref(reply);
  out = value;
  return ok;
}

}  // namespace

// A name nobody owns makes the bus answer with an error, which comes back as false.
bool UnixProcessId(DBusConnection* connection, const char* name, uint32_t& pid, int timeout_ms) {
  return AskUint(connection, "GetConnectionUnixProcessID", name, pid, timeout_ms);
}

bool UnixUser(DBusConnection* connection, const char* name, uint32_t& uid, int timeout_ms) {
  return AskUint(connection, "GetConnectionUnixUser", name, uid, timeout_ms);
}

// False also covers a failed or timed-out question, so it does not prove that the name cannot be
// started. `name` goes to strcmp and must not be null.
bool IsActivatable(DBusConnection* connection, const char* name, int timeout_ms) {
  DBusMessage* reply = Ask(connection, "ListActivatableNames", nullptr, timeout_ms);
  if (reply == nullptr) return false;
  char** names = nullptr;
  int count = 0;
  bool found = false;
  if (dbus_message_get_args(reply, nullptr, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &names, &count,
                            DBUS_TYPE_INVALID)) {
    for (int i = 0; i < count && !found; ++i) found = strcmp(names[i], name) == 0;
    // libdbus allocated this array for us, and only when the arguments were read, hence the free
    // inside the branch.
    dbus_free_string_array(names);
  }
  dbus_message_unref(reply);
  return found;
}

}  // namespace bus_daemon

}  // namespace vexa::panel
