#include "supervisor_core.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "SimpleIni.h"
#include "composition_log.h"
#include "event_log.h"
#include "vexa/engine/context_key.h"
#include "vexa/engine/engine_client.h"
#include "vexa/engine/remote_engine.h"
#include "vexa/trace/site_limit.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/engine_processor.h"
#include "vexa/utility/identity.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace vexa::engine_service {

namespace {

constexpr char kInvalid[] = "invalid";
constexpr char kClientType[] = "thrift";
// The Thrift engine client's failures on the transport (processor_connection.h).
constexpr int kClientNotConnected = -100;
constexpr int kClientTransportFailed = -101;
constexpr int kTimedOut = 2;  // TTransportException::TIMED_OUT
constexpr int kNotOpen = 1;   // TTransportException::NOT_OPEN

bool valid_pair(const std::string& mode, const std::string& language) {
  return !mode.empty() && !language.empty() && mode != kInvalid && language != kInvalid;
}

const char* exception_name(int type) {
  static const char* const kNames[] = {"UNKNOWN",        "NOT_OPEN",       "TIMED_OUT",
                                       "END_OF_FILE",    "INTERRUPTED",    "BAD_ARGS",
                                       "CORRUPTED_DATA", "INTERNAL_ERROR", "CLIENT_DISCONNECT"};
  return type >= 0 && type <= 8 ? kNames[type] : "UNMAPPED";
}

int self_tid() { return static_cast<int>(syscall(SYS_gettid)); }

// True while the process pinned by `pidfd` runs.
bool pidfd_running(int pidfd) {
  if (pidfd < 0) return false;
  pollfd pfd{pidfd, POLLIN, 0};
  int n;
  while ((n = poll(&pfd, 1, 0)) < 0 && errno == EINTR) {
  }
  return n == 0;
}

// Waits up to `limit_ms` for the end of the process pinned by `pidfd`; the
// wait ends early (false) once `interrupt` (when given) is readable.
bool pidfd_wait(int pidfd, int limit_ms, int interrupt = -1) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd pfd[2] = {{pidfd, POLLIN, 0}, {interrupt, POLLIN, 0}};
    const int n = poll(pfd, interrupt >= 0 ? 2 : 1, left > 0 ? static_cast<int>(left) : 0);
    if (n > 0) return (pfd[0].revents & POLLIN) != 0;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Reaps the ended process pinned by `pidfd` (nothing when another thread
// reaped it already).
void pidfd_reap(int pidfd) {
  siginfo_t info{};
  while (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                WEXITED | WNOHANG) < 0 &&
         errno == EINTR) {
  }
}

}  // namespace

const char* method_name(Method method) {
  switch (method) {
    case Method::set_mode:
      return "set_mode";
    case Method::set_values:
      return "set_values";
    case Method::push_chars:
      return "push_chars";
    case Method::push_coordinates:
      return "push_coordinates";
    case Method::push_voice_data:
      return "push_voice_data";
    case Method::page_up:
      return "page_up";
    case Method::page_down:
      return "page_down";
    case Method::select_candidate:
      return "select_candidate";
    case Method::clear:
      return "clear";
    case Method::destroy:
      return "destroy";
    case Method::acquire_result:
      return "acquire_result";
    case Method::acquire_information:
      return "acquire_information";
  }
  return "unknown";
}

MethodClass method_class(Method method) {
  switch (method) {
    case Method::set_mode:
    case Method::destroy:
      return MethodClass::skip_reconnect;
    case Method::set_values:
      return MethodClass::neither;
    default:
      return MethodClass::high_frequency;
  }
}

bool parse_ini_bool(const std::string& value) {
  if (value.empty()) return false;
  switch (value[0]) {
    case 't':
    case 'T':
    case 'y':
    case 'Y':
    case '1':
      return true;
    case 'o':
    case 'O':
      return value.size() >= 2 && (value[1] == 'n' || value[1] == 'N');
    default:
      return false;
  }
}

WatchdogSettings read_watchdog_settings(const std::string& ini, const char* section) {
  WatchdogSettings settings;
  CSimpleIniA file(true, false, false);
  int code = SI_FILE;
  if (FILE* f = std::fopen(ini.c_str(), "rb")) {
    code = file.LoadFile(f);
    std::fclose(f);
  } else {
    code = -3;
  }
  if (code < 0) {
    VEXA_ERROR("load ini file error, code: [%d], ini file: [%s] ", code, ini.c_str());
    return settings;
  }
  VEXA_TRACE("load ini file successed: [%s] ", ini.c_str());
  settings.enabled = parse_ini_bool(file.GetValue(section, "check_proc_status_vmrss_size", ""));
  const long quiet = file.GetLongValue(section, "check_proc_status_vm_rss_size_timeout_second", 30);
  const long limit = file.GetLongValue(section, "check_proc_status_vm_rss_size_limit_kb", 131072);
  if (quiet > 0 && quiet <= 86400) settings.quiet_seconds = static_cast<int>(quiet);
  if (limit > 0 && limit <= 0x7fffffffL) settings.limit_kb = static_cast<int>(limit);
  VEXA_TRACE("check_proc_status_vmrss_size: [%s] ", settings.enabled ? "true" : " false");
  VEXA_TRACE("check_proc_status_vm_rss_size_timeout_second: [%d] ", settings.quiet_seconds);
  VEXA_TRACE("check_proc_status_vm_rss_size_limit_kb: [%lu] ",
             static_cast<unsigned long>(settings.limit_kb));
  return settings;
}

int read_processor_ready_ms(const std::string& ini, int fallback) {
  CSimpleIniA file(true, false, false);
  FILE* f = std::fopen(ini.c_str(), "rb");
  if (f == nullptr) return fallback;
  const int code = file.LoadFile(f);
  std::fclose(f);
  if (code < 0) return fallback;
  const long ready = file.GetLongValue("thrift", "processor_ready_ms", 0);
  return ready > 0 && ready <= 600000 ? static_cast<int>(ready) : fallback;
}

