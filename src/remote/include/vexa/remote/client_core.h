// The client core the D-Bus clients of the panel and the engine share: the
// retry rule, the time-outs, the owner and identity filters of the signals and
// the identity a call carries. A side supplies its method and signal tables
// and its policies (tagClientPolicy); a transport adds only connect, call,
// subscribe and convert (ClientTransport).
//
// Thread safety: a client is used by one thread at a time. Its signals and
// owner changes may arrive on another thread (the engine clients' event
// threads): the owner is guarded, the rest is fixed before signals flow.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vexa/remote/retry.h"
#include "vexa/utility/event.h"

namespace vexa::remote {

struct tagMethodInfo {
  const char* name;       // D-Bus member
  const char* operation;  // interface operation, for the error lines
  const char* in;         // signature after the uid
  const char* out;        // reply signature
};

struct tagSignalInfo {
  const char* name;
  int event;
};

// One argument of a call, after the uid.
struct tagArg {
  // 's', 'i', 'u' or 'b'; or an array: 'S' as, 'I' ai, 'P' a(ii), 'M' a{ss},
  // 'Y' ay (`number` bytes at `bytes`, not copied: valid during the call).
  char type;
  std::string text;
  int64_t number = 0;
  std::vector<std::string> texts{};                            // 'S'
  std::vector<int> ints{};                                     // 'I'
  std::vector<std::pair<int, int>> pairs{};                    // 'P'
  std::vector<std::pair<std::string, std::string>> entries{};  // 'M', in key order
  const unsigned char* bytes = nullptr;                        // 'Y'
};

// What a reply carried; the fields the method's out signature names are set.
struct tagReply {
  int ret = 0;
  std::string value;                                         // a string result
  int ints[4] = {0, 0, 0, 0};                                // x, y, w, h / width, height, size
  std::vector<unsigned char> data;                           // a byte-array result
  std::vector<int> int_list;                                 // an "ai" result
  std::vector<std::pair<std::string, std::string>> entries;  // an "a{ss}" result, in order
  std::vector<std::string> lists[2];                         // "as" results, in order
  std::string texts[3];  // "s" results after the lists, in order
  // The unique bus name that answered (the service's owner at that moment),
  // where the transport can tell; empty otherwise.
  std::string sender;
  // A call that got no answer in time and was settled otherwise (a KeyDown
  // the service did not say it applied): `ret` is the settled answer.
  bool given_up = false;
  // A KeyDown that got no answer in time and that the service said it
  // applied: the key still runs there, and what it commits comes later.
  bool on_word = false;
};

// Signal filter of the identity: the signal's uid is split at its first "#";
// each half matches when the client's own half is empty or equal. Any length.
bool identity_matches(const std::string& signal_uid, const std::string& own_uid,
                      const std::string& own_comment);

// The call and start time-outs in `section` of the INI file: call_timeout_ms
// (500) and start_timeout_ms (5000); values outside 1..599999 keep the default.
struct tagTimeouts {
  int call_ms = 500;
  int start_ms = 5000;
};
tagTimeouts read_timeouts(const std::string& ini, const char* section);
// The same with other defaults.
tagTimeouts read_timeouts(const std::string& ini, const char* section, tagTimeouts defaults);
bool read_ini_bool(const std::string& ini, const char* section, const char* key);

// What tells one side's clients from the other's.
struct tagClientPolicy {
  const tagMethodInfo* method_table;
  const tagSignalInfo* signal_table;
  size_t signal_count;
  const char* timeout_section;  // the INI section of the time-outs
  bool sign_identity;           // calls carry the signed identity (else as given)
  int failure_answer;           // what a failed call answers unless the transport says
  int call_timeout_ms = 500;    // call_timeout_ms when the INI names none
  // Raised (no payload) when the owner known leaves the service name or
  // another connection takes it, as the name's watch tells (owner_changed,
  // follow_owner); 0: none.
  int owner_left_event = 0;
};

// The event code of a signal member in the policy's table, or 0.
int event_of_signal(const tagClientPolicy& policy, const char* member);

// The end of an asynchronous call: `ok` with `reply` filled by the method's
// out signature, or `failure` (name empty: not connected; NoReply: no answer
// within the time-out; otherwise the D-Bus error the call got).
using tagCompletion =
    std::function<void(bool ok, const tagReply& reply, const tagFailure& failure)>;

// How an asynchronous call or a send goes.
struct tagAsyncOptions {
  int timeout_ms = 0;      // 0: the core's time-out at the moment of sending
  bool auto_start = true;  // false: the bus starts no service for it
};

// A call on its way, run by the connection's own event loop (the host's):
// its completion runs on that loop, once. Dropping the handle, or cancel(),
// means that no answer is wanted any more: the completion never runs. The
// completion may drop its own handle.
class AsyncCall {
 public:
  virtual ~AsyncCall() = default;
  // The call's D-Bus serial on its connection (IPanel::kDropKey names it).
  virtual uint32_t serial() const = 0;
  // True once the answer (or the time-out) is there, whether or not the
  // completion ran yet.
  virtual bool completed() const = 0;
  // Runs the completion now when the answer is there and it has not run.
  virtual void settle() = 0;
  // Waits for the answer (or the time-out) and runs the completion, when the
  // transport can wait (libdbus); otherwise settles what is there.
  virtual void wait() = 0;
  virtual void cancel() = 0;
};

// What one transport supplies; methods are the side's table indexes.
class TransportBase {
 public:
  virtual ~TransportBase() = default;
  // Sends one call (uid first, then args) and waits up to timeout_ms.
  // True with `reply` filled; false with `failure` set.
  virtual bool call_method(int method, const std::string& uid, const std::vector<tagArg>& args,
                           int timeout_ms, tagReply& reply, tagFailure& failure) = 0;
  // Sends one call without waiting; `done` runs on the connection's loop.
  // Null with `failure` set when it cannot go (the default: a transport
  // without asynchronous calls).
  virtual std::unique_ptr<AsyncCall> call_method_async(int method, const std::string& uid,
                                                       const std::vector<tagArg>& args,
                                                       int timeout_ms, bool auto_start,
                                                       tagCompletion done, tagFailure& failure);
  // Sends one call that asks for no answer. False with `failure` set when it
  // cannot go.
  virtual bool send_method(int method, const std::string& uid, const std::vector<tagArg>& args,
                           bool auto_start, tagFailure& failure);
  // A round trip to the bus daemon (its Peer.Ping) without waiting: its
  // answer comes behind every message the connection received before it.
  virtual std::unique_ptr<AsyncCall> ping_bus_async(int timeout_ms, tagCompletion done,
                                                    tagFailure& failure);
  // Renews what a failure may have broken. True when the client can send.
  virtual bool reinitialize() = 0;
  virtual int failure_result_of(int method, const tagFailure& failure) = 0;
  virtual int max_attempts_of(int method) = 0;
  virtual void log_failure_of(int method, const tagFailure& failure) = 0;
  // Hands render bytes to the caller in the transport's ownership convention:
  // by default a new malloc block the caller frees, size set to its length.
  // `capacity` is the size the caller passed in (its buffer's length).
  virtual void deliver_render(const std::vector<unsigned char>& bytes, unsigned char*& data,
                              int& size, int capacity);
  // After a failure: empty the value and zero x (the Qt convention).
  virtual bool failure_clears_outputs() const { return false; }
  // The name in the transport's error lines.
  virtual const char* name() const = 0;

