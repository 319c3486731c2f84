// libvexa-panel-client-sdbus: the panel over sd-bus ([client] sdbus).
//
// By default the client opens no connection of its own: its host lends one
// with setBus (the Fcitx 5 front-end lends its framework's bus after every
// reload), so that the service's signals are dispatched by the host's event
// loop on the host's thread. With isp.ini [sdbus] create_sdbus_by_self the
// client opens a user-bus connection of its own, which nothing dispatches.
// A call made before any connection exists opens an own connection.
//
// Thread safety: none; the host's loop thread uses the client and dispatches
// the lent bus.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "vexa/panel/base_panel.h"
#include "vexa/panel_dbus/client_operations.h"
#include "vexa/panel_dbus/export.h"

typedef struct sd_bus sd_bus;
typedef struct sd_event sd_event;
typedef struct sd_event_source sd_event_source;

namespace vexa::panel {
namespace client {
class ClientCore;
class SdbusTransport;
}  // namespace client

class VEXA_PANEL_CLIENT_SDBUS_EXPORT CSDBusPanel : public virtual CBasePanel {
 public:
  static constexpr const char kTransport[] = "sdbus";

  CSDBusPanel(const std::string& ini, const std::string& uid);
  ~CSDBusPanel() override;

  // Lends `bus` to `panel` when it is an sd-bus client: later calls use it
  // and the 11 signal matches are registered on it. The client takes its own
  // reference and releases exactly that one. A null bus or panel, or a panel
  // of another transport, changes nothing.
  static void setBus(sd_bus* bus, IPanel* panel);
  // 0 when the service name has an owner, -1 when not, -3 without a bus,
  // -2 when the question failed.
  static int check_service_has_owner();

  VEXA_PANEL_CLIENT_OPERATIONS

 private:
  friend class CSBUSPanelExtend0;

  std::unique_ptr<client::ClientCore> core_;
  std::unique_ptr<client::SdbusTransport> transport_;
};

// Runs the connection a client holds at construction (its own, or the one
// lent to it) on an sd-event loop of a worker thread: while it runs, the
// client's signals are handled on that thread, and the client must not be
// called from another one (an sd-bus connection serves one thread at a time).
// Nothing in the system starts one.
class VEXA_PANEL_CLIENT_SDBUS_EXPORT CSBUSPanelExtend0 {
 public:
  explicit CSBUSPanelExtend0(CSDBusPanel* panel);
  // Stops the loop (joins the worker).
  virtual ~CSBUSPanelExtend0();
  CSBUSPanelExtend0(const CSBUSPanelExtend0&) = delete;
  CSBUSPanelExtend0& operator=(const CSBUSPanelExtend0&) = delete;

  // Attaches the connection to a new event loop and starts the worker; no
  // effect while running. Without a connection nothing starts.
  virtual void start();
  // Tells the loop to exit, joins the worker and releases the loop; no
  // effect when not running. Call it from any thread but the worker's.
  virtual void stop();
  // The worker's body: runs the event loop until it is told to exit.
  void event_loop_func();
  bool running() const { return running_; }

 private:
  sd_bus* bus_ = nullptr;  // one reference held, or null
  sd_event* event_ = nullptr;
  sd_event_source* wake_source_ = nullptr;
  int wake_fd_ = -1;  // written by stop: the loop exits
  bool running_ = false;
  std::atomic<bool> stop_requested_{false};
  std::thread thread_;
};

}  // namespace vexa::panel
