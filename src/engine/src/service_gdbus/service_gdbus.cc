// libvexa-engine-service-gdbus: serves "com.vexa.engine" on the session bus
// with GDBus, forwarding each of the twelve methods through the engine
// supervisor core to the processor of the caller's identity.
//
// Threads: the thread of engine_service_main runs a GMainLoop on the default
// main context; the bus callbacks and every method handler run there. A
// handler reads the call there and hands it to its identity's worker
// (KeyedWorkers), which runs it through the core and answers it: one
// identity's slow or hung processor never holds another's calls. The
// signal thread (ShutdownSignals) takes SIGINT and SIGTERM: the first quits
// the loop, a second ends the process at once with status 0. The core adds
// its reaper, the optional memory watchdog and the engine clients' event
// threads, which emit Event.
//
// Shutdown order: the loop ends (signal, name lost, export failure); the
// core refuses further calls and joins its threads; the name is released and
// the skeleton unexported; every client is released (joining its event
// thread) and every processor ended; the signal thread is joined.
// engine_service_main then returns 0, or 2 when the name was lost or never
// owned, or 1 when the object could not be exported.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "InputServiceEngine.h"
#include "keyed_workers.h"
#include "supervisor_core.h"
#include "vexa/remote/caller_check.h"
#include "vexa/remote/gio_caller.h"
#include "vexa/remote/shutdown_signals.h"
#include "vexa/trace/site_limit.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/engine_processor.h"

#define VEXA_ENGINE_SERVICE_EXPORT __attribute__((visibility("default")))

extern "C" {
VEXA_ENGINE_SERVICE_EXPORT bool _g_vexa_engine_check_proc_status_vmrss_size = false;
VEXA_ENGINE_SERVICE_EXPORT int32_t _g_vexa_engine_check_proc_status_vm_rss_size_timeout_second = 30;
VEXA_ENGINE_SERVICE_EXPORT int32_t _g_vexa_engine_check_proc_status_vm_rss_size_limit_kb = 131072;
VEXA_ENGINE_SERVICE_EXPORT char* _g_vexa_engine_ini_filename = nullptr;
VEXA_ENGINE_SERVICE_EXPORT int engine_service_main(int argc, char** argv, const char* ini,
                                                   const char* uid);
VEXA_ENGINE_SERVICE_EXPORT unsigned int VEXAEngineServiceGDBusServerInitialization();
VEXA_ENGINE_SERVICE_EXPORT void VEXAEngineServiceGDBusRequestShutdown();
// The reaper thread: it watches the engine processors (through their pidfds,
// so SIGCHLD itself is not needed; `set` names it for the caller's records)
// and reaps each that ends, until the shutdown request.
VEXA_ENGINE_SERVICE_EXPORT void* VEXAEngineServiceGDBusSIGCHLDHandlerThreadRunner(void* set);
VEXA_ENGINE_SERVICE_EXPORT pthread_t g_sigchld_thread = 0;
VEXA_ENGINE_SERVICE_EXPORT bool g_sigchld_thread_started = false;
}

namespace vexa::engine_service::gdbus {
namespace {

constexpr char kBusName[] = "com.vexa.engine";
constexpr char kObjectPath[] = "/com/vexa/engine";
// Connections remembered per context key as receivers of its events (the
// most recent ones), and keys remembered at most.
constexpr size_t kMaxReceivers = 8;
constexpr size_t kMaxReceiverKeys = 2 * kMaxContexts;

struct Service {
  std::unique_ptr<SupervisorCore> core;
  KeyedWorkers workers;  // the calls of each identity, apart from the others
  GMainLoop* loop = nullptr;
  guint owner_id = 0;
  bool name_owned = false;  // loop thread only
  int exit_code = 0;        // loop thread only
  vexa::remote::ShutdownSignals signals;
  std::atomic<int> signal_count{0};
  vexa::remote::CallerCheck callers;

