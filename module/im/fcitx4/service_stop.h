// Ending the service processes of this session when the module goes: the
// owners of the vexa bus names on the module's own session bus that run
// under our uid, each signalled through a pidfd. Never by process name, so
// that other sessions' services and unrelated processes are left alone.
#pragma once

typedef struct DBusConnection DBusConnection;

namespace vexa::fcitx4 {

// Sends SIGTERM to the owners of com.vexa.panel, com.vexa.engine and
// com.vexa.hotkey on `connection`'s bus (the shared session connection when
// null) whose uid is ours. Returns the number of processes signalled.
int StopSessionServices(DBusConnection* connection);

// 0 when com.vexa.panel has an owner on `connection`'s bus or the bus can
// start it (it is activatable); -1 when neither; below -1 when the bus could
// not be asked.
int PanelServiceReachable(DBusConnection* connection);

}  // namespace vexa::fcitx4
