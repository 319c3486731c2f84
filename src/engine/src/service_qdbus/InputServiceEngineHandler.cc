/*
 * Serves the engine's methods to D-Bus callers through Qt. Each slot passes begin(), which admits
 * the caller, fills the identity and yields the core, then wraps one core call in a closure
 * holding copies of the arguments. defer() posts that closure to the identity's worker, which
 * sends the reply itself, so the slot's own return value is dropped. A call made from within the
 * process, or one arriving once the workers and the core have stopped, runs the closure in place
 * and returns its result directly.
 */
#include "InputServiceEngineHandler.h"

#include <QDBusMessage>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine_qdbus_service.h"
#include "vexa/remote/qdbus_caller.h"
#include "vexa/trace/site_limit.h"
#include "vexa/trace/trace.h"

namespace {

namespace es = vexa::engine_service;
using vexa::engine::qdbus_service::service;

std::string utf8(const QString& text) { return text.toUtf8().toStdString(); }
// The explicit length keeps text after an embedded zero byte; bytes that are not valid UTF-8 do
// not survive the conversion unchanged.
QString from_utf8(const std::string& text) { return QString::fromUtf8(text.data(), text.size()); }

QIntList to_list(const std::vector<int>& values) {
  QIntList out;
  out.reserve(static_cast<int>(values.size()));
  for (int v : values) out.append(v);
  return out;
}

// Null stands for a candidate type absent from the result and gives an empty list, the same answer
// as a type present without candidates.
QStringList to_list(const std::vector<std::string>* texts) {
  QStringList out;
  if (texts != nullptr)
    for (const std::string& text : *texts) out.append(from_utf8(text));
  return out;
}

}  // namespace

// A direct call has no message or connection to examine, so it passes unchecked. For a bus call,
// service() of the received message is the sender's connection name, which the lookup turns into a
// Unix user. After sendErrorReply Qt ignores whatever the slot returns, so callers may return any
// placeholder.
bool InputServiceEngineHandler::admit() {
  if (!calledFromDBus()) return true;
  const QDBusConnection bus = connection();
  auto lookup = [&bus](const std::string& sender, uid_t& uid) {
    return vexa::remote::qdbus_connection_unix_user(bus, sender, uid);
  };
  if (service().callers.allowed(utf8(message().service()).c_str(), lookup)) return true;
  sendErrorReply(QDBusError::AccessDenied, "the engine serves only its own user");
  return false;
}

// Null means either that the caller was refused, with the error already sent, or that there is no
// core, in which case the slot's return value is the real answer. Admission comes first so that a
// refused connection is never remembered as a receiver of the identity's events.
vexa::engine_service::SupervisorCore* InputServiceEngineHandler::begin(const char* method,
                                                                       const QString& uid,
                                                                       std::string& id) {
  if (!admit()) return nullptr;
  id = utf8(uid);
  VEXA_TRACE("InputServiceEngineHandler::%s, uid: [%s] ", method, id.c_str());
  if (calledFromDBus()) service().receivers.remember(id, utf8(message().service()));
  // Queued closures keep this raw pointer, so the core has to outlive the last job the workers
  // run.
  return service().core;
}

// Reads the message of the call in progress, so it must run inside the slot, not on a worker.
// Slots therefore evaluate it in the closure's capture list and carry the copy along.
std::optional<vexa::engine_service::CallOrigin> InputServiceEngineHandler::origin() const {
  if (!calledFromDBus()) return std::nullopt;
  const QDBusMessage& call = message();
  return es::CallOrigin{utf8(call.service()), utf8(call.path()), utf8(call.interface()),
                        utf8(call.member())};
}

// An int answer, or an "ai" answer, of `work` run on the identity's worker
// (see defer); what the slot returns when deferred is not sent.
template <class Work>
int InputServiceEngineHandler::answer_int(const std::string& id, Work work) {
  // The closure copies work instead of moving it, because the line below still needs it when defer
  // declines.
  if (defer(id, [work] { return QVariantList{work()}; })) return 0;
  return work();
}

template <class Work>
QIntList InputServiceEngineHandler::answer_list(const std::string& id, Work work) {
  // fromValue wraps the whole list as one reply argument: the values 1, 2, 3 go out as a single
  // array, not as three integers.
  if (defer(id, [work] { return QVariantList{QVariant::fromValue(to_list(work()))}; }))
    return QIntList();
  return to_list(work());
}

