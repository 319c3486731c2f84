// The GDBus transport of the D-Bus clients of both sides: the shared session
// connection, one proxy of the side's service (which tracks the name's owner
// and hands on its signals) and the calls, each a message of its own to the
// service name so that its reply names the connection that answered (a
// restarted service is a new one). The side's method table comes with the
// core's policy; names, signal form and event thread with its tagDbusSide.
// Users link GIO themselves (vexa::remote_gdbus).
//
// Thread safety: as the client core (one thread at a time). With an event
// thread, the proxy is made, released and its signals run there; without
// one, in the main context that was the thread default when the client
// called initialize().
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>
#include <vector>

#include "vexa/remote/dbus_transport.h"

namespace vexa::remote {

class GdbusTransport final : public DbusTransport {
 public:
  // With an event thread, starts it when no other client of the library
  // runs it. `core` and `side` must outlive the transport.
  GdbusTransport(ClientCore& core, const tagDbusSide& side);
  // Releases the proxy (on the event thread; the last client ends and joins
  // it): no signal reaches the core after this.
  ~GdbusTransport() override;
  GdbusTransport(const GdbusTransport&) = delete;
  GdbusTransport& operator=(const GdbusTransport&) = delete;

  // Gets the session connection and a new proxy (the old one is released
  // first).
  bool initialize();

  bool call_method(int method, const std::string& uid, const std::vector<tagArg>& args,
                   int timeout_ms, tagReply& reply, tagFailure& failure) override;
  // Keeps a proxy whose connection is open: the failure was the service's.
  bool reinitialize() override;
  const char* name() const override { return "gdbus"; }

 private:
  // Runs `work` on the event thread and waits for it; without one, here.
  void run_on_thread(const std::function<void()>& work);
  void make_proxy(GDBusConnection* connection);
  void drop_proxy();
  static void on_signal(GDBusProxy* proxy, const gchar* sender, const gchar* signal,
                        GVariant* parameters, gpointer self);
  // The proxy's view of the name's owner, which it keeps from the bus's
  // NameOwnerChanged.
  static void on_owner(GObject* proxy, GParamSpec* param, gpointer self);
  void note_owner();

  GMainContext* context_ = nullptr;  // the event thread's, held while this lives; or null
  // Made and released on the event thread (or the caller's); the calls use
  // it while the caller's thread holds the client, which nothing else
  // changes meanwhile.
  GDBusProxy* proxy_ = nullptr;
  gulong handler_ = 0;        // "g-signal" on proxy_
  gulong owner_handler_ = 0;  // "notify::g-name-owner" on proxy_
};

}  // namespace vexa::remote
