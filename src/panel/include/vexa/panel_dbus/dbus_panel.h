// libvexa-panel-client-dbus: the panel over libdbus ([client] dbus).
//
// The client works on the process's shared session connection (isp.ini
// [dbus] use_private_connection: a private one), or on a connection the host
// lends it, and never dispatches it: its signals arrive when the host
// dispatches that connection.
//
// Thread safety: none; the host's thread uses the client and dispatches the
// connection.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "vexa/panel/base_panel.h"
#include "vexa/panel_dbus/client_operations.h"
#include "vexa/panel_dbus/export.h"

typedef struct DBusConnection DBusConnection;

namespace vexa::panel {
namespace client {
class ClientCore;
class DbusTransport;
}  // namespace client

class VEXA_PANEL_CLIENT_DBUS_EXPORT CDBusPanel : public virtual CBasePanel {
 public:
  static constexpr const char kTransport[] = "dbus";

  CDBusPanel(const std::string& ini, const std::string& uid);
  ~CDBusPanel() override;

  // 0 when the service name has an owner, -1 when not; -3 without a session
  // bus, -4 .. -10 when the question could not be asked or answered.
  static int check_service_has_owner();

  // Lends the host's connection to `panel` when it is a CDBusPanel (no effect
  // on panels of other transports): its calls and signals use that
  // connection from now on, so signals arrive when the host dispatches it.
  static void setConnection(DBusConnection* connection, IPanel* panel);

  // After a KeyDown of `uid` sent on `connection` with the D-Bus serial
  // `serial` got no answer in time: tells the service not to run it if it
  // has not begun (IPanel's kDropKey) and waits at most `timeout_ms` for what
  // it did. 1 when the service applied the key (the caller takes it), else 0
  // (it passes it on).
  static int dropKey(DBusConnection* connection, const std::string& uid, uint32_t serial,
                     int timeout_ms);

  VEXA_PANEL_CLIENT_OPERATIONS

 private:
  friend class CDBUSPanelExtend0;

  std::unique_ptr<client::ClientCore> core_;
  std::unique_ptr<client::DbusTransport> transport_;
};

// Dispatches the connection a client holds at start (in practice a private
// one, [dbus] use_private_connection) on a thread of its own, a POSIX thread
// or a standard one: while it runs, the client's signals are handled on that
// thread, and the client must not be called from another one. The loop waits
// at most 50 ms for the connection at a time, so stop() returns within about
// that. Nothing in the system starts one.
class VEXA_PANEL_CLIENT_DBUS_EXPORT CDBUSPanelExtend0 {
 public:
  CDBUSPanelExtend0(CDBusPanel* panel, bool use_pthread);
  // Stops the loop (joins the thread).
  virtual ~CDBUSPanelExtend0();
  CDBUSPanelExtend0(const CDBUSPanelExtend0&) = delete;
  CDBUSPanelExtend0& operator=(const CDBUSPanelExtend0&) = delete;

  // The thread's body: dispatches until the connection closes or stop().
  virtual void loop();
  // Starts the thread; no effect when started. Without a connection nothing
  // starts.
  virtual void start();
  // Joins the thread; no effect when not started. Not from the loop's thread.
  virtual void stop();
  void loop_runner() { loop(); }
  static void* loop_runner_s(void* self);
  bool started() const { return started_; }

 private:
  CDBusPanel* panel_;
  DBusConnection* connection_ = nullptr;  // one reference held while started
  std::atomic<bool> keep_running_{true};
  bool use_pthread_;
  bool started_ = false;
  pthread_t pthread_{};
  std::thread thread_;
};

}  // namespace vexa::panel
