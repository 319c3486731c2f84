// The engine supervisor core shared by the engine D-Bus services
// (libvexa-engine-service-gdbus, libvexa-engine-service-qdbus).
//
// Every caller identity becomes one context, keyed by engine_context_key
// (signature dropped, pairs in key order, "unix_domain=force.sid" present).
// Behind each context the core keeps one engine processor (the service host
// run again in node mode through the spawner, which waits until it serves)
// and one engine client of type "thrift" (acquire_engine), which talks to the
// processor over its abstract socket. The first call of an identity creates
// both; each of the twelve operations is forwarded through the client; a
// transport failure (the client's -100/-101 with last_transport_error) is
// repaired once by the method's class (reconnect only, or kill and restart,
// the burst rule for frequent methods) and the call retried once; a new
// processor first gets the last mode, language and values replayed (newest
// saved copy wins, an "invalid" pair is not replayed, a copy whose replay
// failed twice is dropped), then the composition under way: the pushes, page
// turns and selections since the composition was last empty (an
// acquire_result without composition, clear, set_mode, destroy) are pushed
// into it again before the call that found the fault is retried. When that
// fails the call answers kCompositionLost unapplied, with the composition
// empty.
//
// Result codes of the forwarded operations: the engine's own result on
// success; a context failure (kNoProcessor, kNoClient, kProcessorSurvived,
// kReplayFailed, kCompositionLost, kShuttingDown; kNoProcessor also for an identity longer
// than kMaxIdentityBytes or an INI the identity cannot name); or kCallFailed
// when the call failed after its one repair and retry. Outputs are left
// untouched by a context failure and as the failed call left them after
// kCallFailed.
//
// Threads: the operations may be called from several threads at once (the
// services run each identity's calls on a worker of its own); each context's
// calls are serialised by its own lock, and nothing one context's repair
// holds (its lock, the start of its processor) is waited for by another's
// call. Engine clients are acquired and released one at a time (the loader
// and the client library keep maps without a lock).
// The processors are started, watched and ended by a ProcessorPool
// (processor_pool.h) with the core's policy. start() adds the pool's watcher
// (the reaper: waits on the processors' pidfds, reaps an ended processor,
// marks its context and saves its state; the bus thread releases the client
// before the context's next call) and, when enabled, the memory watchdog. Engine events are handed
// to the event sink on the engine clients' event threads. request_shutdown() stops and joins both
// threads; afterwards every operation answers kShuttingDown. stop_processors() then releases every
// client (joining its event thread) and ends every processor.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "processor_pool.h"
#include "vexa/engine/iengine.h"