  std::mutex emit_mutex;  // guards what follows
  ComVexaEngine* skeleton = nullptr;
  std::map<std::string, std::deque<std::string>> receivers;
};

Service& service() {
  // Never destroyed: event threads that outlive static destruction may read it.
  static Service* const instance = new Service();
  return *instance;
}

// Text for a GVariant string: valid UTF-8 without a zero byte.
std::string as_utf8(const std::string& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out = valid;
  g_free(valid);
  return out;
}

GVariant* string_array(const std::vector<std::string>& items) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (const std::string& item : items) g_variant_builder_add(&builder, "s", as_utf8(item).c_str());
  return g_variant_builder_end(&builder);
}

GVariant* int_array(const std::vector<int>& items) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("ai"));
  for (int item : items) g_variant_builder_add(&builder, "i", item);
  return g_variant_builder_end(&builder);
}

// ---- Events ----

void remember_receiver(const std::string& identity, const char* sender) {
  if (sender == nullptr) return;
  const std::string key = SupervisorCore::context_key(identity);
  if (key.empty()) return;
  Service& s = service();
  std::lock_guard<std::mutex> lock(s.emit_mutex);
  auto found = s.receivers.find(key);
  if (found == s.receivers.end()) {
    if (s.receivers.size() >= kMaxReceiverKeys) return;
    found = s.receivers.emplace(key, std::deque<std::string>()).first;
  }
  auto& names = found->second;
  for (auto it = names.begin(); it != names.end(); ++it)
    if (*it == sender) {
      names.erase(it);
      break;
    }
  names.emplace_back(sender);
  if (names.size() > kMaxReceivers) names.pop_front();
}

// On an engine client's event thread: Event to the connections that called
// with this identity.
void relay_event(const std::string& key, int event, const unsigned char* data, unsigned long size) {
  Service& s = service();
  std::lock_guard<std::mutex> lock(s.emit_mutex);
  if (s.skeleton == nullptr) return;
  auto found = s.receivers.find(key);
  if (found == s.receivers.end()) return;
  GDBusConnection* connection =
      g_dbus_interface_skeleton_get_connection(G_DBUS_INTERFACE_SKELETON(s.skeleton));
  if (connection == nullptr) return;
  const gsize bytes = size > 0 ? size : 1;
  GVariant* parameters = g_variant_ref_sink(
      g_variant_new("(si@ayu)", key.c_str(), event,
                    g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data, bytes, 1),
                    static_cast<guint>(size > UINT_MAX ? UINT_MAX : size)));
  for (const std::string& name : found->second) {
    GError* error = nullptr;
    if (!g_dbus_connection_emit_signal(connection, name.c_str(), kObjectPath, kBusName, "Event",
                                       parameters, &error)) {
      VEXA_ERROR("can not send the signal [Event] to [%s] ", name.c_str());
      if (error != nullptr) g_error_free(error);
    }
  }
  g_variant_unref(parameters);
}

// ---- Method handlers ----

// True when the caller may be served (then it becomes a receiver of the
// identity's events); otherwise the call is answered with AccessDenied.
bool admit(GDBusMethodInvocation* invocation, const char* method, const gchar* uid) {
  GDBusConnection* connection = g_dbus_method_invocation_get_connection(invocation);
  auto lookup = [connection](const std::string& sender, uid_t& user) {
    return vexa::remote::gio_connection_unix_user(connection, sender, user);
  };
  const char* sender = g_dbus_method_invocation_get_sender(invocation);
  if (!service().callers.allowed(sender, lookup)) {
    g_dbus_method_invocation_return_dbus_error(invocation,
                                               "org.freedesktop.DBus.Error.AccessDenied",
                                               "the engine serves only its own user");
    return false;
  }
  VEXA_TRACE("InputServiceEngineHandler::%s, uid: [%s] ", method, uid);
  remember_receiver(uid, sender);
  return true;
}

