/*
 * Reads the core's settings, starts its background threads and takes everything down again. Calls
 * report through touch(), which changes activity and calls_in_flight under map_mutex; the watchdog
 * sleeps on activity_cv until these show a quiet core, then measures the processors of the
 * contexts map. Shutdown has a fixed order: request_shutdown() sets the flag and ends the threads,
 * then stop_processors() releases the clients and ends the processors. Small helpers classify
 * methods for the repair logic and look contexts up by identity.
 */
#include "supervisor_core.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "SimpleIni.h"
#include "supervisor_core_impl.h"
#include "vexa/engine/context_key.h"
#include "vexa/trace/trace.h"

namespace vexa::engine_service {

const char* method_name(Method method) {
  switch (method) {
    case Method::kSetMode:
      return "set_mode";
    case Method::kSetValues:
      return "set_values";
    case Method::kPushChars:
      return "push_chars";
    case Method::kPushCoordinates:
      return "push_coordinates";
    case Method::kPushVoiceData:
      return "push_voice_data";
    case Method::kPageUp:
      return "page_up";
    case Method::kPageDown:
      return "page_down";
    case Method::kSelectCandidate:
      return "select_candidate";
    case Method::kClear:
      return "clear";
    case Method::kDestroy:
      return "destroy";
    case Method::kAcquireResult:
      return "acquire_result";
    case Method::kAcquireInformation:
      return "acquire_information";
  }
  return "unknown";
}

// A method added to the enum without a case here silently falls under the burst rule.
MethodClass method_class(Method method) {
  switch (method) {
    case Method::kSetMode:
    case Method::kDestroy:
      return MethodClass::kSkipReconnect;
    case Method::kSetValues:
      return MethodClass::kNeither;
    default:
      return MethodClass::kHighFrequency;
  }
}

// Only the first character counts, except after an o: "On" is true, while "off" and a lone "o" are
// false. Leading blanks are not skipped, so " true" is false.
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
  // The "" default keeps GetValue from returning null for a missing key, which must not be turned
  // into a std::string.
  settings.enabled = parse_ini_bool(file.GetValue(section, "check_proc_status_vmrss_size", ""));
  const long quiet = file.GetLongValue(section, "check_proc_status_vm_rss_size_timeout_second", 30);
  const long limit = file.GetLongValue(section, "check_proc_status_vm_rss_size_limit_kb", 131072);
  // Values above the upper bounds keep the defaults too: 86401 seconds leaves 30. The bound on the
  // limit is the largest int, so the cast cannot overflow.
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
  // The default 0 lies outside the accepted range, so a missing key takes the same path to the
  // fallback as a bad value.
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
    // The label is skipped by %*s and not counted, so one conversion means success: "RssAnon: 2048
    // kB" gives 2048.
    return std::sscanf(line.c_str(), "%*s %d kB", &kb) == 1 ? kb : 1;
  }
  return 0;
}

