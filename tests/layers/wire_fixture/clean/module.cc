// Calls the service through the caller only; names of the raw calls in a
// comment (sd_bus_call, dbus_connection_send) are not calls.
#include "vexa/panel_dbus/panel_caller.h"

void Send(vexa::panel::CPanelCaller& caller) { (void)caller.SendKey(false, 65, {}); }
