// The libdbus part of CDBusPanel: a reference to the shared (or a private)
// session connection, the match rules and the filter on it, the calls.
#pragma once

#include <dbus/dbus.h>

#include "client/client_core.h"

namespace vexa::panel::client {

class DbusTransport : public ClientTransport {
 public:
  DbusTransport(ClientCore& core, bool use_private) : core_(core), private_(use_private) {}
  ~DbusTransport() override;

  // Drops what it held (filter, matches, connection) and connects again: to
  // the lent connection when there is one.
  bool initialize();
  // Works on `connection` from now on (a reference is held): the host
  // dispatches it, so signals arrive on the host's thread.
  bool lend(DBusConnection* connection);

  bool call(eMethod method, const std::string& uid, const std::vector<tagArg>& args, int timeout_ms,
            tagReply& reply, tagFailure& failure) override;
  bool reinitialize() override { return initialize(); }
  int failure_result(eMethod method, const tagFailure& failure) override;
  int max_attempts(eMethod method) override { return method == eMethod::AcquireWorkarea ? 2 : 1; }
  void log_failure(eMethod method, const tagFailure& failure) override;
  const char* name() const override { return "dbus"; }
  DBusConnection* connection() const { return connection_; }

 private:
  void detach();
  void query_owner(int timeout_ms);
  static DBusHandlerResult filter(DBusConnection* connection, DBusMessage* message, void* self);

  ClientCore& core_;
  bool private_;
  DBusConnection* connection_ = nullptr;  // one reference held, or null
  DBusConnection* lent_ = nullptr;        // the host's connection, one reference held
  bool signal_match_ = false;             // added on connection_
  bool owner_match_ = false;              // added on connection_
  bool filter_ = false;                   // added on connection_
};

}  // namespace vexa::panel::client
