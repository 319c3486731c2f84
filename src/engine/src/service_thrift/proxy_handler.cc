/*
 * Serves many identities from one process by giving each its own engine processor and forwarding
 * calls to it. Context finds or makes an identity's record, LockedContext locks it,
 * CheckEngineContext sees that a processor runs and is connected, and Forward makes the call and
 * recovers from a broken processor. Mode, values and composition are recorded on success and fed
 * to the next processor by Replay and Rebuild. Events bypass this path: the connection's callback
 * queues them and acquire_event waits on the queue. Where both locks are needed, a context's mutex
 * is taken before m_map_mutex, never while holding it.
 */
#include "proxy_handler.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "vexa/trace/site_limit.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/engine_processor.h"
#include "vexa/utility/identity.h"
#include "vexa/utility/thrift_settings.h"

namespace is::engine::thrift {

namespace {

// A key of set_values that the proxy also reads itself, as the wait of acquire_event.
constexpr char kEventWaitKey[] = "timeout_aquire_event";
// Marks a mode or language that must not be replayed into a new processor.
constexpr char kInvalid[] = "invalid";
constexpr int kProcessorEndWaitMs = 5000;

// A number of the INI's [thrift] section; 0 when missing or unreadable.
long ThriftNumber(const std::string& ini, const char* key) {
  // Read afresh at each call. If the file cannot be opened the settings stay empty and the default
  // 0 comes back, which the callers here treat as out of range and so keep their own default.
  vexa::helper::ThriftIni settings(true, false, false);
  if (FILE* file = std::fopen(ini.c_str(), "rb")) {
    (void)settings.LoadFile(file);
    std::fclose(file);
  }
  return settings.GetLongValue("thrift", key, 0);
}

bool OneOf(const char* method, std::initializer_list<const char*> names) {
  // The text is compared, since equal literals need not share an address.
  for (const char* name : names)
    if (std::strcmp(name, method) == 0) return true;
  return false;
}

}  // namespace

// A failure of uid2sid is not reported; sid is then whatever the call left in s.
tagContextEngine::tagContextEngine(const std::string& key)
    : uid(key), sid([&] {
        std::string s;
        (void)vexa::helper::uid2sid(key, s);
        return s;
      }()) {}

InputServiceProxyHandler::InputServiceProxyHandler(std::string ini) : m_ini(std::move(ini)) {
  VEXA_TRACE("InputServiceProxyHandler::InputServiceProxyHandler ");
  const long timeout = ThriftNumber(m_ini, "call_timeout_ms");
  // A value outside 1 to 600000 leaves the limit as declared.
  if (timeout > 0 && timeout <= 600000) m_call_timeout_ms = static_cast<int>(timeout);
  // A quarter of the call limit, but not less than kKeyTimeoutMs: a call limit of 80000 offers
  // 20000, which counts only if it is the larger of the two.
  m_key_timeout_ms = std::max(kKeyTimeoutMs, m_call_timeout_ms / 4);
}

InputServiceProxyHandler::~InputServiceProxyHandler() = default;

std::shared_ptr<tagContextEngine> InputServiceProxyHandler::Context(const std::string& uid) {
  // Tested on the text as received, before it is copied or looked up, so an overlong identity
  // takes no place in the map.
  if (uid.size() > kMaxIdentityBytes) {
    VEXA_ERROR_LIMITED("identity refused: [%zu] bytes, at most [%zu] ", uid.size(),
                       kMaxIdentityBytes);
    return nullptr;
  }
  // Identities that are equal after this step share one context, and so one processor.
  const std::string key = vexa::helper::strip_identity_signature(uid);
  std::lock_guard<std::mutex> lock(m_map_mutex);
  auto found = m_map.find(key);
  if (found != m_map.end()) return found->second;
  if (m_map.size() >= kMaxContexts) {
    // Room held by no processor and no state, and used by no call, is given up.
    for (auto it = m_map.begin(); it != m_map.end();) {
      const tagContextEngine& idle = *it->second;
      // A use count of 1 means the map is the sole holder. Further holders come only through this
      // map under m_map_mutex, so nobody can start using the context between the test and the
      // erase, and its fields can be read without its own mutex. A waiting acquire_event holds a
      // reference too, which keeps its queue in place.
      if (it->second.use_count() == 1 && idle.processor.pid < 1 && !idle.processor.held() &&
          !idle.connection && !idle.has_mode && !idle.has_values)
        it = m_map.erase(it);
      else
        ++it;
    }
  }
  // Tested again, because the sweep may have found nothing to give up.
  if (m_map.size() >= kMaxContexts) {
    VEXA_ERROR_LIMITED("too many engine contexts: [%zu], refusing uid: [%s] ", m_map.size(),
                       key.c_str());
    return nullptr;
  }
  VEXA_TRACE("find engine context by uid: [%s] fail, will create an new engine context ",
             key.c_str());
  auto context = std::make_shared<tagContextEngine>(key);
  m_map.emplace(key, context);
  return context;
}

std::shared_ptr<tagContextEngine> InputServiceProxyHandler::LockedContext(
    const std::string& uid, std::unique_lock<std::mutex>& lock) {
  for (;;) {
    std::shared_ptr<tagContextEngine> context = Context(uid);
    if (!context) return nullptr;
    lock = std::unique_lock<std::mutex>(context->mutex);
    // Another thread may have run Forget between the lookup and the lock. Forget runs under this
    // mutex and takes the context off the map, so once the mark is visible the next lookup finds
    // or makes a different one.
    if (!context->forgotten) return context;
    lock.unlock();
  }
}

// REQUIRES context.mutex. The mark turns away callers already waiting for that mutex, and waking
// the queue ends the polls that still wait on this context.
void InputServiceProxyHandler::Forget(tagContextEngine& context) {
  context.forgotten = true;
  context.queue.wake_up();
  std::lock_guard<std::mutex> lock(m_map_mutex);
  auto found = m_map.find(context.uid);
  // Erased only if the entry is this very context, so that a newer one under the same key is left
  // alone.
  if (found != m_map.end() && found->second.get() == &context) m_map.erase(found);
}

// REQUIRES context.mutex. 0 when the processor serves and both connections
// are set up (the event connection reconnects by itself).
int InputServiceProxyHandler::CheckEngineContext(tagContextEngine& context) {
  if (context.connection && context.processor.pid > 0) {
    if (processor_alive(context)) return 0;
    VEXA_ERROR("engine processor [%d] ended, will start it again, uid: [%s] ",
               static_cast<int>(context.processor.pid), context.uid.c_str());
    DropProcessor(context);
  }
  // During the quiet period calls fail at once instead of launching another processor that would
  // probably fail too.
  if (std::chrono::steady_clock::now() < context.quiet_until) return kStartFailed;
  VEXA_TRACE("will create engine processor ");
  if (create_engine_processor(context) != 0) {
    VEXA_ERROR_LIMITED("create engine processor error. ");
    // Counts failures in a row. It goes back to 0 as the quiet period begins, so the full number
    // of attempts is available again afterwards.
    if (++context.failed_starts >= kStartFailuresBeforeQuiet) {
      context.failed_starts = 0;
      context.quiet_until = std::chrono::steady_clock::now() + kQuiet;
    }
    return kStartFailed;
  }
  context.failed_starts = 0;
  VEXA_TRACE("create engine processor successed, pid: [%d] ",
             static_cast<int>(context.processor.pid));
  tagConnectionSettings settings;
  // Read again for each new processor; an INI that cannot be opened is no error here, and the
  // record is filled from empty settings.
  vexa::helper::ThriftIni ini(true, false, false);
  if (FILE* file = std::fopen(m_ini.c_str(), "rb")) {
    (void)ini.LoadFile(file);
    std::fclose(file);
  }
  vexa::helper::FillConnectingThriftRecord(ini, settings.endpoint);
  ProcessorEndpoint(context.uid, settings.endpoint);
  settings.call_timeout_ms = m_call_timeout_ms;
  settings.identity = context.uid;
  tagContextEngine* target = &context;
  // The callback keeps a plain pointer to the context that owns the connection, so the connection
  // must be closed before the context goes. It runs outside context.mutex and therefore touches
  // just the queue.
  context.connection = std::make_unique<ProcessorConnection>(
      std::move(settings), [target](std::vector<Event>& events) {
        for (const Event& e : events)
          is::CRPCEventHandler::event_handler_server(e.event, &target->queue, e.data.data(),
                                                     e.data.size());
      });
  // The processor started but cannot be reached. It is dropped so that the next call begins from
  // nothing; this failure does not count towards the quiet period, whose counter was cleared
  // above.
  if (context.connection->Connect() != 0) {
    VEXA_ERROR_LIMITED("create engine client error. ");
    DropProcessor(context);
    return kConnectFailed;
  }
  // Settings go first: an accepted set_mode ends the composition under way (see set_mode below),
  // so one rebuilt earlier would not survive it.
  Replay(context);
  Rebuild(context);
  return 0;
}

// REQUIRES context.mutex. Closes the connections (joining the event thread
// after shutting its socket down) and ends the processor.
void InputServiceProxyHandler::DropProcessor(tagContextEngine& context) {
  // The connection goes before the process, so that its event side does not see the processor
  // vanish and try to reconnect.
  if (context.connection) {
    context.connection->Close();
    context.connection.reset();
  }
  destroy_engine_processor(context);
}

namespace {

// A new processor's calls connection as the target of a replay.
class ConnectionReplay : public vexa::engine_service::ReplayTarget {
 public:
  ConnectionReplay(ProcessorConnection& connection, const std::string& uid)
      : m_connection(connection), m_uid(uid) {}
  int set_mode(const std::string& mode, const std::string& language) override {
    int32_t reply = -1;
    const int code =
        m_connection.Invoke([&](Client& c) { reply = c.set_mode(m_uid, mode, language); });
    // The connection's code outranks the engine's reply, which means something only when the call
    // went through.
    return code != 0 ? code : reply;
  }
  int set_values(const std::map<std::string, std::string>& values) override {
    // The replies here and in push_chars are dropped; the returned code tells only whether the
    // call went through.
    std::vector<int32_t> ignored;
    return m_connection.Invoke([&](Client& c) { c.set_values(ignored, m_uid, values); });
  }
  int push_chars(const std::vector<int>& chars) override {
    std::vector<int32_t> ignored;
    return m_connection.Invoke([&](Client& c) { c.push_chars(ignored, m_uid, chars); });
  }
  int page_up() override {
    return Step([&](Client& c) { return c.page_up(m_uid); });
  }
  int page_down() override {
    return Step([&](Client& c) { return c.page_down(m_uid); });
  }
  int select_candidate(int type, int index) override {
    return Step([&](Client& c) {
      return c.select_candidate(m_uid, type != 0 ? CandidateType::pinyin : CandidateType::result,
                                index);
    });
  }
  int clear() override {
    return m_connection.Invoke([&](Client& c) { (void)c.clear(m_uid); });
  }