CallOrigin origin_of(GDBusMethodInvocation* invocation) {
  auto text = [](const char* value) { return std::string(value != nullptr ? value : ""); };
  return {text(g_dbus_method_invocation_get_sender(invocation)),
          text(g_dbus_method_invocation_get_object_path(invocation)),
          text(g_dbus_method_invocation_get_interface_name(invocation)),
          text(g_dbus_method_invocation_get_method_name(invocation))};
}

SupervisorCore& core() { return *service().core; }

// Runs `work` on the worker of the identity `uid`; the skeleton is held
// until it has run. Never on the loop's thread: once the workers have
// stopped the core refuses the call at once (so it is answered here), and a
// call the workers cannot take (too many waiting) is answered with an error.
template <class Work>
void dispatch(const gchar* uid, ComVexaEngine* object, GDBusMethodInvocation* invocation,
              Work work) {
  g_object_ref(object);
  std::function<void()> job = [object, work = std::move(work)]() mutable {
    work();
    g_object_unref(object);
  };
  KeyedWorkers& workers = service().workers;
  if (workers.post(SupervisorCore::context_key(uid), job)) return;
  if (workers.stopped() && core().shutdown_requested()) {
    job();
    return;
  }
  VEXA_ERROR_LIMITED("too many calls waiting, refusing a call of uid: [%s] ", uid);
  g_dbus_method_invocation_return_dbus_error(invocation,
                                             "org.freedesktop.DBus.Error.LimitsExceeded",
                                             "too many calls waiting for the engine");
  g_object_unref(object);
}

gboolean on_set_mode(ComVexaEngine* object, GDBusMethodInvocation* invocation, const gchar* uid,
                     const gchar* mode, const gchar* language, gpointer) {
  if (!admit(invocation, "SetMode", uid)) return TRUE;
  dispatch(uid, object, invocation,
           [object, invocation, id = std::string(uid), m = std::string(mode),
            l = std::string(language)] {
             com_vexa_engine_complete_set_mode(object, invocation, core().set_mode(id, m, l));
           });
  return TRUE;
}

gboolean on_set_values(ComVexaEngine* object, GDBusMethodInvocation* invocation, const gchar* uid,
                       GVariant* kvs, gpointer) {
  if (!admit(invocation, "SetValues", uid)) return TRUE;
  std::map<std::string, std::string> values;
  GVariantIter iter;
  const gchar* key = nullptr;
  const gchar* value = nullptr;
  g_variant_iter_init(&iter, kvs);
  while (g_variant_iter_next(&iter, "{&s&s}", &key, &value)) values.emplace(key, value);
  dispatch(uid, object, invocation,
           [object, invocation, id = std::string(uid), values = std::move(values)] {
             std::vector<int> out;
             (void)core().set_values(id, values, out);
             com_vexa_engine_complete_set_values(object, invocation, int_array(out));
           });
  return TRUE;
}

gboolean on_push_chars(ComVexaEngine* object, GDBusMethodInvocation* invocation, const gchar* uid,
                       GVariant* chars, gpointer) {
  if (!admit(invocation, "PushChars", uid)) return TRUE;
  gsize count = 0;
  const auto* items =
      static_cast<const gint32*>(g_variant_get_fixed_array(chars, &count, sizeof(gint32)));
  std::vector<int> in(items, items + count);
  dispatch(uid, object, invocation,
           [object, invocation, id = std::string(uid), in = std::move(in)] {
             std::vector<int> out;
             (void)core().push_chars(id, in, out);
             com_vexa_engine_complete_push_chars(object, invocation, int_array(out));
           });
  return TRUE;
}

gboolean on_push_coordinates(ComVexaEngine* object, GDBusMethodInvocation* invocation,
                             const gchar* uid, GVariant* coordinates, gpointer) {
  if (!admit(invocation, "PushCoordinates", uid)) return TRUE;
  std::vector<std::pair<int, int>> in;
  GVariantIter iter;
  gint32 x = 0, y = 0;
  g_variant_iter_init(&iter, coordinates);
  while (g_variant_iter_next(&iter, "(ii)", &x, &y)) in.emplace_back(x, y);
  dispatch(uid, object, invocation,
           [object, invocation, id = std::string(uid), in = std::move(in)] {
             std::vector<int> out;
             (void)core().push_coordinates(id, in, out);
             com_vexa_engine_complete_push_coordinates(object, invocation, int_array(out));
           });
  return TRUE;
}