// ---- The memory watchdog ----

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
      // True means shutdown or new activity, and new activity starts the whole period again. With
      // 30 quiet seconds, calls at 0 s and 20 s put the earliest scan at 50 s.
      if (activity_cv.wait_for(lock, quiet, [&] { return shutdown || activity != seen; })) {
        if (shutdown) break;
        continue;
      }
      // A call may outlast the quiet period, so this wait has no time limit. If activity moved
      // meanwhile, the loop goes round for another full period instead of scanning.
      activity_cv.wait(lock, [&] { return shutdown || calls_in_flight == 0; });
      if (shutdown || activity == seen) break;
    }
    if (shutdown) break;
    for (auto& [key, c] : contexts) {
      const pid_t pid = c->processor.pid;
      // An ended processor has pid -1, for which read_rss_anon_kb gives -1. That is below every
      // limit the INI reader accepts, so kill() is not reached with -1, which would signal every
      // process it may.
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

// ---- Start and shutdown ----

namespace {

// The core's policy for its processors: a stop asks first (SIGINT, SIGTERM),
// then kills; the watcher marks the context of an ended processor.
PoolPolicy core_policy(const CoreOptions& options, SupervisorCore::Impl* core) {
  PoolPolicy policy;
  policy.executable = options.executable;
  policy.ready_ms = options.processor_ready_ms;
  policy.max_processors = kMaxContexts;
  // destroy_processor() ends a processor through pool.end(), which works with this ladder. If the
  // processor is still not gone, ensure() returns kProcessorSurvived and starts no second one for
  // the context.
  policy.ladder = {{SIGINT, 2000, "SIGINT", "will send SIGTERM"},
                   {SIGTERM, 1000, "SIGTERM", "will send SIGKILL"},
                   {SIGKILL, 1000, "SIGKILL", "abort restart to avoid duplicate processors"}};
  policy.watcher_name = "engine SIGCHLD handler";
  // Holds a bare pointer to the core, so the watcher must have ended before the Impl is destroyed.
  // A caller that runs run_reaper() itself has to join its thread first.
  policy.on_ended = [core](const std::string& key, pid_t pid) { core->processor_ended(key, pid); };
  return policy;
}

}  // namespace

// The pool's policy is built from the member options, which must therefore be initialised before
// pool. The policy only stores `this`; nothing is called through it yet.
SupervisorCore::Impl::Impl(CoreOptions o)
    : options(std::move(o)), pool(core_policy(options, this)) {}

SupervisorCore::SupervisorCore(CoreOptions options) : impl_(new Impl(std::move(options))) {}

SupervisorCore::~SupervisorCore() {
  request_shutdown();
  stop_processors();
}

void SupervisorCore::run_reaper() { impl_->pool.run_watcher(); }

// A failed start leaves started false, so it can be tried again, and launches no watchdog.
bool SupervisorCore::start(bool own_reaper) {
  Impl& d = *impl_;
  if (d.started) return true;
  if (!d.pool.start(own_reaper)) return false;
  d.started = true;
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
  // A second caller returns at once, even while the first is still joining the threads.
  if (d.shutdown.exchange(true)) return;
  VEXA_ERROR("RequestShutdown: begin fast shutdown ");
  { std::lock_guard<std::mutex> lock(d.map_mutex); }
  // The empty lock above closes a gap: a watchdog that tested its condition before the flag was
  // set is waiting by the time the lock is obtained, so it cannot miss this wake-up.
  d.activity_cv.notify_all();
  // Ends the waits of processors being stopped, wakes and joins the watcher.
  d.pool.stop();
  if (d.watchdog.joinable()) d.watchdog.join();
  VEXA_ERROR("RequestShutdown: fast shutdown request done ");
}

bool SupervisorCore::shutdown_requested() const { return impl_->shutdown; }

void SupervisorCore::stop_processors() {
  Impl& d = *impl_;
  if (d.stopped) return;
  d.stopped = true;
  // The contexts are copied out so that map_mutex is free before any call_mutex is taken. forget()
  // and clear_pid() take map_mutex with call_mutex held, and the opposite order here could
  // deadlock.
  std::vector<std::shared_ptr<Context>> all;
  {
    std::lock_guard<std::mutex> lock(d.map_mutex);
    for (auto& [key, c] : d.contexts) all.push_back(c);
  }
  for (auto& c : all) {
    std::lock_guard<std::mutex> lock(c->call_mutex);
    d.release_client(*c);
    (void)ProcessorPool::signal(c->processor, SIGINT);
  }
  // All processors have been sent SIGINT by now and share one deadline, so the waits do not add
  // up: if the first takes 900 ms, the second has about 600 ms left.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopWaitMs);
  for (auto& c : all) {
    std::lock_guard<std::mutex> lock(c->call_mutex);
    if (!c->processor.held()) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    // Once the deadline has passed the wait is 0, not negative: a processor that has already ended
    // is still noticed, and one still running goes straight to SIGKILL.
    if (!ProcessorPool::wait_end(c->processor.pidfd, left > 0 ? static_cast<int>(left) : 0)) {
      VEXA_ERROR("processor[%d] still alive after SIGINT at shutdown, will send SIGKILL ",
                 static_cast<int>(c->processor.pid));
      (void)ProcessorPool::signal(c->processor, SIGKILL);
      (void)ProcessorPool::wait_end(c->processor.pidfd, 1000);
    }
    d.clear_pid(*c);
    VEXA_TRACE("Cleaned up engine context for uid: [%s] during shutdown ", c->key.c_str());
  }
}

std::string SupervisorCore::context_key(const std::string& identity) {
  if (identity.size() > kMaxIdentityBytes) return "";
  return is::engine::engine_context_key(identity);
}

// An over-long identity gives the key "", which find_or_create() never stores, so the answer is
// -1. It is also -1 once the watcher has marked the processor as ended.
pid_t SupervisorCore::processor_of(const std::string& identity) const {
  std::lock_guard<std::mutex> lock(impl_->map_mutex);
  auto found = impl_->contexts.find(context_key(identity));
  return found != impl_->contexts.end() ? found->second->processor.pid.load() : -1;
}

// Includes contexts whose processor has ended, since processor_ended() leaves them in the map.
size_t SupervisorCore::context_count() const {
  std::lock_guard<std::mutex> lock(impl_->map_mutex);
  return impl_->contexts.size();
}

}  // namespace vexa::engine_service
