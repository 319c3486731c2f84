// libvexa-engine-service-qdbus: serves com.vexa.engine on the session bus
// with Qt D-Bus, forwarding every call through the engine supervisor core.
// See engine_qdbus_service.h for the threads.
#include <pthread.h>
#include <signal.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "InputServiceEngine.h"
#include "engine_qdbus_service.h"
#include "quit_on_signal.h"
#include "vexa/remote/shutdown_signals.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/engine_processor.h"

#define VEXA_ENGINE_SERVICE_EXPORT __attribute__((visibility("default")))

extern "C" {
// The service's watchdog settings and INI path, as read at start-up.
VEXA_ENGINE_SERVICE_EXPORT bool _g_vexa_engine_qdbus_check_proc_status_vmrss_size = false;
VEXA_ENGINE_SERVICE_EXPORT int32_t
    _g_vexa_engine_qdbus_check_proc_status_vm_rss_size_timeout_second = 30;
VEXA_ENGINE_SERVICE_EXPORT uint64_t _g_vexa_engine_qdbus_check_proc_status_vm_rss_size_limit_kb =
    131072;
VEXA_ENGINE_SERVICE_EXPORT char* _g_vexa_engine_qdbus_ini_filename = nullptr;

VEXA_ENGINE_SERVICE_EXPORT int engine_service_main(int argc, char** argv, const char* ini,
                                                   const char* uid);
VEXA_ENGINE_SERVICE_EXPORT int VEXAEngineServiceQDBusServerInitialization();
VEXA_ENGINE_SERVICE_EXPORT void VEXAEngineServiceQDBusRequestShutdown();
// The reaper thread: it watches the engine processors (through their pidfds,
// so SIGCHLD itself is not needed; `set` names it for the caller's records)
// and reaps each that ends, until the shutdown request.
VEXA_ENGINE_SERVICE_EXPORT void* VEXAEngineServiceQDBusSIGCHLDHandlerThreadRunner(void* set);
VEXA_ENGINE_SERVICE_EXPORT pthread_t g_sigchld_thread = 0;
VEXA_ENGINE_SERVICE_EXPORT bool g_sigchld_thread_started = false;
}

namespace {

constexpr const char kName[] = "com.vexa.engine";
constexpr const char kPath[] = "/com/vexa/engine";

// The once-flag of the shutdown request; also silences the name watch.
std::atomic<bool> g_shutdown_requested{false};

}  // namespace

namespace vexa::engine::qdbus_service {
namespace {

void lost(const char* what) {
  if (g_shutdown_requested.load()) return;
  VEXA_ERROR("engine qdbus service lost %s, exiting ", what);
  vexa::helper::log_exit_diagnostics("engine qdbus service name lost", 2);
  QCoreApplication::exit(2);
}

}  // namespace

void EventReceivers::remember(const std::string& identity, const std::string& sender) {
  if (sender.empty()) return;
  const std::string key = vexa::engine_service::SupervisorCore::context_key(identity);
  if (key.empty()) return;
  auto found = receivers_.find(key);
  if (found == receivers_.end()) {
    if (receivers_.size() >= kMaxKeys) return;
    found = receivers_.emplace(key, std::deque<std::string>()).first;
  }
  auto& names = found->second;
  for (auto it = names.begin(); it != names.end(); ++it)
    if (*it == sender) {
      names.erase(it);
      break;
    }
  names.push_back(sender);
  if (names.size() > kMaxReceivers) names.pop_front();
}

const std::deque<std::string>* EventReceivers::of(const std::string& key) const {
  auto found = receivers_.find(key);
  return found != receivers_.end() ? &found->second : nullptr;
}

void BusRelay::send_event(const QString& uid, int signal, const QByteArray& data, uint size) {
  const auto* names = service().receivers.of(uid.toStdString());
  if (names == nullptr) return;
  QDBusConnection bus = QDBusConnection::sessionBus();
  for (const std::string& name : *names) {
    QDBusMessage message =
        QDBusMessage::createTargetedSignal(QString::fromStdString(name), kPath, kName, "Event");
    message << uid << signal << data << size;
    if (!bus.send(message)) VEXA_ERROR("can not send the signal [Event] to [%s] ", name.c_str());
  }
}

void BusRelay::name_lost(const QString& name) {
  if (name == kName) lost("the name com.vexa.engine");
}

void BusRelay::disconnected() { lost("the session bus"); }

QdbusEngineService& service() {
  // Never destroyed: threads that outlive static destruction may still read it.
  static QdbusEngineService* const instance = new QdbusEngineService();
  return *instance;
}

void relay_engine_event(const std::string& key, int event, const unsigned char* data,
                        unsigned long size) {
  const QByteArray bytes =
      data != nullptr && size != 0
          ? QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size))
          : QByteArray();
  std::lock_guard<std::mutex> lock(service().handler_mutex);
  if (service().handler == nullptr) return;  // shutting down: dropped
  Q_EMIT service().handler->Event(QString::fromUtf8(key.data(), static_cast<int>(key.size())),
                                  event, bytes, static_cast<uint>(size));
}

}  // namespace vexa::engine::qdbus_service