int read_rss_anon_kb(pid_t pid) {
  if (pid < 1) {
    VEXA_ERROR("Invalid pid: [%d] ", static_cast<int>(pid));
    return -1;
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return 1;
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssAnon:", 0) != 0) continue;
    int kb = 0;
    return std::sscanf(line.c_str(), "%*s %d kB", &kb) == 1 ? kb : 1;
  }
  return 0;
}

// ---- Data ----

struct Context {
  Context(SupervisorCore::Impl* owner, std::string key, std::string sid, std::string ini)
      : core(owner), key(std::move(key)), sid(std::move(sid)), ini(std::move(ini)) {}

  SupervisorCore::Impl* const core;
  const std::string key;
  const std::string sid;
  const std::string ini;

  // Set by the calling thread; set to -1 by the reaper (under the map lock)
  // once the processor has ended.
  std::atomic<pid_t> pid{-1};

  std::mutex call_mutex;  // serialises this context's calls; guards what follows
  int pidfd = -1;
  pid_t group = -1;  // the processor's process group, ended with it
  is::engine::IEngine* engine = nullptr;
  uint64_t call_seq = 0, last_call_seq = 0;
  int64_t client_gen = 0;
  int64_t last_call_begin_ms = 0, last_call_end_ms = 0;
  int last_call_code = -1;
  std::string last_call_method = "none";
  int burst = 0;
  int64_t last_exception_ms = 0;
  bool forgotten = false;  // taken out of the map: a caller that waited looks again
  bool hung = false;       // the processor let a call time out

  CompositionLog composition;  // for a repair (guarded by call_mutex)

  std::mutex state_mutex;  // the replayed state, also read by the reaper
  std::string mode = kInvalid, language = kInvalid;
  std::map<std::string, std::string> values;
};

struct SavedContext {
  std::string mode = kInvalid, language = kInvalid;
  std::map<std::string, std::string> values;
  int failed_replays = 0;
};

struct Watch {
  int pidfd;  // the reaper's own
  pid_t pid;
  std::string key;
};

struct SupervisorCore::Impl {
  explicit Impl(CoreOptions o) : options(std::move(o)) {}

  CoreOptions options;
  std::atomic<bool> shutdown{false};

  mutable std::mutex map_mutex;  // guards contexts, activity; the watchdog's wait mutex
  std::map<std::string, std::shared_ptr<Context>> contexts;
  uint64_t activity = 0;
  int calls_in_flight = 0;  // forwarded calls running (their context check on)
  std::condition_variable activity_cv;

  std::mutex saved_mutex;
  std::map<std::string, SavedContext> saved;
  // Starts that failed in a row per key, and until when none is tried again
  // (guarded by saved_mutex; at most one entry per key that failed).
  struct Backoff {
    int failed_starts = 0;
    int64_t quiet_until_ms = 0;
  };
  std::map<std::string, Backoff> backoff;

  // Serialises acquire_engine and destroy_engine: the loader and the client
  // library keep their maps without a lock, and each context's calls run on
  // a thread of their own. Held for nothing else.
  std::mutex client_mutex;

  std::mutex watch_mutex;
  std::vector<Watch> watches;  // guarded by watch_mutex
  int wake_fd = -1;
  int shutdown_fd = -1;  // readable once shutdown is requested
  std::thread reaper;
  std::thread watchdog;
  bool stopped = false;

  // -- contexts
  std::shared_ptr<Context> find_or_create(const std::string& identity, int& code);
  int ensure(Context& c);
  int create_processor(Context& c);
  int create_client(Context& c);
  int destroy_client(Context& c, bool kill, bool save = true);
  void destroy_client_only(Context& c);
  is::engine::IEngine* acquire_client(const Context& c);
  void release_client(Context& c);
  int destroy_processor(Context& c, bool kill, bool save);
  void save(Context& c);
  void store_copy(const std::string& key, SavedContext copy);
  int replay(Context& c);
  void rebuild_composition(Context& c);
  static bool lost_before(Context& c, Method method);
  void clear_pid(Context& c);
  void touch(int in_flight_change = 0, bool active = true);
  void forget(Context& c, bool drop_saved);
  int64_t now_ms() const {
    return options.clock_ms ? options.clock_ms() : vexa::engine_log::MonotonicMs();
  }

  // -- forwarding
  template <class Call>
  int forward(Method method, const std::string& identity, const CallOrigin* origin, Call&& call,
              const std::pair<std::string, std::string>* target = nullptr);
  int recover(Context& c, Method method, const is::engine::tagTransportError& error);
  bool probe(const Context& c) const { return probe_socket(c.sid); }
  bool probe_socket(const std::string& sid) const;
  void trace_begin(Context& c, const char* method, int attempt, int64_t& start);
  void trace_end(Context& c, const char* method, int attempt, int code, int64_t start);
  void log_event(const char* event, const char* reason, const char* method, const Context* c,
                 int ex_type = -1, const std::string& ex = "");
  void snapshots(const char* label, const Context& c);

  // -- threads
  void reap_loop();
  void watch(const Context& c);
  void wake();
  void watchdog_loop();

  static void relay(int event, void* context, const char* data, unsigned long size);
};

