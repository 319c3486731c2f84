/*
 * Turns engine operations into remote calls over a ProcessorConnection and records enough of what
 * was answered to bring a restarted service back to the caller's state. An operation goes through
 * Step, which applies the composition and resend rules, then Invoke, which has Connection() build
 * the connection from the INI on first need. After an answered call, Step runs the operation's
 * note, and Restore replays what the notes recorded when the service's connection is reopened.
 * Events travel the other way, from the event thread through Deliver, which holds them until
 * install has raised the earlier ones. Handlers run with none of this class's mutexes held, so
 * they may call operations.
 */
#include "thrift_engine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "vexa/remote/client_core.h"
#include "vexa/remote/instance_map.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/engine_processor.h"
#include "vexa/utility/strings.h"
#include "vexa/utility/thrift_settings.h"

namespace is::engine {

namespace {

constexpr char kEventWaitKey[] = "timeout_aquire_event";

// The identity's comment asks for its engine processor.
bool ForcesSession(const std::string& comment) {
  if (comment.empty()) return false;
  std::map<std::string, std::string> pairs;
  vexa::helper::comment2map(comment.c_str(), pairs);
  auto found = pairs.find("unix_domain");
  return found != pairs.end() && found->second == "force.sid";
}

}  // namespace

// The key is the INI as passed together with the uid, so one identity opened with two INI paths
// has two engines, each with its own connection.
std::map<std::pair<std::string, std::string>, IEngine*> CThriftEngine::map_instance;

CThriftEngine::CThriftEngine(const std::string& ini, const std::string& uid)
    : CBaseEngine(uid), m_str_ini(ini), m_str_identity(uid) {
  VEXA_TRACE("CThriftEngine::CThriftEngine, ini: [%s], uid: [%s], sid: [%s] ", ini.c_str(),
             uid.c_str(), m_str_sid.c_str());
  // An unsafe input method name leaves the passed INI (with an error line).
  (void)engine_ini_path(m_str_ini, m_str_full_uid, m_str_engine_ini);
  // Both the INI path and this flag must be settled before Connection() runs, because it reads
  // them to choose the endpoint and the time-outs.
  m_b_force_sid = ForcesSession(m_str_comment);
  // Connecting starts the event thread, so events may arrive before a handler exists. The answer
  // is dropped because a later operation tries again.
  if (thrift::ProcessorConnection* connection = Connection()) (void)connection->Connect();
}

CThriftEngine::~CThriftEngine() {
  // Close joins the event thread, and a handler running there may be waiting for m_setup_mutex
  // inside an operation. Closing under the lock would then deadlock, so the connection is moved
  // out first.
  std::unique_ptr<thrift::ProcessorConnection> connection;
  {
    std::lock_guard<std::mutex> lock(m_setup_mutex);
    connection = std::move(m_connection);
  }
  if (connection) connection->Close();
}

// The connection is built once and given up only by the destructor, so the returned pointer
// outlives the lock taken here. When the INI cannot be loaded nothing is stored, and the next
// operation reads the file again.
thrift::ProcessorConnection* CThriftEngine::Connection() {
  std::lock_guard<std::mutex> lock(m_setup_mutex);
  if (m_connection) return m_connection.get();
  vexa::helper::ThriftIni ini(true, false, false);
  // Stays in place when fopen fails, so a missing file and one that does not load take the same
  // error path.
  int code = SI_FILE;
  if (FILE* file = std::fopen(m_str_engine_ini.c_str(), "rb")) {
    code = ini.LoadFile(file);
    std::fclose(file);
  }
  if (code != 0) {
    VEXA_ERROR("load ini file error, code: [%d], ini file: [%s] ", code, m_str_engine_ini.c_str());
    return nullptr;
  }
  thrift::tagConnectionSettings settings;
  vexa::helper::FillConnectingThriftRecord(ini, settings.endpoint);
  if (!m_b_force_sid)  // the service of this session
    settings.endpoint.socket_u_domain_cc =
        vexa::helper::engine_service_socket_name(settings.endpoint.socket_u_domain_cc);
  if (m_b_force_sid) {
    // The uid is copied into the closure because the connection keeps it and runs it at later
    // openings.
    settings.resolve = [uid = m_str_full_uid](vexa::helper::tagThriftConfigure& endpoint) {
      thrift::ProcessorEndpoint(uid, endpoint);
    };
  }
  // The engine clients' one reader of the bound (the front-ends check
  // theirs against the same value).
  const int fallback_ms = m_b_force_sid ? kProcessorCallTimeoutMs : kCallTimeoutMs;
  settings.call_timeout_ms =
      vexa::remote::read_timeouts(m_str_engine_ini, "thrift", {fallback_ms, fallback_ms}).call_ms;
  // With the default call time-out of 1000 ms a quarter is 250 ms, equal to the floor; 4000 ms
  // gives 1000 ms, and 600 ms would give 150 ms and so stays at 250 ms. For the service the member
  // remains 0, which selects the ordinary call time-out.
  if (m_b_force_sid)
    m_key_timeout_ms = std::max(kProcessorKeyTimeoutMs, settings.call_timeout_ms / 4);
  settings.connect_timeout_ms = kConnectTimeoutMs;
  settings.identity = m_str_identity;
  // A processor's supervisor replays itself; the service may have restarted.
  if (!m_b_force_sid) settings.on_open = [this](Client& client) { Restore(client); };
  // The sink uses this engine from the event thread, so the connection has to be closed before the
  // engine's members go; the destructor does that.
  m_connection = std::make_unique<thrift::ProcessorConnection>(
      std::move(settings), [this](std::vector<thrift::Event>& events) { Deliver(events); });
  return m_connection.get();
}

namespace {
constexpr bool kKey = true;  // a call made for a key: the key bound applies
}  // namespace

// Runs inside the connection's Invoke with the command mutex held, so it must use the client it is
// given; calling an operation of this engine here would lock that mutex a second time. If a call
// throws, the connection still counts as newly opened and Restore runs again before the next call.
void CThriftEngine::Restore(Client& client) {
  std::lock_guard<std::mutex> lock(m_state_mutex);
  // A first opening usually finds nothing recorded. The exception is a clear asked for while the
  // service was down, which sets m_clear_owed although no call got through.
  if (!m_mode && m_values.empty() && m_composition.empty() && !m_clear_owed) return;
  VEXA_ERROR("engine service connection opened again: mode and values sent again ");
  // The mode goes before the values and the composition steps. A refusal is only logged, and the
  // rest is still sent.
  if (m_mode && client.set_mode(m_str_identity, m_mode->first, m_mode->second) != 0)
    VEXA_ERROR("mode not taken again: [%s], [%s] ", m_mode->first.c_str(), m_mode->second.c_str());
  std::vector<int32_t> reply;
  if (!m_values.empty()) client.set_values(reply, m_str_identity, m_values);
  if (m_clear_owed) {
    // A service that lived on may still hold what the caller cleared.
    (void)client.clear(m_str_identity);
    // Reset only after clear has returned: if it throws, the clear stays owed and is tried again.
    m_clear_owed = false;
  }
  if (m_composition.empty()) return;
  // A service that lived on (the connection only timed out) still has it.
  thrift::Result shown;
  client.acquire_result(shown, m_str_identity);
  // A non-zero status or an empty composition both lead to the replay below.
  if (shown.status == 0 && !shown.composition.empty()) return;
  VEXA_ERROR("engine service without the composition: [%zu] steps sent again ",
             m_composition.size());
  using Kind = vexa::engine_service::CompositionLog::Kind;
  const bool rebuilt = m_composition.rebuild(
      [&](const vexa::engine_service::CompositionLog::Step& step) -> int {
        switch (step.kind) {
          case Kind::push_chars: {
            // push_chars answers a list and not a status, so a replayed step that returns without
            // throwing counts as taken.
            std::vector<int32_t> out;
            client.push_chars(out, m_str_identity,
                              std::vector<int32_t>(step.chars.begin(), step.chars.end()));
            return 0;
          }
          case Kind::page_up:
            return client.page_up(m_str_identity);
          case Kind::page_down:
            return client.page_down(m_str_identity);
          case Kind::select_candidate:
            break;
        }
        return client.select_candidate(
            m_str_identity, static_cast<thrift::CandidateType::type>(step.type), step.index);
      },
      [&] { (void)client.clear(m_str_identity); });
  if (!rebuilt) VEXA_ERROR("composition not rebuilt: the service's composition was cleared ");
}

template <class Call, class Note>
int CThriftEngine::Step(Call&& call, bool key, bool step, Note&& note) {
  // For a processor, refused stays false and a transport failure is not followed by a second
  // attempt.
  const bool service = !m_b_force_sid;
  bool refused = false;
  // After the restore that a reopened connection runs first.
  auto checked = [&](Client& c) {
    if (service) {
      // Checked inside the call, while the connection's command mutex is held, so no other
      // operation reaches the service between this decision and the call. The state lock is
      // released before the call itself, which may take seconds.
      std::lock_guard<std::mutex> lock(m_state_mutex);
      refused = m_composition.take_lost(step);
      if (m_clear_owed && !refused) {
        // The composition the caller cleared while the service was away
        // or late goes from it before anything else reaches it.
        (void)c.clear(m_str_identity);
        m_clear_owed = false;
        VEXA_ERROR("engine cleared of a composition cleared while it did not answer ");
      }
    }
    if (!refused) call(c);
  };
  int code = Invoke(checked, key);
  tagTransportError failure;
  if (service && code == thrift::ProcessorConnection::kTransportFailed &&
      last_transport_error(failure) &&
      failure.type != apache::thrift::transport::TTransportException::TIMED_OUT) {
    // The service closed the connection: it ended, and a new one has
    // nothing of this call.
    VEXA_ERROR("engine service connection lost with the call: sent again ");
    // The second attempt reopens the connection, so Restore runs before the call and the step
    // lands on the replayed composition. checked also decides anew, and may now refuse the step if
    // the composition could not be rebuilt.
    code = Invoke(checked, key);
  }
  // A refused step makes checked return normally, so the connection answers 0. This test has to
  // come before the one on code, or a step that was never sent would be noted as taken.
  if (refused) {
    VEXA_ERROR("engine composition lost with the service's restart: the step is not sent ");
    return kCompositionLost;
  }
  if (code == 0) {
    // note may touch the recorded state directly but must not call an operation, since
    // m_state_mutex is not recursive.
    std::lock_guard<std::mutex> lock(m_state_mutex);
    note();
  }
  return code;
}

void CThriftEngine::Deliver(std::vector<thrift::Event>& events) {
  {
    // The lock covers only the choice between holding and raising. It is released before the
    // handlers run, because a handler that calls install takes it again.
    std::lock_guard<std::mutex> lock(m_held_mutex);
    if (!m_handler_ready) {
      for (auto& e : events) m_held.push_back(std::move(e));
      while (m_held.size() > kMaxHeldEvents) m_held.pop_front();
      return;
    }
  }
  for (const auto& e : events) call(e.event, e.data.data(), e.data.size());
}

void CThriftEngine::Raise(const std::deque<thrift::Event>& events) {
  for (const auto& e : events) call(e.event, e.data.data(), e.data.size());
}

int CThriftEngine::install(int id, callback_t callback, void* context) {
  // The handler is registered before anything is raised, so the held events find it.
  const int code = CBaseEngine::install(id, callback, context);
  if (code != 0) return code;
  {
    std::lock_guard<std::mutex> lock(m_held_mutex);
    // Another install raises them (also one that this handler runs inside).
    if (m_handler_ready || m_flushing) return 0;
    m_flushing = true;
  }
  // Until nothing is held: meanwhile the event thread only adds to the held
  // events, so they all come before the ones it raises itself afterwards.
  for (;;) {
    std::deque<thrift::Event> batch;
    {
      std::lock_guard<std::mutex> lock(m_held_mutex);
      // Finding the queue empty and opening the gate happen under one lock, so no event can slip
      // in between and be left behind. With three events held and two more arriving while they are
      // raised, the first turn raises three, the second two, and the third ends here.
      if (m_held.empty()) {
        m_handler_ready = true;
        m_flushing = false;
        return 0;
      }
      batch.swap(m_held);
    }
    VEXA_TRACE("raising [%zu] events that came before the first handler ", batch.size());
    Raise(batch);
  }
}

template <class Call>
int CThriftEngine::Invoke(Call&& call, bool key) {
  thrift::ProcessorConnection* connection = Connection();
  if (connection == nullptr) {
    VEXA_ERROR("client is null pointer, maybe init error ");
    return thrift::ProcessorConnection::kNotConnected;
  }
  // A bound of 0 means the settings' call time-out. m_setup_mutex is already free here, so a slow
  // call does not block other threads that need it.
  return connection->Invoke(std::forward<Call>(call), key ? m_key_timeout_ms : 0);
}

IEngine* CThriftEngine::acquire_instance(const std::string& ini, const std::string& uid) {
  auto key = std::make_pair(ini, uid);
  if (IEngine* found = vexa::remote::find_instance(map_instance, key)) {
    VEXA_TRACE("will return an exist thrift engine, ini: [%s], uid: [%s], engine: [%p] ",
               ini.c_str(), uid.c_str(), static_cast<void*>(found));
    return found;
  }
  VEXA_TRACE("will create an new thrift engine, ini: [%s], uid: [%s] ", ini.c_str(), uid.c_str());
  return vexa::remote::acquire_instance(map_instance, key,
                                        [&]() -> IEngine* { return new CThriftEngine(ini, uid); });
}

void CThriftEngine::destroy_instance(IEngine*& engine) {
  // When erase_instance answers false, the engine is not deleted and the caller's pointer is left
  // as it was.
  if (engine == nullptr || !vexa::remote::erase_instance(map_instance, engine)) return;
  delete engine;
  engine = nullptr;
}

bool CThriftEngine::last_transport_error(tagTransportError& error) const {
  // The cast lets a const method lock a member that is not declared mutable. Step calls this
  // method too, so it must not hold m_setup_mutex at that point.
  std::lock_guard<std::mutex> lock(const_cast<std::mutex&>(m_setup_mutex));
  thrift::tagCallFailure failure;
  if (!m_connection || !m_connection->last_transport_error(failure)) return false;
  error.type = failure.type;
  error.text = failure.text;
  return true;
}

namespace {
constexpr bool kStep = true;  // a step of the composition
void Nothing() {}
}  // namespace

int CThriftEngine::acquire_result(tagResult& result) {
  thrift::Result reply;
  const int code = Step([&](Client& c) { c.acquire_result(reply, m_str_identity); }, kKey, false,
                        [&] {
                          // An answered, empty composition means there is nothing left to
                          // continue, so the log is dropped; otherwise a restart would bring old
                          // steps back.
                          if (reply.status == 0 && reply.composition.empty()) m_composition.ended();
                        });
  if (code != 0) return code;
  // The result is touched only once the call was answered. A non-zero reply.status still
  // overwrites it, unlike a failed call.
  result.candidates.clear();
  for (auto& [kind, list] : reply.candidates)
    result.candidates[static_cast<t_candidate_type::e_type>(static_cast<int32_t>(kind))] =
        std::move(list);
  result.composition = std::move(reply.composition);
  result.commit = std::move(reply.commit);
  result.hint = std::move(reply.hint);
  return reply.status;
}

int CThriftEngine::acquire_information(const std::vector<std::string>& keys,
                                       std::map<std::string, std::string>& values) {
  std::map<std::string, std::string> reply;
  const int code = Step([&](Client& c) { c.acquire_information(reply, m_str_identity, keys); },
                        false, false, Nothing);
  if (code != 0) return code;
  values.insert(reply.begin(), reply.end());  // existing keys keep their values
  return 0;
}

int CThriftEngine::push_chars(const std::vector<int>& chars, std::vector<int>& out) {
  std::vector<int32_t> reply;
  const std::vector<int32_t> in(chars.begin(), chars.end());
  const int code =
      Step([&](Client& c) { c.push_chars(reply, m_str_identity, in); }, kKey, kStep,
           [&] {
             m_composition.note({vexa::engine_service::CompositionLog::Kind::push_chars, chars});
           });
  if (code != 0) return code;
  // Answers are appended, not assigned: an out of {1} and a reply of {0, 0} give {1, 0, 0}.
  out.insert(out.end(), reply.begin(), reply.end());
  return 0;
}

int CThriftEngine::push_coordinates(const std::vector<std::pair<int, int>>& coordinates,
                                    std::vector<int>& out) {
  std::vector<thrift::Coordinate> points(coordinates.size());
  for (size_t i = 0; i < coordinates.size(); ++i) {
    points[i].x = coordinates[i].first;
    points[i].y = coordinates[i].second;
  }
  std::vector<int32_t> reply;
  // Bounded like a key, but not a step and not noted, so Restore does not replay coordinates.
  const int code = Step([&](Client& c) { c.push_coordinates(reply, m_str_identity, points); }, kKey,
                        false, Nothing);
  if (code != 0) return code;
  out.insert(out.end(), reply.begin(), reply.end());
  return 0;
}

int CThriftEngine::push_voice_data(const unsigned char* data, int size, bool last) {
  // Null data or a size of 0 or less becomes an empty string that is still sent, so last can be
  // passed without bytes.
  const std::string bytes =
      data != nullptr && size > 0
          ? std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(size))
          : std::string();
  int32_t reply = 0;
  const int code = Step([&](Client& c) { reply = c.push_voice_data(m_str_identity, bytes, last); },
                        false, false, Nothing);
  return code != 0 ? code : reply;
}

