// The GDBus part of CGDBusEngine: the shared session connection, one proxy of
// com.vexa.engine (generated type) made in a main context that one thread
// iterates for every engine of the process, so that its events arrive
// whether or not the caller runs a loop; the calls.
#pragma once

#include <gio/gio.h>

#include <functional>

#include "client/engine_client_core.h"

namespace is::engine::client {

class GdbusTransport : public ClientTransport {
 public:
  // Starts the event thread when no other engine of the process runs it.
  explicit GdbusTransport(vexa::remote::ClientCore& core);
  // Releases the proxy on the event thread; the last engine ends and joins it.
  ~GdbusTransport() override;
  GdbusTransport(const GdbusTransport&) = delete;
  GdbusTransport& operator=(const GdbusTransport&) = delete;

  // Gets the session connection and a new proxy (the old one is released
  // first).
  bool initialize();

  bool call(eMethod method, const std::string& uid, const std::vector<tagArg>& args, int timeout_ms,
            tagReply& reply, tagFailure& failure) override;
  bool reinitialize() override;
  void log_failure(eMethod method, const tagFailure& failure) override;
  const char* name() const override { return "gdbus"; }

 private:
  // Runs `work` on the event thread and waits for it.
  void run_on_thread(const std::function<void()>& work);
  void make_proxy(GDBusConnection* connection);
  void drop_proxy();
  static void on_signal(GDBusProxy* proxy, const gchar* sender, const gchar* signal,
                        GVariant* parameters, gpointer self);
  static void on_owner(GObject* proxy, GParamSpec* param, gpointer self);
  void note_owner();

  vexa::remote::ClientCore& core_;
  GMainContext* context_ = nullptr;  // the shared event thread's, held while this lives
  // Made and released on the event thread; the calls use it while the
  // caller's thread holds the engine, which nothing else changes meanwhile.
  GDBusProxy* proxy_ = nullptr;
  gulong handler_ = 0;        // "g-signal" on proxy_
  gulong owner_handler_ = 0;  // "notify::g-name-owner" on proxy_
};

}  // namespace is::engine::client