gboolean on_push_voice_data(ComVexaEngine* object, GDBusMethodInvocation* invocation,
                            const gchar* uid, GVariant* data, guint size, gboolean last, gpointer) {
  if (!admit(invocation, "PushVoiceData", uid)) return TRUE;
  gsize bytes = 0;
  const auto* items = static_cast<const unsigned char*>(g_variant_get_fixed_array(data, &bytes, 1));
  dispatch(uid, object, invocation,
           [object, invocation, id = std::string(uid),
            copy = std::vector<unsigned char>(items, items + bytes), size, last] {
             com_vexa_engine_complete_push_voice_data(
                 object, invocation,
                 core().push_voice_data(id, copy.data(), copy.size(), size, last != FALSE));
           });
  return TRUE;
}

gboolean on_page_up(ComVexaEngine* object, GDBusMethodInvocation* invocation, const gchar* uid,
                    gpointer) {
  if (!admit(invocation, "PageUp", uid)) return TRUE;
  dispatch(uid, object, invocation, [object, invocation, id = std::string(uid)] {
    com_vexa_engine_complete_page_up(object, invocation, core().page_up(id));
  });
  return TRUE;
}

gboolean on_page_down(ComVexaEngine* object, GDBusMethodInvocation* invocation, const gchar* uid,
                      gpointer) {
  if (!admit(invocation, "PageDown", uid)) return TRUE;
  dispatch(uid, object, invocation,
           [object, invocation, id = std::string(uid), origin = origin_of(invocation)] {
             com_vexa_engine_complete_page_down(object, invocation, core().page_down(id, &origin));
           });
  return TRUE;
}

gboolean on_select_candidate(ComVexaEngine* object, GDBusMethodInvocation* invocation,
                             const gchar* uid, gint type, gint index, gpointer) {
  if (!admit(invocation, "SelectCandidate", uid)) return TRUE;
  dispatch(uid, object, invocation, [object, invocation, id = std::string(uid), type, index] {
    com_vexa_engine_complete_select_candidate(object, invocation,
                                              core().select_candidate(id, type, index));
  });
  return TRUE;
}

gboolean on_clear(ComVexaEngine* object, GDBusMethodInvocation* invocation, const gchar* uid,
                  gpointer) {
  if (!admit(invocation, "Clear", uid)) return TRUE;
  dispatch(uid, object, invocation, [object, invocation, id = std::string(uid)] {
    com_vexa_engine_complete_clear(object, invocation, core().clear(id));
  });
  return TRUE;
}

gboolean on_destroy(ComVexaEngine* object, GDBusMethodInvocation* invocation, const gchar* uid,
                    gpointer) {
  if (!admit(invocation, "Destroy", uid)) return TRUE;
  dispatch(uid, object, invocation, [object, invocation, id = std::string(uid)] {
    com_vexa_engine_complete_destroy(object, invocation, core().destroy(id));
  });
  return TRUE;
}

gboolean on_acquire_result(ComVexaEngine* object, GDBusMethodInvocation* invocation,
                           const gchar* uid, gpointer) {
  if (!admit(invocation, "AcquireResult", uid)) return TRUE;
  dispatch(
      uid, object, invocation,
      [object, invocation, id = std::string(uid), origin = origin_of(invocation)] {
        is::engine::tagResult result;
        const int status = core().acquire_result(id, result, &origin);
        const auto& results = result.candidates[is::engine::t_candidate_type::result];
        const auto& pinyins = result.candidates[is::engine::t_candidate_type::pinyin];
        VEXA_TRACE(
            "will call: [com_vexa_engine_complete_acquire_result], result length: [%d], pinyin "
            "length: [%d], status: [%d] ",
            static_cast<int>(results.size()), static_cast<int>(pinyins.size()), status);
        com_vexa_engine_complete_acquire_result(
            object, invocation, string_array(results), string_array(pinyins),
            as_utf8(result.composition).c_str(), as_utf8(result.commit).c_str(),
            as_utf8(result.hint).c_str(), status);
      });
  return TRUE;
}

