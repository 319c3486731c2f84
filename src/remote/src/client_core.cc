/*
 * Carries a client's calls to the service through a transport and turns the service's signals into
 * client events. A call passes the back-off check, goes to the transport with the call identity,
 * and its outcome updates the known owner or starts a back-off. Signals pass the other way: member
 * to event code, then sender against the known owner, then identity, then the event handler. Both
 * directions share the owner name, which is guarded by a mutex and also fed by owner changes from
 * the bus. The free functions classify failures, match identities and read settings.
 */
#include "vexa/remote/client_core.h"

#include <SimpleIni.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "vexa/trace/site_limit.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/identity.h"

namespace vexa::remote {
namespace {

bool parse_bool(const char* value) {
  // The empty test must come first: strchr also finds the terminating null, so an empty string
  // would otherwise read as true.
  if (value == nullptr || *value == '\0') return false;
  // The first character decides, so "1", "true" and "Yes" are all true; "on" has to match as a
  // whole word, which keeps "off" false.
  if (strchr("1tTyY", value[0]) != nullptr) return true;
  return strcasecmp(value, "on") == 0;
}

}  // namespace

bool may_retry(const tagFailure& failure) {
  static const char* const kNeverReached[] = {
      "org.freedesktop.DBus.Error.Disconnected", "org.freedesktop.DBus.Error.ServiceUnknown",
      "org.freedesktop.DBus.Error.NameHasNoOwner", "org.freedesktop.DBus.Error.NoServer"};
  if (failure.name.empty()) return true;  // not connected: nothing was sent
  for (const char* name : kNeverReached) {
    if (failure.name == name) return true;
  }
  return false;
}

bool activation_failed(const tagFailure& failure) {
  // rfind with position 0 can match only at the start, so these are prefix tests covering each
  // error name below the two prefixes.
  return failure.name.rfind("org.freedesktop.DBus.Error.Spawn.", 0) == 0 ||
         failure.name.rfind("org.freedesktop.systemd1.", 0) == 0;
}

// 0 stands for an unknown or null member, and deliver_signal() drops it, so a table entry with
// event 0 would never be delivered.
int event_of_signal(const tagClientPolicy& policy, const char* member) {
  if (member == nullptr) return 0;
  for (size_t i = 0; i < policy.signal_count; ++i) {
    if (strcmp(policy.signal_table[i].name, member) == 0) return policy.signal_table[i].event;
  }
  return 0;
}

// Splits the signal's identity at the first '#': "u1#c" gives uid "u1" and comment "c", while "u1"
// gives an empty comment. An empty own uid or own comment matches anything, so a client with
// neither accepts every identity.
bool identity_matches(const std::string& signal_uid, const std::string& own_uid,
                      const std::string& own_comment) {
  auto hash = signal_uid.find('#');
  std::string uid = signal_uid.substr(0, hash);
  std::string comment = hash == std::string::npos ? "" : signal_uid.substr(hash + 1);
  bool uid_ok = own_uid.empty() || own_uid == uid;
  bool comment_ok = own_comment.empty() || own_comment == comment;
  if (!(uid_ok && comment_ok)) {
    VEXA_TRACE(
        "will skip call and return not yet handled, _uid_id_ok: [%s], _comment_is_ok: [%s], "
        "uid: [%s], _uid: [%s], _comment: [%s], this->uid: [%s], this->comment: [%s] ",
        uid_ok ? "true" : "false", comment_ok ? "true" : "false", signal_uid.c_str(), uid.c_str(),
        comment.c_str(), own_uid.c_str(), own_comment.c_str());
  }
  return uid_ok && comment_ok;
}

tagTimeouts read_timeouts(const std::string& ini, const char* section) {
  return read_timeouts(ini, section, tagTimeouts());
}

tagTimeouts read_timeouts(const std::string& ini, const char* section, tagTimeouts defaults) {
  tagTimeouts timeouts = defaults;
  CSimpleIniA file(false, false, false);
  if (file.LoadFile(ini.c_str()) < 0) return timeouts;
  long call = file.GetLongValue(section, "call_timeout_ms", timeouts.call_ms);
  long start = file.GetLongValue(section, "start_timeout_ms", timeouts.start_ms);
  // Accepts 1 to 599999 ms. A value outside that range, such as 0 or 600000, leaves the default in
  // place, and each of the two timeouts is judged on its own.
  if (call > 0 && call < 600000) timeouts.call_ms = static_cast<int>(call);
  if (start > 0 && start < 600000) timeouts.start_ms = static_cast<int>(start);
  return timeouts;
}

// False covers an unreadable file, a missing key and a value that is not true; only the unreadable
// file is logged.
bool read_ini_bool(const std::string& ini, const char* section, const char* key) {
  CSimpleIniA file(false, false, false);
  int rc = file.LoadFile(ini.c_str());
  if (rc < 0) {
    VEXA_ERROR("load ini file error, code: [%d], ini file: [%s] ", rc, ini.c_str());
    return false;
  }
  return parse_bool(file.GetValue(section, key, nullptr));
}

void log_call_failure(const char* member, const tagFailure& failure) {
  VEXA_ERROR_LIMITED("call method [%s] error: [%s] ", member, failure.message.c_str());
}

void TransportBase::deliver_render(const std::vector<unsigned char>& bytes, unsigned char*& data,
                                   int& size, int /*capacity*/) {
  // A new block from malloc, which the caller frees.
  data = nullptr;
  // With no bytes, or when malloc fails, `data` stays null and `size` keeps the caller's value, so
  // test `data` before using `size`.
  if (bytes.empty()) return;
  data = static_cast<unsigned char*>(malloc(bytes.size()));
  if (data == nullptr) return;
  memcpy(data, bytes.data(), bytes.size());
  size = static_cast<int>(bytes.size());
}

std::unique_ptr<AsyncCall> TransportBase::call_method_async(int, const std::string&,
                                                            const std::vector<tagArg>&, int, bool,
                                                            tagCompletion, tagFailure& failure) {
  // An empty name is the mark of a request that was never sent, which is how may_retry() reads it.
  failure.name.clear();
  failure.message = "no asynchronous calls on this transport";
  return nullptr;
}

bool TransportBase::send_method(int, const std::string&, const std::vector<tagArg>&, bool,
                                tagFailure& failure) {
  failure.name.clear();
  failure.message = "no sends without answer on this transport";
  return false;
}

std::unique_ptr<AsyncCall> TransportBase::ping_bus_async(int, tagCompletion, tagFailure& failure) {
  failure.name.clear();
  failure.message = "no asynchronous calls on this transport";
  return nullptr;
}

// The ini's timeouts win over the policy's call timeout and the 5000 ms start timeout. The full
// identity is kept apart for outgoing calls, while uid and comment serve to match incoming
// signals.
ClientCore::ClientCore(const tagClientPolicy& policy, is::CEvent& events,
                       const std::string& full_uid, const std::string& uid,
                       const std::string& comment, const std::string& ini)
    : m_policy(policy),
      m_events(events),
      m_str_uid(uid),
      m_str_comment(comment),
      m_str_ini(ini),
      m_str_call_uid(full_uid),
      m_timeouts(read_timeouts(ini, policy.timeout_section, {policy.call_timeout_ms, 5000})) {
  if (policy.sign_identity) (void)vexa::helper::signature_uid_with_comment(m_str_call_uid);
}

const char* ClientCore::trace_name() const {
  return m_p_transport != nullptr ? m_p_transport->name() : "";
}

// A default time point means no back-off is running. After a failed start at 0 ms, calls are
// refused until 3000 ms, unless an owner appears earlier; the call that finds the period over goes
// through and, if the start fails again, note_result() opens a new period.
bool ClientCore::backing_off() {
  if (m_retry_activation_at == std::chrono::steady_clock::time_point{}) return false;
  if (!owner().empty() || std::chrono::steady_clock::now() >= m_retry_activation_at) {
    m_retry_activation_at = {};  // started meanwhile, or time for one more attempt
    return false;
  }
  // Fills in a failure that activation_failed() recognises, so failed() has a start failure to
  // report for a call that was never sent.
  m_last_failure = tagFailure();
  m_last_failure.name = "org.freedesktop.DBus.Error.Spawn.ChildExited";
  m_last_failure.message = "the service failed to start; not asked again yet";
  return true;
}

// A reply names the owner that answered: a service started by this very call
// is known at once, before the bus's NameOwnerChanged is dispatched.
void ClientCore::note_result(bool ok, const tagReply& reply) {
  if (ok) {
    if (!reply.sender.empty()) set_owner(reply.sender);
    return;
  }
  if (!activation_failed(m_last_failure)) return;
  m_retry_activation_at = std::chrono::steady_clock::now() + kActivationBackoff;
  VEXA_ERROR("%s: the service could not be started: [%s]; calls answer at once for %lld ms ",
             trace_name(), m_last_failure.message.c_str(),
             static_cast<long long>(kActivationBackoff.count()));
}

// Returns 0 with `reply` filled, or -1 with the reason in m_last_failure. With two attempts and
// ServiceUnknown, the first failure is logged, the transport renewed and the call sent again; a
// second failure ends it. A timeout ends it after one attempt, because the service may already
// have acted on the request.
int ClientCore::invoke(int method, const std::vector<tagArg>& args, tagReply& reply) {
  if (backing_off()) return -1;
  const int attempts = m_p_transport->max_attempts_of(method);
  for (int attempt = 1;; ++attempt) {
    m_last_failure = tagFailure();
    const bool ok = m_p_transport->call_method(method, m_str_call_uid, args, timeout_ms(), reply,
                                               m_last_failure);
    note_result(ok, reply);
    if (ok) {
      m_b_answered = true;
      return 0;
    }
    if (activation_failed(m_last_failure)) return -1;  // logged once by note_result
    m_p_transport->log_failure_of(method, m_last_failure);
    // Runs even when no attempt is left or the failure forbids a retry, so the next call can start
    // from a renewed transport.
    bool renewed = m_p_transport->reinitialize();
    if (attempt >= attempts || !renewed || !may_retry(m_last_failure)) return -1;
  }
}

// Makes a single attempt, without the back-off check or the retries of invoke(). Null means the
// call was not started and `failure` says why; m_last_failure stays untouched, so failed() does
// not describe this call. A timeout of 0 or less selects the client's own.
std::unique_ptr<AsyncCall> ClientCore::call_async(int method, const std::vector<tagArg>& args,
                                                  const tagAsyncOptions& options,
                                                  tagCompletion done, tagFailure& failure) {
  failure = tagFailure();
  if (m_p_transport == nullptr) {
    failure.message = "no transport";
    return nullptr;
  }
  const int timeout = options.timeout_ms > 0 ? options.timeout_ms : timeout_ms();
  std::unique_ptr<AsyncCall> call = m_p_transport->call_method_async(
      method, m_str_call_uid, args, timeout, options.auto_start, std::move(done), failure);
  if (call == nullptr) m_p_transport->log_failure_of(method, failure);
  return call;
}

// True says only that the transport took the message; no answer reports what became of it.
bool ClientCore::send(int method, const std::vector<tagArg>& args, const tagAsyncOptions& options) {
  tagFailure failure;
  if (m_p_transport == nullptr) return false;
  if (m_p_transport->send_method(method, m_str_call_uid, args, options.auto_start, failure)) {
    return true;
  }
  m_p_transport->log_failure_of(method, failure);
  return false;
}

std::unique_ptr<AsyncCall> ClientCore::ping_bus_async(const tagAsyncOptions& options,
                                                      tagCompletion done, tagFailure& failure) {
  failure = tagFailure();
  if (m_p_transport == nullptr) {
    failure.message = "no transport";
    return nullptr;
  }
  const int timeout = options.timeout_ms > 0 ? options.timeout_ms : timeout_ms();
  return m_p_transport->ping_bus_async(timeout, std::move(done), failure);
}

// Reads the failure left by the latest invoke(), so call it before another invoke() overwrites
// that.
int ClientCore::failed(int method) {
  return m_p_transport->failure_result_of(method, m_last_failure);
}

// Applies a change only if its old owner is the current or the departed one; others are out of
// date. From ":1.5" to "" clears the owner and raises the left event; from "" to ":1.9" then sets
// the owner silently.
void ClientCore::owner_changed(const std::string& old_owner, const std::string& new_owner) {
  bool left = false;
  {
    std::lock_guard<std::mutex> lock(m_owner_mutex);
    // The empty test keeps a plain start, whose old owner is "", from matching an empty
    // m_str_departed.
    if (!old_owner.empty() && old_owner == m_str_departed) {
      // The departure an answer told of first, and no owner answered since.
      m_str_departed.clear();
      left = old_owner != new_owner;
      if (m_str_owner.empty()) m_str_owner = new_owner;
    } else if (old_owner == m_str_owner) {
      m_str_owner = new_owner;
      left = !old_owner.empty() && old_owner != new_owner;
    }
  }
  // Raised after the lock is released, since the mutex is not recursive and an event handler may
  // call back into this object.
  if (left) left_owner(old_owner);
}

// Takes just the present owner and works out who left: ":1.5" followed by ":1.9" reports ":1.5",
// while ":1.5" again reports nothing.
void ClientCore::follow_owner(const std::string& unique_name) {
  std::string left;
  {
    std::lock_guard<std::mutex> lock(m_owner_mutex);
    const std::string old_owner = std::exchange(m_str_owner, unique_name);
    if (!old_owner.empty() && old_owner != unique_name) {
      left = old_owner;
    } else if (!m_str_departed.empty() && m_str_departed != unique_name) {
      left = m_str_departed;  // an answer told of it first
    }
    // Forgotten here so that a later owner_changed() for the same name does not report the
    // departure twice.
    m_str_departed.clear();
  }
  if (!left.empty()) left_owner(left);
}

void ClientCore::left_owner(const std::string& old_owner) {
  if (m_policy.owner_left_event == 0) return;
  VEXA_TRACE("%s: the service [%s] left its name ", trace_name(), old_owner.c_str());
  static const char kEmpty[1] = {0};
  m_events.call(m_policy.owner_left_event, kEmpty, 0);
}

void ClientCore::deliver_signal(const char* sender, const char* destination, const char* member,
                                const char* uid, const unsigned char* data, size_t length,
                                uint32_t size) {
  int event = event_of_signal(m_policy, member);
  if (event != 0) deliver_event(sender, destination, member, uid, event, data, length, size);
}

void ClientCore::deliver_event(const char* sender, const char* destination, const char* member,
                               const char* uid, int event, const unsigned char* data, size_t length,
                               uint32_t size) {
  if (uid == nullptr) return;
  // Only the service sends events (the bus sets the sender, so that cannot
  // be forged), each to the connections that called with its identity.
  (void)destination;
  // Works on one copy of the owner for both tests. While no owner is known, every signal is
  // dropped.
  const std::string owner_now = owner();
  if (sender == nullptr || owner_now.empty() || owner_now != sender) {
    VEXA_TRACE("%s: dropped signal [%s] of [%s]: not sent by the service ", trace_name(), member,
               sender != nullptr ? sender : "");
    return;
  }
  // A set event uid must match exactly and replaces the looser uid and comment match.
  if (!m_str_event_uid.empty() ? m_str_event_uid != uid
                               : !identity_matches(uid, m_str_uid, m_str_comment)) {
    return;
  }
  static const char kEmpty[1] = {0};
  const char* bytes = length > 0 ? reinterpret_cast<const char*>(data) : kEmpty;
  // The smaller length wins: a stated size of 10 with 4 bytes received passes on 4, so the handler
  // is never told of more bytes than arrived.
  m_events.call(event, bytes, std::min<size_t>(size, length));
}

}  // namespace vexa::remote
