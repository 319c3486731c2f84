// The engine processors of a supervisor: started, watched, reaped, ended.
//
// Both supervisors (the D-Bus services' core and the Thrift supervising
// proxy) keep one processor per identity and hold it in a Processor. The pool
// starts it through the spawner (its own process group, close-on-exec
// descriptors, the readiness wait), watches it through its pidfd on one
// watcher thread, and once it ends kills whatever it forked (its group) and
// reaps it; the owner's `on_ended` then learns the key and pid. Each
// supervisor brings its own PoolPolicy: how a processor is ended (the signal
// ladder), how many it may hold, the readiness wait and what it does about an
// ended one. Nothing here polls: the watcher sleeps until a pidfd or its own
// wake-up descriptor is readable.
//
// Also shared by both: the bounds on identities and processors, the socket
// probe of a processor, and the replay into a restarted processor (its mode
// and values, then the composition under way) through a ReplayTarget; what is
// replayed and what a failure means stay each supervisor's own.
//
// Thread safety: launch, end, release and held may run on any thread; one
// Processor is used by one thread at a time (its owner's lock). start and
// stop are for the owner's start-up and shutdown thread; on_ended runs on the
// watcher thread and must not call stop.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "composition_log.h"

namespace vexa::engine_service {

// Identities longer than this (bytes, without terminator) are refused before
// any context exists.
constexpr size_t kMaxIdentityBytes = 16383;
// Contexts (and so processors) at most per supervisor.
constexpr size_t kMaxContexts = 64;

// A processor held by its owner. Moved by nobody: it stays in its context.
struct Processor {
  // Set by the owner; read by other threads (watchdog, diagnostics).
  std::atomic<pid_t> pid{-1};
  int pidfd = -1;    // the owner's; -1 when none
  pid_t group = -1;  // the processor's process group, ended with it
  // Its identity's session id and its start's token (its socket name).
  std::string sid;
  std::string token;

  bool held() const { return pidfd >= 0; }
  // True while the processor runs (a pidfd that is not readable).
  bool running() const;
};

// One step of ending a processor: send `signal`, wait up to `limit_ms`.
struct StopRung {
  int signal;
  int limit_ms;
  const char* name;  // for the line written when the processor outlives it
  const char* then;
};

struct PoolPolicy {
  std::string executable;  // processors' host; empty: /proc/self/exe
  int ready_ms = 2000;     // the spawner's readiness wait
  // Processors held at once; a further launch is refused.
  size_t max_processors = kMaxContexts;
  // How end() stops a processor; a hung one starts at the last rung. Once
  // the pool is stopping only SIGKILL rungs are sent, and the wait of the
  // others ends at stop().
  std::vector<StopRung> ladder = {{SIGKILL, 1000, "SIGKILL", "giving up"}};
  // Names the watcher in its log lines.
  std::string watcher_name = "engine processor watcher";
  // On the watcher thread, after an ended processor was reaped (its group
  // killed first). May be empty.
  std::function<void(const std::string& key, pid_t pid)> on_ended;
};

class ProcessorPool {
 public:
  explicit ProcessorPool(PoolPolicy policy);
  // stop() and every descriptor closed.
  ~ProcessorPool();
  ProcessorPool(const ProcessorPool&) = delete;
  ProcessorPool& operator=(const ProcessorPool&) = delete;

  // Starts the watcher thread. False (with an error line) when it cannot
  // run; processors are then still started and ended, only not watched.
  // With `own_thread` false no thread is started: the owner runs
  // run_watcher() on a thread of its own and joins it after stop().
  bool start(bool own_thread = true);
  // The watcher's body, for an owner's thread (see start): returns once
  // stop() was called (at once when start() failed).
  void run_watcher();
  // Once: the watcher is woken and joined, waits of end() end early and
  // later ladders send SIGKILL only. Idempotent.
  void stop();
  bool stopping() const { return stopping_; }

  // Starts the processor of `key` (`ini` its INI) and waits until it serves:
  // 0 with `out` set and watched, or -1 (nothing left running; also when
  // max_processors are held).
  int launch(const std::string& ini, const std::string& key, Processor& out);
  // Ends a running processor along the ladder (from its last rung when
  // `hung`): true once it has ended (not yet released), false when it
  // outlived the ladder.
  bool end(Processor& p, bool hung = false);
  // Kills the processor's group, reaps it (when nobody did), closes its
  // pidfd and removes its socket file; pid -1. Nothing for a processor not
  // held.
  void release(Processor& p);
  // Processors launched and not released.
  size_t held() const { return held_; }

  // Waits up to `limit_ms` for the end of the process pinned by `pidfd`;
  // false on time-out or once `interrupt` (when given) is readable.
  static bool wait_end(int pidfd, int limit_ms, int interrupt = -1);
  // Sends `signal` to the processor; true when sent.
  static bool signal(const Processor& p, int signal);

 private:
  struct Watch {
    int pidfd;  // the watcher's own
    pid_t pid;
    std::string key;
    std::string sid;
    std::string token;
  };
  void watch(const Processor& p, const std::string& key);
  void wake();
  void watch_loop();

  PoolPolicy policy_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> held_{0};
  struct State;
  std::unique_ptr<State> state_;
};

// True when the socket of the processor of session id `sid` takes a
// connection and is held by this user.
bool probe_processor_socket(const std::string& sid);

// What a restarted processor is asked to do again, in a supervisor's own
// words (an engine client, a Thrift connection).
class ReplayTarget {
 public:
  virtual ~ReplayTarget() = default;
  virtual int set_mode(const std::string& mode, const std::string& language) = 0;
  virtual int set_values(const std::map<std::string, std::string>& values) = 0;
  virtual int push_chars(const std::vector<int>& chars) = 0;
  virtual int page_up() = 0;
  virtual int page_down() = 0;
  // `type` non-zero: among the pinyin candidates; 0: among the results.
  virtual int select_candidate(int type, int index) = 0;
  virtual int clear() = 0;
};

// The settings to give a new processor: the mode when the supervisor's rule
// replays one, and the values (sent only when not empty).
struct ReplaySettings {
  std::optional<std::pair<std::string, std::string>> mode;
  std::map<std::string, std::string> values;
};

struct ReplayOutcome {
  bool mode_sent = false;
  int mode_code = 0;  // when sent
  bool values_sent = false;
  int values_code = 0;  // when sent
};

// The mode, then the values (after a failed mode only when
// `values_after_failed_mode`).
ReplayOutcome replay_settings(ReplayTarget& target, const ReplaySettings& settings,
                              bool values_after_failed_mode);

// The composition under way into a new processor (see CompositionLog),
// with a line naming `key`. Nothing for an empty log.
void rebuild_composition(ReplayTarget& target, CompositionLog& composition, const std::string& key);

}  // namespace vexa::engine_service