gboolean on_acquire_information(ComVexaEngine* object, GDBusMethodInvocation* invocation,
                                const gchar* uid, GVariant* keys, gpointer) {
  if (!admit(invocation, "AcquireInformation", uid)) return TRUE;
  std::vector<std::string> wanted;
  GVariantIter iter;
  const gchar* key = nullptr;
  g_variant_iter_init(&iter, keys);
  while (g_variant_iter_next(&iter, "&s", &key)) wanted.emplace_back(key);
  dispatch(uid, object, invocation,
           [object, invocation, id = std::string(uid), wanted = std::move(wanted)] {
             std::map<std::string, std::string> out;
             (void)core().acquire_information(id, wanted, out);
             GVariantBuilder builder;
             g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
             for (const auto& [name, value] : out)
               g_variant_builder_add(&builder, "{ss}", as_utf8(name).c_str(),
                                     as_utf8(value).c_str());
             com_vexa_engine_complete_acquire_information(object, invocation,
                                                          g_variant_builder_end(&builder));
           });
  return TRUE;
}

// ---- Bus ----

void quit_loop(int code) {
  Service& s = service();
  if (code != 0 && s.exit_code == 0) s.exit_code = code;
  if (s.loop != nullptr) g_main_loop_quit(s.loop);
}

void on_bus_acquired(GDBusConnection* connection, const gchar*, gpointer) {
  Service& s = service();
  // A closed bus ends the loop through on_name_lost (status 2), never by GDBus
  // raising SIGTERM behind the orderly shutdown.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  ComVexaEngine* skeleton = com_vexa_engine_skeleton_new();
  struct Handler {
    const char* signal;
    GCallback callback;
  };
  const Handler handlers[] = {
      {"handle-set-mode", G_CALLBACK(on_set_mode)},
      {"handle-set-values", G_CALLBACK(on_set_values)},
      {"handle-push-chars", G_CALLBACK(on_push_chars)},
      {"handle-push-coordinates", G_CALLBACK(on_push_coordinates)},
      {"handle-push-voice-data", G_CALLBACK(on_push_voice_data)},
      {"handle-page-up", G_CALLBACK(on_page_up)},
      {"handle-page-down", G_CALLBACK(on_page_down)},
      {"handle-select-candidate", G_CALLBACK(on_select_candidate)},
      {"handle-clear", G_CALLBACK(on_clear)},
      {"handle-destroy", G_CALLBACK(on_destroy)},
      {"handle-acquire-result", G_CALLBACK(on_acquire_result)},
      {"handle-acquire-information", G_CALLBACK(on_acquire_information)},
  };
  for (const Handler& h : handlers) g_signal_connect(skeleton, h.signal, h.callback, nullptr);
  GError* error = nullptr;
  if (!g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(skeleton), connection,
                                        kObjectPath, &error)) {
    VEXA_ERROR("Error: Failed to export object. Reason: %s. ",
               error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
    g_object_unref(skeleton);
    vexa::helper::log_exit_diagnostics("GBusAcquired_Callback export fail", 1);
    quit_loop(1);
    return;
  }
  std::lock_guard<std::mutex> lock(s.emit_mutex);
  s.skeleton = skeleton;
  VEXA_TRACE("skeleton export successfully. ");
}

void on_name_acquired(GDBusConnection*, const gchar* name, gpointer) {
  service().name_owned = true;
  VEXA_TRACE("GBusNameAcquired_Callback, Acquired bus name: %s ", name);
}

