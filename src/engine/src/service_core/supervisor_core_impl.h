// The supervisor core's insides, shared by its parts:
//   supervisor_core.cc        the public face, the INI readers, the memory
//                             watchdog, start and shutdown;
//   supervisor_contexts.cc    the identity/context table: contexts made and
//                             forgotten, their processor (through the
//                             ProcessorPool) and client, the saved state and
//                             its replay;
//   supervisor_forwarding.cc  the twelve operations, forwarded with their
//                             repair of a transport failure and the traces.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "composition_log.h"
#include "event_log.h"
#include "processor_pool.h"
#include "supervisor_core.h"
#include "vexa/engine/engine_client.h"
#include "vexa/engine/remote_engine.h"

namespace vexa::engine_service {

inline constexpr char kInvalid[] = "invalid";
inline constexpr char kClientType[] = "thrift";
// The Thrift engine client's failures on the transport (processor_connection.h).
constexpr int kClientNotConnected = -100;
constexpr int kClientTransportFailed = -101;
constexpr int kTimedOut = 2;  // TTransportException::TIMED_OUT
constexpr int kNotOpen = 1;   // TTransportException::NOT_OPEN

inline bool valid_pair(const std::string& mode, const std::string& language) {
  return !mode.empty() && !language.empty() && mode != kInvalid && language != kInvalid;
}

struct Context {
  Context(SupervisorCore::Impl* owner, std::string key, std::string sid, std::string ini)
      : core(owner), key(std::move(key)), sid(std::move(sid)), ini(std::move(ini)) {}

  SupervisorCore::Impl* const core;
  const std::string key;
  const std::string sid;
  const std::string ini;

  // Its pid is set by the calling thread and set to -1 by the watcher's
  // on_ended (under the map lock) once the processor has ended; the rest is
  // guarded by call_mutex.
  Processor processor;

  std::mutex call_mutex;  // serialises this context's calls; guards what follows
  is::engine::IEngine* engine = nullptr;
  uint64_t call_seq = 0, last_call_seq = 0;
  int64_t client_gen = 0;
  int64_t last_call_begin_ms = 0, last_call_end_ms = 0;
  int last_call_code = -1;
  std::string last_call_method = "none";
  int burst = 0;
  int64_t last_exception_ms = 0;
  bool forgotten = false;  // taken out of the map: a caller that waited looks again
  bool hung = false;       // the processor let a call time out

  CompositionLog composition;  // for a repair (guarded by call_mutex)

  std::mutex state_mutex;  // the replayed state, also read by the watcher
  std::string mode = kInvalid, language = kInvalid;
  std::map<std::string, std::string> values;
};

struct SavedContext {
  std::string mode = kInvalid, language = kInvalid;
  std::map<std::string, std::string> values;
  int failed_replays = 0;
};

struct SupervisorCore::Impl {
  explicit Impl(CoreOptions o);

  CoreOptions options;
  std::atomic<bool> shutdown{false};

  mutable std::mutex map_mutex;  // guards contexts, activity; the watchdog's wait mutex
  std::map<std::string, std::shared_ptr<Context>> contexts;
  uint64_t activity = 0;
  int calls_in_flight = 0;  // forwarded calls running (their context check on)
  std::condition_variable activity_cv;

  std::mutex saved_mutex;
  std::map<std::string, SavedContext> saved;
  // Starts that failed in a row per key, and until when none is tried again
  // (guarded by saved_mutex; at most one entry per key that failed).
  struct Backoff {
    int failed_starts = 0;
    int64_t quiet_until_ms = 0;
  };
  std::map<std::string, Backoff> backoff;

  // Serialises acquire_engine and destroy_engine: the loader and the client
  // library keep their maps without a lock, and each context's calls run on
  // a thread of their own. Held for nothing else.
  std::mutex client_mutex;

  // Starts, watches, ends and reaps the processors (its watcher is the
  // core's reaper).
  ProcessorPool pool;
  std::thread watchdog;
  bool started = false;
  bool stopped = false;

  // -- contexts (supervisor_contexts.cc)
  std::shared_ptr<Context> find_or_create(const std::string& identity, int& code);
  int ensure(Context& c);
  int create_processor(Context& c);
  int create_client(Context& c);
  int destroy_client(Context& c, bool kill, bool save = true);
  void destroy_client_only(Context& c);
  is::engine::IEngine* acquire_client(const Context& c);
  void release_client(Context& c);
  int destroy_processor(Context& c, bool kill, bool save);
  void save(Context& c);
  void store_copy(const std::string& key, SavedContext copy);
  int replay(Context& c);
  void rebuild_composition(Context& c);
  static bool lost_before(Context& c, Method method);
  void clear_pid(Context& c);
  void touch(int in_flight_change = 0, bool active = true);
  void forget(Context& c, bool drop_saved);
  // The watcher's news: the processor `pid` of `key` ended and was reaped.
  void processor_ended(const std::string& key, pid_t pid);
  int64_t now_ms() const {
    return options.clock_ms ? options.clock_ms() : vexa::engine_log::MonotonicMs();
  }
  static void relay(int event, void* context, const char* data, unsigned long size);

  // -- forwarding (supervisor_forwarding.cc)
  template <class Call>
  int forward(Method method, const std::string& identity, const CallOrigin* origin, Call&& call,
              const std::pair<std::string, std::string>* target = nullptr);
  int recover(Context& c, Method method, const is::engine::tagTransportError& error);
  bool probe(const Context& c) const { return probe_processor_socket(c.sid); }
  void trace_begin(Context& c, const char* method, int attempt, int64_t& start);
  void trace_end(Context& c, const char* method, int attempt, int code, int64_t start);
  void log_event(const char* event, const char* reason, const char* method, const Context* c,
                 int ex_type = -1, const std::string& ex = "");
  void snapshots(const char* label, const Context& c);

  // -- threads (supervisor_core.cc)
  void watchdog_loop();
};

}  // namespace vexa::engine_service
