// The supervising engine service's handler: one engine processor per
// identity, started through the spawner on first use, and the 13 methods of
// InputServiceEngine forwarded to it over a ProcessorConnection (its call
// and event connections). Events of the processor go into the identity's
// queue, which the caller long-polls with acquire_event.
//
// Identities are keyed without their signature pair; that form goes to the
// processor. A transport failure of a forwarded call is repaired once
// (reopen when the processor lives, else or after a time-out a restart) and
// the call retried once; a restarted processor first gets the last mode and
// values replayed, then the composition under way (CompositionLog; a step
// that cannot continue a lost one gives kCompositionLost). A failed start gives -1; after three in
// a row the identity gives -1 at once for 2 s. A call that fails after its repair and retry gives
// -999 (an empty result for the list, map and result methods).
//
// InputServiceProxyHandler is the platform-neutral part; the Linux part
// UnixLikeInputServiceProxyHandler has the processors started, watched
// (pidfd) and reaped by a ProcessorPool (processor_pool.h), the same pool as
// the D-Bus services' supervisor core, with this service's policy: a
// processor is ended by SIGKILL, and one that ends is only reaped (the next
// call of its identity finds it gone and starts another).
//
// Thread safety: every method may run on any server thread. The map lock
// guards only the map; each context's lock serialises its calls and its
// start, so one identity's start never blocks another's calls.
// acquire_event waits without any lock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "InputServiceEngine.h"
#include "composition_log.h"
#include "processor_connection.h"
#include "processor_pool.h"
#include "vexa/utility/rpc_event.h"

namespace is::engine::thrift {

struct tagContextEngine {
  explicit tagContextEngine(const std::string& key);

  const std::string uid;  // the identity without its signature pair
  const std::string sid;
  std::atomic<int> tae{5};  // wait bound of this identity's acquire_event
  is::CRPCEventHandler queue;

  std::mutex mutex;                           // serialises calls and start; guards what follows
  vexa::engine_service::Processor processor;  // its pid is also read by others
  std::unique_ptr<ProcessorConnection> connection;
  bool has_mode = false;
  std::string mode = "invalid", language = "invalid";
  bool has_values = false;
  std::map<std::string, std::string> values;
  int failed_replays = 0;
  vexa::engine_service::CompositionLog composition;
  int failed_starts = 0;
  std::chrono::steady_clock::time_point quiet_until{};
  bool forgotten = false;  // taken out of the map: a caller that waited looks again
};

class InputServiceProxyHandler : virtual public InputServiceEngineIf {
 public:
  // The wait for a processor's answer ([thrift] call_timeout_ms of the INI
  // overrides it); for the calls made for a key at most kKeyTimeoutMs (or a
  // quarter of the call time-out when that is longer): a hung processor is
  // found, and killed, well within a front-end's shortest wait for a key
  // (400 ms: four fifths of isp.ini's [dbus] call_timeout_ms, 500 ms by
  // default) and the 5,000 ms this service's callers wait for a call by
  // default (CThriftEngine, vexa::remote::kEngineCallTimeoutMs).
  static constexpr int kCallTimeoutMs = 1000;
  static constexpr int kKeyTimeoutMs = 250;
  static constexpr int kStartFailuresBeforeQuiet = 3;
  static constexpr auto kQuiet = std::chrono::seconds(2);
  static constexpr int kStartFailed = -1;
  static constexpr int kConnectFailed = -2;
  // The composition could not be rebuilt in a restarted processor: the step
  // was not applied, the composition is empty (mode and values are back).
  static constexpr int kCompositionLost = -5;
  static constexpr int kRetryFailed = -999;
  // Bounds of the D-Bus services: identities longer than kMaxIdentityBytes
  // and identities beyond kMaxContexts get kStartFailed. A context without a
  // processor or saved state makes room for a new identity; a destroyed
  // identity frees its context.
  static constexpr size_t kMaxIdentityBytes = vexa::engine_service::kMaxIdentityBytes;
  static constexpr size_t kMaxContexts = vexa::engine_service::kMaxContexts;

  explicit InputServiceProxyHandler(std::string ini);
  ~InputServiceProxyHandler() override;