void on_name_lost(GDBusConnection* connection, const gchar* name, gpointer) {
  Service& s = service();
  if (s.core && s.core->shutdown_requested()) {
    VEXA_TRACE("GBusNameLost_Callback during shutdown, name: %s ", name);
    return;
  }
  if (connection == nullptr)
    VEXA_ERROR("GBusNameLost_Callback, Error: Failed to connect to dbus. ");
  else
    VEXA_ERROR("GBusNameLost_Callback, Error: Failed to get dbus name : %s ", name);
  vexa::helper::log_exit_diagnostics("GBusNameLost_Callback", 2);
  quit_loop(2);
}

gboolean quit_main_loop(gpointer) {
  quit_loop(0);
  return G_SOURCE_REMOVE;
}

// On the signal thread.
void on_shutdown_signal(int signal) {
  const int count = ++service().signal_count;
  if (count > 1) {
    VEXA_ERROR(
        "engine gdbus service caught extra shutdown signal: [%d], count=[%d], force "
        "immediate exit ",
        signal, count);
    // The processors end with the process (their parent-death signal), their
    // socket files before it.
    const int removed = vexa::helper::retire_started_engine_processor_sockets();
    if (removed > 0) VEXA_ERROR("removed [%d] engine processor sockets before exit ", removed);
    _exit(0);
  }
  VEXA_ERROR(
      "engine gdbus service caught shutdown signal: [%d], request main loop quit for "
      "graceful shutdown ",
      signal);
  // Dispatched by the loop itself (also when it has not started yet).
  GSource* source = g_idle_source_new();
  g_source_set_callback(source, quit_main_loop, nullptr, nullptr);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

void drop_skeleton() {
  Service& s = service();
  ComVexaEngine* skeleton;
  {
    std::lock_guard<std::mutex> lock(s.emit_mutex);
    skeleton = s.skeleton;
    s.skeleton = nullptr;
    s.receivers.clear();
  }
  if (skeleton == nullptr) return;
  g_dbus_interface_skeleton_unexport(G_DBUS_INTERFACE_SKELETON(skeleton));
  g_object_unref(skeleton);
}

}  // namespace
}  // namespace vexa::engine_service::gdbus

using vexa::engine_service::gdbus::service;