namespace vexa::engine_service {

// The twelve forwarded operations.
enum class Method {
  kSetMode,
  kSetValues,
  kPushChars,
  kPushCoordinates,
  kPushVoiceData,
  kPageUp,
  kPageDown,
  kSelectCandidate,
  kClear,
  kDestroy,
  kAcquireResult,
  kAcquireInformation,
};

// How a transport failure of a method is repaired.
enum class MethodClass {
  kSkipReconnect,  // set_mode, destroy: torn down, never retried
  kHighFrequency,  // the burst rule applies
  kNeither,        // set_values
};

const char* method_name(Method method);
MethodClass method_class(Method method);

// Context failures and the failure after repair and retry.
constexpr int kNoProcessor = -1;
constexpr int kNoClient = -2;
constexpr int kProcessorSurvived = -3;
constexpr int kReplayFailed = -4;
// A processor was repaired but the composition typed before the fault could
// not be rebuilt in it: the call was not applied, the context's composition is
// empty (mode and values are back).
constexpr int kCompositionLost = -5;
constexpr int kCallFailed = -999;
constexpr int kShuttingDown = -1001;

// Identities longer than kMaxIdentityBytes are refused with kNoProcessor
// before any context exists; beyond kMaxContexts contexts (and so
// processors) a further identity gets kNoProcessor (processor_pool.h).

// Burst rule: the third transport failure of a high-frequency method, each
// within kBurstWindowMs of the one before, restarts hard (a reconnect in
// between does not reset the count; a restart does).
constexpr int64_t kBurstWindowMs = 1500;
constexpr int kBurstLimit = 2;

// Back-off of a context whose processor does not start: after
// kStartFailuresBeforeQuiet failed starts in a row its calls answer
// kNoProcessor at once for kFirstQuietMs, doubled by each further failure up
// to kLongestQuietMs; a start that succeeds ends it.
constexpr int kStartFailuresBeforeQuiet = 3;
constexpr int64_t kFirstQuietMs = 2000;
constexpr int64_t kLongestQuietMs = 30000;

// The memory watchdog: after `quiet_seconds` without a successful call, and
// with no call running, it reads each processor's RssAnon and sends SIGINT to
// those at or above `limit_kb`; the next scan needs another call and another
// quiet period.
struct WatchdogSettings {
  bool enabled = false;
  int quiet_seconds = 30;
  int limit_kb = 131072;
};

// The boolean rule of the services' INI keys: a value beginning with t, y,
// 1 or "on" (any case) is true; anything else (f, n, 0, "off", empty, other
// text) is false.
bool parse_ini_bool(const std::string& value);

// The watchdog keys of `section` ("gdbus", "qdbus") of the service INI:
// check_proc_status_vmrss_size, check_proc_status_vm_rss_size_timeout_second,
// check_proc_status_vm_rss_size_limit_kb. Missing or unreadable file or keys
// keep the defaults (an error line for the file). Non-positive numbers keep
// the defaults.
WatchdogSettings read_watchdog_settings(const std::string& ini, const char* section);

// [thrift] processor_ready_ms of the service INI (1..600000), as the Thrift
// service reads it; `fallback` when missing, out of range or unreadable.
int read_processor_ready_ms(const std::string& ini, int fallback);

// RssAnon of a process in kB: -1 for a pid below 1, 1 when its status file
// cannot be read or the line not parsed, 0 without such a line.
int read_rss_anon_kb(pid_t pid);

// What the D-Bus service knows of the method call, for the trace lines of
// the traced methods (page_down, acquire_result).
struct CallOrigin {
  std::string sender;
  std::string object_path;
  std::string interface;
  std::string method;
};

// An engine event of the context `key`. `data` holds at least one byte (one
// zero byte when the event had none, then `size` is 0); valid only during
// the call. Runs on an engine client's event thread.
using EventSink = std::function<void(const std::string& key, int event, const unsigned char* data,
                                     unsigned long size)>;

struct CoreOptions {
  std::string ini;                    // the service INI (processors and clients without im.*)
  std::string role = "gdbus_client";  // role of the connection-event log lines
  std::string executable;             // processors' host; empty: /proc/self/exe
  int processor_ready_ms = 2000;      // the spawner's readiness wait
  WatchdogSettings watchdog;
  EventSink on_event;  // may be empty
  // The clock of the burst rule, in ms; empty: the monotonic clock.
  std::function<int64_t()> clock_ms;
  // Tests: reads a processor's RssAnon for the watchdog in place of
  // read_rss_anon_kb.
  std::function<int(pid_t pid)> read_rss_kb;
  // Tests: maps a context's sid to the one the transport recovery probes
  // (an over-long sid fails the probe); empty: the context's own.
  std::function<std::string(const std::string& sid)> recovery_probe_sid;
};

class SupervisorCore {
 public:
  explicit SupervisorCore(CoreOptions options);
  // request_shutdown() and stop_processors() if not done yet.
  ~SupervisorCore();
  SupervisorCore(const SupervisorCore&) = delete;
  SupervisorCore& operator=(const SupervisorCore&) = delete;

  // Starts the reaper thread and, when enabled, the watchdog. False (with an
  // error line) when the reaper cannot run; the core then still serves.
  // With `own_reaper` false the caller runs run_reaper() on a thread of its
  // own instead, and joins it after request_shutdown().
  bool start(bool own_reaper = true);
  // The reaper's body (see start): returns once shutdown was requested.
  void run_reaper();
  // Once: later operations answer kShuttingDown; the threads are woken and
  // joined. Idempotent; callable from any thread but the core's own.
  void request_shutdown();
  bool shutdown_requested() const;
  // After request_shutdown(): releases every client and ends every
  // processor (SIGINT, then SIGKILL after kStopWaitMs), reaping them.
  void stop_processors();
  static constexpr int kStopWaitMs = 1500;

  // The context key of an identity ("" when it is longer than
  // kMaxIdentityBytes).
  static std::string context_key(const std::string& identity);

  // The twelve operations (see the result codes above).
  int set_mode(const std::string& identity, const std::string& mode, const std::string& language);
  int set_values(const std::string& identity, const std::map<std::string, std::string>& values,
                 std::vector<int>& out);
  int push_chars(const std::string& identity, const std::vector<int>& chars, std::vector<int>& out);
  int push_coordinates(const std::string& identity,
                       const std::vector<std::pair<int, int>>& coordinates, std::vector<int>& out);
  // Sends the smaller of `bytes` and `size` bytes.
  int push_voice_data(const std::string& identity, const unsigned char* data, size_t bytes,
                      size_t size, bool last);
  int page_up(const std::string& identity, const CallOrigin* origin = nullptr);
  int page_down(const std::string& identity, const CallOrigin* origin = nullptr);
  // `type` non-zero selects among the pinyin candidates, 0 among the results.
  int select_candidate(const std::string& identity, int type, int index);
  int clear(const std::string& identity);
  int destroy(const std::string& identity);
  int acquire_result(const std::string& identity, is::engine::tagResult& out,
                     const CallOrigin* origin = nullptr);
  int acquire_information(const std::string& identity, const std::vector<std::string>& keys,
                          std::map<std::string, std::string>& out);

  // For tests and diagnostics: the processor of a context (-1 when none or
  // unknown) and the number of contexts.
  pid_t processor_of(const std::string& identity) const;
  size_t context_count() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexa::engine_service