// True means the call is answered elsewhere, by the worker or by the error sent here, and the slot
// must not run work. False means nothing was sent, and the slot has to run work and return its
// result.
template <class Work>
bool InputServiceEngineHandler::defer(const std::string& id, Work work) {
  if (!calledFromDBus()) return false;
  // Message and connection are copied because the context they come from is only valid while the
  // slot runs, and the job may run later.
  const QDBusMessage call = message();
  QDBusConnection bus = connection();
  es::KeyedWorkers& workers = service().workers;
  const bool taken = workers.post(es::SupervisorCore::context_key(id), [call, bus, work]() mutable {
    (void)bus.send(call.createReply(work()));
  });
  if (taken) {
    // Set only once the job is taken: if it were set before a refused post, the result returned on
    // the false path would never reach the caller.
    setDelayedReply(true);
    return true;
  }
  // Once the workers have stopped the core refuses at once: answered here.
  // Otherwise never run on the event loop: too many calls wait.
  if (workers.stopped() && service().core != nullptr && service().core->shutdown_requested())
    return false;
  VEXA_ERROR_LIMITED("too many calls waiting, refusing a call of uid: [%s] ", id.c_str());
  sendErrorReply(QDBusError::LimitsExceeded, "too many calls waiting for the engine");
  return true;
}

QStringMap InputServiceEngineHandler::AcquireInformation(const QString& uid,
                                                         const QStringList& keys) {
  std::string id;
  es::SupervisorCore* core = begin("AcquireInformation", uid, id);
  if (core == nullptr) return QStringMap();
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(keys.size()));
  for (const QString& key : keys) names.push_back(utf8(key));
  auto work = [core, id, names] {
    std::map<std::string, std::string> values;
    // The reply has no place for a status, so a failed call shows only as whatever the core left
    // in values, an empty map if it wrote nothing.
    core->acquire_information(id, names, values);
    QStringMap out;
    for (const auto& [key, value] : values) out.insert(from_utf8(key), from_utf8(value));
    return out;
  };
  if (defer(id, [work] { return QVariantList{QVariant::fromValue(work())}; })) return QStringMap();
  return work();
}

QStringList InputServiceEngineHandler::AcquireResult(const QString& uid, QStringList& pinyins,
                                                     QString& composition, QString& commit,
                                                     QString& hint, int& status) {
  // Set before begin so that the early return without a core still reports a meaningful status
  // beside its empty texts.
  status = es::kShuttingDown;
  std::string id;
  es::SupervisorCore* core = begin("AcquireResult", uid, id);
  if (core == nullptr) return QStringList();
  struct Answer {
    QStringList results, pinyins;
    QString composition, commit, hint;
    int status = es::kShuttingDown;
  };
  auto work = [core, id, call = origin()] {
    is::engine::tagResult result{};
    Answer answer;
    // The pointer refers to the closure's own copy of the origin and is good for this call only; a
    // direct call passes null.
    answer.status = core->acquire_result(id, result, call ? &*call : nullptr);
    auto of_type = [&result](is::engine::t_candidate_type::e_type type) {
      // find leaves the map untouched for a missing type. The pointer leads into result, so
      // to_list must copy the texts before this closure returns.
      auto it = result.candidates.find(type);
      return it != result.candidates.end() ? &it->second : nullptr;
    };
    answer.results = to_list(of_type(is::engine::t_candidate_type::result));
    answer.pinyins = to_list(of_type(is::engine::t_candidate_type::pinyin));
    answer.composition = from_utf8(result.composition);
    answer.commit = from_utf8(result.commit);
    answer.hint = from_utf8(result.hint);
    return answer;
  };
  if (defer(id, [work] {
        const Answer a = work();
        // The order is the wire order: the return value first, then the output parameters as the
        // slot declares them. Changing the signature means changing this list too.
        return QVariantList{a.results, a.pinyins, a.composition, a.commit, a.hint, a.status};
      }))
    return QStringList();
  const Answer answer = work();
  pinyins = answer.pinyins;
  composition = answer.composition;
  commit = answer.commit;
  hint = answer.hint;
  status = answer.status;
  return answer.results;
}