 private:
  using Client = ProcessorConnection::Client;
  // Shared by the steps with a numeric reply, so that a refusal by the engine shows as a failure
  // of the replay as well.
  template <class Call>
  int Step(Call&& call) {
    int32_t reply = 0;
    const int code = m_connection.Invoke([&](Client& c) { reply = call(c); });
    return code != 0 ? code : reply;
  }

  ProcessorConnection& m_connection;
  const std::string& m_uid;
};

}  // namespace

// REQUIRES context.mutex. The last mode and values into a new processor.
void InputServiceProxyHandler::Replay(tagContextEngine& context) {
  if (!context.has_mode && !context.has_values) return;
  vexa::engine_service::ReplaySettings settings;
  // The pair is sent whole or not at all: with a valid mode and the language "invalid", no mode
  // goes out.
  if (context.has_mode && context.mode != kInvalid && context.language != kInvalid)
    settings.mode.emplace(context.mode, context.language);
  if (context.has_values)
    for (const auto& [key, value] : context.values)
      if (!key.empty()) settings.values.emplace(key, value);
  ConnectionReplay target(*context.connection, context.uid);
  const vexa::engine_service::ReplayOutcome outcome =
      vexa::engine_service::replay_settings(target, settings, /*values_after_failed_mode=*/true);
  // A part that was not sent counts as good, so a context with values alone is judged by
  // values_code.
  const bool ok = (!outcome.mode_sent || outcome.mode_code == 0) &&
                  (!outcome.values_sent || outcome.values_code == 0);
  if (ok) {
    context.failed_replays = 0;
    return;
  }
  VEXA_ERROR("replay of mode and values failed, uid: [%s] ", context.uid.c_str());
  // After one failure the settings are kept for the next processor. A second failure in a row
  // drops them, so settings that a processor does not take are not tried at each restart for ever.
  // The caller is not told, as CheckEngineContext returns 0 either way.
  if (++context.failed_replays >= 2) {
    context.failed_replays = 0;
    context.has_mode = context.has_values = false;
    context.values.clear();
  }
}

// REQUIRES context.mutex. The composition under way into a new processor.
void InputServiceProxyHandler::Rebuild(tagContextEngine& context) {
  ConnectionReplay target(*context.connection, context.uid);
  vexa::engine_service::rebuild_composition(target, context.composition, context.uid);
}

// Runs `call` for one identity under its context's mutex, so the calls of one identity go one at a
// time while those of others proceed beside them. `after` runs under the same mutex and only if
// the call went through; it has to look at the engine's reply itself. Returns 0 in that case and
// an error code otherwise.
template <class Call, class After>
int InputServiceProxyHandler::Forward(const char* method, const std::string& uid, Call&& call,
                                      After&& after) {
  VEXA_TRACE("InputServiceProxyHandler::%s, uid: [%s] ", method, uid.c_str());
  std::unique_lock<std::mutex> lock;
  std::shared_ptr<tagContextEngine> held = LockedContext(uid, lock);
  if (!held) return kStartFailed;
  tagContextEngine& context = *held;
  int code = CheckEngineContext(context);
  if (code != 0) {
    VEXA_ERROR("check engine context error, [%d] ", code);
    return code;
  }
  // A step that would continue a composition lost in a restart.
  auto lost = [&] {
    const bool step = OneOf(method, {"push_chars", "page_up", "page_down", "select_candidate"});
    // The listed methods build on earlier input: a page_down, for example, would page through a
    // composition that the new processor does not have. Such a step is refused when the log
    // reports a loss.
    if (!context.composition.take_lost(step)) return false;
    VEXA_ERROR("composition lost in a restart, [%s] not applied, uid: [%s] ", method,
               context.uid.c_str());
    return true;
  };
  // Asked after CheckEngineContext, because a restart in there has already run Rebuild.
  if (lost()) return kCompositionLost;
  // These methods run under m_key_timeout_ms; the others pass 0 and so set no limit of their own.
  const bool key = OneOf(method, {"push_chars", "push_coordinates", "page_up", "page_down",
                                  "select_candidate", "clear", "acquire_result"});
  auto invoke = [&] {
    return context.connection->Invoke([&](Client& c) { call(c, context.uid); },
                                      key ? m_key_timeout_ms : 0);
  };
  code = invoke();
  // Passed on as an exception, without a restart, a second attempt or `after`.
  if (code == ProcessorConnection::kCallFailed)
    throw apache::thrift::TApplicationException("engine processor call failed");
  if (code != 0) {
    tagCallFailure failure;
    (void)context.connection->last_transport_error(failure);
    const bool alive = processor_alive(context);
    VEXA_ERROR(
        "call client method [%s] error, catch an exception: [%s], ex_type: [%d], pid: [%d], "
        "pid_alive: [%d] ",
        method, failure.text.c_str(), failure.type, static_cast<int>(context.processor.pid),
        alive ? 1 : 0);
    // A processor that has ended or let the call time out is replaced directly; other failures
    // first get a new connection to the same processor.
    bool restart =
        !alive || failure.type == apache::thrift::transport::TTransportException::TIMED_OUT;
    if (!restart) {
      // Reconnect only; a processor that still fails on the transport (one
      // killed a moment ago may still look alive) is started again.
      code = invoke();  // reopens the connection first
      restart = code == ProcessorConnection::kNotConnected ||
                code == ProcessorConnection::kTransportFailed;
    }
    if (restart) {
      // There are at most three attempts: the first, one after reconnecting and one after a
      // restart. A processor killed a moment ago but still looking alive uses all three, as the
      // second ends in kNotConnected or kTransportFailed.
      DropProcessor(context);
      code = CheckEngineContext(context);
      if (code == 0) {
        VEXA_ERROR("recover engine client successed, method: [%s], uid: [%s], will retry once ",
                   method, context.uid.c_str());
        // Asked again, since the restart just above may have lost the composition after the first
        // test.
        if (lost()) return kCompositionLost;
        code = invoke();
      }
    }
    if (code != 0) {
      VEXA_ERROR("retry client method [%s] failed: [%d] ", method, code);
      // Leaves nothing half working for the next call, which then starts a processor anew.
      // CheckEngineContext may have dropped the connection already, hence the test.
      if (context.connection) DropProcessor(context);
      return kRetryFailed;
    }
  }
  after(context);
  return 0;
}

int32_t InputServiceProxyHandler::set_mode(const std::string& uid, const std::string& mode,
                                           const std::string& language) {
  int32_t reply = 0;
  const int code = Forward(
      "set_mode", uid,
      [&](Client& c, const std::string& id) { reply = c.set_mode(id, mode, language); },
      [&](tagContextEngine& context) {
        // A refused mode leaves the recorded mode and the composition untouched, so a restart
        // brings back the last accepted state.
        if (reply != 0) return;
        context.composition.ended();
        // With both parts "invalid" there is no mode to restore, and the context no longer counts
        // as holding one.
        context.has_mode = !(mode == kInvalid && language == kInvalid);
        context.mode = mode;
        context.language = language;
      });
  return code != 0 ? code : reply;
}

void InputServiceProxyHandler::set_values(std::vector<int32_t>& _return, const std::string& uid,
                                          const std::map<std::string, std::string>& kvs) {
  auto wait = kvs.find(kEventWaitKey);
  if (wait != kvs.end()) {
    // Takes the leading number: "8s" gives 8, while "abc" gives 0 and leaves the wait as it was.
    const int seconds = static_cast<int>(std::strtol(wait->second.c_str(), nullptr, 10));
    if (seconds > 0) {
      VEXA_TRACE("will set timeout of aquire event, tae: [%d], uid: [%s] ", seconds, uid.c_str());
      // Set ahead of the forwarding, so it holds even if the processor cannot be started. The key
      // stays in kvs and is sent on as well.
      if (auto context = Context(uid)) context->tae = seconds;
    }
  }
  std::vector<int32_t> reply;
  const int code = Forward(
      "set_values", uid, [&](Client& c, const std::string& id) { c.set_values(reply, id, kvs); },
      [&](tagContextEngine& context) {
        // An empty reply counts as accepted. The record is replaced and not merged: after {a: 1}
        // and then {b: 2}, a restart replays b alone.
        if (!reply.empty() && reply.front() != 0) return;
        context.has_values = true;
        context.values = kvs;
      });
  if (code == 0) _return = std::move(reply);
}

void InputServiceProxyHandler::push_chars(std::vector<int32_t>& _return, const std::string& uid,
                                          const std::vector<int32_t>& chars) {
  // Kept apart from _return, which changes only when Forward returns 0; the other methods that
  // fill a _return through Forward work the same way.
  std::vector<int32_t> reply;
  if (Forward(
          "push_chars", uid,
          [&](Client& c, const std::string& id) { c.push_chars(reply, id, chars); },
          [&](tagContextEngine& context) {
            // Noted whatever codes the reply holds, unlike the paging and selecting steps, which
            // are noted only on a reply of 0.
            context.composition.note(
                {vexa::engine_service::CompositionLog::Kind::push_chars, chars});
          }) == 0)
    _return = std::move(reply);
}

void InputServiceProxyHandler::push_coordinates(std::vector<int32_t>& _return,
                                                const std::string& uid,
                                                const std::vector<Coordinate>& coordinates) {
  std::vector<int32_t> reply;
  // Called without an `after`: coordinates leave no entry in the composition log.
  if (Forward("push_coordinates", uid, [&](Client& c, const std::string& id) {
        c.push_coordinates(reply, id, coordinates);
      }) == 0)
    _return = std::move(reply);
}

int32_t InputServiceProxyHandler::push_voice_data(const std::string& uid, const std::string& data,
                                                  bool last) {
  int32_t reply = 0;
  const int code = Forward("push_voice_data", uid, [&](Client& c, const std::string& id) {
    reply = c.push_voice_data(id, data, last);
  });
  return code != 0 ? code : reply;
}

int32_t InputServiceProxyHandler::page_up(const std::string& uid) {
  int32_t reply = 0;
  const int code = Forward(
      "page_up", uid, [&](Client& c, const std::string& id) { reply = c.page_up(id); },
      [&](tagContextEngine& context) {
        // A page turn the engine refused did not move the page, so repeating it in a rebuild could
        // put the new processor on a different one.
        if (reply == 0)
          context.composition.note({vexa::engine_service::CompositionLog::Kind::page_up, {}});
      });
  return code != 0 ? code : reply;
}

int32_t InputServiceProxyHandler::page_down(const std::string& uid) {
  int32_t reply = 0;
  const int code = Forward(
      "page_down", uid, [&](Client& c, const std::string& id) { reply = c.page_down(id); },
      [&](tagContextEngine& context) {
        if (reply == 0)
          context.composition.note({vexa::engine_service::CompositionLog::Kind::page_down, {}});
      });
  return code != 0 ? code : reply;
}

int32_t InputServiceProxyHandler::select_candidate(const std::string& uid, CandidateType::type type,
                                                   int32_t index) {
  int32_t reply = 0;
  const int code = Forward(
      "select_candidate", uid,
      [&](Client& c, const std::string& id) { reply = c.select_candidate(id, type, index); },
      [&](tagContextEngine& context) {
        // The log stores 0 for result and 1 for any other type; ConnectionReplay::select_candidate
        // turns the number back, so the two must agree.
        if (reply == 0)
          context.composition.note({vexa::engine_service::CompositionLog::Kind::select_candidate,
                                    {},
                                    type == CandidateType::result ? 0 : 1,
                                    index});
      });
  return code != 0 ? code : reply;
}

int32_t InputServiceProxyHandler::clear(const std::string& uid) {
  int32_t reply = 0;
  const int code = Forward(
      "clear", uid, [&](Client& c, const std::string& id) { reply = c.clear(id); },
      [&](tagContextEngine& context) {
        // Nothing is left to rebuild once the engine has accepted the clear; after a refusal the
        // log stays.
        if (reply == 0) context.composition.ended();
      });
  return code != 0 ? code : reply;
}

int32_t InputServiceProxyHandler::destroy(const std::string& uid) {
  int32_t reply = 0;
  // Goes through Forward like any other call, so an identity without a processor gets one started
  // first.
  const int code = Forward(
      "destroy", uid, [&](Client& c, const std::string& id) { reply = c.destroy(id); },
      [&](tagContextEngine& context) {
        // The identity is done: its processor ends and its context goes.
        DropProcessor(context);
        // Comes after DropProcessor, which still works on the context. Calls waiting for its mutex
        // then find it forgotten and look the identity up again.
        Forget(context);
      });
  return code != 0 ? code : reply;
}

void InputServiceProxyHandler::acquire_result(Result& _return, const std::string& uid) {
  Result reply;
  if (Forward(
          "acquire_result", uid,
          [&](Client& c, const std::string& id) { c.acquire_result(reply, id); },
          [&](tagContextEngine& context) {
            // An empty composition in the result means that none is under way, so a later restart
            // should not bring the old input back.
            if (reply.composition.empty()) context.composition.ended();
          }) == 0)
    _return = std::move(reply);
}

void InputServiceProxyHandler::acquire_information(std::map<std::string, std::string>& _return,
                                                   const std::string& uid,
                                                   const std::vector<std::string>& keys) {
  std::map<std::string, std::string> reply;
  if (Forward("acquire_information", uid, [&](Client& c, const std::string& id) {
        c.acquire_information(reply, id, keys);
      }) == 0)
    _return = std::move(reply);
}

void InputServiceProxyHandler::acquire_event(std::vector<Event>& _return, const std::string& uid) {
  // LockedContext is not used here: holding the mutex through the wait would stall the other calls
  // of this identity for the whole poll.
  std::shared_ptr<tagContextEngine> context = Context(uid);
  if (!context) return;
  {
    // A call under way starts the processor itself; the poll does not wait for it.
    std::unique_lock<std::mutex> lock(context->mutex, std::try_to_lock);
    if (lock.owns_lock()) {
      // Forgotten since the lookup: the client gets an empty list, and its next poll finds the
      // current context.
      if (context->forgotten) return;
      const int code = CheckEngineContext(*context);
      if (code != 0) {
        VEXA_ERROR("check engine context error, [%d] ", code);
        // Returns an empty list at once instead of waiting on a queue that no processor is
        // filling.
        return;
      }
    }
  }
  // The mutex is free again by now. The wait ends early when wake_up, Forget or shutdown wakes the
  // queue.
  std::vector<is::CRPCEventHandler::tagEventEntry> entries;
  (void)context->queue.aquire_events(entries, context->tae);
  _return.reserve(entries.size());
  for (auto& entry : entries) {
    Event event;
    event.event = entry.event;
    event.data.assign(entry.data != nullptr ? entry.data : "", entry.data ? entry.size : 0);
    _return.push_back(std::move(event));
    // The buffers taken from the queue belong to this method, so each is released once its bytes
    // are copied.
    std::free(entry.data);
  }
}

void InputServiceProxyHandler::wake_up() {
  // Reaches the contexts that are in the map now; shutdown wakes the queues once more for those
  // added later.
  std::lock_guard<std::mutex> lock(m_map_mutex);
  for (auto& [key, context] : m_map) context->queue.wake_up();
}

void InputServiceProxyHandler::shutdown() {
  std::map<std::string, std::shared_ptr<tagContextEngine>> contexts;
  {
    std::lock_guard<std::mutex> lock(m_map_mutex);
    // Copied so that m_map_mutex is free while the context mutexes are taken below. Forget takes
    // the two in the opposite order, and holding the map here could deadlock with it.
    contexts = m_map;
  }
  for (auto& [key, context] : contexts) {
    context->queue.wake_up();
    // Waits for a call under way on this context to finish before its processor is taken away.
    std::lock_guard<std::mutex> lock(context->mutex);
    DropProcessor(*context);
  }
}

// ---- Linux part ----

std::shared_ptr<UnixLikeInputServiceProxyHandler>
    UnixLikeInputServiceProxyHandler::g_p_InputServiceProxyHandler;

namespace {

// This service's policy for its processors: a processor is killed at once
// (its socket name is free once it has ended), and the watcher only reaps.
vexa::engine_service::PoolPolicy ProxyPolicy(const std::string& ini,
                                             const std::string& executable) {
  vexa::engine_service::PoolPolicy policy;
  policy.executable = executable;
  policy.ready_ms = vexa::helper::kProcessorReadyMs;
  const long ready = ThriftNumber(ini, "processor_ready_ms");
  // Only 1 to 600000 replaces the default: 15000 is taken, while 0 or 700000 leaves
  // kProcessorReadyMs.
  if (ready > 0 && ready <= 600000) policy.ready_ms = static_cast<int>(ready);
  // One processor for each context the map can hold, so both limits are reached together.
  policy.max_processors = InputServiceProxyHandler::kMaxContexts;
  // A single step: SIGKILL with up to 5000 ms for the process to end.
  policy.ladder = {{SIGKILL, kProcessorEndWaitMs, "SIGKILL", "left to the reaper"}};
  policy.watcher_name = "engine processor reaper";
  return policy;
}

}  // namespace

// The parameters are moved from, so the policy reads the members instead. Members are initialised
// in the order of their declaration and not of this list, so m_executable has to be declared
// before m_pool.
UnixLikeInputServiceProxyHandler::UnixLikeInputServiceProxyHandler(std::string ini,
                                                                   std::string executable)
    : InputServiceProxyHandler(std::move(ini)),
      m_executable(std::move(executable)),
      m_pool(ProxyPolicy(m_ini, m_executable)) {
  vexa::helper::install_exit_diagnostics("vexa-engine-thrift-unixlike-proxy");
  VEXA_TRACE("UnixLikeInputServiceProxyHandler::UnixLikeInputServiceProxyHandler ");
}

// Covers an owner that did not call stop_reaper itself; after EngineProxyService::Stop it is a
// repeated call.
UnixLikeInputServiceProxyHandler::~UnixLikeInputServiceProxyHandler() { stop_reaper(); }

int UnixLikeInputServiceProxyHandler::create_engine_processor(tagContextEngine& context) {
  // Fills context.processor, whose pid CheckEngineContext later tests to tell a started processor
  // from none.
  if (m_pool.launch(m_ini, context.uid, context.processor) != 0) return -1;
  VEXA_TRACE("this is ise proxy, and create ise node successed, child pid: [%d] ",
             static_cast<int>(context.processor.pid));
  return 0;
}

bool UnixLikeInputServiceProxyHandler::processor_alive(const tagContextEngine& context) {
  return context.processor.running();
}

void UnixLikeInputServiceProxyHandler::destroy_engine_processor(tagContextEngine& context) {
  // A context whose processor never started or is already gone has nothing to end; the release
  // further down runs in both cases.
  if (context.processor.held()) {
    VEXA_TRACE("will kill processor: [%d] ", static_cast<int>(context.processor.pid));
    // Its socket name is free once it has ended.
    (void)m_pool.end(context.processor);
  }
  // Whatever the processor forked ends with it (and gives its socket name
  // back); the watcher does the same when it reaps first.
  m_pool.release(context.processor);
}

// Turns the pool's true or false into the 0 or -1 that EngineProxyService::Start tests.
int UnixLikeInputServiceProxyHandler::start_reaper() { return m_pool.start() ? 0 : -1; }

void UnixLikeInputServiceProxyHandler::stop_reaper() { m_pool.stop(); }

}  // namespace is::engine::thrift