// ---- Contexts ----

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
  const pid_t pid = c.pid;
  if (c.engine != nullptr && pid >= 1) {
    touch();
    return 0;
  }
  if (c.engine != nullptr) {
    VEXA_TRACE("will destroy engine client ");
    (void)destroy_client(c, /*kill=*/false);  // the processor has ended (reaped)
  } else if (pid >= 1) {
    if (pidfd_running(c.pidfd)) {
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
  if (c.pid >= 1 || c.pidfd >= 0) {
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
  vexa::helper::SpawnOptions spawn;
  spawn.executable = options.executable;
  spawn.ready_ms = options.processor_ready_ms;
  vexa::helper::SpawnedProcessor spawned;
  if (vexa::helper::spawn_engine_processor(c.ini, c.key, spawned, spawn) != 0) {
    VEXA_ERROR_LIMITED("engine processor did not start, exit status: [%d], killed: [%d] ",
                       spawned.exit_status, spawned.killed ? 1 : 0);
    return -1;
  }
  c.pidfd = spawned.pidfd;
  c.pid = spawned.pid;
  c.group = spawned.pid;
  watch(c);
  VEXA_ERROR_LIMITED(
      "create engine processor success, child pid: [%d], uid: [%s], sid: [%s], self_pid: [%d], "
      "self_tid: [%d] ",
      static_cast<int>(spawned.pid), c.key.c_str(), c.sid.c_str(), static_cast<int>(getpid()),
      self_tid());
  return 0;
}

int SupervisorCore::Impl::create_client(Context& c) {
  const pid_t pid = c.pid;
  const bool alive = pid >= 1 && pidfd_running(c.pidfd);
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
        c.key.c_str(), c.sid.c_str(), static_cast<int>(c.pid));
    return;
  }
  release_client(c);
  VEXA_ERROR_LIMITED("destroy engine client only success, uid: [%s], sid: [%s], pid: [%d] ",
                     c.key.c_str(), c.sid.c_str(), static_cast<int>(c.pid));
  log_event("client_lifecycle", "destroy_engine_client_only_success", "destroy_engine_client_only",
            &c);
}

int SupervisorCore::Impl::destroy_client(Context& c, bool kill, bool save_state) {
  VEXA_TRACE("will destroy engine client, t_ec: [%p] ", static_cast<void*>(&c));
  if (c.engine != nullptr) {
    release_client(c);
    VEXA_ERROR_LIMITED(
        "destroy engine client success, uid: [%s], sid: [%s], pid: [%d], kill: [%d] ",
        c.key.c_str(), c.sid.c_str(), static_cast<int>(c.pid), kill ? 1 : 0);
    log_event("client_lifecycle",
              kill ? "destroy_engine_client_success_kill" : "destroy_engine_client_success_no_kill",
              "destroy_engine_client", &c);
  }
  return destroy_processor(c, kill, save_state);
}

// Under the map lock, so that the watchdog never signals a reaped pid.
void SupervisorCore::Impl::clear_pid(Context& c) {
  std::lock_guard<std::mutex> lock(map_mutex);
  if (c.pidfd >= 0) {
    // Whatever the processor forked ends with it (and gives its socket name
    // back); the reaper does the same when it reaps first.
    (void)vexa::helper::signal_processor_group(c.pidfd, c.group, SIGKILL);
    pidfd_reap(c.pidfd);
    close(c.pidfd);
    c.pidfd = -1;
  }
  c.pid = -1;
  c.group = -1;
}