extern "C" {

unsigned int VEXAEngineServiceGDBusServerInitialization() {
  auto& s = service();
  s.owner_id = g_bus_own_name(
      G_BUS_TYPE_SESSION, vexa::engine_service::gdbus::kBusName, G_BUS_NAME_OWNER_FLAGS_NONE,
      vexa::engine_service::gdbus::on_bus_acquired, vexa::engine_service::gdbus::on_name_acquired,
      vexa::engine_service::gdbus::on_name_lost, nullptr, nullptr);
  return s.owner_id;
}

void* VEXAEngineServiceGDBusSIGCHLDHandlerThreadRunner(void* /*set*/) {
  const unsigned long self = static_cast<unsigned long>(pthread_self());
  VEXA_ERROR("engine gdbus SIGCHLD handler thread running, pthread=[%lu] ", self);
  auto& s = service();
  if (s.core) s.core->run_reaper();
  VEXA_ERROR("engine gdbus SIGCHLD handler thread exiting after shutdown request, pthread=[%lu] ",
             self);
  VEXA_ERROR("engine gdbus SIGCHLD handler thread exited, pthread=[%lu] ", self);
  return nullptr;
}

// Once: the core refuses further calls and joins its threads; the name is
// released and the object unexported. On the loop's thread.
void VEXAEngineServiceGDBusRequestShutdown() {
  auto& s = service();
  if (!s.core || s.core->shutdown_requested()) return;
  s.core->request_shutdown();
  if (g_sigchld_thread_started) {
    VEXA_ERROR("VEXAEngineServiceGDBusRequestShutdown: wait SIGCHLD thread exit, pthread=[%lu] ",
               static_cast<unsigned long>(g_sigchld_thread));
    pthread_join(g_sigchld_thread, nullptr);
    g_sigchld_thread_started = false;
    g_sigchld_thread = 0;
  }
  // The calls still queued are answered (the core refuses them at once).
  s.workers.stop();
  if (s.owner_id != 0) {
    g_bus_unown_name(s.owner_id);
    s.owner_id = 0;
  }
  vexa::engine_service::gdbus::drop_skeleton();
}

int engine_service_main(int /*argc*/, char** /*argv*/, const char* ini, const char* uid) {
  using namespace vexa::engine_service;
  vexa::helper::install_exit_diagnostics("vexa-engine-service-gdbus");
  auto& s = service();
  const std::string ini_path = ini != nullptr ? ini : "";
  VEXA_ERROR("engine gdbus service main begin, self_pid=[%d], ini=[%s], uid=[%s] ",
             static_cast<int>(getpid()), ini_path.c_str(), uid != nullptr ? uid : "");
  vexa::remote::ShutdownSignals::block();
  if (!s.signals.start(gdbus::on_shutdown_signal))
    VEXA_ERROR("engine gdbus service failed to launch shutdown signal thread ");

  const WatchdogSettings watchdog = read_watchdog_settings(ini_path, "gdbus");
  _g_vexa_engine_check_proc_status_vmrss_size = watchdog.enabled;
  _g_vexa_engine_check_proc_status_vm_rss_size_timeout_second = watchdog.quiet_seconds;
  _g_vexa_engine_check_proc_status_vm_rss_size_limit_kb = watchdog.limit_kb;
  _g_vexa_engine_ini_filename = strdup(ini_path.c_str());

  CoreOptions options;
  options.ini = ini_path;
  options.role = "gdbus_client";
  options.processor_ready_ms = read_processor_ready_ms(ini_path, options.processor_ready_ms);
  options.watchdog = watchdog;
  options.on_event = gdbus::relay_event;
  s.core = std::make_unique<SupervisorCore>(std::move(options));
  if (s.core->start(/*own_reaper=*/false)) {
    static sigset_t sigchld_set;
    sigemptyset(&sigchld_set);
    sigaddset(&sigchld_set, SIGCHLD);
    const int rc = pthread_create(&g_sigchld_thread, nullptr,
                                  VEXAEngineServiceGDBusSIGCHLDHandlerThreadRunner, &sigchld_set);
    if (rc != 0) {
      VEXA_ERROR("engine gdbus service failed to launch SIGCHLD handler thread, rc=[%d] ", rc);
      g_sigchld_thread = 0;
    } else {
      g_sigchld_thread_started = true;
      VEXA_ERROR("engine gdbus service launched SIGCHLD handler thread, pthread=[%lu] ",
                 static_cast<unsigned long>(g_sigchld_thread));
    }
  }

  s.loop = g_main_loop_new(nullptr, FALSE);
  VEXAEngineServiceGDBusServerInitialization();
  VEXA_ERROR("engine gdbus service entering main loop, self_pid=[%d] ", static_cast<int>(getpid()));
  g_main_loop_run(s.loop);
  VEXA_ERROR("engine gdbus service main loop returned, self_pid=[%d], shutdown_signal_count=[%d] ",
             static_cast<int>(getpid()), s.signal_count.load());

  VEXAEngineServiceGDBusRequestShutdown();
  s.core->stop_processors();
  // Every processor has ended and given its socket file back; one that was
  // not (its end not seen) ends with the process, its file now.
  const int left = vexa::helper::retire_started_engine_processor_sockets();
  if (left > 0) VEXA_ERROR("removed [%d] engine processor sockets left at shutdown ", left);
  // Let pending callbacks of the name ownership run and release their data.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  s.signals.stop();
  g_main_loop_unref(s.loop);
  s.loop = nullptr;
  s.core.reset();
  free(_g_vexa_engine_ini_filename);
  _g_vexa_engine_ini_filename = nullptr;
  const int code = s.exit_code;
  VEXA_ERROR("engine gdbus service main returning %d, self_pid=[%d] ", code,
             static_cast<int>(getpid()));
  return code;
}
}
