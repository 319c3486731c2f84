#include "client_sdbus/sdbus_transport.h"

#include <cerrno>
#include <cstring>

#include "vexa/panel/ipanel.h"
#include "vexa/trace/trace.h"

namespace vexa::panel::client {
namespace {

int append_args(sd_bus_message* m, const std::string& uid, const std::vector<tagArg>& args) {
  int r = sd_bus_message_append_basic(m, 's', uid.c_str());
  for (const auto& a : args) {
    if (r < 0) return r;
    if (a.type == 's') {
      r = sd_bus_message_append_basic(m, 's', a.text.c_str());
    } else if (a.type == 'u') {
      uint32_t v = static_cast<uint32_t>(a.number);
      r = sd_bus_message_append_basic(m, 'u', &v);
    } else if (a.type == 'b') {
      int v = a.number != 0;
      r = sd_bus_message_append_basic(m, 'b', &v);
    } else {
      int32_t v = static_cast<int32_t>(a.number);
      r = sd_bus_message_append_basic(m, 'i', &v);
    }
  }
  return r;
}

int read_ints(sd_bus_message* m, int* out, int count) {
  for (int i = 0; i < count; ++i) {
    int32_t v = 0;
    int r = sd_bus_message_read_basic(m, 'i', &v);
    if (r <= 0) return r < 0 ? r : -EBADMSG;
    out[i] = v;
  }
  return 0;
}

// Reads the reply by the method's out signature.
int read_reply(eMethod method, sd_bus_message* m, tagReply& reply) {
  std::string out = method_info(method).out;
  int r = 0;
  if (out == "si") {
    const char* value = nullptr;
    r = sd_bus_message_read_basic(m, 's', &value);
    if (r > 0 && value != nullptr) reply.value = value;
  } else if (out == "iiiii") {
    r = read_ints(m, reply.ints, 4);
  } else if (out == "ayiiii") {
    const void* bytes = nullptr;
    size_t length = 0;
    r = sd_bus_message_read_array(m, 'y', &bytes, &length);
    if (r >= 0 && length > 0) {
      auto* p = static_cast<const unsigned char*>(bytes);
      reply.data.assign(p, p + length);
    }
    if (r >= 0) r = read_ints(m, reply.ints, 3);
  }
  if (r < 0) return r;
  return read_ints(m, &reply.ret, 1);
}

// How a failed send or call reads in a tagFailure.
void fail(int r, tagFailure& failure) {
  failure.name = r == -ENOTCONN || r == -ECONNRESET ? "" : "org.freedesktop.DBus.Error.Failed";
  failure.message = strerror(-r);
}

// A call on its way on an sd-bus connection: the slot holds it until its
// answer, which sd-bus hands over when the host's loop dispatches the bus.
class SdbusAsyncCall final : public vexa::remote::AsyncCall {
 public:
  // `method` is the table index, or -1 for a call whose reply is not read.
  SdbusAsyncCall(int method, vexa::remote::tagCompletion done)
      : method_(method), done_(std::move(done)) {}
  ~SdbusAsyncCall() override { cancel(); }

  int start(sd_bus* bus, sd_bus_message* m, int timeout_ms) {
    const int r = sd_bus_call_async(bus, &slot_, m, &SdbusAsyncCall::on_reply, this,
                                    static_cast<uint64_t>(timeout_ms) * 1000);
    if (r >= 0) (void)sd_bus_message_get_cookie(m, &cookie_);
    return r;
  }
  uint32_t serial() const override { return static_cast<uint32_t>(cookie_); }
  bool completed() const override { return completed_; }
  // sd-bus hands an answer over only through its dispatch: nothing to take.
  void settle() override {}
  void wait() override {}
  void cancel() override {
    done_ = nullptr;
    if (slot_ != nullptr) slot_ = sd_bus_slot_unref(slot_);  // the answer is dropped
  }

