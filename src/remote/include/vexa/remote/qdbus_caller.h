// The Unix uid of a bus peer, asked of the bus daemon with Qt D-Bus
// (QDBusConnectionInterface::serviceUid): the lookup of CallerCheck for the
// Qt D-Bus services; and its process id (servicePid). Users link Qt5::DBus themselves.
//
// Thread safety: as the connection (any thread).
#pragma once

#include <sys/types.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <string>

namespace vexa::remote {

inline bool qdbus_connection_unix_user(const QDBusConnection& connection, const std::string& sender,
                                       uid_t& uid) {
  QDBusReply<uint> reply = connection.interface()->serviceUid(QString::fromStdString(sender));
  if (!reply.isValid()) return false;
  uid = static_cast<uid_t>(reply.value());
  return true;
}

// The process id of a bus peer, 0 when the bus does not tell.
inline pid_t qdbus_connection_unix_process_id(const QDBusConnection& connection,
                                              const std::string& sender) {
  QDBusReply<uint> reply = connection.interface()->servicePid(QString::fromStdString(sender));
  return reply.isValid() ? static_cast<pid_t>(reply.value()) : 0;
}

}  // namespace vexa::remote
