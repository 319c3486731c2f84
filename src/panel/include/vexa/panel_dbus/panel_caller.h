// The panel service's calls for a host that makes them on its own
// connection, without waiting, through the panel clients' core and
// transports (one method table, one wire format): the Fcitx 5 add-on on
// Fcitx 5's sd-bus connection, the Fcitx 4 module on the fcitx-dbus
// add-on's libdbus connection. Answers come on the host's own event loop,
// which dispatches that connection.
//
// A caller adds no match rules or filters to the connection and asks the
// bus nothing when it is made; its calls carry the identity as the host
// gives it. Static libraries (vexa::panel_caller_sdbus,
// vexa::panel_caller_dbus), linked into the host.
//
// Thread safety: none; the host's loop thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vexa/remote/client_core.h"

typedef struct sd_bus sd_bus;
typedef struct DBusConnection DBusConnection;

namespace vexa::panel {

namespace client {
class CallerCore;
}  // namespace client

class CPanelCaller {
 public:
  using Call = std::unique_ptr<vexa::remote::AsyncCall>;
  using tagAsyncOptions = vexa::remote::tagAsyncOptions;
  using tagCompletion = vexa::remote::tagCompletion;
  using tagFailure = vexa::remote::tagFailure;

  // On `bus` (a reference is held). Null when `bus` is null. `ini` is the
  // panel's isp.ini, for the time-outs ([dbus]).
  static std::unique_ptr<CPanelCaller> OnSdBus(sd_bus* bus, const std::string& uid,
                                               const std::string& ini);
  // On `connection` (a reference is held). Null when `connection` is null.
  static std::unique_ptr<CPanelCaller> OnDBus(DBusConnection* connection, const std::string& uid,
                                              const std::string& ini);

  virtual ~CPanelCaller();
  CPanelCaller(const CPanelCaller&) = delete;
  CPanelCaller& operator=(const CPanelCaller&) = delete;

  // The identity the calls carry.
  const std::string& Uid() const;

  // The calls: each answer (ok with the reply by the method's signature, or
  // the failure) goes to `done` on the host's loop. Null, with `failure`
  // set and an error line written, when the call cannot go; `done` then
  // never runs.
  Call AcquireEngineStat(const std::string& key, const tagAsyncOptions& options, tagCompletion done,
                         tagFailure& failure);
  Call Mode(const std::string& mode, const std::string& language, const tagAsyncOptions& options,
            tagCompletion done, tagFailure& failure);
  // KeyDown, or KeyUp when `release`.
  Call Key(bool release, int code, const tagAsyncOptions& options, tagCompletion done,
           tagFailure& failure);
  // RewriteEngineStat, answered.
  Call Rewrite(const std::string& key, const std::string& value, bool replace,
               const tagAsyncOptions& options, tagCompletion done, tagFailure& failure);
  // A round trip to the bus daemon: its answer comes behind every message
  // the connection received before it.
  Call PingBus(const tagAsyncOptions& options, tagCompletion done, tagFailure& failure);

  // The sends that ask for no answer; false when they cannot go.
  bool SendKey(bool release, int code, const tagAsyncOptions& options);
  bool SendRewrite(const std::string& key, const std::string& value, bool replace,
                   const tagAsyncOptions& options);

 private:
  explicit CPanelCaller(std::unique_ptr<client::CallerCore> core);

  std::unique_ptr<client::CallerCore> core_;
};

// Questions to the bus daemon of a libdbus connection, waiting at most
// `timeout_ms` for the answer.
namespace bus_daemon {

// GetConnectionUnixProcessID / GetConnectionUnixUser of `name`; false when
// it has no owner or the bus could not answer.
bool UnixProcessId(DBusConnection* connection, const char* name, uint32_t& pid, int timeout_ms);
bool UnixUser(DBusConnection* connection, const char* name, uint32_t& uid, int timeout_ms);
// True when the bus can start `name` (ListActivatableNames names it).
bool IsActivatable(DBusConnection* connection, const char* name, int timeout_ms);

}  // namespace bus_daemon

}  // namespace vexa::panel