int InputServiceEngineHandler::Clear(const QString& uid) {
  std::string id;
  es::SupervisorCore* core = begin("Clear", uid, id);
  if (core == nullptr) return es::kShuttingDown;
  return answer_int(id, [core, id] { return core->clear(id); });
}

int InputServiceEngineHandler::Destroy(const QString& uid) {
  std::string id;
  es::SupervisorCore* core = begin("Destroy", uid, id);
  if (core == nullptr) return es::kShuttingDown;
  return answer_int(id, [core, id] { return core->destroy(id); });
}

int InputServiceEngineHandler::PageDown(const QString& uid) {
  std::string id;
  es::SupervisorCore* core = begin("PageDown", uid, id);
  if (core == nullptr) return es::kShuttingDown;
  return answer_int(
      id, [core, id, call = origin()] { return core->page_down(id, call ? &*call : nullptr); });
}

int InputServiceEngineHandler::PageUp(const QString& uid) {
  std::string id;
  es::SupervisorCore* core = begin("PageUp", uid, id);
  if (core == nullptr) return es::kShuttingDown;
  return answer_int(id, [core, id] { return core->page_up(id); });
}

QIntList InputServiceEngineHandler::PushChars(const QString& uid, const QIntList& chars) {
  std::string id;
  es::SupervisorCore* core = begin("PushChars", uid, id);
  if (core == nullptr) return QIntList();
  // The list is copied into the closure, since the reference parameter ends with the slot while
  // the job may still be waiting.
  return answer_list(id, [core, id, in = std::vector<int>(chars.begin(), chars.end())] {
    std::vector<int> out;
    core->push_chars(id, in, out);
    return out;
  });
}

QIntList InputServiceEngineHandler::PushCoordinates(const QString& uid,
                                                    const QInt2List& coordinates) {
  std::string id;
  es::SupervisorCore* core = begin("PushCoordinates", uid, id);
  if (core == nullptr) return QIntList();
  std::vector<std::pair<int, int>> points;
  points.reserve(static_cast<size_t>(coordinates.size()));
  for (const Int2& point : coordinates) points.emplace_back(point.x, point.y);
  return answer_list(id, [core, id, points] {
    std::vector<int> out;
    core->push_coordinates(id, points, out);
    return out;
  });
}

int InputServiceEngineHandler::PushVoiceData(const QString& uid, const QByteArray& data, uint size,
                                             bool last) {
  std::string id;
  es::SupervisorCore* core = begin("PushVoiceData", uid, id);
  if (core == nullptr) return es::kShuttingDown;
  // The captured QByteArray keeps the bytes alive until the worker has run. Both lengths go to the
  // core uncompared: 640 bytes sent with size 320 arrive as 640 and 320.
  return answer_int(id, [core, id, data, size, last] {
    return core->push_voice_data(id, reinterpret_cast<const unsigned char*>(data.constData()),
                                 static_cast<size_t>(data.size()), size, last);
  });
}

int InputServiceEngineHandler::SelectCandidate(const QString& uid, int type, int index) {
  std::string id;
  es::SupervisorCore* core = begin("SelectCandidate", uid, id);
  if (core == nullptr) return es::kShuttingDown;
  return answer_int(id,
                    [core, id, type, index] { return core->select_candidate(id, type, index); });
}

int InputServiceEngineHandler::SetMode(const QString& uid, const QString& mode,
                                       const QString& language) {
  std::string id;
  es::SupervisorCore* core = begin("SetMode", uid, id);
  if (core == nullptr) return es::kShuttingDown;
  return answer_int(
      id, [core, id, m = utf8(mode), l = utf8(language)] { return core->set_mode(id, m, l); });
}

QIntList InputServiceEngineHandler::SetValues(const QString& uid, const QStringMap& kvs) {
  std::string id;
  es::SupervisorCore* core = begin("SetValues", uid, id);
  if (core == nullptr) return QIntList();
  std::map<std::string, std::string> values;
  // The core receives the pairs sorted by the bytes of their UTF-8 keys, not in the order sent:
  // b=1, a=2 arrives as a, then b.
  for (auto it = kvs.constBegin(); it != kvs.constEnd(); ++it)
    values[utf8(it.key())] = utf8(it.value());
  return answer_list(id, [core, id, values] {
    std::vector<int> out;
    core->set_values(id, values, out);
    return out;
  });
}
