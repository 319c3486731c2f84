#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "supervisor_core_impl.h"
#include "vexa/engine/context_key.h"
#include "vexa/engine/remote_engine.h"
#include "vexa/trace/site_limit.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/identity.h"

namespace vexa::engine_service {

namespace {

int self_tid() { return static_cast<int>(syscall(SYS_gettid)); }

}  // namespace

std::shared_ptr<Context> SupervisorCore::Impl::find_or_create(const std::string& identity,
                                                              int& code) {
  if (shutdown) {
    VEXA_ERROR("check_engine_context rejected: shutdown requested, uid: [%s] ", identity.c_str());
    code = kShuttingDown;
    return nullptr;
  }
  const std::string key = SupervisorCore::context_key(identity);
  if (key.empty()) {
    VEXA_ERROR_LIMITED("identity refused: [%zu] bytes, at most [%zu] ", identity.size(),
                       kMaxIdentityBytes);
    code = kNoProcessor;
    return nullptr;
  }
  VEXA_TRACE("will find engine context by uid: [%s] ", key.c_str());
  std::lock_guard<std::mutex> lock(map_mutex);
  auto found = contexts.find(key);
  if (found != contexts.end()) return found->second;
  std::string ini;
  if (!is::engine::engine_ini_path(options.ini, key, ini)) {
    VEXA_ERROR_LIMITED("no engine INI for uid: [%s] ", key.c_str());
    code = kNoProcessor;
    return nullptr;
  }
  if (contexts.size() >= kMaxContexts) {
    VEXA_ERROR_LIMITED("too many engine contexts: [%zu], refusing uid: [%s] ", contexts.size(),
                       key.c_str());
    code = kNoProcessor;
    return nullptr;
  }
  std::string sid;
  if (vexa::helper::uid2sid(key, sid) != 0) {
    code = kNoProcessor;
    return nullptr;
  }
  VEXA_TRACE("find engine context by uid: [%s] fail, will create an new engine context ",
             key.c_str());
  auto context = std::make_shared<Context>(this, key, sid, ini);
  contexts.emplace(key, context);
  return context;
}

// REQUIRES c.call_mutex. Takes the context out of the map, so that its room
// goes to the next identity; `drop_saved` also drops its saved state.
void SupervisorCore::Impl::forget(Context& c, bool drop_saved) {
  c.forgotten = true;
  {
    std::lock_guard<std::mutex> lock(map_mutex);
    auto found = contexts.find(c.key);
    if (found != contexts.end() && found->second.get() == &c) contexts.erase(found);
  }
  if (drop_saved) {
    std::lock_guard<std::mutex> lock(saved_mutex);
    saved.erase(c.key);
  }
}

// A successful context check or the end of a checked call (`active`): the
// watchdog's quiet period starts again; `in_flight_change` counts the calls
// running.
void SupervisorCore::Impl::touch(int in_flight_change, bool active) {
  if (!options.watchdog.enabled) return;
  {
    std::lock_guard<std::mutex> lock(map_mutex);
    if (active) ++activity;
    calls_in_flight += in_flight_change;
  }
  activity_cv.notify_all();
}

// REQUIRES c.call_mutex. Processor and client up (replayed when new): 0, or
// a context failure.
int SupervisorCore::Impl::ensure(Context& c) {
  if (shutdown) return kShuttingDown;
  const pid_t pid = c.processor.pid;
  if (c.engine != nullptr && pid >= 1) {
    touch();
    return 0;
  }
  if (c.engine != nullptr) {
    VEXA_TRACE("will destroy engine client ");
    (void)destroy_client(c, /*kill=*/false);  // the processor has ended (reaped)
  } else if (pid >= 1) {
    if (c.processor.running()) {
      VEXA_ERROR(
          "engine context has live processor but missing client, will reconnect only, pid: "
          "[%d], uid: [%s] ",
          static_cast<int>(pid), c.key.c_str());
      if (create_client(c) == 0) {
        touch();
        return 0;
      }
      VEXA_ERROR("reconnect engine client failed, will fallback to restart, pid: [%d] ",
                 static_cast<int>(pid));
    }
  }
  // A processor left (stuck, or without a client that could connect) ends first.
  if (c.processor.pid >= 1 || c.processor.pidfd >= 0) {
    VEXA_TRACE("will destroy engine processor ");
    if (destroy_processor(c, /*kill=*/true, /*save=*/true) != 0) {
      VEXA_TRACE("destroy engine processor error, code: [%d] ", kProcessorSurvived);
      return kProcessorSurvived;
    }
  }
  if (shutdown) return kShuttingDown;
  const int64_t now = now_ms();
  {
    // Kept by key: a context whose start failed may be taken out of the map.
    std::lock_guard<std::mutex> lock(saved_mutex);
    const Backoff& b = backoff[c.key];
    if (b.quiet_until_ms > now) {
      VEXA_ERROR_LIMITED(
          "engine processor start backing off for [%lld] ms after [%d] failed starts ",
          static_cast<long long>(b.quiet_until_ms - now), b.failed_starts);
      return kNoProcessor;
    }
  }
  VEXA_TRACE("will create engine processor ");
  if (create_processor(c) != 0) {
    VEXA_ERROR_LIMITED("create engine processor error. ");
    std::lock_guard<std::mutex> lock(saved_mutex);
    Backoff& b = backoff[c.key];
    if (++b.failed_starts >= kStartFailuresBeforeQuiet) {
      // Each further failure doubles the quiet time, up to kLongestQuietMs.
      const int doublings = std::min(b.failed_starts - kStartFailuresBeforeQuiet, 5);
      b.quiet_until_ms = now_ms() + std::min<int64_t>(kFirstQuietMs << doublings, kLongestQuietMs);
    }
    return kNoProcessor;
  }
  {
    std::lock_guard<std::mutex> lock(saved_mutex);
    backoff.erase(c.key);
  }
  VEXA_TRACE("will create engine client ");
  if (create_client(c) != 0) {
    VEXA_ERROR_LIMITED("create engine client error. ");
    return kNoClient;
  }
  const int code = replay(c);
  if (code == 0) touch();
  return code;
}

int SupervisorCore::Impl::create_processor(Context& c) {
  VEXA_ERROR_LIMITED(
      "create engine processor begin, uid: [%s], sid: [%s], ini: [%s], self_pid: [%d], "
      "self_tid: [%d] ",
      c.key.c_str(), c.sid.c_str(), c.ini.c_str(), static_cast<int>(getpid()), self_tid());
  if (pool.launch(c.ini, c.key, c.processor) != 0) return -1;
  VEXA_ERROR_LIMITED(
      "create engine processor success, child pid: [%d], uid: [%s], sid: [%s], self_pid: [%d], "
      "self_tid: [%d] ",
      static_cast<int>(c.processor.pid), c.key.c_str(), c.sid.c_str(), static_cast<int>(getpid()),
      self_tid());
  return 0;
}

int SupervisorCore::Impl::create_client(Context& c) {
  const pid_t pid = c.processor.pid;
  const bool alive = pid >= 1 && c.processor.running();
  VEXA_ERROR_LIMITED(
      "create engine client begin, uid: [%s], sid: [%s], ini: [%s], pid: [%d], pid_alive: [%d] ",
      c.key.c_str(), c.sid.c_str(), c.ini.c_str(), static_cast<int>(pid), alive ? 1 : 0);
  // A client is kept only when the processor's socket takes connections.
  if (!probe(c)) {
    VEXA_ERROR_LIMITED("create engine client failed: socket not connectable, uid: [%s], sid: [%s] ",
                       c.key.c_str(), c.sid.c_str());
    return kNoClient;
  }
  c.engine = acquire_client(c);
  if (c.engine == nullptr) {
    VEXA_ERROR_LIMITED(
        "create engine client failed: acquire_engine returns nullptr, uid: [%s], sid: [%s], "
        "pid: [%d] ",
        c.key.c_str(), c.sid.c_str(), static_cast<int>(pid));
    return kNoClient;
  }
  c.engine->install(0, &Impl::relay, &c);
  ++c.client_gen;
  VEXA_ERROR_LIMITED(
      "create engine client success, uid: [%s], sid: [%s], engine: [%p], pid: [%d], "
      "pid_alive: [%d] ",
      c.key.c_str(), c.sid.c_str(), static_cast<void*>(c.engine), static_cast<int>(pid),
      alive ? 1 : 0);
  log_event("client_lifecycle", "create_engine_client_success", "create_engine_client", &c);
  return 0;
}

is::engine::IEngine* SupervisorCore::Impl::acquire_client(const Context& c) {
  const char* type = kClientType;
  std::lock_guard<std::mutex> lock(client_mutex);
  return acquire_engine(&type, c.ini.c_str(), c.key.c_str());
}

// Joins the client's event thread: no event of this context runs after it.
void SupervisorCore::Impl::release_client(Context& c) {
  if (c.engine == nullptr) return;
  std::lock_guard<std::mutex> lock(client_mutex);
  // Joins the client's event thread: no event of this context runs after it.
  destroy_engine(kClientType, c.engine);
  c.engine = nullptr;
}

void SupervisorCore::Impl::destroy_client_only(Context& c) {
  if (c.engine == nullptr) {
    VEXA_ERROR_LIMITED(
        "destroy engine client only skip: engine is nullptr, uid: [%s], sid: [%s], pid: "
        "[%d] ",
        c.key.c_str(), c.sid.c_str(), static_cast<int>(c.processor.pid));
    return;
  }
  release_client(c);
  VEXA_ERROR_LIMITED("destroy engine client only success, uid: [%s], sid: [%s], pid: [%d] ",
                     c.key.c_str(), c.sid.c_str(), static_cast<int>(c.processor.pid));
  log_event("client_lifecycle", "destroy_engine_client_only_success", "destroy_engine_client_only",
            &c);
}

int SupervisorCore::Impl::destroy_client(Context& c, bool kill, bool save_state) {
  VEXA_TRACE("will destroy engine client, t_ec: [%p] ", static_cast<void*>(&c));
  if (c.engine != nullptr) {
    release_client(c);
    VEXA_ERROR_LIMITED(
        "destroy engine client success, uid: [%s], sid: [%s], pid: [%d], kill: [%d] ",
        c.key.c_str(), c.sid.c_str(), static_cast<int>(c.processor.pid), kill ? 1 : 0);
    log_event("client_lifecycle",
              kill ? "destroy_engine_client_success_kill" : "destroy_engine_client_success_no_kill",
              "destroy_engine_client", &c);
  }
  return destroy_processor(c, kill, save_state);
}

// Under the map lock, so that the watchdog never signals a reaped pid.
void SupervisorCore::Impl::clear_pid(Context& c) {
  std::lock_guard<std::mutex> lock(map_mutex);
  pool.release(c.processor);
}

int SupervisorCore::Impl::destroy_processor(Context& c, bool kill, bool save_state) {
  VEXA_TRACE("will destroy engine processor, t_ec: [%p], kill: [%s] ", static_cast<void*>(&c),
             kill ? "true" : "false");
  if (c.processor.pid < 1 || !c.processor.running()) {
    // Ended (and possibly reaped by the reaper): only our descriptor is left.
    if (c.processor.pidfd >= 0 || c.processor.pid >= 1) clear_pid(c);
  } else if (kill) {
    VEXA_TRACE("will kill processor: [%d] ", static_cast<int>(c.processor.pid));
    // A processor that let a call time out is hung: it gets SIGKILL at once.
    // So does every processor once shutdown is requested (the wait of a rung
    // ends then too).
    const bool gone = pool.end(c.processor, c.hung);
    c.hung = false;
    if (!gone) return kProcessorSurvived;
    clear_pid(c);
  } else {
    VEXA_TRACE("will not kill processor: [%d] ", static_cast<int>(c.processor.pid));
  }
  if (save_state) save(c);
  return 0;
}

void SupervisorCore::Impl::save(Context& c) {
  SavedContext copy;
  {
    std::lock_guard<std::mutex> lock(c.state_mutex);
    if (!valid_pair(c.mode, c.language) && c.values.empty()) {
      VEXA_TRACE("current mode: [%s] / current language: [%s] is not valid, will skip save ",
                 c.mode.c_str(), c.language.c_str());
      return;
    }
    copy.mode = c.mode;
    copy.language = c.language;
    copy.values = c.values;
  }
  VEXA_TRACE("current mode: [%s] / current language: [%s] will save ", copy.mode.c_str(),
             copy.language.c_str());
  store_copy(c.key, std::move(copy));
}

// The newest copy wins; the count of failed replays stays with the key.
void SupervisorCore::Impl::store_copy(const std::string& key, SavedContext copy) {
  std::lock_guard<std::mutex> lock(saved_mutex);
  auto found = saved.find(key);
  if (found != saved.end()) copy.failed_replays = found->second.failed_replays;
  saved[key] = std::move(copy);
}

namespace {

// A new processor's engine client as the target of a replay.
class EngineReplay : public ReplayTarget {
 public:
  explicit EngineReplay(is::engine::IEngine& engine) : engine_(engine) {}
  int set_mode(const std::string& mode, const std::string& language) override {
    return engine_.set_mode(mode, language);
  }
  int set_values(const std::map<std::string, std::string>& values) override {
    return engine_.set_values(values);
  }
  int push_chars(const std::vector<int>& chars) override {
    std::vector<int> ignored;
    return engine_.push_chars(chars, ignored);
  }
  int page_up() override { return engine_.page_up(); }
  int page_down() override { return engine_.page_down(); }
  int select_candidate(int type, int index) override {
    return engine_.select_candidate(
        type != 0 ? is::engine::t_candidate_type::pinyin : is::engine::t_candidate_type::result,
        index);
  }
  int clear() override { return engine_.clear(); }

