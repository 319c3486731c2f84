// The GDBus part of CGDBusPanel: the shared session connection, one proxy of
// com.vexa.panel (generated type), its signal handler, the calls.
#pragma once

#include <gio/gio.h>

#include "InputServicePanel.h"
#include "client/client_core.h"

namespace vexa::panel::client {

class GdbusTransport : public ClientTransport {
 public:
  explicit GdbusTransport(ClientCore& core) : core_(core) {}
  ~GdbusTransport() override { drop_proxy(); }

  // Gets the session connection and a new proxy (the old one is released).
  bool initialize();

  bool call(eMethod method, const std::string& uid, const std::vector<tagArg>& args, int timeout_ms,
            tagReply& reply, tagFailure& failure) override;
  bool reinitialize() override;
  void log_failure(eMethod method, const tagFailure& failure) override;
  const char* name() const override { return "gdbus"; }

 private:
  void drop_proxy();
  static void on_signal(GDBusProxy* proxy, const gchar* sender, const gchar* signal,
                        GVariant* parameters, gpointer self);
  // The proxy's view of the name's owner, which it keeps from the bus's
  // NameOwnerChanged.
  static void on_owner(GObject* proxy, GParamSpec* param, gpointer self);
  void note_owner();

  ClientCore& core_;
  GDBusProxy* proxy_ = nullptr;  // owned
  gulong handler_ = 0;           // "g-signal" on proxy_
  gulong owner_handler_ = 0;     // "notify::g-name-owner" on proxy_
};

}  // namespace vexa::panel::client
