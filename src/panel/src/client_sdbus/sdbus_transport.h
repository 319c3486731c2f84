// The sd-bus part of CSDBusPanel: one connection reference (own or lent),
// the 11 signal matches and the owner match on it, the calls.
#pragma once

#include <systemd/sd-bus.h>

#include <memory>
#include <vector>

#include "client/client_core.h"

namespace vexa::panel::client {

struct SlotUnref {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};

class SdbusTransport : public ClientTransport {
 public:
  explicit SdbusTransport(vexa::remote::ClientCore& core) : core_(core) {}
  ~SdbusTransport() override { detach(); }

  // Opens an own user-bus connection and attaches to it.
  bool open_own();
  // Uses `bus` (a new reference is taken), releasing the previous one.
  void lend(sd_bus* bus) { attach(sd_bus_ref(bus), false); }
  // Uses `bus` (a new reference is taken) for calls only: no matches, no
  // question to the bus (a host's own calls, CPanelCaller).
  void lend_for_calls(sd_bus* bus);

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
  bool reinitialize() override;
  void deliver_render(const std::vector<unsigned char>& bytes, unsigned char*& data, int& size,
                      int capacity) override;
  void log_failure(eMethod method, const tagFailure& failure) override;
  const char* name() const override { return "sdbus"; }

  size_t match_count() const { return slots_.size(); }
  sd_bus* bus() const { return bus_; }

 private:
  void attach(sd_bus* bus, bool own);
  // A new call of `method` of the service (uid first, then args).
  int new_call(int method, const std::string& uid, const std::vector<tagArg>& args, bool auto_start,
               sd_bus_message** m);
  // Sends `m` (taken; `r` is how making it went) with an answer awaited;
  // null with `failure` set.
  std::unique_ptr<vexa::remote::AsyncCall> start_async(int method, sd_bus_message* m, int r,
                                                       int timeout_ms,
                                                       vexa::remote::tagCompletion done,
                                                       tagFailure& failure);
  void detach();
  void register_matches();
  void query_owner(int timeout_ms);
  static int on_signal(sd_bus_message* message, void* self, sd_bus_error* error);
  static int on_owner_changed(sd_bus_message* message, void* self, sd_bus_error* error);

  vexa::remote::ClientCore& core_;
  sd_bus* bus_ = nullptr;  // one reference held by this client, or null
  bool own_ = false;       // opened by the client (closed when dropped)
  std::vector<std::unique_ptr<sd_bus_slot, SlotUnref>> slots_;
};

}  // namespace vexa::panel::client
