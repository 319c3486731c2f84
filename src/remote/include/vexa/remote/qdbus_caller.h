// The Unix uid of a bus peer, asked of the bus daemon with Qt D-Bus
// (QDBusConnectionInterface::serviceUid): the lookup of CallerCheck for the
// Qt D-Bus services. Users link Qt5::DBus themselves.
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

}  // namespace vexa::remote