int CThriftEngine::select_candidate(t_candidate_type::e_type type, int index) {
  int32_t reply = 0;
  const int code = Step(
      [&](Client& c) {
        reply = c.select_candidate(
            m_str_identity, static_cast<thrift::CandidateType::type>(static_cast<int32_t>(type)),
            index);
      },
      kKey, kStep,
      [&] {
        // Only a selection the service accepted is logged, so a replay does not repeat a refused
        // one. The type is stored as a plain number and cast back in Restore.
        if (reply == 0)
          m_composition.note({vexa::engine_service::CompositionLog::Kind::select_candidate,
                              {},
                              static_cast<int>(type),
                              index});
      });
  return code != 0 ? code : reply;
}

int CThriftEngine::page(bool up) {
  using Kind = vexa::engine_service::CompositionLog::Kind;
  int32_t reply = 0;
  const int code =
      Step([&](Client& c) { reply = up ? c.page_up(m_str_identity) : c.page_down(m_str_identity); },
           kKey, kStep,
           [&] {
             if (reply == 0) m_composition.note({up ? Kind::page_up : Kind::page_down, {}});
           });
  return code != 0 ? code : reply;
}

int CThriftEngine::page_up() { return page(true); }
int CThriftEngine::page_down() { return page(false); }

int CThriftEngine::set_values(const std::map<std::string, std::string>& kvs) {
  std::vector<int32_t> reply;
  const int code = Step([&](Client& c) { c.set_values(reply, m_str_identity, kvs); }, false, false,
                        [&] {
                          // An empty reply or a first status of 0 counts as success for the whole
                          // map. Values merge by key: {a:1, b:2} followed by {b:3} leaves {a:1,
                          // b:3}, which Restore sends as one map.
                          if (reply.empty() || reply.front() == 0)
                            for (const auto& [key, value] : kvs) m_values[key] = value;
                        });
  if (code != 0) return code;
  // The service's long-poll wait follows this key; a processor keeps its own.
  auto wait = kvs.find(kEventWaitKey);
  if (wait != kvs.end() && !m_b_force_sid) {
    // Text without a leading number gives 0, which set_event_wait_seconds ignores, so the earlier
    // wait stays.
    const int seconds = static_cast<int>(std::strtol(wait->second.c_str(), nullptr, 10));
    std::lock_guard<std::mutex> lock(m_setup_mutex);
    if (m_connection) m_connection->set_event_wait_seconds(seconds);
  }
  return reply.empty() ? 0 : reply.front();
}

