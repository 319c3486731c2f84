// The libdbus part of CDBusPanel: a reference to the shared (or a private)
// session connection, the match rules and the filter on it, the calls.
#pragma once

#include <dbus/dbus.h>

#include <memory>

#include "client/client_core.h"

namespace vexa::panel::client {

class DbusTransport : public ClientTransport {
 public:
  DbusTransport(vexa::remote::ClientCore& core, bool use_private)
      : core_(core), private_(use_private) {}
  ~DbusTransport() override;

  // Drops what it held (filter, matches, connection) and connects again: to
  // the lent connection when there is one.
  bool initialize();
  // Works on `connection` from now on (a reference is held): the host
  // dispatches it, so signals arrive on the host's thread.
  bool lend(DBusConnection* connection);
  // Uses `connection` (a reference is held) for calls only: no matches, no
  // filter, no question to the bus (a host's own calls, CPanelCaller).
  void lend_for_calls(DBusConnection* connection);

  bool call(eMethod method, const std::string& uid, const std::vector<tagArg>& args, int timeout_ms,
            tagReply& reply, tagFailure& failure) override;
  std::unique_ptr<vexa::remote::AsyncCall> call_method_async(int method, const std::string& uid,
                                                             const std::vector<tagArg>& args,
                                                             int timeout_ms, bool auto_start,
                                                             vexa::remote::tagCompletion done,
                                                             tagFailure& failure) override;
  bool send_method(int method, const std::string& uid, const std::vector<tagArg>& args,
                   bool auto_start, tagFailure& failure) override;
  std::unique_ptr<vexa::remote::AsyncCall> ping_bus_async(int timeout_ms,
                                                          vexa::remote::tagCompletion done,
                                                          tagFailure& failure) override;
  bool reinitialize() override { return initialize(); }
  int failure_result(eMethod method, const tagFailure& failure) override;
  int max_attempts(eMethod method) override { return method == eMethod::AcquireWorkarea ? 2 : 1; }
  void log_failure(eMethod method, const tagFailure& failure) override;
  const char* name() const override { return "dbus"; }
  DBusConnection* connection() const { return connection_; }

 private:
  void detach();
  // A call of `method` to the service with the identity and `args`; null,
  // with `failure` set, when there is no connection or it cannot be built.
  DBusMessage* new_call(int method, const std::string& uid, const std::vector<tagArg>& args,
                        bool auto_start, tagFailure& failure);
  // Sends `m` (taken) with an answer awaited; null with `failure` set.
  std::unique_ptr<vexa::remote::AsyncCall> start_async(int method, DBusMessage* m, int timeout_ms,
                                                       vexa::remote::tagCompletion done,
                                                       tagFailure& failure);
  void query_owner(int timeout_ms);
  static DBusHandlerResult filter(DBusConnection* connection, DBusMessage* message, void* self);

  vexa::remote::ClientCore& core_;
  bool private_;
  DBusConnection* connection_ = nullptr;  // one reference held, or null
  DBusConnection* lent_ = nullptr;        // the host's connection, one reference held
  bool signal_match_ = false;             // added on connection_
  bool owner_match_ = false;              // added on connection_
  bool filter_ = false;                   // added on connection_
};

}  // namespace vexa::panel::client
