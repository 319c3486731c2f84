#include "client/engine_client_core.h"

#include "vexa/engine/context_key.h"
#include "vexa/remote/bounds.h"
#include "vexa/trace/trace.h"

namespace is::engine::client {
namespace {

constexpr tagMethodInfo kMethods[] = {
    {"SetMode", "set_mode", "ss", "i"},
    {"SetValues", "set_values", "a{ss}", "ai"},
    {"PushChars", "push_chars", "ai", "ai"},
    {"PushCoordinates", "push_coordinates", "a(ii)", "ai"},
    {"PushVoiceData", "push_voice_data", "ayub", "i"},
    {"PageUp", "page_up", "", "i"},
    {"PageDown", "page_down", "", "i"},
    {"SelectCandidate", "select_candidate", "ii", "i"},
    {"Clear", "clear", "", "i"},
    {"Destroy", "destroy", "", "i"},
    {"AcquireResult", "acquire_result", "", "asassssi"},
    {"AcquireInformation", "acquire_information", "as", "a{ss}"},
};

constexpr vexa::remote::tagSignalInfo kSignals[] = {{kEventSignal, 0}};

// Covers one repair in the service, and a service that stalls a few
// seconds without ending: a stall is not a crash, and the composition the
// late call belongs to is kept. The front-ends check that their bounds end
// before it (vexa/remote/bounds.h).
constexpr int kCallTimeoutMs = vexa::remote::kEngineCallTimeoutMs;
constexpr int kCompositionLost = -5;  // as the services answer it

tagArg text(const std::string& value) { return {'s', value, 0}; }
tagArg integer(int value) { return {'i', "", value}; }

// The bus daemon's answer to a call whose recipient left without replying.
bool owner_left_with_call(const vexa::remote::tagFailure& failure) {
  return failure.name == "org.freedesktop.DBus.Error.NoReply" &&
         failure.message.find("disconnected") != std::string::npos;
}

}  // namespace

const tagMethodInfo& method_info(eMethod method) { return kMethods[static_cast<int>(method)]; }

const vexa::remote::tagClientPolicy kGdbusPolicy = {
    kMethods, kSignals, 1, "gdbus", /*sign_identity=*/false, /*failure_answer=*/-1, kCallTimeoutMs};
const vexa::remote::tagClientPolicy kQdbusPolicy = {
    kMethods, kSignals, 1, "qdbus", /*sign_identity=*/false, /*failure_answer=*/-1, kCallTimeoutMs};
const vexa::remote::tagDbusSide kGdbusSide = {
    kService, kPath, kInterface, vexa::remote::eSignalForm::kWithEvent, "vexa-engine-gdbus"};
const vexa::remote::tagDbusSide kQdbusSide = {
    kService, kPath, kInterface, vexa::remote::eSignalForm::kWithEvent, "vexa-engine-qdbus"};

ClientCore::ClientCore(const vexa::remote::tagClientPolicy& policy, CBaseEngine& engine,
                       const std::string& ini)
    : vexa::remote::ClientCore(policy, engine, engine.full_uid(), engine.uid(), engine.comment(),
                               ini) {
  // The services send an identity's events under its context key.
  set_event_uid(engine_context_key(engine.full_uid()));
}

int ClientCore::send_values(tagReply& reply) {
  tagArg map{'M', "", 0};
  map.entries.assign(m_values.begin(), m_values.end());
  return send(eMethod::SetValues, {map}, reply);
}

bool ClientCore::restore_for(const std::string& owner, bool clear_first) {
  if (owner.empty() || owner == m_state_owner) return true;
  if (!m_mode && m_values.empty()) {
    m_state_owner = owner;
    return true;
  }
  VEXA_ERROR("engine service has a new owner [%s] (was [%s]): mode and values sent again ",
             owner.c_str(), m_state_owner.c_str());
  tagReply reply;
  // What the call that found the new owner left in an engine without mode.
  if (clear_first && send(eMethod::Clear, {}, reply) != 0) return false;
  if (m_mode && (send(eMethod::SetMode, {text(m_mode->first), text(m_mode->second)}, reply) != 0 ||
                 reply.ret != 0))
    return false;
  if (!m_values.empty() && send_values(reply) != 0) return false;
  m_state_owner = reply.sender.empty() ? owner : reply.sender;
  using Kind = vexa::engine_service::CompositionLog::Kind;
  (void)m_composition.rebuild(
      [&](const vexa::engine_service::CompositionLog::Step& step) {
        tagReply answer;
        switch (step.kind) {
          case Kind::push_chars: {
            tagArg list{'I', "", 0};
            list.ints = step.chars;
            return send(eMethod::PushChars, {list}, answer);
          }
          case Kind::page_up:
            return send(eMethod::PageUp, {}, answer) != 0 ? -1 : answer.ret;
          case Kind::page_down:
            return send(eMethod::PageDown, {}, answer) != 0 ? -1 : answer.ret;
          case Kind::select_candidate:
            break;
        }
        return send(eMethod::SelectCandidate, {integer(step.type), integer(step.index)}, answer) !=
                       0
                   ? -1
                   : answer.ret;
      },
      [&] {
        tagReply answer;
        (void)send(eMethod::Clear, {}, answer);
      });
  return m_state_owner == owner;
}

int ClientCore::invoke(eMethod method, const std::vector<tagArg>& args, tagReply& reply) {
  if (method != eMethod::SetMode) (void)restore_for(owner());
  if (m_clear_owed && method != eMethod::Clear && method != eMethod::Destroy) {
    // The composition the caller cleared while the service was away or
    // late is gone from its engine too before anything else reaches it.
    tagReply cleared;
    if (send(eMethod::Clear, {}, cleared) == 0) {
      m_clear_owed = false;
      VEXA_ERROR("engine cleared of a composition cleared while it did not answer ");
    }
  }
  const bool step = method == eMethod::PushChars || method == eMethod::PageUp ||
                    method == eMethod::PageDown || method == eMethod::SelectCandidate;
  if (m_composition.take_lost(step)) {
    VEXA_ERROR("engine composition lost with the service's restart: the step is not sent ");
    return kCompositionLost;
  }
  int code = send(method, args, reply);
  // The bus gave the call to an owner that was ending (a service killed a
  // moment before): nothing of its state is left, so the call goes again,
  // to a new owner that first gets the state back (below). A clear does not
  // wait for the new owner: that one holds nothing to clear.
  if (code != 0 && method != eMethod::Clear && owner_left_with_call(last_failure())) {
    VEXA_ERROR("engine service ended with the call: sent again ");
    reply = tagReply();
    code = send(method, args, reply);
  }
  m_late = code != 0 && last_failure().name == "org.freedesktop.DBus.Error.NoReply" &&
           !owner_left_with_call(last_failure());
  if (code != 0 || method == eMethod::SetMode || method == eMethod::Destroy) return code;
  // The call itself found the new owner (it started the service): it went
  // to an engine without mode and is sent again after the restore.
  if (!reply.sender.empty() && reply.sender != m_state_owner && (m_mode || !m_values.empty()) &&
      restore_for(reply.sender, /*clear_first=*/true)) {
    if (m_composition.take_lost(step)) return kCompositionLost;
    reply = tagReply();
    code = send(method, args, reply);
  }
  if (code == 0) note(method, args, reply);
  return code;
}

// What a call that was answered did to the composition under way.
void ClientCore::note(eMethod method, const std::vector<tagArg>& args, const tagReply& reply) {
  using Kind = vexa::engine_service::CompositionLog::Kind;
  switch (method) {
    case eMethod::PushChars:
      m_composition.note({Kind::push_chars, args.at(0).ints});
      break;
    case eMethod::PageUp:
    case eMethod::PageDown:
      if (reply.ret == 0)
        m_composition.note({method == eMethod::PageUp ? Kind::page_up : Kind::page_down, {}});
      break;
    case eMethod::SelectCandidate:
      if (reply.ret == 0)
        m_composition.note({Kind::select_candidate,
                            {},
                            static_cast<int>(args.at(0).number),
                            static_cast<int>(args.at(1).number)});
      break;
    case eMethod::SetMode:
    case eMethod::Clear:
    case eMethod::Destroy:
      if (reply.ret == 0) m_composition.ended();
      break;
    case eMethod::AcquireResult:
      if (reply.ret == 0 && reply.texts[0].empty()) m_composition.ended();
      break;
    default:
      break;
  }
}

int ClientCore::simple(eMethod method, std::vector<tagArg> args) {
  tagReply reply;
  if (invoke(method, args, reply) != 0) return -1;
  return reply.ret;
}

int ClientCore::listed(eMethod method, std::vector<tagArg> args, std::vector<int>& out) {
  tagReply reply;
  if (invoke(method, args, reply) != 0) return -1;
  out.insert(out.end(), reply.int_list.begin(), reply.int_list.end());
  return 0;
}

int ClientCore::set_mode(const std::string& mode, const std::string& language) {
  tagReply reply;
  if (invoke(eMethod::SetMode, {text(mode), text(language)}, reply) != 0) return -1;
  if (reply.ret == 0) {
    if (mode == "invalid" && language == "invalid")
      m_mode.reset();
    else
      m_mode.emplace(mode, language);
    // A new owner gets the values too.
    const std::string answered = reply.sender;
    tagReply values;
    if (!answered.empty() && answered != m_state_owner && !m_values.empty() &&
        send_values(values) != 0)
      return reply.ret;
    if (!answered.empty()) m_state_owner = answered;
  }
  return reply.ret;
}

// The engine interface has no out list for set_values: the service's list
// carries the engine's result as its first element (none: 0).
int ClientCore::set_values(const std::map<std::string, std::string>& kvs) {
  tagArg map{'M', "", 0};
  map.entries.assign(kvs.begin(), kvs.end());
  tagReply reply;
  if (invoke(eMethod::SetValues, {map}, reply) != 0) return -1;
  const int code = reply.int_list.empty() ? 0 : reply.int_list.front();
  if (code == 0) {
    for (const auto& [key, value] : kvs) m_values[key] = value;
    if (!reply.sender.empty() && !m_mode) m_state_owner = reply.sender;
  }
  return code;
}

int ClientCore::push_chars(const std::vector<int>& chars, std::vector<int>& out) {
  tagArg list{'I', "", 0};
  list.ints = chars;
  return listed(eMethod::PushChars, {list}, out);
}

int ClientCore::push_coordinates(const std::vector<std::pair<int, int>>& coordinates,
                                 std::vector<int>& out) {
  tagArg list{'P', "", 0};
  for (const auto& point : coordinates) {
    VEXA_TRACE("will add a coordinate to builder, x: [%d], y: [%d] ", point.first, point.second);
    list.pairs.push_back(point);
  }
  return listed(eMethod::PushCoordinates, {list}, out);
}

int ClientCore::push_voice_data(const unsigned char* data, int size, bool last) {
  if (size < 0 || (data == nullptr && size > 0)) {
    VEXA_ERROR("push_voice_data refused: size [%d], data [%p] ", size,
               static_cast<const void*>(data));
    return -1;
  }
  tagArg bytes{'Y', "", size};
  bytes.bytes = data;
  return simple(eMethod::PushVoiceData,
                {bytes, {'u', "", static_cast<uint32_t>(size)}, {'b', "", last ? 1 : 0}});
}

int ClientCore::select_candidate(t_candidate_type::e_type type, int index) {
  return simple(eMethod::SelectCandidate, {integer(static_cast<int>(type)), integer(index)});
}

int ClientCore::page_up() { return simple(eMethod::PageUp, {}); }
int ClientCore::page_down() { return simple(eMethod::PageDown, {}); }
// The caller's composition is empty from now on, whatever the service
// answers: its steps are never sent to a new owner again, and a clear that
// did not get through goes before the next call.
int ClientCore::clear() {
  m_composition.ended();
  if (owner().empty() || m_late) {
    // No service on the bus (ended, or a new one starting: it will hold
    // nothing of ours), or one that did not answer the last call in time:
    // the caller does not wait for it.
    m_clear_owed = true;
    return -1;
  }
  tagReply reply;
  const int code = invoke(eMethod::Clear, {}, reply);
  m_clear_owed = code != 0;
  return code != 0 ? -1 : reply.ret;
}

int ClientCore::destroy() {
  tagReply reply;
  const int code = invoke(eMethod::Destroy, {}, reply);
  m_composition.ended();
  m_clear_owed = false;  // a destroyed context starts empty
  return code != 0 ? -1 : reply.ret;
}

int ClientCore::acquire_result(tagResult& result) {
  tagReply reply;
  const bool answered = invoke(eMethod::AcquireResult, {}, reply) == 0;
  // The reply carries no page size; after a failure the result is empty.
  result.candidates.clear();
  result.composition.clear();
  result.commit.clear();
  result.hint.clear();
  result.page_size = -1;
  if (!answered) return -1;
  if (!reply.lists[0].empty()) result.candidates[t_candidate_type::result] = reply.lists[0];
  if (!reply.lists[1].empty()) result.candidates[t_candidate_type::pinyin] = reply.lists[1];
  result.composition = reply.texts[0];
  result.commit = reply.texts[1];
  result.hint = reply.texts[2];
  return reply.ret;
}

int ClientCore::acquire_information(const std::vector<std::string>& keys,
                                    std::map<std::string, std::string>& information) {
  tagArg list{'S', "", 0};
  list.texts = keys;
  tagReply reply;
  if (invoke(eMethod::AcquireInformation, {list}, reply) != 0) return -1;
  VEXA_TRACE("call proxy function [acquire_information] successed. ");
  for (const auto& entry : reply.entries) information.insert(entry);  // existing keys kept
  return 0;
}

}  // namespace is::engine::client