using vexa::engine::qdbus_service::service;

extern "C" {

int VEXAEngineServiceQDBusServerInitialization() {
  auto& s = service();
  is::engine::register_engine_dbus_types();
  auto* handler = new InputServiceEngineHandler();
  auto* adaptor = new InputServiceEngine(handler);
  // Events go to the connections that use the identity's engine, not to the
  // whole bus: the adaptor's relay of the handler's signals is cut, and the
  // service's relay sends them, queued to this thread in order.
  QObject::disconnect(handler, nullptr, adaptor, nullptr);
  s.relay = new vexa::engine::qdbus_service::BusRelay();
  QObject::connect(handler, &InputServiceEngineHandler::Event, s.relay,
                   &vexa::engine::qdbus_service::BusRelay::send_event, Qt::QueuedConnection);
  {
    std::lock_guard<std::mutex> lock(s.handler_mutex);
    s.handler = handler;
  }
  QDBusConnection bus = QDBusConnection::sessionBus();
  // Before the name: a bus that goes once a caller has seen the name must
  // end the service, and one gone before this is seen just below.
  bus.connect(QString(), "/org/freedesktop/DBus/Local", "org.freedesktop.DBus.Local",
              "Disconnected", s.relay, SLOT(disconnected()));
  // The object first: a caller that sees the name (an activating one waits
  // for it) must find the object already served.
  if (!bus.registerObject(kPath, handler, QDBusConnection::ExportAdaptors)) {
    VEXA_ERROR("register object failed ");
    return 2;
  }
  if (!bus.registerService(kName)) {
    VEXA_ERROR("register service failed ");
    bus.unregisterObject(kPath);
    return 1;
  }
  QObject::connect(bus.interface(), &QDBusConnectionInterface::serviceUnregistered, s.relay,
                   &vexa::engine::qdbus_service::BusRelay::name_lost);
  // (queued: the event loop it ends runs only after this returns)
  if (!bus.isConnected()) QMetaObject::invokeMethod(s.relay, "disconnected", Qt::QueuedConnection);
  return 0;
}

void* VEXAEngineServiceQDBusSIGCHLDHandlerThreadRunner(void* /*set*/) {
  if (vexa::engine_service::SupervisorCore* core = service().core) core->run_reaper();
  return nullptr;
}

void VEXAEngineServiceQDBusRequestShutdown() {
  if (g_shutdown_requested.exchange(true)) return;
  VEXA_ERROR("VEXAEngineServiceQDBusRequestShutdown: begin cleanup ");
  auto& s = service();
  if (s.core != nullptr) {
    // The reaper and the watchdog are joined first; then every client is
    // released (joining its event thread, so no relay runs after this) and
    // every processor ended.
    s.core->request_shutdown();
    if (g_sigchld_thread_started) {
      pthread_join(g_sigchld_thread, nullptr);
      g_sigchld_thread_started = false;
      g_sigchld_thread = 0;
    }
    // The calls still queued are answered (the core refuses them at once).
    s.workers.stop();
    s.core->stop_processors();
    // Every processor has ended and given its socket file back; one that
    // was not (its end not seen) ends with the process, its file now.
    const int left = vexa::helper::retire_started_engine_processor_sockets();
    if (left > 0) VEXA_ERROR("removed [%d] engine processor sockets left at shutdown ", left);
  }
  QDBusConnection bus = QDBusConnection::sessionBus();
  bus.unregisterObject(kPath);
  bus.unregisterService(kName);
  s.core = nullptr;
  InputServiceEngineHandler* handler = nullptr;
  {
    std::lock_guard<std::mutex> lock(s.handler_mutex);
    std::swap(handler, s.handler);
  }
  delete handler;  // and its child, the adaptor
  delete s.relay;  // with the events still queued to it
  s.relay = nullptr;
  s.receivers.clear();
  VEXA_ERROR("VEXAEngineServiceQDBusRequestShutdown: cleanup done ");
}

int engine_service_main(int argc, char** argv, const char* ini, const char* uid) {
  namespace es = vexa::engine_service;
  namespace qs = vexa::engine::qdbus_service;
  const std::string ini_path = ini != nullptr ? ini : "";
  const std::string identity = uid != nullptr ? uid : "";
  vexa::helper::install_exit_diagnostics("vexa-engine-service-qdbus");
  VEXA_TRACE("engine_service_main, ini: [%s], uid: [%s] ", ini_path.c_str(), identity.c_str());

  // Every thread started from here on (the core's, Qt D-Bus's, the engine
  // clients') inherits the blocked SIGINT and SIGTERM; only the signal
  // thread takes them.
  vexa::remote::ShutdownSignals::block();

  es::CoreOptions options;
  options.ini = ini_path;
  options.role = "qdbus_client";
  options.processor_ready_ms = es::read_processor_ready_ms(ini_path, options.processor_ready_ms);
  options.watchdog = es::read_watchdog_settings(ini_path, "qdbus");
  options.on_event = &qs::relay_engine_event;
  _g_vexa_engine_qdbus_check_proc_status_vmrss_size = options.watchdog.enabled;
  _g_vexa_engine_qdbus_check_proc_status_vm_rss_size_timeout_second =
      options.watchdog.quiet_seconds;
  _g_vexa_engine_qdbus_check_proc_status_vm_rss_size_limit_kb =
      static_cast<uint64_t>(options.watchdog.limit_kb);
  VEXA_TRACE("check_proc_status_vmrss_size: [%s] ", options.watchdog.enabled ? "true" : " false");
  VEXA_TRACE("check_proc_status_vm_rss_size_timeout_second: [%d] ", options.watchdog.quiet_seconds);
  VEXA_TRACE("check_proc_status_vm_rss_size_limit_kb: [%d] ", options.watchdog.limit_kb);
  if (options.watchdog.enabled) {
    VEXA_ERROR("[INFO] will launch check proc status vm rss size thread runner ");
  } else {
    VEXA_ERROR("[INFO] will NOT launch check proc status vm rss size thread runner ");
  }

  auto& s = service();
  QCoreApplication app(argc, argv);
  if (!QDBusConnection::sessionBus().isConnected()) {
    VEXA_ERROR("register service failed ");
    vexa::helper::log_exit_diagnostics("VEXAEngineServiceQDBusServerInitialization failed", 1);
    return 1;
  }
  _g_vexa_engine_qdbus_ini_filename = strdup(ini_path.c_str());
  auto core = std::make_unique<es::SupervisorCore>(std::move(options));
  s.core = core.get();
  if (core->start(/*own_reaper=*/false)) {
    static sigset_t sigchld_set;
    sigemptyset(&sigchld_set);
    sigaddset(&sigchld_set, SIGCHLD);
    g_sigchld_thread_started =
        pthread_create(&g_sigchld_thread, nullptr, VEXAEngineServiceQDBusSIGCHLDHandlerThreadRunner,
                       &sigchld_set) == 0;
    if (!g_sigchld_thread_started) g_sigchld_thread = 0;
  }

  vexa::remote::ShutdownSignals shutdown;
  int code = VEXAEngineServiceQDBusServerInitialization();
  if (code != 0) {
    vexa::helper::log_exit_diagnostics("VEXAEngineServiceQDBusServerInitialization failed", code);
  } else {
    qs::quit_on_shutdown_signals(shutdown, &app);
    code = app.exec();
  }
  VEXAEngineServiceQDBusRequestShutdown();
  shutdown.stop();
  // Stopped in order: a later SIGINT or SIGTERM (a repeated one) must not end
  // the process by its default action before the host returns our status.
  vexa::remote::ShutdownSignals::block();
  core.reset();
  free(_g_vexa_engine_qdbus_ini_filename);
  _g_vexa_engine_qdbus_ini_filename = nullptr;
  return code;
}

}  // extern "C"
