// The Unix uid of a bus peer, asked of the bus daemon with GDBus
// (GetConnectionUnixUser): the lookup of CallerCheck for the GDBus services;
// and its process id (GetConnectionUnixProcessID).
// Users link GIO themselves.
//
// Thread safety: as the connection (any thread).
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <string>

#include "vexa/trace/trace.h"

namespace vexa::remote {

inline bool gio_connection_unix_user(GDBusConnection* connection, const std::string& sender,
                                     uid_t& uid) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixUser", g_variant_new("(s)", sender.c_str()), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) {
    VEXA_ERROR("cannot ask the bus for the user of [%s]: [%s] ", sender.c_str(), error->message);
    g_error_free(error);
    return false;
  }
  guint32 value = 0;
  g_variant_get(reply, "(u)", &value);
  g_variant_unref(reply);
  uid = static_cast<uid_t>(value);
  return true;
}

// The process id of a bus peer, 0 when the bus does not tell.
inline pid_t gio_connection_unix_process_id(GDBusConnection* connection,
                                            const std::string& sender) {
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", sender.c_str()), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply == nullptr) return 0;
  guint32 value = 0;
  g_variant_get(reply, "(u)", &value);
  g_variant_unref(reply);
  return static_cast<pid_t>(value);
}

}  // namespace vexa::remote