int CThriftEngine::set_mode(std::string mode, std::string language) {
  int32_t reply = 0;
  const int code =
      Step([&](Client& c) { reply = c.set_mode(m_str_identity, mode, language); }, false, false,
           [&] {
             // A refused change keeps both the earlier mode and the composition log, so a restart
             // still restores those.
             if (reply != 0) return;
             m_composition.ended();
             // This pair is forgotten instead of recorded, so a reopened connection sends no mode.
             // Otherwise emplace replaces the mode held before.
             if (mode == "invalid" && language == "invalid")
               m_mode.reset();
             else
               m_mode.emplace(mode, language);
           });
  return code != 0 ? code : reply;
}

// The caller's composition is empty from now on, whatever the service
// answers: its steps are never sent again, and a clear that did not get
// through goes before the next call.
int CThriftEngine::ending(bool destroy) {
  int32_t reply = 0;
  // A clear gets the key bound, a destroy the full call time-out. The log is emptied below and not
  // in a note, because a note does not run when the call fails.
  const int code = Step(
      [&](Client& c) { reply = destroy ? c.destroy(m_str_identity) : c.clear(m_str_identity); },
      !destroy, false, Nothing);
  if (!m_b_force_sid) {
    std::lock_guard<std::mutex> lock(m_state_mutex);
    m_composition.ended();
    // A clear that times out (-101) is owed and goes before the next call; a destroy resets the
    // flag even when it fails.
    m_clear_owed = !destroy && code != 0;
  }
  return code != 0 ? code : reply;
}

int CThriftEngine::clear() { return ending(false); }
int CThriftEngine::destroy() { return ending(true); }

}  // namespace is::engine