 private:
  is::engine::IEngine& engine_;
};

}  // namespace

// REQUIRES c.call_mutex, a new processor and its client. The saved copy
// (newest wins) goes in: the mode when its pair is valid, then, once the
// mode was taken, the values; a copy whose mode failed twice is dropped.
int SupervisorCore::Impl::replay(Context& c) {
  VEXA_TRACE("will set mode after create engine client ");
  SavedContext copy;
  bool has_copy = false;
  {
    std::lock_guard<std::mutex> lock(saved_mutex);
    auto found = saved.find(c.key);
    if (found != saved.end()) {
      copy = found->second;
      has_copy = true;
    }
  }
  if (!has_copy) {
    rebuild_composition(c);
    return 0;
  }
  ReplaySettings settings;
  if (valid_pair(copy.mode, copy.language)) {
    VEXA_TRACE("will do set mode after create engine client ");
    settings.mode.emplace(copy.mode, copy.language);
  }
  settings.values = copy.values;
  EngineReplay target(*c.engine);
  const ReplayOutcome outcome =
      replay_settings(target, settings, /*values_after_failed_mode=*/false);
  int code = outcome.mode_code;
  if (code == kClientTransportFailed || code == kClientNotConnected) {
    VEXA_ERROR(
        "replay set_mode after restart failed: [%d], uid: [%s], mode: [%s], language: "
        "[%s] ",
        code, c.key.c_str(), copy.mode.c_str(), copy.language.c_str());
    code = kCallFailed;
  }
  if (code == 0) {
    {
      std::lock_guard<std::mutex> lock(c.state_mutex);
      if (settings.mode) {
        c.mode = copy.mode;
        c.language = copy.language;
      }
    }
    if (outcome.values_sent) {
      VEXA_TRACE("replay set_values after restart done, code: [%d], size: [%zu] ",
                 outcome.values_code, copy.values.size());
      if (outcome.values_code == 0) {
        std::lock_guard<std::mutex> lock(c.state_mutex);
        c.values = copy.values;
      }
    }
    {
      std::lock_guard<std::mutex> lock(saved_mutex);
      saved.erase(c.key);
    }
    rebuild_composition(c);
    return 0;
  }
  bool drop;
  {
    std::lock_guard<std::mutex> lock(saved_mutex);
    SavedContext& kept = saved[c.key];
    drop = ++kept.failed_replays >= 2;
    if (drop) saved.erase(c.key);
  }
  VEXA_ERROR(
      "replay set_mode after restart returns non-zero, will restart engine again, uid: [%s], "
      "mode: [%s], language: [%s], code: [%d], dropped: [%d] ",
      c.key.c_str(), copy.mode.c_str(), copy.language.c_str(), code, drop ? 1 : 0);
  {
    std::lock_guard<std::mutex> lock(c.state_mutex);
    c.mode = drop ? kInvalid : copy.mode;
    c.language = drop ? kInvalid : copy.language;
    if (drop) c.values.clear();
  }
  (void)destroy_client(c, /*kill=*/true, /*save=*/false);
  return kReplayFailed;
}

// REQUIRES c.call_mutex, a new processor with mode and values replayed.
// Pushes the composition under way into it again (see CompositionLog).
// The processor serves either way.
void SupervisorCore::Impl::rebuild_composition(Context& c) {
  EngineReplay target(*c.engine);
  vexa::engine_service::rebuild_composition(target, c.composition, c.key);
}

// A step of a composition answers kCompositionLost, unapplied, while the
// composition it would continue is lost.
bool SupervisorCore::Impl::lost_before(Context& c, Method method) {
  const bool step = method == Method::kPushChars || method == Method::kPageUp ||
                    method == Method::kPageDown || method == Method::kSelectCandidate;
  if (!c.composition.take_lost(step)) return false;
  VEXA_ERROR("composition lost in a repair, [%s] not applied, uid: [%s] ", method_name(method),
             c.key.c_str());
  return true;
}

// The watcher reaped the processor `pid` of `key`: its context (when that
// processor is still its own) saves its state and loses its pid; the next
// call of the context releases the client.
void SupervisorCore::Impl::processor_ended(const std::string& key, pid_t pid) {
  std::unique_lock<std::mutex> lock(map_mutex);
  auto found = contexts.find(key);
  if (found == contexts.end() || found->second->processor.pid != pid) return;
  Context& c = *found->second;
  SavedContext copy;
  {
    std::lock_guard<std::mutex> state(c.state_mutex);
    copy.mode = c.mode;
    copy.language = c.language;
    copy.values = c.values;
  }
  c.processor.pid = -1;
  lock.unlock();
  store_copy(key, std::move(copy));
}

void SupervisorCore::Impl::relay(int event, void* context, const char* data, unsigned long size) {
  auto* c = static_cast<Context*>(context);
  if (c == nullptr || !c->core->options.on_event) return;
  static const unsigned char kNone[1] = {0};
  if (data != nullptr && size > 0)
    c->core->options.on_event(c->key, event, reinterpret_cast<const unsigned char*>(data), size);
  else
    c->core->options.on_event(c->key, event, kNone, 0);
}

}  // namespace vexa::engine_service