  int32_t set_mode(const std::string& uid, const std::string& mode,
                   const std::string& language) override;
  void set_values(std::vector<int32_t>& _return, const std::string& uid,
                  const std::map<std::string, std::string>& kvs) override;
  void push_chars(std::vector<int32_t>& _return, const std::string& uid,
                  const std::vector<int32_t>& chars) override;
  void push_coordinates(std::vector<int32_t>& _return, const std::string& uid,
                        const std::vector<Coordinate>& coordinates) override;
  int32_t push_voice_data(const std::string& uid, const std::string& data, bool last) override;
  int32_t page_up(const std::string& uid) override;
  int32_t page_down(const std::string& uid) override;
  int32_t select_candidate(const std::string& uid, CandidateType::type type,
                           int32_t index) override;
  int32_t clear(const std::string& uid) override;
  int32_t destroy(const std::string& uid) override;
  void acquire_result(Result& _return, const std::string& uid) override;
  void acquire_information(std::map<std::string, std::string>& _return, const std::string& uid,
                           const std::vector<std::string>& keys) override;
  void acquire_event(std::vector<Event>& _return, const std::string& uid) override;

  // Every acquire_event under way and later returns at once.
  void wake_up();
  // Ends every context: connections closed, processors ended. After the
  // server has stopped.
  void shutdown();

 protected:
  // Starts the context's processor and waits until it serves: 0 with its
  // processor set, or -1 (nothing left running).
  virtual int create_engine_processor(tagContextEngine& context) = 0;
  // False once the context's processor has ended.
  virtual bool processor_alive(const tagContextEngine& context) = 0;
  // Ends the processor (if any) and waits for its end; nothing held after.
  virtual void destroy_engine_processor(tagContextEngine& context) = 0;

  const std::string m_ini;
  int m_call_timeout_ms = kCallTimeoutMs;
  int m_key_timeout_ms = kKeyTimeoutMs;

 private:
  using Client = ProcessorConnection::Client;
  // The identity's context, made when new; null when refused by the bounds.
  std::shared_ptr<tagContextEngine> Context(const std::string& uid);
  // The context, locked, that no destroy took out of the map meanwhile; null
  // when refused.
  std::shared_ptr<tagContextEngine> LockedContext(const std::string& uid,
                                                  std::unique_lock<std::mutex>& lock);
  // REQUIRES context.mutex. Takes the context out of the map.
  void Forget(tagContextEngine& context);
  int CheckEngineContext(tagContextEngine& context);
  void DropProcessor(tagContextEngine& context);
  void Replay(tagContextEngine& context);
  void Rebuild(tagContextEngine& context);
  template <class Call, class After>
  int Forward(const char* method, const std::string& uid, Call&& call, After&& after);
  template <class Call>
  int Forward(const char* method, const std::string& uid, Call&& call) {
    return Forward(method, uid, std::forward<Call>(call), [](tagContextEngine&) {});
  }

  std::mutex m_map_mutex;
  std::map<std::string, std::shared_ptr<tagContextEngine>> m_map;  // guarded by m_map_mutex
};

class UnixLikeInputServiceProxyHandler : public virtual InputServiceProxyHandler {
 public:
  // `executable`: the host program of the processors; empty for the file
  // /proc/self/exe names.
  explicit UnixLikeInputServiceProxyHandler(std::string ini, std::string executable = "");
  ~UnixLikeInputServiceProxyHandler() override;

  // Starts the pool's watcher, which reaps every processor that ends (no
  // signal handler: it sleeps on the processors' pidfds). 0, or -1.
  int start_reaper();
  // Wakes and joins the watcher. Idempotent.
  void stop_reaper();

  static std::shared_ptr<UnixLikeInputServiceProxyHandler> g_p_InputServiceProxyHandler;

 protected:
  int create_engine_processor(tagContextEngine& context) override;
  bool processor_alive(const tagContextEngine& context) override;
  void destroy_engine_processor(tagContextEngine& context) override;

 private:
  const std::string m_executable;
  // Waits [thrift] processor_ready_ms for a new processor to listen.
  vexa::engine_service::ProcessorPool m_pool;
};

}  // namespace is::engine::thrift
