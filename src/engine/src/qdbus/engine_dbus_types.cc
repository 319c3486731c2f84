/*
 * Writes and reads Int2 as a D-Bus structure of two integers and registers the four types, so that
 * Qt can carry them in calls.
 */
#include "engine_dbus_types.h"

#include <QDBusMetaType>

QDBusArgument& operator<<(QDBusArgument& argument, const Int2& value) {
  argument.beginStructure();
  argument << value.x << value.y;
  argument.endStructure();
  return argument;
}

// Reads x before y, as the writer sends them; both are int, so a swapped order would go unnoticed.
const QDBusArgument& operator>>(const QDBusArgument& argument, Int2& value) {
  argument.beginStructure();
  argument >> value.x >> value.y;
  argument.endStructure();
  return argument;
}

namespace is::engine {

void register_engine_dbus_types() {
  qRegisterMetaType<QStringMap>("QStringMap");
  qDBusRegisterMetaType<QStringMap>();
  qRegisterMetaType<QIntList>("QIntList");
  qDBusRegisterMetaType<QIntList>();
  qRegisterMetaType<Int2>("Int2");
  qDBusRegisterMetaType<Int2>();
  qRegisterMetaType<QInt2List>("QInt2List");
  qDBusRegisterMetaType<QInt2List>();
}

}  // namespace is::engine