  // The side's policy, set by the core with the transport.
  void set_policy(const tagClientPolicy* policy) { policy_ = policy; }

 protected:
  const tagClientPolicy* policy_ = nullptr;
};

// A transport of one side, with the side's method enumeration.
template <typename Method>
class ClientTransport : public TransportBase {
 public:
  virtual bool call(Method method, const std::string& uid, const std::vector<tagArg>& args,
                    int timeout_ms, tagReply& reply, tagFailure& failure) = 0;
  // The result of an operation whose call failed (the policy's answer unless
  // the transport's convention says otherwise); may also adjust the outputs.
  virtual int failure_result(Method method, const tagFailure& failure) {
    (void)method, (void)failure;
    return policy_ != nullptr ? policy_->failure_answer : 0;
  }
  // The most attempts a call makes.
  virtual int max_attempts(Method method) {
    (void)method;
    return 2;
  }
  // Writes the error line of a failed attempt (no typed text).
  virtual void log_failure(Method method, const tagFailure& failure);

 private:
  bool call_method(int method, const std::string& uid, const std::vector<tagArg>& args,
                   int timeout_ms, tagReply& reply, tagFailure& failure) final {
    return call(static_cast<Method>(method), uid, args, timeout_ms, reply, failure);
  }
  int failure_result_of(int method, const tagFailure& failure) final {
    return failure_result(static_cast<Method>(method), failure);
  }
  int max_attempts_of(int method) final { return max_attempts(static_cast<Method>(method)); }
  void log_failure_of(int method, const tagFailure& failure) final {
    log_failure(static_cast<Method>(method), failure);
  }
};

// The error line "call method [<member>] error: [<message>] ".
void log_call_failure(const char* member, const tagFailure& failure);

template <typename Method>
void ClientTransport<Method>::log_failure(Method method, const tagFailure& failure) {
  log_call_failure(policy_ != nullptr ? policy_->method_table[static_cast<int>(method)].name : "",
                   failure);
}

// The shared part of a client: identity, time-outs, retry rule, owner and
// signal filters. A side's core derives from it and adds its operations.
class ClientCore {
 public:
  // `events` is the client that owns this core (its events are raised);
  // `full_uid`, `uid` and `comment` its identity. It must outlive the core.
  ClientCore(const tagClientPolicy& policy, is::CEvent& events, const std::string& full_uid,
             const std::string& uid, const std::string& comment, const std::string& ini);
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;

