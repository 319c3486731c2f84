// is::engine::CThriftEngine: the engine client of runtime type "thrift".
// Every engine operation is one call of InputServiceEngine on the command
// connection of a ProcessorConnection; the events queued for the identity
// come back by its long poll and are raised on this engine's is::CEvent, on
// the connection's event thread.
//
// The endpoint is [thrift] of the engine INI (the identity's input method's
// ise.ini when its comment names im.module and im.name); with
// "unix_domain=force.sid" in the comment both connections go to the
// identity's engine processor instead. Set-up is never final: an operation
// without a connection tries again. Failed operations answer -100, -101 or
// -102 (see processor_connection.h) and leave their outputs untouched.
//
// A restarted engine service has none of this client's state: each time the
// connection to the service is opened again, the last mode and the values
// set go first, then the composition under way (CompositionLog) when the
// service shows none. A call whose connection the service closed (it ended)
// is sent once more on the new connection; one that timed out is not (the
// service may have taken it). A composition that cannot be rebuilt leaves the
// service's composition empty and the next step answers -5 without being
// sent. What the caller clears (clear, destroy) leaves the log whether or
// not the call got through; a clear that did not is sent before the next
// call. A processor's connection (force.sid) keeps none of this: its
// supervisor repairs the processor itself.
//
// Events: the connection polls from construction on; what it receives
// before the first handler is installed (events the identity's engine raised
// before this client existed, e.g. by a call whose answer a failed transport
// lost) is kept, at most kMaxHeldEvents (the oldest dropped), and raised in
// order on the installing thread inside that first install, before any later
// event.
//
// Thread safety: operations may be called from any thread, also from inside
// the event handler. The instance map takes no lock: acquire_instance and
// destroy_instance are called by one thread at a time (the loader's callers
// serialise).
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "composition_log.h"
#include "processor_connection.h"
#include "vexa/engine/base_engine.h"
#include "vexa/engine/remote_engine.h"
#include "vexa/remote/bounds.h"

namespace is::engine {

class CThriftEngine : public virtual CBaseEngine, public IRemoteEngine {
 public:
  CThriftEngine(const std::string& ini, const std::string& uid);
  ~CThriftEngine() override;

  static IEngine* acquire_instance(const std::string& ini, const std::string& uid);
  static void destroy_instance(IEngine*& engine);

  int acquire_result(tagResult& result) override;
  int acquire_information(const std::vector<std::string>& keys,
                          std::map<std::string, std::string>& values) override;
  int push_chars(const std::vector<int>& chars, std::vector<int>& out) override;
  int push_coordinates(const std::vector<std::pair<int, int>>& coordinates,
                       std::vector<int>& out) override;
  int push_voice_data(const unsigned char* data, int size, bool last) override;
  int select_candidate(t_candidate_type::e_type type, int index) override;
  int page_up() override;
  int page_down() override;
  int set_values(const std::map<std::string, std::string>& kvs) override;
  int set_mode(std::string mode, std::string language) override;
  int clear() override;
  int destroy() override;

  bool last_transport_error(tagTransportError& error) const override;

  // The first install also raises the events held until then.
  int install(int id, callback_t callback, void* context) override;

  // Call time-outs in milliseconds, overridden by [thrift] call_timeout_ms
  // (1..599999). The service's covers a service that stalls a few seconds
  // without ending (a stall is not a crash: the composition of the late call
  // is kept); the front-ends' bounds are checked to end before it.
  static constexpr int kCallTimeoutMs = vexa::remote::kEngineCallTimeoutMs;
  static constexpr int kProcessorCallTimeoutMs = 1000;
  // A processor's supervisor waits at most this long (or a quarter of the
  // call time-out, when that is longer) for the answer of a call made for a
  // key (push_chars, push_coordinates, page_up, page_down, select_candidate,
  // clear, acquire_result): a hung processor is found, and killed, well
  // within a front-end's shortest wait for a key (400 ms: four fifths of
  // isp.ini's [dbus] call_timeout_ms, 500 ms by default) and the 5,000 ms
  // the engine's callers wait by default (kCallTimeoutMs).
  static constexpr int kProcessorKeyTimeoutMs = 250;
  static constexpr int kConnectTimeoutMs = 200;
  // Events kept while no handler is installed.
  static constexpr size_t kMaxHeldEvents = 4096;
  // The answer of a step that would continue a composition the restarted
  // service lost.
  static constexpr int kCompositionLost = -5;

 private:
  using Client = thrift::ProcessorConnection::Client;

  // The connection, set up now when it is not (INI read, endpoint built);
  // null when the INI cannot be loaded.
  thrift::ProcessorConnection* Connection();
  // Runs one call; -100 when there is no connection.
  template <class Call>
  int Invoke(Call&& call, bool key = false);

  // On the event thread: raises `events`, or keeps them while no handler is
  // installed.
  void Deliver(std::vector<thrift::Event>& events);
  void Raise(const std::deque<thrift::Event>& events);

  static std::map<std::pair<std::string, std::string>, IEngine*> map_instance;

  const std::string m_str_ini;       // as passed
  const std::string m_str_identity;  // as passed; sent unchanged
  std::string m_str_engine_ini;      // the file [thrift] is read from
  bool m_b_force_sid = false;
  int m_key_timeout_ms = 0;  // the bound of a key's call; 0: the call time-out
  // What a reopened connection to the service gets first (a restarted
  // service has none of it): the last mode and the values set.
  std::mutex m_state_mutex;
  std::optional<std::pair<std::string, std::string>> m_mode;  // guarded by m_state_mutex
  std::map<std::string, std::string> m_values;                // guarded by m_state_mutex
  vexa::engine_service::CompositionLog m_composition;         // guarded by m_state_mutex
  // A clear the caller asked for that did not reach the service: sent
  // before the next call (and by a reopened connection instead of the
  // composition), so that the service holds nothing the screen no longer
  // shows. Guarded by m_state_mutex.
  bool m_clear_owed = false;
  void Restore(Client& client);
  // Runs a call of the service (not of a processor) with the rules above;
  // `note` runs under the state lock after a call that was answered.
  template <class Call, class Note>
  int Step(Call&& call, bool key, bool step, Note&& note);
  int page(bool up);
  int ending(bool destroy);  // destroy or clear
  std::mutex m_setup_mutex;
  std::unique_ptr<thrift::ProcessorConnection> m_connection;  // guarded by m_setup_mutex

  std::mutex m_held_mutex;
  bool m_handler_ready = false;      // guarded by m_held_mutex: events go straight through
  bool m_flushing = false;           // guarded by m_held_mutex: an install raises the held ones
  std::deque<thrift::Event> m_held;  // guarded by m_held_mutex
};

}  // namespace is::engine
