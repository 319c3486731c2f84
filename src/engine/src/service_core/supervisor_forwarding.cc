/*
 * Forwards each engine operation to the processor that serves an identity, and repairs the
 * connection when the transport fails. Each public operation wraps its engine call in a lambda and
 * passes it to forward, which finds the context, locks it, makes sure a processor and client
 * exist, and runs the lambda. A transport failure goes to recover, which reconnects or restarts,
 * after which the lambda runs again, so it must tolerate being run up to three times. After
 * success, several lambdas record mode, values or composition steps in the context, the state a
 * repair works from. The tracing, event and snapshot helpers read that same context and only write
 * logs.
 */
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>

#include "supervisor_core_impl.h"
#include "vexa/engine/remote_engine.h"
#include "vexa/trace/site_limit.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/engine_processor.h"

namespace vexa::engine_service {

namespace {

// The table is indexed by the exception's type number, so 1 gives NOT_OPEN and 2 gives TIMED_OUT,
// in step with kNotOpen and kTimedOut. The order must not change, and the bound of 8 has to follow
// the table's length.
const char* exception_name(int type) {
  static const char* const kNames[] = {"UNKNOWN",        "NOT_OPEN",       "TIMED_OUT",
                                       "END_OF_FILE",    "INTERRUPTED",    "BAD_ARGS",
                                       "CORRUPTED_DATA", "INTERNAL_ERROR", "CLIENT_DISCONNECT"};
  return type >= 0 && type <= 8 ? kNames[type] : "UNMAPPED";
}

}  // namespace

// Runs one operation under the context's call_mutex, with at most three attempts: the first, one
// after recover succeeds, and one more if recover had merely reconnected. Codes other than the two
// transport codes are the engine's own answer and go back unchanged. The lambda must return those
// transport codes as they are, or no repair happens.
template <class Call>
int SupervisorCore::Impl::forward(Method method, const std::string& identity,
                                  const CallOrigin* origin, Call&& call,
                                  const std::pair<std::string, std::string>* target) {
  const char* name = method_name(method);
  VEXA_TRACE("InputServiceEngineHandler::%s, uid: [%s] ", name, identity.c_str());
  int code = 0;
  std::shared_ptr<Context> held;
  std::unique_lock<std::mutex> lock;
  for (;;) {
    held = find_or_create(identity, code);
    if (!held) {
      VEXA_ERROR_LIMITED("check engine context error, [%d] ", code);
      return code;
    }
    // The wait here can be long, as another call on this identity may be under repair. The
    // forgotten flag can therefore only be judged once the lock is held.
    lock = std::unique_lock<std::mutex>(held->call_mutex);
    if (!held->forgotten) break;
    // The mutex lives inside the context, so it must be released before held is reassigned, which
    // may drop the last reference. The same reason puts held before lock in the declarations: on
    // return the lock goes first, then the context.
    lock.unlock();  // destroyed while this call waited: a new context
  }
  Context& c = *held;
  // No scan while the call (with its context check and repair) runs,
  // however long it takes.
  struct InFlight {
    Impl& core;
    // Handed to touch as its active argument at the end. It stays false when ensure fails, so a
    // call that never reached a processor does not count as activity.
    bool checked = false;
    // Counts the call as running without marking activity; the destructor takes the count back on
    // every return path. Being declared after lock, it is destroyed first, so that last touch
    // still runs under call_mutex.
    explicit InFlight(Impl& d) : core(d) { core.touch(1, false); }
    ~InFlight() { core.touch(-1, checked); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
  } in_flight(*this);
  code = ensure(c);
  if (code != 0) {
    VEXA_ERROR_LIMITED("check engine context error, [%d] ", code);
    // A processor that could not start holds no room.
    if ((code == kNoProcessor || code == kNoClient) && c.engine == nullptr && c.processor.pid < 1 &&
        c.processor.pidfd < 0)
      forget(c, /*drop_saved=*/false);
    return code;
  }
  in_flight.checked = true;
  // Checked before each attempt, since ensure or recover may just have put a new processor in
  // place. When it answers true the operation is not sent at all.
  if (lost_before(c, method)) return kCompositionLost;
  const bool traced = method == Method::kPageDown || method == Method::kAcquireResult;
  // Reads c.engine anew on each run, because a repair replaces the client and an earlier pointer
  // would be stale. The engine must not be null here, which is why ensure has to succeed first.
  auto attempt = [&](int number) {
    int64_t start = 0;
    if (traced) trace_begin(c, name, number, start);
    const int result = call(*c.engine, c);
    if (traced) trace_end(c, name, number, result, start);
    return result;
  };
  // Asks the current client for its last error, so it must run before anything destroys that
  // client. With no remote client, a null engine or no recorded error, it falls back to NOT_OPEN,
  // which leaves recover free to try a plain reconnect.
  auto failure = [&](is::engine::tagTransportError& error) {
    auto* remote = dynamic_cast<is::engine::IRemoteEngine*>(c.engine);
    if (remote == nullptr || !remote->last_transport_error(error)) error = {kNotOpen, "not open"};
  };
  auto invocation = [&](const char* label) {
    if (!traced) return;
    VEXA_ERROR(
        "dbus invocation meta, method: [%s], sender: [%s], object_path: [%s], interface: [%s], "
        "invocation_method: [%s], uid: [%s], sid: [%s], client_gen: [%lld], call_seq: [%llu] ",
        label, origin ? origin->sender.c_str() : "", origin ? origin->object_path.c_str() : "",
        origin ? origin->interface.c_str() : "", origin ? origin->method.c_str() : "",
        c.key.c_str(), c.sid.c_str(), static_cast<long long>(c.client_gen),
        static_cast<unsigned long long>(c.call_seq));
  };
  int result = attempt(1);
  const bool transport_failed = result == kClientTransportFailed || result == kClientNotConnected;
  // Taken whatever code the engine itself gave, as long as the transport held. The context is
  // forgotten only if destroy_client succeeds, and the caller still gets the engine's code, not
  // that of the clean-up.
  if (method == Method::kDestroy && !transport_failed) {
    // The identity is done: its processor ends and its room is freed.
    if (destroy_client(c, /*kill=*/true, /*save=*/false) == 0) forget(c, /*drop_saved=*/true);
    return result;
  }
  if (!transport_failed) return result;
  is::engine::tagTransportError error;
  failure(error);
  if (traced) {
    invocation(name);
    VEXA_ERROR(
        "client call exception, method: [%s], attempt: [1], uid: [%s], sid: [%s], ex_type: [%d], "
        "ex: [%s] ",
        name, c.key.c_str(), c.sid.c_str(), error.type, error.text.c_str());
  }
  // Only set_mode passes a target. It is stored before recover runs, so that a restarted processor
  // is brought up in the mode being asked for and not the previous one.
  if (target != nullptr) {
    std::lock_guard<std::mutex> state(c.state_mutex);
    c.mode = target->first;
    c.language = target->second;
    VEXA_ERROR(
        "set_mode transport exception: keep target mode for restart recovery, mode: [%s], "
        "language: [%s], uid: [%s] ",
        c.mode.c_str(), c.language.c_str(), c.key.c_str());
  }
  // Remembered to tell a reconnect from a restart. If the pid is 500 before and after recover,
  // only the client is new and a third attempt is allowed; if it went from 500 to 512, the second
  // attempt already ran on a new processor and is the last.
  const pid_t before = c.processor.pid;
  // Each nonzero code from recover, kProcessorSurvived included, reaches the caller as
  // kCallFailed.
  if (recover(c, method, error) != 0) return kCallFailed;
  // Reconnected to the same processor: it may have been ending (killed a
  // moment before, its socket still taking connections).
  const bool reconnected_only = before >= 1 && c.processor.pid == before;
  if (lost_before(c, method)) return kCompositionLost;
  result = attempt(2);
  if ((result == kClientTransportFailed || result == kClientNotConnected) && reconnected_only) {
    // It was: a new processor gets the mode, the values and the composition
    // under way, and the call goes once more. Given up here, the key would be
    // lost, as a list answer carries no failure.
    failure(error);
    VEXA_ERROR("retry client method [%s] after a reconnect failed: [%s], restarting, uid: [%s] ",
               name, error.text.c_str(), c.key.c_str());
    (void)destroy_client(c, /*kill=*/true);
    // Success alone is not enough, since the next attempt dereferences the engine.
    if (ensure(c) != 0 || c.engine == nullptr) return kCallFailed;
    if (lost_before(c, method)) return kCompositionLost;
    result = attempt(3);
  }
  if (result != kClientTransportFailed && result != kClientNotConnected) return result;
  // The error is read again because the variable may still describe an earlier attempt, and it is
  // read before the client is destroyed below. That destruction makes the next call on this
  // identity start from ensure.
  failure(error);
  if (traced) invocation((std::string(name) + "_retry").c_str());
  VEXA_ERROR("retry client method [%s] failed: [%s] ", name, error.text.c_str());
  (void)destroy_client(c, /*kill=*/true);
  return kCallFailed;
}

// Chooses between giving up, reconnecting the client and restarting the processor, and returns 0
// only when c has an engine ready for another attempt. The caller holds call_mutex, which guards
// burst, last_exception_ms, hung and engine.
int SupervisorCore::Impl::recover(Context& c, Method method,
                                  const is::engine::tagTransportError& error) {
  const char* name = method_name(method);
  // Taken before the process check and the socket probe, either of which may overwrite errno.
  const int saved_errno = errno;
  const pid_t pid = c.processor.pid;
  const bool alive = pid >= 1 && c.processor.running();
  // Both this and alive are sampled once, before anything is torn down, and the choices below rest
  // on these samples. The option can redirect the probe to another sid; the client itself still
  // uses c.sid.
  const bool connectable = probe_processor_socket(
      options.recovery_probe_sid ? options.recovery_probe_sid(c.sid) : c.sid);
  VEXA_ERROR(
      "call client method [%s] error, catch an exception: [%s], ex_type: [%d], errno: "
      "[%d] ",
      name, error.text.c_str(), error.type, saved_errno);
  log_event("transport_exception_detected", exception_name(error.type), name, &c, error.type,
            error.text);
  VEXA_ERROR(
      "transport exception context, method: [%s], uid: [%s], t_ec: [%p], engine: [%p], pid: "
      "[%d], pid_alive: [%d], sid: [%s] ",
      name, c.key.c_str(), static_cast<void*>(&c), static_cast<void*>(c.engine),
      static_cast<int>(pid), alive ? 1 : 0, c.sid.c_str());
  // Must come before any teardown, while the failed processor's sockets and descriptors can still
  // be listed.
  snapshots("transport_exception_before_destroy", c);

  const int64_t now = now_ms();
  // The gap is measured from the previous failure, not from the first of the burst. With a window
  // of W ms, failures at 1000, 1000+W and 1000+2W count 1, 2, 3, because a gap of exactly W still
  // continues the burst; one millisecond more starts again at 1.
  if (c.last_exception_ms < 1 || now - c.last_exception_ms > kBurstWindowMs) c.burst = 0;
  c.last_exception_ms = now;
  ++c.burst;

  const MethodClass kind = method_class(method);
  // For these methods the processor is ended and the current call is not repeated: the nonzero
  // return makes forward give up. The next call gets its processor through ensure.
  if (kind == MethodClass::kSkipReconnect) {
    VEXA_ERROR(
        "transport exception on [%s], skip reconnect in current call, uid: [%s], pid: "
        "[%d], pid_alive: [%d], burst: [%d] ",
        name, c.key.c_str(), static_cast<int>(pid), alive ? 1 : 0, c.burst);
    log_event("transport_recover_skip", "aggressive_restart_skip_reconnect", name, &c, error.type,
              error.text);
    (void)destroy_client(c, /*kill=*/true);
    return kProcessorSurvived;
  }
  // Set by any of three findings: too many failures in a burst, a timeout, or a live process whose
  // socket refuses connections. A dead processor needs no flag, as the reconnect branch also
  // requires alive.
  bool hard = false;
  // The comparison is strict, so a burst equal to kBurstLimit may still reconnect and the next
  // failure restarts.
  if (kind == MethodClass::kHighFrequency && c.burst > kBurstLimit) {
    VEXA_ERROR(
        "transport exception burst exceeded on high-frequency method, skip reconnect-only and "
        "hard restart, method: [%s], uid: [%s], burst: [%d], window_ms: [%lld] ",
        name, c.key.c_str(), c.burst, static_cast<long long>(kBurstWindowMs));
    hard = true;
  }
  // A call that timed out left a processor that does not answer.
  if (error.type == kTimedOut) {
    hard = true;
    // A processor that had already exited did not hang, so the flag follows alive. It is set
    // before destroy_client so that the teardown can see it.
    c.hung = alive;
  }
  if (alive && !connectable) {
    VEXA_ERROR(
        "transport exception fast-path skipped: pid is alive but socket is not connectable, "
        "will fallback to hard restart, pid: [%d], sid: [%s] ",
        static_cast<int>(pid), c.sid.c_str());
    log_event("transport_recover_skip", "fast_path_socket_unavailable", name, &c, error.type,
              error.text);
    hard = true;
  }
  if (!hard && alive && connectable) {
    VEXA_ERROR(
        "transport exception fast-path: pid is still alive, will reconnect client only, "
        "pid: [%d] ",
        static_cast<int>(pid));
    log_event("transport_recover_begin", "fast_path_reconnect_only", name, &c, error.type,
              error.text);
    // The old client must go before create_client puts a new one in its place; the processor and
    // its pid are left alone.
    destroy_client_only(c);
    // If this fails, control drops out of the branch and continues into the hard restart, even
    // though hard is still false.
    if (create_client(c) == 0) {
      VEXA_ERROR(
          "transport exception fast-path success, method: [%s], uid: [%s], pid: [%d], "
          "client_gen: [%lld], call_seq: [%llu] ",
          name, c.key.c_str(), static_cast<int>(c.processor.pid),
          static_cast<long long>(c.client_gen), static_cast<unsigned long long>(c.call_seq));
      snapshots("transport_exception_after_reconnect_only", c);
      log_event("transport_recover_done", "fast_path_reconnect_only_success", name, &c, error.type,
                error.text);
      // The count goes on: a processor whose transport keeps failing is
      // restarted by its third failure, however often reconnecting helped.
      return 0;
    }
    VEXA_ERROR("transport exception fast-path failed, will fallback to hard restart, pid: [%d] ",
               static_cast<int>(c.processor.pid));
    log_event("transport_recover_fallback", "fast_path_reconnect_only_failed", name, &c, error.type,
              error.text);
  }
  log_event("transport_recover_begin", "hard_restart", name, &c, error.type, error.text);
  (void)destroy_client(c, /*kill=*/true);
  // With the old processor and client destroyed just above, ensure has to build both again.
  const int code = ensure(c);
  if (code == 0 && c.engine != nullptr) {
    VEXA_ERROR("recover engine client successed, method: [%s], uid: [%s], will retry once ", name,
               c.key.c_str());
    snapshots("transport_exception_after_recover", c);
    log_event("transport_recover_done", "hard_restart_success", name, &c, error.type, error.text);
    // The failures counted so far belonged to the processor that was replaced, so the new one
    // starts from zero. The reconnect path keeps its count.
    c.burst = 0;
    return 0;
  }
  VEXA_ERROR("recover engine client failed, method: [%s], code: [%d], engine: [%p] ", name, code,
             static_cast<void*>(c.engine));
  return kNoClient;
}

// Gives each traced attempt its own call_seq, so a retry can be told from the first try in the
// log. The start time goes back to the caller, which hands it to trace_end. It uses the monotonic
// clock directly and not now_ms, so options.clock_ms has no effect on the cost.
void SupervisorCore::Impl::trace_begin(Context& c, const char* method, int attempt,
                                       int64_t& start) {
  ++c.call_seq;
  start = vexa::engine_log::MonotonicMs();
  c.last_call_method = method;
  c.last_call_seq = c.call_seq;
  c.last_call_begin_ms = start;
  VEXA_TRACE(
      "client call trace, stage: [begin], method: [%s], attempt: [%d], call_seq: [%llu], "
      "client_gen: [%lld], uid: [%s], sid: [%s] ",
      method, attempt, static_cast<unsigned long long>(c.call_seq),
      static_cast<long long>(c.client_gen), c.key.c_str(), c.sid.c_str());
}

// Pairs with trace_begin through last_call_seq, which cannot move in between because call_mutex is
// held. A start of 1000 and an end of 1035 log a cost of 35 ms.
void SupervisorCore::Impl::trace_end(Context& c, const char* method, int attempt, int code,
                                     int64_t start) {
  const int64_t now = vexa::engine_log::MonotonicMs();
  c.last_call_method = method;
  c.last_call_code = code;
  c.last_call_end_ms = now;
  VEXA_TRACE(
      "client call trace, stage: [end], method: [%s], attempt: [%d], call_seq: [%llu], "
      "client_gen: [%lld], code: [%d], cost_ms: [%lld], uid: [%s], sid: [%s] ",
      method, attempt, static_cast<unsigned long long>(c.last_call_seq),
      static_cast<long long>(c.client_gen), code, static_cast<long long>(now - start),
      c.key.c_str(), c.sid.c_str());
}

// Accepts a null context and then writes placeholders: pid -1, client_gen -1, call_seq 0, an empty
// uid and sid, and a null engine.
void SupervisorCore::Impl::log_event(const char* event, const char* reason, const char* method,
                                     const Context* c, int ex_type, const std::string& ex) {
  using vexa::engine_log::Quote;
  // Loaded once, since the watcher may set the pid to -1 at any moment; the pid written and the
  // test for a valid one then agree.
  const pid_t pid = c != nullptr ? c->processor.pid.load() : -1;
  char engine[32];
  std::snprintf(engine, sizeof(engine), "%p",
                c != nullptr ? static_cast<void*>(c->engine) : nullptr);
  std::string rest =
      "method=" + std::string(method) + " uid=" + Quote(c ? c->key : "") +
      " sid=" + Quote(c ? c->sid : "") + " client_gen=" + std::to_string(c ? c->client_gen : -1) +
      " call_seq=" + std::to_string(c ? c->call_seq : 0) + " engine=" + engine +
      " target_pid=" + std::to_string(pid) +
      " target_pid_alive=" + (c != nullptr && pid >= 1 && c->processor.running() ? "1" : "0") +
      " ex_type=" + std::to_string(ex_type) + " ex=" + Quote(ex);
  (void)vexa::engine_log::WriteLine("thrift conn event", options.role, event,
                                    reason != nullptr ? reason : "unknown", rest);
}

// The processor's sockets (from /proc/net/unix) and descriptors (from
// /proc/<pid>/fd), into error lines.
void SupervisorCore::Impl::snapshots(const char* label, const Context& c) {
  const vexa::helper::ProcessorSocket where = vexa::helper::engine_processor_socket(c.sid);
  // The kernel lists abstract sockets in /proc/net/unix with a leading @, so the name is built in
  // that form for the search.
  const std::string name = (where.abstract ? "@" : "") + where.name;
  std::ifstream unix_sockets("/proc/net/unix");
  std::string line;
  int entries = 0;
  while (entries < 5 && std::getline(unix_sockets, line)) {
    const size_t at = line.find(name);
    // The name has to end the line, where the path column stands. Looking for @a1 thus passes over
    // a line ending in @a12. At most five matches are logged.
    if (at == std::string::npos || at + name.size() != line.size()) continue;
    VEXA_ERROR("socket snapshot[%s], sid: [%s], line[%d]: %s ", label, c.sid.c_str(), entries,
               line.c_str());
    ++entries;
  }
  VEXA_ERROR("socket snapshot[%s], sid: [%s]: entries: [%d] ", label, c.sid.c_str(), entries);
  const pid_t pid = c.processor.pid;
  // There is no /proc folder to read without a valid pid, so only the socket part is logged.
  if (pid < 1) {
    VEXA_ERROR("fd snapshot[%s]: invalid t_ec/pid, t_ec: [%p], pid: [%d] ", label,
               static_cast<const void*>(&c), static_cast<int>(pid));
    return;
  }
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  // Fails if the process has gone in the meantime; the closing line then reports 0 entries.
  DIR* dir = opendir(folder.c_str());
  int lines = 0;
  if (dir != nullptr) {
    while (lines < 20) {
      dirent* entry = readdir(dir);
      if (entry == nullptr) break;
      if (entry->d_name[0] == '.') continue;
      char target[512];
      // readlinkat does not terminate its result, so one byte is kept back for the zero written
      // below. A failed read returns -1 and is logged as an empty target; a longer one is cut at
      // 511 characters.
      const ssize_t n = readlinkat(dirfd(dir), entry->d_name, target, sizeof(target) - 1);
      target[n > 0 ? n : 0] = '\0';
      VEXA_ERROR("fd snapshot[%s], pid: [%d], line[%d]: %s -> %s ", label, static_cast<int>(pid),
                 lines, entry->d_name, target);
      ++lines;
    }
    closedir(dir);
  }
  VEXA_ERROR("fd snapshot[%s], pid: [%d], lines: [%d] ", label, static_cast<int>(pid), lines);
}

// ---- The twelve operations ----

int SupervisorCore::set_mode(const std::string& identity, const std::string& mode,
                             const std::string& language) {
  // forward keeps only a pointer to this pair, which is enough because it returns before the pair
  // goes out of scope.
  const std::pair<std::string, std::string> target(mode, language);
  return impl_->forward(
      Method::kSetMode, identity, nullptr,
      [&](is::engine::IEngine& e, Context& c) {
        const int r = e.set_mode(mode, language);
        if (r == 0) {
          // The notes belong to the composition under the previous mode and must not be rebuilt in
          // the new one.
          c.composition.ended();
          // call_mutex is already held, but the watcher reads this state without it, hence the
          // second lock.
          std::lock_guard<std::mutex> lock(c.state_mutex);
          c.mode = mode;
          c.language = language;
        }
        return r;
      },
      &target);
}

int SupervisorCore::set_values(const std::string& identity,
                               const std::map<std::string, std::string>& values,
                               std::vector<int>& out) {
  return impl_->forward(Method::kSetValues, identity, nullptr,
                        [&](is::engine::IEngine& e, Context& c) {
                          const int r = e.set_values(values);
                          // Returns before out is touched, so a failed attempt leaves no result
                          // behind and the retry fills it. Otherwise out holds exactly one
                          // element, the engine's code.
                          if (r == kClientTransportFailed || r == kClientNotConnected) return r;
                          out.assign(1, r);
                          if (r == 0) {
                            // Replaced whole, never merged: a restart replays this map.
                            std::lock_guard<std::mutex> lock(c.state_mutex);
                            c.values = values;
                          }
                          return r;
                        });
}

int SupervisorCore::push_chars(const std::string& identity, const std::vector<int>& chars,
                               std::vector<int>& out) {
  return impl_->forward(Method::kPushChars, identity, nullptr,
                        [&](is::engine::IEngine& e, Context& c) {
                          const int r = e.push_chars(chars, out);
                          // Noted only on success, so a failed attempt followed by a good retry
                          // enters the characters once.
                          if (r == 0) c.composition.note({CompositionLog::Kind::push_chars, chars});
                          return r;
                        });
}

int SupervisorCore::push_coordinates(const std::string& identity,
                                     const std::vector<std::pair<int, int>>& coordinates,
                                     std::vector<int>& out) {
  return impl_->forward(
      Method::kPushCoordinates, identity, nullptr,
      [&](is::engine::IEngine& e, Context&) { return e.push_coordinates(coordinates, out); });
}

int SupervisorCore::push_voice_data(const std::string& identity, const unsigned char* data,
                                    size_t bytes, size_t size, bool last) {
  // The smaller of the two lengths is sent, so 320 bytes with a stated size of 640 send 320.
  const size_t count = std::min(bytes, size);
  // The engine takes an int, so a larger count would not survive the cast. It is refused before
  // any context is looked up or created.
  if (count > 0x7fffffff) return kNoProcessor;
  return impl_->forward(Method::kPushVoiceData, identity, nullptr,
                        [&](is::engine::IEngine& e, Context&) {
                          return e.push_voice_data(data, static_cast<int>(count), last);
                        });
}

// The origin is used only in the invocation log, which forward writes for traced methods; page_up
// is not one of them.
int SupervisorCore::page_up(const std::string& identity, const CallOrigin* origin) {
  return impl_->forward(Method::kPageUp, identity, origin, [&](is::engine::IEngine& e, Context& c) {
    const int r = e.page_up();
    if (r == 0) c.composition.note({CompositionLog::Kind::page_up, {}});
    return r;
  });
}

int SupervisorCore::page_down(const std::string& identity, const CallOrigin* origin) {
  return impl_->forward(Method::kPageDown, identity, origin,
                        [&](is::engine::IEngine& e, Context& c) {
                          const int r = e.page_down();
                          if (r == 0) c.composition.note({CompositionLog::Kind::page_down, {}});
                          return r;
                        });
}

int SupervisorCore::select_candidate(const std::string& identity, int type, int index) {
  // Every nonzero type selects pinyin and is noted as 1, so types 1 and 5 leave the same entry.
  const auto kind =
      type != 0 ? is::engine::t_candidate_type::pinyin : is::engine::t_candidate_type::result;
  return impl_->forward(
      Method::kSelectCandidate, identity, nullptr, [&](is::engine::IEngine& e, Context& c) {
        const int r = e.select_candidate(kind, index);
        if (r == 0)
          c.composition.note(
              {CompositionLog::Kind::select_candidate, {}, type != 0 ? 1 : 0, index});
        return r;
      });
}

int SupervisorCore::clear(const std::string& identity) {
  return impl_->forward(Method::kClear, identity, nullptr, [&](is::engine::IEngine& e, Context& c) {
    const int r = e.clear();
    // A cleared composition must not come back after a restart, so its notes are dropped once the
    // engine has confirmed.
    if (r == 0) c.composition.ended();
    return r;
  });
}

// The lambda only tells the engine; ending the processor and forgetting the context happen in
// forward after it returns.
int SupervisorCore::destroy(const std::string& identity) {
  return impl_->forward(Method::kDestroy, identity, nullptr,
                        [&](is::engine::IEngine& e, Context& c) {
                          const int r = e.destroy();
                          if (r == 0) c.composition.ended();
                          return r;
                        });
}

int SupervisorCore::acquire_result(const std::string& identity, is::engine::tagResult& out,
                                   const CallOrigin* origin) {
  return impl_->forward(Method::kAcquireResult, identity, origin,
                        [&](is::engine::IEngine& e, Context& c) {
                          const int r = e.acquire_result(out);
                          // An empty composition in the answer means there is nothing left to
                          // rebuild. While text remains, the notes are kept for a later repair.
                          if (r == 0 && out.composition.empty()) c.composition.ended();
                          return r;
                        });
}

// Changes nothing in the context; a retry passes the same out map to the engine again.
int SupervisorCore::acquire_information(const std::string& identity,
                                        const std::vector<std::string>& keys,
                                        std::map<std::string, std::string>& out) {
  return impl_->forward(
      Method::kAcquireInformation, identity, nullptr,
      [&](is::engine::IEngine& e, Context&) { return e.acquire_information(keys, out); });
}

}  // namespace vexa::engine_service
