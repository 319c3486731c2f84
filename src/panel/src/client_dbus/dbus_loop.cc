// CDBUSPanelExtend0: a thread dispatching the connection of a libdbus panel
// client.
#include <dbus/dbus.h>

#include "client_dbus/dbus_transport.h"
#include "vexa/panel_dbus/dbus_panel.h"
#include "vexa/trace/trace.h"

namespace vexa::panel {
namespace {
constexpr int kDispatchTimeoutMs = 50;  // how long stop() may wait for the loop
}  // namespace

CDBUSPanelExtend0::CDBUSPanelExtend0(CDBusPanel* panel, bool use_pthread)
    : panel_(panel), use_pthread_(use_pthread) {}

CDBUSPanelExtend0::~CDBUSPanelExtend0() { stop(); }

void* CDBUSPanelExtend0::loop_runner_s(void* self) {
  static_cast<CDBUSPanelExtend0*>(self)->loop_runner();
  return nullptr;
}

void CDBUSPanelExtend0::start() {
  if (started_) return;
  DBusConnection* connection = panel_ != nullptr ? panel_->transport_->connection() : nullptr;
  if (connection == nullptr) {
    VEXA_ERROR("CDBUSPanelExtend0: no connection to dispatch ");
    return;
  }
  // Our own reference: a later re-initialisation of the client may drop its.
  connection_ = dbus_connection_ref(connection);
  keep_running_ = true;
  started_ = true;
  if (use_pthread_) {
    if (pthread_create(&pthread_, nullptr, &CDBUSPanelExtend0::loop_runner_s, this) != 0) {
      VEXA_ERROR("CDBUSPanelExtend0: cannot start a thread ");
      started_ = false;
    }
  } else {
    thread_ = std::thread(&CDBUSPanelExtend0::loop_runner, this);
  }
  if (!started_) {
    dbus_connection_unref(connection_);
    connection_ = nullptr;
  }
}

void CDBUSPanelExtend0::loop() {
  if (connection_ == nullptr) return;
  // Once, not per round: a line every 50 ms would bury the log.
  VEXA_TRACE("TIMEOUT_DBUS_READ_WRITE_DISPATCH_MILLISECONDS: [%d] ", kDispatchTimeoutMs);
  while (keep_running_) {
    // False once the connection has closed.
    if (!dbus_connection_read_write_dispatch(connection_, kDispatchTimeoutMs)) break;
  }
}

void CDBUSPanelExtend0::stop() {
  if (!started_) return;
  keep_running_ = false;
  if (use_pthread_) {
    pthread_join(pthread_, nullptr);
  } else {
    thread_.join();
  }
  dbus_connection_unref(connection_);
  connection_ = nullptr;
  started_ = false;
}

}  // namespace vexa::panel