  const std::string& ini() const { return m_str_ini; }
  const tagClientPolicy& policy() const { return m_policy; }

  // Called by the transport for every signal of the interface it received.
  // Raises the event when the signal comes from the current owner of the
  // service name (broadcast, or addressed to this connection: `destination`
  // is not checked) and carries this client's identity.
  void deliver_signal(const char* sender, const char* destination, const char* member,
                      const char* uid, const unsigned char* data, size_t length, uint32_t size);
  // The same for a signal that carries its own event code.
  void deliver_event(const char* sender, const char* destination, const char* member,
                     const char* uid, int event, const unsigned char* data, size_t length,
                     uint32_t size);
  // The owner of the service name as the bus daemon answered it ("" none).
  void set_owner(const std::string& unique_name) {
    std::lock_guard<std::mutex> lock(m_owner_mutex);
    // An answer that the name has no owner may come before the watch's
    // change: that change still tells of the departure (owner_changed). A
    // new owner answering first means calls go to it: nothing left to tell.
    if (unique_name.empty() && !m_str_owner.empty()) {
      m_str_departed = m_str_owner;
    } else if (!unique_name.empty()) {
      m_str_departed.clear();
    }
    m_str_owner = unique_name;
  }
  // A NameOwnerChanged of the service name. Applied only when it continues
  // from the owner known, so that a stale change still queued on a shared
  // connection cannot replace a newer answer. One that ends the owner known
  // raises the policy's owner_left_event once, on the thread that runs the
  // watch (the one that dispatches the connection's signals).
  void owner_changed(const std::string& old_owner, const std::string& new_owner);
  // The owner as the name's own watch has it now (a transport that is told
  // the owner, not its change): the owner known is left when it differs.
  void follow_owner(const std::string& unique_name);
  std::string owner() const {
    std::lock_guard<std::mutex> lock(m_owner_mutex);
    return m_str_owner;
  }
  // From now on a signal is delivered only when its uid is exactly `uid`
  // (instead of matching the client's uid and comment). Set before signals
  // flow.
  void set_event_uid(const std::string& uid) { m_str_event_uid = uid; }

  // The transport part; set before first use.
  void set_transport(TransportBase* transport) {
    m_p_transport = transport;
    if (transport != nullptr) transport->set_policy(&m_policy);
  }
  int timeout_ms() const { return m_b_answered ? m_timeouts.call_ms : m_timeouts.start_ms; }

  // Table method `method` without waiting for it: sent once (no retry, no
  // back-off: the host decides what a failure means), the answer handed to
  // `done` on the connection's loop. Null, with `failure` set and the error
  // line written, when the call cannot go.
  std::unique_ptr<AsyncCall> call_async(int method, const std::vector<tagArg>& args,
                                        const tagAsyncOptions& options, tagCompletion done,
                                        tagFailure& failure);
  // Table method `method` asking for no answer. False (error line written)
  // when it cannot go.
  bool send(int method, const std::vector<tagArg>& args, const tagAsyncOptions& options);
  // A round trip to the bus daemon without waiting (see
  // TransportBase::ping_bus_async).
  std::unique_ptr<AsyncCall> ping_bus_async(const tagAsyncOptions& options, tagCompletion done,
                                            tagFailure& failure);
  // The identity the calls carry.
  const std::string& call_uid() const { return m_str_call_uid; }

 protected:
  // Sends table method `method` under the retry rule; 0 with `reply` filled,
  // or -1.
  int invoke(int method, const std::vector<tagArg>& args, tagReply& reply);
  // The answer of a failed call of `method`.
  int failed(int method);
  // Why the last call failed (empty name: it was answered, or never sent).
  const tagFailure& last_failure() const { return m_last_failure; }
  TransportBase& transport() const { return *m_p_transport; }

 private:
  const char* trace_name() const;
  // True (with m_last_failure set) while calls back off after a failed
  // activation.
  bool backing_off();
  void note_result(bool ok, const tagReply& reply);
  // The owner `old_owner` left: the policy's owner_left_event.
  void left_owner(const std::string& old_owner);

  const tagClientPolicy& m_policy;
  is::CEvent& m_events;
  std::string m_str_uid;
  std::string m_str_comment;
  std::string m_str_ini;
  std::string m_str_call_uid;   // the identity calls carry (signed once when the policy says)
  std::string m_str_event_uid;  // the exact uid of the signals delivered, when set
  mutable std::mutex m_owner_mutex;
  std::string m_str_owner;     // current unique owner of the service name; guarded
  std::string m_str_departed;  // the owner an answer said is gone, not told yet; guarded
  tagTimeouts m_timeouts;
  bool m_b_answered = false;  // a call has been answered: the short timeout applies
  tagFailure m_last_failure;
  TransportBase* m_p_transport = nullptr;
  // Until when calls back off; none while it is the epoch.
  std::chrono::steady_clock::time_point m_retry_activation_at{};
};

}  // namespace vexa::remote