 private:
  static int on_reply(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* call = static_cast<SdbusAsyncCall*>(self);
    tagReply reply;
    tagFailure failure;
    bool ok = true;
    if (const sd_bus_error* error = sd_bus_message_get_error(m); error != nullptr) {
      ok = false;
      failure.name = error->name != nullptr ? error->name : "";
      failure.message = error->message != nullptr ? error->message : failure.name;
    } else {
      if (const char* sender = sd_bus_message_get_sender(m); sender != nullptr) {
        reply.sender = sender;
      }
      if (call->method_ >= 0 && read_reply(static_cast<eMethod>(call->method_), m, reply) < 0) {
        ok = false;
        failure.name = "org.freedesktop.DBus.Error.InvalidSignature";
        failure.message = "unreadable reply";
        failure.unreadable_reply = true;
      }
    }
    call->completed_ = true;
    vexa::remote::tagCompletion done = std::move(call->done_);
    call->done_ = nullptr;
    // The bus holds the slot through this call; the completion may drop
    // the handle, so nothing of it is touched afterwards.
    call->slot_ = sd_bus_slot_unref(call->slot_);
    if (done) done(ok, reply, failure);
    return 1;
  }

  int method_;
  vexa::remote::tagCompletion done_;
  sd_bus_slot* slot_ = nullptr;
  uint64_t cookie_ = 0;
  bool completed_ = false;
};

}  // namespace

void SdbusTransport::lend_for_calls(sd_bus* bus) {
  detach();
  bus_ = sd_bus_ref(bus);
  own_ = false;
}

int SdbusTransport::new_call(int method, const std::string& uid, const std::vector<tagArg>& args,
                             bool auto_start, sd_bus_message** m) {
  int r = sd_bus_message_new_method_call(bus_, m, kService, kPath, kInterface,
                                         method_info(static_cast<eMethod>(method)).name);
  if (r >= 0) r = append_args(*m, uid, args);
  if (r >= 0 && !auto_start) r = sd_bus_message_set_auto_start(*m, 0);
  return r;
}

std::unique_ptr<vexa::remote::AsyncCall> SdbusTransport::call_method_async(
    int method, const std::string& uid, const std::vector<tagArg>& args, int timeout_ms,
    bool auto_start, vexa::remote::tagCompletion done, tagFailure& failure) {
  if (bus_ == nullptr) {
    failure.message = "not connected";
    return nullptr;
  }
  sd_bus_message* m = nullptr;
  const int r = new_call(method, uid, args, auto_start, &m);
  return start_async(method, m, r, timeout_ms, std::move(done), failure);
}

bool SdbusTransport::send_method(int method, const std::string& uid,
                                 const std::vector<tagArg>& args, bool auto_start,
                                 tagFailure& failure) {
  if (bus_ == nullptr) {
    failure.message = "not connected";
    return false;
  }
  sd_bus_message* m = nullptr;
  int r = new_call(method, uid, args, auto_start, &m);
  if (r >= 0) r = sd_bus_message_set_expect_reply(m, 0);
  if (r >= 0) r = sd_bus_send(bus_, m, nullptr);
  sd_bus_message_unref(m);
  if (r < 0) fail(r, failure);
  return r >= 0;
}

std::unique_ptr<vexa::remote::AsyncCall> SdbusTransport::ping_bus_async(
    int timeout_ms, vexa::remote::tagCompletion done, tagFailure& failure) {
  if (bus_ == nullptr) {
    failure.message = "not connected";
    return nullptr;
  }
  sd_bus_message* m = nullptr;
  const int r =
      sd_bus_message_new_method_call(bus_, &m, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus.Peer", "Ping");
  return start_async(-1, m, r, timeout_ms, std::move(done), failure);
}

std::unique_ptr<vexa::remote::AsyncCall> SdbusTransport::start_async(
    int method, sd_bus_message* m, int r, int timeout_ms, vexa::remote::tagCompletion done,
    tagFailure& failure) {
  auto call = std::make_unique<SdbusAsyncCall>(method, std::move(done));
  if (r >= 0) r = call->start(bus_, m, timeout_ms);
  sd_bus_message_unref(m);
  if (r < 0) {
    fail(r, failure);
    call->cancel();
    return nullptr;
  }
  return call;
}

bool SdbusTransport::open_own() {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_user(&bus);
  if (r < 0) {
    VEXA_ERROR("Failed to connect to user bus: %d ", -r);
    return false;
  }
  attach(bus, true);
  VEXA_TRACE("CSDBusPanel::initialize, create sdbus by self %p ", static_cast<void*>(bus));
  return true;
}

void SdbusTransport::attach(sd_bus* bus, bool own) {
  detach();
  bus_ = bus;
  own_ = own;
  register_matches();
  query_owner(core_.timeout_ms());
}

void SdbusTransport::detach() {
  slots_.clear();  // removes the matches
  if (bus_ == nullptr) return;
  if (own_) {
    sd_bus_flush_close_unref(bus_);
  } else {
    sd_bus_unref(bus_);  // the lender keeps its own reference
  }
  bus_ = nullptr;
}

void SdbusTransport::register_matches() {
  for (const auto& s : kSignals) {
    // No sender in the rule: the daemon cannot resolve it for us in every
    // case; the core checks the sender against the name's owner instead.
    char rule[512];
    snprintf(rule, sizeof rule, "type='signal',interface='%s',member='%s',path='%s'", kInterface,
             s.name, kPath);
    sd_bus_slot* slot = nullptr;
    // Sent without waiting for the daemon's answer: it handles the rule
    // before any later message of this connection, so no signal that a later
    // call brings can pass it by.
    int r = sd_bus_add_match_async(bus_, &slot, rule, on_signal, nullptr, this);
    if (r < 0) {
      VEXA_ERROR("Failed to add match for signal %s: %d ", s.name, r);
      continue;
    }
    slots_.emplace_back(slot);
  }
  sd_bus_slot* slot = nullptr;
  if (sd_bus_match_signal_async(bus_, &slot, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "NameOwnerChanged", on_owner_changed,
                                nullptr, this) >= 0) {
    slots_.emplace_back(slot);
  }
}

void SdbusTransport::query_owner(int timeout_ms) {
  sd_bus_message* m = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  core_.set_owner("");
  if (sd_bus_message_new_method_call(bus_, &m, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "GetNameOwner") >= 0 &&
      sd_bus_message_append_basic(m, 's', kService) >= 0 &&
      sd_bus_call(bus_, m, static_cast<uint64_t>(timeout_ms) * 1000, &error, &reply) >= 0) {
    const char* owner = nullptr;
    if (sd_bus_message_read_basic(reply, 's', &owner) > 0 && owner != nullptr) {
      core_.set_owner(owner);
    }
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(m);
}

bool SdbusTransport::reinitialize() {
  // A connection that is still open is kept: the failure was the service's.
  if (bus_ != nullptr && sd_bus_is_open(bus_) > 0) return true;
  // A lent connection that closed means its lender is going (Fcitx 5 at
  // exit): nothing more is sent, and no connection is opened behind it.
  if (bus_ != nullptr && !own_) return false;
  return open_own();
}

namespace {

// After a KeyDown of `serial` that got no answer in time: tells the service
// not to run it, and answers 1 when the service says it applied it, else 0
// (the caller passes it on). Only to the service that has the key: a new
// one never had it.
int DropKey(sd_bus* bus, const std::string& uid, uint64_t serial, int timeout_ms) {
  sd_bus_message* m = nullptr;
  sd_bus_message* answer = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const std::string number = std::to_string(serial);
  int r = sd_bus_message_new_method_call(bus, &m, kService, kPath, kInterface, "RewriteEngineStat");
  if (r >= 0) r = sd_bus_message_append(m, "sssb", uid.c_str(), kDropKey, number.c_str(), 1);
  if (r >= 0) r = sd_bus_message_set_auto_start(m, 0);
  if (r >= 0) r = sd_bus_call(bus, m, static_cast<uint64_t>(timeout_ms) * 1000, &error, &answer);
  int32_t applied = 0;
  if (r < 0 || sd_bus_message_read(answer, "i", &applied) < 0) applied = 0;
  sd_bus_error_free(&error);
  sd_bus_message_unref(answer);
  sd_bus_message_unref(m);
  VEXA_ERROR("a key got no answer in time: the service %s it ",
             applied == 1 ? "applied" : "did not apply");
  return applied == 1 ? 1 : 0;
}

}  // namespace

bool SdbusTransport::call(eMethod method, const std::string& uid, const std::vector<tagArg>& args,
                          int timeout_ms, tagReply& reply, tagFailure& failure) {
  if (bus_ == nullptr) {
    failure.message = "not connected";
    return false;
  }
  sd_bus_message* m = nullptr;
  sd_bus_message* answer = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_message_new_method_call(bus_, &m, kService, kPath, kInterface,
                                         method_info(method).name);
  if (r >= 0) r = append_args(m, uid, args);
  // A key: one bound in all, its answer and the word on a late one together.
  const int wait_ms = method == eMethod::KeyDown ? KeyAnswerPart(timeout_ms) : timeout_ms;
  if (r >= 0) r = sd_bus_call(bus_, m, static_cast<uint64_t>(wait_ms) * 1000, &error, &answer);
  uint64_t serial = 0;
  if (r == -ETIMEDOUT && method == eMethod::KeyDown && sd_bus_message_get_cookie(m, &serial) >= 0) {
    // The service may still run the key: it is passed on only when the
    // service says it did not apply it and never will.
    sd_bus_error_free(&error);
    sd_bus_message_unref(m);
    reply.ret = DropKey(bus_, uid, serial, DropAnswerPart(timeout_ms));
    reply.given_up = reply.ret != 1;
    reply.on_word = reply.ret == 1;
    return true;
  }
  bool ok = r >= 0;
  if (!ok) {
    failure.name = sd_bus_error_is_set(&error) ? error.name : "";
    if (!sd_bus_error_is_set(&error) && r != -ENOTCONN && r != -ECONNRESET) {
      failure.name = "org.freedesktop.DBus.Error.NoReply";  // sent, no answer known
    }
    failure.message = sd_bus_error_is_set(&error) ? error.message : strerror(-r);
  } else if (const char* sender = sd_bus_message_get_sender(answer); sender != nullptr) {
    reply.sender = sender;
  }
  if (ok && read_reply(method, answer, reply) < 0) {
    ok = false;
    failure.name = "org.freedesktop.DBus.Error.InvalidSignature";
    failure.message = "unreadable reply";
    failure.unreadable_reply = true;
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(answer);
  sd_bus_message_unref(m);
  return ok;
}

void SdbusTransport::log_failure(eMethod method, const tagFailure& failure) {
  VEXA_ERROR("call method [%s] error: [%s] ", method_info(method).name, failure.message.c_str());
}

// The caller's buffer is reused when it holds the bytes, else replaced by a
// new[] array of exactly their length; the caller releases it with delete[].
void SdbusTransport::deliver_render(const std::vector<unsigned char>& bytes, unsigned char*& data,
                                    int& size, int capacity) {
  if (bytes.empty()) return;
  if (data == nullptr || capacity < static_cast<int>(bytes.size())) {
    delete[] data;
    data = new unsigned char[bytes.size()];
  }
  memcpy(data, bytes.data(), bytes.size());
  size = static_cast<int>(bytes.size());
}

int SdbusTransport::on_signal(sd_bus_message* message, void* self, sd_bus_error*) {
  auto* transport = static_cast<SdbusTransport*>(self);
  const char* uid = nullptr;
  const void* data = nullptr;
  size_t length = 0;
  uint32_t size = 0;
  if (sd_bus_message_read_basic(message, 's', &uid) <= 0 ||
      sd_bus_message_read_array(message, 'y', &data, &length) < 0 ||
      sd_bus_message_read_basic(message, 'u', &size) <= 0) {
    VEXA_ERROR("sdbus: unreadable signal, signature was: [%s] ",
               sd_bus_message_get_signature(message, 1) != nullptr
                   ? sd_bus_message_get_signature(message, 1)
                   : "unknown");
    return 0;
  }
  transport->core_.deliver_signal(sd_bus_message_get_sender(message),
                                  sd_bus_message_get_destination(message),
                                  sd_bus_message_get_member(message), uid,
                                  static_cast<const unsigned char*>(data), length, size);
  return 0;
}

int SdbusTransport::on_owner_changed(sd_bus_message* message, void* self, sd_bus_error*) {
  const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  if (sd_bus_message_read(message, "sss", &name, &old_owner, &new_owner) < 0) return 0;
  // Only the bus daemon speaks for names.
  const char* sender = sd_bus_message_get_sender(message);
  if (sender == nullptr || strcmp(sender, "org.freedesktop.DBus") != 0) return 0;
  if (name != nullptr && strcmp(name, kService) == 0) {
    static_cast<SdbusTransport*>(self)->core_.owner_changed(old_owner != nullptr ? old_owner : "",
                                                            new_owner != nullptr ? new_owner : "");
  }
  return 0;
}

}  // namespace vexa::panel::client