int SupervisorCore::Impl::destroy_processor(Context& c, bool kill, bool save_state) {
  VEXA_TRACE("will destroy engine processor, t_ec: [%p], kill: [%s] ", static_cast<void*>(&c),
             kill ? "true" : "false");
  if (c.pid < 1 || !pidfd_running(c.pidfd)) {
    // Ended (and possibly reaped by the reaper): only our descriptor is left.
    if (c.pidfd >= 0 || c.pid >= 1) clear_pid(c);
  } else if (kill) {
    VEXA_TRACE("will kill processor: [%d] ", static_cast<int>(c.pid));
    struct Rung {
      int signal;
      int limit_ms;
      const char* name;
      const char* then;
    };
    static const Rung kLadder[] = {
        {SIGINT, 2000, "SIGINT", "will send SIGTERM"},
        {SIGTERM, 1000, "SIGTERM", "will send SIGKILL"},
        {SIGKILL, 1000, "SIGKILL", "abort restart to avoid duplicate processors"}};
    // A processor that let a call time out is hung: it gets SIGKILL at once.
    // So does every processor once shutdown is requested (the wait of a rung
    // ends then too).
    const Rung* first = c.hung ? &kLadder[2] : &kLadder[0];
    c.hung = false;
    bool gone = false;
    for (const Rung* rung = first; rung != std::end(kLadder); ++rung) {
      if (shutdown && rung->signal != SIGKILL) continue;
      (void)vexa::helper::pidfd_signal(c.pidfd, rung->signal);
      if (pidfd_wait(c.pidfd, rung->limit_ms, rung->signal == SIGKILL ? -1 : shutdown_fd)) {
        gone = true;
        break;
      }
      VEXA_ERROR("processor[%d] still alive after %s, %s ", static_cast<int>(c.pid), rung->name,
                 rung->then);
    }
    if (!gone) return kProcessorSurvived;
    clear_pid(c);
  } else {
    VEXA_TRACE("will not kill processor: [%d] ", static_cast<int>(c.pid));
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
  int code = 0;
  if (valid_pair(copy.mode, copy.language)) {
    VEXA_TRACE("will do set mode after create engine client ");
    code = c.engine->set_mode(copy.mode, copy.language);
    if (code == kClientTransportFailed || code == kClientNotConnected) {
      VEXA_ERROR(
          "replay set_mode after restart failed: [%d], uid: [%s], mode: [%s], language: "
          "[%s] ",
          code, c.key.c_str(), copy.mode.c_str(), copy.language.c_str());
      code = kCallFailed;
    }
  }
  if (code == 0) {
    {
      std::lock_guard<std::mutex> lock(c.state_mutex);
      if (valid_pair(copy.mode, copy.language)) {
        c.mode = copy.mode;
        c.language = copy.language;
      }
    }
    if (!copy.values.empty()) {
      const int values_code = c.engine->set_values(copy.values);
      VEXA_TRACE("replay set_values after restart done, code: [%d], size: [%zu] ", values_code,
                 copy.values.size());
      if (values_code == 0) {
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
  if (c.composition.empty()) return;
  using Kind = CompositionLog::Kind;
  const size_t steps = c.composition.size();
  const bool rebuilt = c.composition.rebuild(
      [&](const CompositionLog::Step& step) {
        std::vector<int> ignored;
        switch (step.kind) {
          case Kind::push_chars:
            return c.engine->push_chars(step.chars, ignored);
          case Kind::page_up:
            return c.engine->page_up();
          case Kind::page_down:
            return c.engine->page_down();
          case Kind::select_candidate:
            break;
        }
        return c.engine->select_candidate(step.type != 0 ? is::engine::t_candidate_type::pinyin
                                                         : is::engine::t_candidate_type::result,
                                          step.index);
      },
      [&] { (void)c.engine->clear(); });
  VEXA_ERROR("composition rebuilt after restart: [%d], steps: [%zu], uid: [%s] ", rebuilt ? 1 : 0,
             steps, c.key.c_str());
}

// A step of a composition answers kCompositionLost, unapplied, while the
// composition it would continue is lost.
bool SupervisorCore::Impl::lost_before(Context& c, Method method) {
  const bool step = method == Method::push_chars || method == Method::page_up ||
                    method == Method::page_down || method == Method::select_candidate;
  if (!c.composition.take_lost(step)) return false;
  VEXA_ERROR("composition lost in a repair, [%s] not applied, uid: [%s] ", method_name(method),
             c.key.c_str());
  return true;
}

// ---- Forwarding ----

template <class Call>
int SupervisorCore::Impl::forward(Method method, const std::string& identity,
                                  const CallOrigin* origin, Call&& call,
                                  const std::pair<std::string, std::string>* target) {
  const char* name = method_name(method);
  VEXA_TRACE("InputServiceEngineHandler::%s, uid: [%s] ", name, identity.c_str());
  int code = 0;
  std::shared_ptr<Context> held;
  std::unique_lock<std::mutex> lock;
  for (;;) {
    held = find_or_create(identity, code);
    if (!held) {
      VEXA_ERROR_LIMITED("check engine context error, [%d] ", code);
      return code;
    }
    lock = std::unique_lock<std::mutex>(held->call_mutex);
    if (!held->forgotten) break;
    lock.unlock();  // destroyed while this call waited: a new context
  }
  Context& c = *held;
  // No scan while the call (with its context check and repair) runs,
  // however long it takes.
  struct InFlight {
    Impl& core;
    bool checked = false;
    explicit InFlight(Impl& d) : core(d) { core.touch(1, false); }
    ~InFlight() { core.touch(-1, checked); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
  } in_flight(*this);
  code = ensure(c);
  if (code != 0) {
    VEXA_ERROR_LIMITED("check engine context error, [%d] ", code);
    // A processor that could not start holds no room.
    if ((code == kNoProcessor || code == kNoClient) && c.engine == nullptr && c.pid < 1 &&
        c.pidfd < 0)
      forget(c, /*drop_saved=*/false);
    return code;
  }
  in_flight.checked = true;
  if (lost_before(c, method)) return kCompositionLost;
  const bool traced = method == Method::page_down || method == Method::acquire_result;
  auto attempt = [&](int number) {
    int64_t start = 0;
    if (traced) trace_begin(c, name, number, start);
    const int result = call(*c.engine, c);
    if (traced) trace_end(c, name, number, result, start);
    return result;
  };
  auto failure = [&](is::engine::tagTransportError& error) {
    auto* remote = dynamic_cast<is::engine::IRemoteEngine*>(c.engine);
    if (remote == nullptr || !remote->last_transport_error(error)) error = {kNotOpen, "not open"};
  };
  auto invocation = [&](const char* label) {
    if (!traced) return;
    VEXA_ERROR(
        "dbus invocation meta, method: [%s], sender: [%s], object_path: [%s], interface: [%s], "
        "invocation_method: [%s], uid: [%s], sid: [%s], client_gen: [%lld], call_seq: [%llu] ",
        label, origin ? origin->sender.c_str() : "", origin ? origin->object_path.c_str() : "",
        origin ? origin->interface.c_str() : "", origin ? origin->method.c_str() : "",
        c.key.c_str(), c.sid.c_str(), static_cast<long long>(c.client_gen),
        static_cast<unsigned long long>(c.call_seq));
  };
  int result = attempt(1);
  const bool transport_failed = result == kClientTransportFailed || result == kClientNotConnected;
  if (method == Method::destroy && !transport_failed) {
    // The identity is done: its processor ends and its room is freed.
    if (destroy_client(c, /*kill=*/true, /*save=*/false) == 0) forget(c, /*drop_saved=*/true);
    return result;
  }
  if (!transport_failed) return result;
  is::engine::tagTransportError error;
  failure(error);
  if (traced) {
    invocation(name);
    VEXA_ERROR(
        "client call exception, method: [%s], attempt: [1], uid: [%s], sid: [%s], ex_type: [%d], "
        "ex: [%s] ",
        name, c.key.c_str(), c.sid.c_str(), error.type, error.text.c_str());
  }
  if (target != nullptr) {
    std::lock_guard<std::mutex> state(c.state_mutex);
    c.mode = target->first;
    c.language = target->second;
    VEXA_ERROR(
        "set_mode transport exception: keep target mode for restart recovery, mode: [%s], "
        "language: [%s], uid: [%s] ",
        c.mode.c_str(), c.language.c_str(), c.key.c_str());
  }
  if (recover(c, method, error) != 0) return kCallFailed;
  if (lost_before(c, method)) return kCompositionLost;
  result = attempt(2);
  if (result != kClientTransportFailed && result != kClientNotConnected) return result;
  failure(error);
  if (traced) invocation((std::string(name) + "_retry").c_str());
  VEXA_ERROR("retry client method [%s] failed: [%s] ", name, error.text.c_str());
  (void)destroy_client(c, /*kill=*/true);
  return kCallFailed;
}

int SupervisorCore::Impl::recover(Context& c, Method method,
                                  const is::engine::tagTransportError& error) {
  const char* name = method_name(method);
  const int saved_errno = errno;
  const pid_t pid = c.pid;
  const bool alive = pid >= 1 && pidfd_running(c.pidfd);
  const bool connectable =
      probe_socket(options.recovery_probe_sid ? options.recovery_probe_sid(c.sid) : c.sid);
  VEXA_ERROR(
      "call client method [%s] error, catch an exception: [%s], ex_type: [%d], errno: "
      "[%d] ",
      name, error.text.c_str(), error.type, saved_errno);
  log_event("transport_exception_detected", exception_name(error.type), name, &c, error.type,
            error.text);
  VEXA_ERROR(
      "transport exception context, method: [%s], uid: [%s], t_ec: [%p], engine: [%p], pid: "
      "[%d], pid_alive: [%d], sid: [%s] ",
      name, c.key.c_str(), static_cast<void*>(&c), static_cast<void*>(c.engine),
      static_cast<int>(pid), alive ? 1 : 0, c.sid.c_str());
  snapshots("transport_exception_before_destroy", c);

  const int64_t now = now_ms();
  if (c.last_exception_ms < 1 || now - c.last_exception_ms > kBurstWindowMs) c.burst = 0;
  c.last_exception_ms = now;
  ++c.burst;

  const MethodClass kind = method_class(method);
  if (kind == MethodClass::skip_reconnect) {
    VEXA_ERROR(
        "transport exception on [%s], skip reconnect in current call, uid: [%s], pid: "
        "[%d], pid_alive: [%d], burst: [%d] ",
        name, c.key.c_str(), static_cast<int>(pid), alive ? 1 : 0, c.burst);
    log_event("transport_recover_skip", "aggressive_restart_skip_reconnect", name, &c, error.type,
              error.text);
    (void)destroy_client(c, /*kill=*/true);
    return kProcessorSurvived;
  }
  bool hard = false;
  if (kind == MethodClass::high_frequency && c.burst > kBurstLimit) {
    VEXA_ERROR(
        "transport exception burst exceeded on high-frequency method, skip reconnect-only and "
        "hard restart, method: [%s], uid: [%s], burst: [%d], window_ms: [%lld] ",
        name, c.key.c_str(), c.burst, static_cast<long long>(kBurstWindowMs));
    hard = true;
  }
  // A call that timed out left a processor that does not answer.
  if (error.type == kTimedOut) {
    hard = true;
    c.hung = alive;
  }
  if (alive && !connectable) {
    VEXA_ERROR(
        "transport exception fast-path skipped: pid is alive but socket is not connectable, "
        "will fallback to hard restart, pid: [%d], sid: [%s] ",
        static_cast<int>(pid), c.sid.c_str());
    log_event("transport_recover_skip", "fast_path_socket_unavailable", name, &c, error.type,
              error.text);
    hard = true;
  }
  if (!hard && alive && connectable) {
    VEXA_ERROR(
        "transport exception fast-path: pid is still alive, will reconnect client only, "
        "pid: [%d] ",
        static_cast<int>(pid));
    log_event("transport_recover_begin", "fast_path_reconnect_only", name, &c, error.type,
              error.text);
    destroy_client_only(c);
    if (create_client(c) == 0) {
      VEXA_ERROR(
          "transport exception fast-path success, method: [%s], uid: [%s], pid: [%d], "
          "client_gen: [%lld], call_seq: [%llu] ",
          name, c.key.c_str(), static_cast<int>(c.pid), static_cast<long long>(c.client_gen),
          static_cast<unsigned long long>(c.call_seq));
      snapshots("transport_exception_after_reconnect_only", c);
      log_event("transport_recover_done", "fast_path_reconnect_only_success", name, &c, error.type,
                error.text);
      // The count goes on: a processor whose transport keeps failing is
      // restarted by its third failure, however often reconnecting helped.
      return 0;
    }
    VEXA_ERROR("transport exception fast-path failed, will fallback to hard restart, pid: [%d] ",
               static_cast<int>(c.pid));
    log_event("transport_recover_fallback", "fast_path_reconnect_only_failed", name, &c, error.type,
              error.text);
  }
  log_event("transport_recover_begin", "hard_restart", name, &c, error.type, error.text);
  (void)destroy_client(c, /*kill=*/true);
  const int code = ensure(c);
  if (code == 0 && c.engine != nullptr) {
    VEXA_ERROR("recover engine client successed, method: [%s], uid: [%s], will retry once ", name,
               c.key.c_str());
    snapshots("transport_exception_after_recover", c);
    log_event("transport_recover_done", "hard_restart_success", name, &c, error.type, error.text);
    c.burst = 0;
    return 0;
  }
  VEXA_ERROR("recover engine client failed, method: [%s], code: [%d], engine: [%p] ", name, code,
             static_cast<void*>(c.engine));
  return kNoClient;
}

bool SupervisorCore::Impl::probe_socket(const std::string& sid) const {
  if (sid.empty()) return false;
  const vexa::helper::ProcessorSocket where = vexa::helper::engine_processor_socket(sid);
  const std::string& name = where.name;
  sockaddr_un address{};
  const size_t offset = where.abstract ? 1 : 0;
  if (name.size() + 1 > sizeof(address.sun_path)) {
    VEXA_ERROR("socket probe failed: socket name too long, sid: [%s], socket: [%s] ", sid.c_str(),
               name.c_str());
    return false;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    VEXA_ERROR("socket probe failed: socket() error, errno: [%d], sid: [%s] ", errno, sid.c_str());
    return false;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + offset, name.data(), name.size());
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset +
                                                  name.size() + (where.abstract ? 0 : 1));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
  if (!ok && (errno == EINPROGRESS || errno == EALREADY)) {
    pollfd pfd{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof(error);
    ok = poll(&pfd, 1, 50) > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
         error == 0;
  }
  if (!ok)
    VEXA_ERROR("socket probe failed: sid: [%s], socket: [%s], errno: [%d], err: [%s] ", sid.c_str(),
               name.c_str(), errno, std::strerror(errno));
  if (ok) {
    // Only our own processor counts, never whoever holds the name.
    ucred peer{};
    socklen_t size = sizeof(peer);
    ok = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == geteuid();
    if (!ok)
      VEXA_ERROR("socket probe failed: the socket of sid [%s] is held by another user ",
                 sid.c_str());
  }
  close(fd);
  return ok;
}

void SupervisorCore::Impl::trace_begin(Context& c, const char* method, int attempt,
                                       int64_t& start) {
  ++c.call_seq;
  start = vexa::engine_log::MonotonicMs();
  c.last_call_method = method;
  c.last_call_seq = c.call_seq;
  c.last_call_begin_ms = start;
  VEXA_TRACE(
      "client call trace, stage: [begin], method: [%s], attempt: [%d], call_seq: [%llu], "
      "client_gen: [%lld], uid: [%s], sid: [%s] ",
      method, attempt, static_cast<unsigned long long>(c.call_seq),
      static_cast<long long>(c.client_gen), c.key.c_str(), c.sid.c_str());
}

void SupervisorCore::Impl::trace_end(Context& c, const char* method, int attempt, int code,
                                     int64_t start) {
  const int64_t now = vexa::engine_log::MonotonicMs();
  c.last_call_method = method;
  c.last_call_code = code;
  c.last_call_end_ms = now;
  VEXA_TRACE(
      "client call trace, stage: [end], method: [%s], attempt: [%d], call_seq: [%llu], "
      "client_gen: [%lld], code: [%d], cost_ms: [%lld], uid: [%s], sid: [%s] ",
      method, attempt, static_cast<unsigned long long>(c.last_call_seq),
      static_cast<long long>(c.client_gen), code, static_cast<long long>(now - start),
      c.key.c_str(), c.sid.c_str());
}

void SupervisorCore::Impl::log_event(const char* event, const char* reason, const char* method,
                                     const Context* c, int ex_type, const std::string& ex) {
  using vexa::engine_log::Quote;
  const pid_t pid = c != nullptr ? c->pid.load() : -1;
  char engine[32];
  std::snprintf(engine, sizeof(engine), "%p",
                c != nullptr ? static_cast<void*>(c->engine) : nullptr);
  std::string rest =
      "method=" + std::string(method) + " uid=" + Quote(c ? c->key : "") +
      " sid=" + Quote(c ? c->sid : "") + " client_gen=" + std::to_string(c ? c->client_gen : -1) +
      " call_seq=" + std::to_string(c ? c->call_seq : 0) + " engine=" + engine +
      " target_pid=" + std::to_string(pid) +
      " target_pid_alive=" + (c != nullptr && pid >= 1 && pidfd_running(c->pidfd) ? "1" : "0") +
      " ex_type=" + std::to_string(ex_type) + " ex=" + Quote(ex);
  (void)vexa::engine_log::WriteLine("thrift conn event", options.role, event,
                                    reason != nullptr ? reason : "unknown", rest);
}

// The processor's sockets (from /proc/net/unix) and descriptors (from
// /proc/<pid>/fd), into error lines.
void SupervisorCore::Impl::snapshots(const char* label, const Context& c) {
  const vexa::helper::ProcessorSocket where = vexa::helper::engine_processor_socket(c.sid);
  const std::string name = (where.abstract ? "@" : "") + where.name;
  std::ifstream unix_sockets("/proc/net/unix");
  std::string line;
  int entries = 0;
  while (entries < 5 && std::getline(unix_sockets, line)) {
    const size_t at = line.find(name);
    if (at == std::string::npos || at + name.size() != line.size()) continue;
    VEXA_ERROR("socket snapshot[%s], sid: [%s], line[%d]: %s ", label, c.sid.c_str(), entries,
               line.c_str());
    ++entries;
  }
  VEXA_ERROR("socket snapshot[%s], sid: [%s]: entries: [%d] ", label, c.sid.c_str(), entries);
  const pid_t pid = c.pid;
  if (pid < 1) {
    VEXA_ERROR("fd snapshot[%s]: invalid t_ec/pid, t_ec: [%p], pid: [%d] ", label,
               static_cast<const void*>(&c), static_cast<int>(pid));
    return;
  }
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(folder.c_str());
  int lines = 0;
  if (dir != nullptr) {
    while (lines < 20) {
      dirent* entry = readdir(dir);
      if (entry == nullptr) break;
      if (entry->d_name[0] == '.') continue;
      char target[512];
      const ssize_t n = readlinkat(dirfd(dir), entry->d_name, target, sizeof(target) - 1);
      target[n > 0 ? n : 0] = '\0';
      VEXA_ERROR("fd snapshot[%s], pid: [%d], line[%d]: %s -> %s ", label, static_cast<int>(pid),
                 lines, entry->d_name, target);
      ++lines;
    }
    closedir(dir);
  }
  VEXA_ERROR("fd snapshot[%s], pid: [%d], lines: [%d] ", label, static_cast<int>(pid), lines);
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

// ---- Threads ----

void SupervisorCore::Impl::watch(const Context& c) {
  if (wake_fd < 0) return;
  const int own = fcntl(c.pidfd, F_DUPFD_CLOEXEC, 3);
  if (own < 0) return;
  {
    std::lock_guard<std::mutex> lock(watch_mutex);
    watches.push_back({own, c.pid, c.key});
  }
  wake();
}

void SupervisorCore::Impl::wake() {
  const uint64_t one = 1;
  (void)!write(wake_fd, &one, sizeof(one));
}

// Waits on the processors' pidfds; reaps each that ends, marks its context
// (pid -1) and saves its state for the next start.
void SupervisorCore::Impl::reap_loop() {
  VEXA_ERROR("engine SIGCHLD handler thread running ");
  std::vector<pollfd> fds;
  std::vector<Watch> current;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(watch_mutex);
      current = watches;
    }
    fds.assign(1, pollfd{wake_fd, POLLIN, 0});
    for (const Watch& w : current) fds.push_back({w.pidfd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      VEXA_ERROR("reaper poll failed, errno: [%d] ", errno);
      return;
    }
    if (fds[0].revents & POLLIN) {
      uint64_t count;
      (void)!read(wake_fd, &count, sizeof(count));
    }
    if (shutdown) break;
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const Watch& w = current[i - 1];
      // Before the reap, while the group number is surely the processor's.
      (void)vexa::helper::signal_processor_group(w.pidfd, w.pid, SIGKILL);
      siginfo_t info{};
      int rc;
      while ((rc = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(w.pidfd), &info,
                          WEXITED | WNOHANG)) < 0 &&
             errno == EINTR) {
      }
      if (rc == 0 && info.si_pid != 0) {
        if (info.si_code == CLD_EXITED)
          VEXA_TRACE("an engine processor[%d] is terminated normally, exit status: [%d] ",
                     static_cast<int>(w.pid), info.si_status);
        else
          VEXA_TRACE("an engine processor[%d] is terminated by signal: [%d] ",
                     static_cast<int>(w.pid), info.si_status);
      }
      {
        std::unique_lock<std::mutex> lock(map_mutex);
        auto found = contexts.find(w.key);
        if (found != contexts.end() && found->second->pid == w.pid) {
          Context& c = *found->second;
          SavedContext copy;
          {
            std::lock_guard<std::mutex> state(c.state_mutex);
            copy.mode = c.mode;
            copy.language = c.language;
            copy.values = c.values;
          }
          c.pid = -1;  // the client is released by the next call of the context
          lock.unlock();
          store_copy(w.key, std::move(copy));
        }
      }
      close(w.pidfd);
      std::lock_guard<std::mutex> lock(watch_mutex);
      for (auto it = watches.begin(); it != watches.end(); ++it)
        if (it->pidfd == w.pidfd) {
          watches.erase(it);
          break;
        }
    }
  }
  VEXA_ERROR("engine SIGCHLD handler thread exited ");
}

void SupervisorCore::Impl::watchdog_loop() {
  VEXA_ERROR("[INFO] check proc status vm rss size thread running ");
  const auto quiet = std::chrono::seconds(options.watchdog.quiet_seconds);
  std::unique_lock<std::mutex> lock(map_mutex);
  uint64_t seen = activity;
  while (!shutdown) {
    activity_cv.wait(lock, [&] { return shutdown || activity != seen; });
    if (shutdown) break;
    // Armed: scan once a whole quiet period passes without a successful call
    // and no call is running (a checked call's end starts the period again).
    for (;;) {
      seen = activity;
      if (activity_cv.wait_for(lock, quiet, [&] { return shutdown || activity != seen; })) {
        if (shutdown) break;
        continue;
      }
      activity_cv.wait(lock, [&] { return shutdown || calls_in_flight == 0; });
      if (shutdown || activity == seen) break;
    }
    if (shutdown) break;
    for (auto& [key, c] : contexts) {
      const pid_t pid = c->pid;
      const int rss = options.read_rss_kb ? options.read_rss_kb(pid) : read_rss_anon_kb(pid);
      if (rss < options.watchdog.limit_kb) {
        VEXA_ERROR(
            "[INFO] proc: [%d]'s vm rss: [%d] kB is ok, maximum size: [%d] kB, will not "
            "be killed ",
            static_cast<int>(pid), rss, options.watchdog.limit_kb);
        continue;
      }
      VEXA_ERROR(
          "[INFO] proc: [%d]'s vm rss: [%d] kB is too large, maximum size: [%d] kB, will "
          "be killed ",
          static_cast<int>(pid), rss, options.watchdog.limit_kb);
      // Under the map lock: the pid cannot have been reaped and reused.
      kill(pid, SIGINT);
    }
    seen = activity;
  }
  VEXA_ERROR("[INFO] check proc status vm rss size thread exited ");
}

// ---- SupervisorCore ----

SupervisorCore::SupervisorCore(CoreOptions options) : impl_(new Impl(std::move(options))) {}

SupervisorCore::~SupervisorCore() {
  request_shutdown();
  stop_processors();
}

bool SupervisorCore::start() {
  Impl& d = *impl_;
  if (d.reaper.joinable()) return true;
  d.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (d.shutdown_fd < 0) d.shutdown_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (d.wake_fd < 0) {
    VEXA_ERROR("engine service failed to launch SIGCHLD handler thread, errno: [%d] ", errno);
    return false;
  }
  d.reaper = std::thread(&Impl::reap_loop, &d);
  if (d.options.watchdog.enabled) {
    VEXA_ERROR("[INFO] will launch check proc status vm rss size thread runner ");
    d.watchdog = std::thread(&Impl::watchdog_loop, &d);
  } else {
    VEXA_ERROR("[INFO] will NOT launch check proc status vm rss size thread runner ");
  }
  return true;
}

void SupervisorCore::request_shutdown() {
  Impl& d = *impl_;
  if (d.shutdown.exchange(true)) return;
  VEXA_ERROR("RequestShutdown: begin fast shutdown ");
  if (d.shutdown_fd >= 0) {
    const uint64_t one = 1;
    (void)!write(d.shutdown_fd, &one, sizeof(one));
  }
  { std::lock_guard<std::mutex> lock(d.map_mutex); }
  d.activity_cv.notify_all();
  if (d.wake_fd >= 0) d.wake();
  if (d.watchdog.joinable()) d.watchdog.join();
  if (d.reaper.joinable()) d.reaper.join();
  VEXA_ERROR("RequestShutdown: fast shutdown request done ");
}

bool SupervisorCore::shutdown_requested() const { return impl_->shutdown; }

void SupervisorCore::stop_processors() {
  Impl& d = *impl_;
  if (d.stopped) return;
  d.stopped = true;
  std::vector<std::shared_ptr<Context>> all;
  {
    std::lock_guard<std::mutex> lock(d.map_mutex);
    for (auto& [key, c] : d.contexts) all.push_back(c);
  }
  for (auto& c : all) {
    std::lock_guard<std::mutex> lock(c->call_mutex);
    d.release_client(*c);
    if (c->pidfd >= 0) (void)vexa::helper::pidfd_signal(c->pidfd, SIGINT);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopWaitMs);
  for (auto& c : all) {
    std::lock_guard<std::mutex> lock(c->call_mutex);
    if (c->pidfd < 0) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (!pidfd_wait(c->pidfd, left > 0 ? static_cast<int>(left) : 0)) {
      VEXA_ERROR("processor[%d] still alive after SIGINT at shutdown, will send SIGKILL ",
                 static_cast<int>(c->pid));
      (void)vexa::helper::pidfd_signal(c->pidfd, SIGKILL);
      (void)pidfd_wait(c->pidfd, 1000);
    }
    d.clear_pid(*c);
    VEXA_TRACE("Cleaned up engine context for uid: [%s] during shutdown ", c->key.c_str());
  }
  std::lock_guard<std::mutex> lock(d.watch_mutex);
  for (const Watch& w : d.watches) close(w.pidfd);
  d.watches.clear();
  if (d.wake_fd >= 0) {
    close(d.wake_fd);
    d.wake_fd = -1;
  }
  if (d.shutdown_fd >= 0) {
    close(d.shutdown_fd);
    d.shutdown_fd = -1;
  }
}

std::string SupervisorCore::context_key(const std::string& identity) {
  if (identity.size() > kMaxIdentityBytes) return "";
  return is::engine::engine_context_key(identity);
}

int SupervisorCore::set_mode(const std::string& identity, const std::string& mode,
                             const std::string& language) {
  const std::pair<std::string, std::string> target(mode, language);
  return impl_->forward(
      Method::set_mode, identity, nullptr,
      [&](is::engine::IEngine& e, Context& c) {
        const int r = e.set_mode(mode, language);
        if (r == 0) {
          c.composition.ended();
          std::lock_guard<std::mutex> lock(c.state_mutex);
          c.mode = mode;
          c.language = language;
        }
        return r;
      },
      &target);
}

int SupervisorCore::set_values(const std::string& identity,
                               const std::map<std::string, std::string>& values,
                               std::vector<int>& out) {
  return impl_->forward(Method::set_values, identity, nullptr,
                        [&](is::engine::IEngine& e, Context& c) {
                          const int r = e.set_values(values);
                          if (r == kClientTransportFailed || r == kClientNotConnected) return r;
                          out.assign(1, r);
                          if (r == 0) {
                            // Replaced whole, never merged: a restart replays this map.
                            std::lock_guard<std::mutex> lock(c.state_mutex);
                            c.values = values;
                          }
                          return r;
                        });
}

int SupervisorCore::push_chars(const std::string& identity, const std::vector<int>& chars,
                               std::vector<int>& out) {
  return impl_->forward(Method::push_chars, identity, nullptr,
                        [&](is::engine::IEngine& e, Context& c) {
                          const int r = e.push_chars(chars, out);
                          if (r == 0) c.composition.note({CompositionLog::Kind::push_chars, chars});
                          return r;
                        });
}

int SupervisorCore::push_coordinates(const std::string& identity,
                                     const std::vector<std::pair<int, int>>& coordinates,
                                     std::vector<int>& out) {
  return impl_->forward(
      Method::push_coordinates, identity, nullptr,
      [&](is::engine::IEngine& e, Context&) { return e.push_coordinates(coordinates, out); });
}

int SupervisorCore::push_voice_data(const std::string& identity, const unsigned char* data,
                                    size_t bytes, size_t size, bool last) {
  const size_t count = std::min(bytes, size);
  if (count > 0x7fffffff) return kNoProcessor;
  return impl_->forward(Method::push_voice_data, identity, nullptr,
                        [&](is::engine::IEngine& e, Context&) {
                          return e.push_voice_data(data, static_cast<int>(count), last);
                        });
}

int SupervisorCore::page_up(const std::string& identity, const CallOrigin* origin) {
  return impl_->forward(Method::page_up, identity, origin, [&](is::engine::IEngine& e, Context& c) {
    const int r = e.page_up();
    if (r == 0) c.composition.note({CompositionLog::Kind::page_up, {}});
    return r;
  });
}

int SupervisorCore::page_down(const std::string& identity, const CallOrigin* origin) {
  return impl_->forward(Method::page_down, identity, origin,
                        [&](is::engine::IEngine& e, Context& c) {
                          const int r = e.page_down();
                          if (r == 0) c.composition.note({CompositionLog::Kind::page_down, {}});
                          return r;
                        });
}

int SupervisorCore::select_candidate(const std::string& identity, int type, int index) {
  const auto kind =
      type != 0 ? is::engine::t_candidate_type::pinyin : is::engine::t_candidate_type::result;
  return impl_->forward(
      Method::select_candidate, identity, nullptr, [&](is::engine::IEngine& e, Context& c) {
        const int r = e.select_candidate(kind, index);
        if (r == 0)
          c.composition.note(
              {CompositionLog::Kind::select_candidate, {}, type != 0 ? 1 : 0, index});
        return r;
      });
}

int SupervisorCore::clear(const std::string& identity) {
  return impl_->forward(Method::clear, identity, nullptr, [&](is::engine::IEngine& e, Context& c) {
    const int r = e.clear();
    if (r == 0) c.composition.ended();
    return r;
  });
}

int SupervisorCore::destroy(const std::string& identity) {
  return impl_->forward(Method::destroy, identity, nullptr,
                        [&](is::engine::IEngine& e, Context& c) {
                          const int r = e.destroy();
                          if (r == 0) c.composition.ended();
                          return r;
                        });
}

int SupervisorCore::acquire_result(const std::string& identity, is::engine::tagResult& out,
                                   const CallOrigin* origin) {
  return impl_->forward(Method::acquire_result, identity, origin,
                        [&](is::engine::IEngine& e, Context& c) {
                          const int r = e.acquire_result(out);
                          if (r == 0 && out.composition.empty()) c.composition.ended();
                          return r;
                        });
}

int SupervisorCore::acquire_information(const std::string& identity,
                                        const std::vector<std::string>& keys,
                                        std::map<std::string, std::string>& out) {
  return impl_->forward(
      Method::acquire_information, identity, nullptr,
      [&](is::engine::IEngine& e, Context&) { return e.acquire_information(keys, out); });
}

pid_t SupervisorCore::processor_of(const std::string& identity) const {
  std::lock_guard<std::mutex> lock(impl_->map_mutex);
  auto found = impl_->contexts.find(context_key(identity));
  return found != impl_->contexts.end() ? found->second->pid.load() : -1;
}

size_t SupervisorCore::context_count() const {
  std::lock_guard<std::mutex> lock(impl_->map_mutex);
  return impl_->contexts.size();
}

}  // namespace vexa::engine_service
