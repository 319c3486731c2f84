// The D-Bus types of com.vexa.engine on the Qt side, as the type annotations
// of com.vexa.engine.xml name them: QStringMap (a{ss}), QIntList (ai), Int2
// ((ii)) and QInt2List (a(ii)). The Qt service's handler includes this header.
#pragma once

#include <QDBusArgument>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QString>

typedef QMap<QString, QString> QStringMap;
typedef QList<int> QIntList;

struct Int2 {
  int x = 0;
  int y = 0;
};
typedef QList<Int2> QInt2List;

QDBusArgument& operator<<(QDBusArgument& argument, const Int2& value);
const QDBusArgument& operator>>(const QDBusArgument& argument, Int2& value);

Q_DECLARE_METATYPE(QStringMap)
Q_DECLARE_METATYPE(Int2)
Q_DECLARE_METATYPE(QInt2List)

namespace is::engine {

// Registers the four types with their D-Bus marshalling (again on every
// run; the meta types once per process).
void register_engine_dbus_types();

}  // namespace is::engine
