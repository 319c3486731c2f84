/*
 * Carries the Thrift calls of one identity into the in-process engine and hands the engine's
 * events back. Each call first compares its uid with m_uid; on a mismatch the methods with a
 * numeric reply return kMismatch and the others leave _return as they got it. Operations then hold
 * m_engine_mutex around the engine call. Events take another path: the engine's callback puts them
 * into m_events, and acquire_event drains that queue without the mutex. The engine pointer is not
 * tested per call, so a handler whose engine() is null must not be served;
 * EngineNodeService::Start refuses it.
 */
#include "input_service_engine_handler.h"

#include <poll.h>

#include <cstdlib>

#include "conn_tracing.h"
#include "vexa/engine/engine_client.h"
#include "vexa/trace/trace.h"

namespace is::engine::thrift {

namespace {

// Used for acquiring and for destroying, so the engine is given back under the type it was
// obtained with.
constexpr const char kInnerType[] = "inner";
constexpr int32_t kMismatch = -99;

}  // namespace

InputServiceEngineHandler::InputServiceEngineHandler(const std::string& ini, const std::string& uid)
    : m_ini(ini), m_uid(uid) {
  VEXA_TRACE("InputServiceEngineHandler::InputServiceEngineHandler ");
  const char* type = kInnerType;
  m_engine = acquire_engine(&type, m_ini.c_str(), m_uid.c_str());
  // From here on the engine may report events with &m_events as the target, so this object has to
  // stay at its address until remove(0).
  if (m_engine != nullptr)
    m_engine->install(0, &is::CRPCEventHandler::event_handler_server, &m_events);
}

InputServiceEngineHandler::~InputServiceEngineHandler() {
  VEXA_TRACE("InputServiceEngineHandler::~InputServiceEngineHandler ");
  VEXA_TRACE("InputServiceEngineHandler::~InputServiceEngineHandler(), this[%p]->engine[%p] ",
             static_cast<void*>(this), static_cast<void*>(m_engine));
  if (m_engine != nullptr) {
    // The callback goes first: m_events is a member and is destroyed after this body, so an event
    // reported later would have no queue to land in.
    m_engine->remove(0);
    destroy_engine(kInnerType, m_engine);
  }
}

// The comparison is exact, which is why the proxy forwards the identity as its context holds it
// and not the text its own client sent.
bool InputServiceEngineHandler::Matches(const std::string& uid) const {
  if (uid == m_uid) return true;
  VEXA_ERROR("uid is not matched, current uid: [%s], called uid: [%s] ", m_uid.c_str(),
             uid.c_str());
  return false;
}

int32_t InputServiceEngineHandler::set_mode(const std::string& uid, const std::string& mode,
                                            const std::string& language) {
  VEXA_TRACE("InputServiceEngineHandler::set_mode ");
  if (!Matches(uid)) return kMismatch;
  std::lock_guard<std::mutex> lock(m_engine_mutex);
  return m_engine->set_mode(mode, language);
}

void InputServiceEngineHandler::set_values(std::vector<int32_t>& _return, const std::string& uid,
                                           const std::map<std::string, std::string>& kvs) {
  VEXA_TRACE("InputServiceEngineHandler::set_values ");
  if (!Matches(uid)) return;
  // The engine reports one code for the whole map: the reply is that code.
  std::lock_guard<std::mutex> lock(m_engine_mutex);
  // The proxy reads this single element with front() to decide whether to keep the values for a
  // restart.
  _return.push_back(m_engine->set_values(std::map<std::string, std::string>(kvs)));
}

void InputServiceEngineHandler::push_chars(std::vector<int32_t>& _return, const std::string& uid,
                                           const std::vector<int32_t>& chars) {
  VEXA_TRACE("InputServiceEngineHandler::push_chars ");
  if (!Matches(uid)) return;
  // The lists are converted outside the locked block, which keeps the mutex for the engine call
  // alone. The engine's return code is dropped; the client sees just the out list.
  std::vector<int> in(chars.begin(), chars.end());
  std::vector<int> out;
  {
    std::lock_guard<std::mutex> lock(m_engine_mutex);
    (void)m_engine->push_chars(in, out);
  }
  _return.assign(out.begin(), out.end());
}

void InputServiceEngineHandler::push_coordinates(std::vector<int32_t>& _return,
                                                 const std::string& uid,
                                                 const std::vector<Coordinate>& coordinates) {
  VEXA_TRACE("InputServiceEngineHandler::push_coordinates ");
  if (!Matches(uid)) return;
  std::vector<std::pair<int, int>> points;
  points.reserve(coordinates.size());
  // One pair for each coordinate, x first, in the order received.
  for (const auto& c : coordinates) points.emplace_back(c.x, c.y);
  std::vector<int> out;
  {
    std::lock_guard<std::mutex> lock(m_engine_mutex);
    (void)m_engine->push_coordinates(points, out);
  }
  _return.assign(out.begin(), out.end());
}

int32_t InputServiceEngineHandler::push_voice_data(const std::string& uid, const std::string& data,
                                                   bool last) {
  VEXA_TRACE("InputServiceEngineHandler::push_voice_data ");
  if (!Matches(uid)) return kMismatch;
  std::lock_guard<std::mutex> lock(m_engine_mutex);
  // Passed as pointer and length, so zero bytes in the data do not cut it short.
  return m_engine->push_voice_data(reinterpret_cast<const unsigned char*>(data.data()),
                                   static_cast<int>(data.size()), last);
}

int32_t InputServiceEngineHandler::page_up(const std::string& uid) {
  VEXA_TRACE("InputServiceEngineHandler::page_up ");
  if (!Matches(uid)) return kMismatch;
  std::lock_guard<std::mutex> lock(m_engine_mutex);
  return m_engine->page_up();
}

int32_t InputServiceEngineHandler::page_down(const std::string& uid) {
  VEXA_TRACE("InputServiceEngineHandler::page_down ");
  if (!Matches(uid)) return kMismatch;
  std::lock_guard<std::mutex> lock(m_engine_mutex);
  return m_engine->page_down();
}

int32_t InputServiceEngineHandler::select_candidate(const std::string& uid,
                                                    CandidateType::type type, int32_t index) {
  VEXA_TRACE("InputServiceEngineHandler::select_candidate ");
  if (!Matches(uid)) return kMismatch;
  std::lock_guard<std::mutex> lock(m_engine_mutex);
  // The type crosses by its number, so CandidateType and t_candidate_type must keep equal values.
  return m_engine->select_candidate(
      static_cast<t_candidate_type::e_type>(static_cast<int32_t>(type)), index);
}

int32_t InputServiceEngineHandler::clear(const std::string& uid) {
  VEXA_TRACE("InputServiceEngineHandler::clear ");
  if (!Matches(uid)) return kMismatch;
  std::lock_guard<std::mutex> lock(m_engine_mutex);
  return m_engine->clear();
}

int32_t InputServiceEngineHandler::destroy(const std::string& uid) {
  VEXA_TRACE("InputServiceEngineHandler::destroy ");
  if (!Matches(uid)) return kMismatch;
  int32_t code;
  {
    std::lock_guard<std::mutex> lock(m_engine_mutex);
    code = m_engine->destroy();
  }
  // Set whatever code the engine gave, but not on a uid mismatch, so a call for another identity
  // cannot stop this process. It is raised after the engine call, when the engine has finished its
  // own part.
  m_stop_requested = true;
  return code;
}

void InputServiceEngineHandler::acquire_result(Result& _return, const std::string& uid) {
  VEXA_TRACE("InputServiceEngineHandler::acquire_result ");
  if (!Matches(uid)) return;
  tagResult result{};
  int32_t status;
  {
    std::lock_guard<std::mutex> lock(m_engine_mutex);
    // The result is local to this call, so its strings and lists can be moved out after the mutex
    // is released.
    status = m_engine->acquire_result(result);
  }
  _return.status = status;
  _return.composition = std::move(result.composition);
  _return.commit = std::move(result.commit);
  _return.hint = std::move(result.hint);
  // Kinds cross by number again, in the other direction; a kind that is absent from the result
  // gets no entry in the reply.
  for (auto& [kind, list] : result.candidates)
    _return.candidates[static_cast<CandidateType::type>(static_cast<int32_t>(kind))] =
        std::move(list);
}

void InputServiceEngineHandler::acquire_information(std::map<std::string, std::string>& _return,
                                                    const std::string& uid,
                                                    const std::vector<std::string>& keys) {
  VEXA_TRACE("InputServiceEngineHandler::acquire_information ");
  if (!Matches(uid)) return;
  // Held to the end of the method, as the engine is handed _return itself to fill.
  std::lock_guard<std::mutex> lock(m_engine_mutex);
  (void)m_engine->acquire_information(keys, _return);
}

void InputServiceEngineHandler::acquire_event(std::vector<Event>& _return, const std::string& uid) {
  if (!Matches(uid)) return;
  VEXA_TRACE("InputServiceEngineHandler::acquire_event ");
  std::vector<is::CRPCEventHandler::tagEventEntry> entries;
  // A poll whose client has gone (released, or reconnected over a new
  // connection) leaves the events to the client's next poll: taken here they
  // would go to a closed connection and be lost.
  const int socket = CurrentConnectionSocket();
  (void)m_events.aquire_events(entries, tae, [socket] {
    // Outside a traced call there is no connection to test, so the events are handed over.
    if (socket < 0) return true;
    // The zero timeout makes poll a mere test. A return of 0 means that no shutdown by the peer,
    // hang-up or error is pending, so the client is still there; 1 or -1 leaves the events in the
    // queue.
    pollfd pfd{socket, POLLRDHUP, 0};
    return poll(&pfd, 1, 0) == 0;
  });
  _return.reserve(entries.size());
  for (auto& entry : entries) {
    Event event;
    event.event = entry.event;
    // Copied by size and not up to a zero byte; null data becomes an empty string. The buffer
    // belongs to this method once taken, so it is freed after the copy.
    event.data.assign(entry.data != nullptr ? entry.data : "", entry.data ? entry.size : 0);
    _return.push_back(std::move(event));
    std::free(entry.data);
  }
}

}  // namespace is::engine::thrift
