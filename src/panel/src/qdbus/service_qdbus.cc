// libvexa-panel-service-qdbus: serves the panel interface on the session bus
// with Qt D-Bus. See qdbus/qdbus_service.h for the threads.
#include <unistd.h>

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "InputServicePanel.h"
#include "qdbus/qdbus_service.h"
#include "service/ime_app.h"
#include "vexa/panel_service/export.h"
#include "vexa/panel_service/service_base.h"
#include "vexa/trace/trace.h"

extern "C" {
VEXA_PANEL_SERVICE_EXPORT char* _g_vexa_panel_qdbus_ini_filename = nullptr;
VEXA_PANEL_SERVICE_EXPORT int panel_service_main(int argc, char** argv, const char* ini);
VEXA_PANEL_SERVICE_EXPORT int VEXAPanelServiceQDBusServerInitialization(
    QDBusConnection* connection);
}

namespace vexa::panel::qdbus_service {
namespace {

using service::tagUIDWithNeedWakeFcitxUp;

_DbusThread* g_dbus_thread = nullptr;  // main thread and signal thread; set before signals start

void on_shutdown_signal(int signal) {
  VEXA_ERROR(
      "panel qdbus service caught shutdown signal: [%d], request quit for graceful shutdown ",
      signal);
  g_dbus_thread->quit();
  service::quit_main_loop();
}

}  // namespace

QdbusService::QdbusService()
    : registry(panel_event_relay, true),
      front_ends(service::kFrontEndGrace, [] { kill(getpid(), SIGTERM); }) {}

QdbusService& service() {
  // Never destroyed: threads that outlive static destruction may still read it.
  static QdbusService* const instance = new QdbusService();
  return *instance;
}

void _DbusThread::run() {
  QDBusConnection connection = connection_;
  int result = VEXAPanelServiceQDBusServerInitialization(&connection);
  if (result != 0) {
    // The service cannot serve: end the UI loop so that panel_service_main
    // returns the failure (nothing is killed from inside the plug-in).
    service::quit_main_loop();
    return;
  }
  exec();
}

void panel_event_relay(int event, void* context, const char* data, unsigned long size) {
  auto* uid_context = static_cast<tagUIDWithNeedWakeFcitxUp*>(context);
  if (uid_context == nullptr) return;
  QByteArray bytes = data != nullptr ? QByteArray(data, static_cast<int>(size)) : QByteArray();
  {
    std::lock_guard<std::mutex> lock(service().handler_mutex);
    if (service().handler != nullptr && service::signal_name(event) != nullptr) {
      // Every signal (typed text, window places and sizes) goes only to the
      // connections that called with the identity.
      for (const std::string& caller : uid_context->callers.names()) {
        QDBusMessage message =
            QDBusMessage::createTargetedSignal(QString::fromStdString(caller), "/com/vexa/panel",
                                               "com.vexa.panel", service::signal_name(event));
        message << QString::fromStdString(uid_context->full_uid) << bytes
                << static_cast<uint>(size);
        if (!QDBusConnection::sessionBus().send(message)) {
          VEXA_ERROR("can not send the signal [%s] to [%s] ", service::signal_name(event),
                     caller.c_str());
        }
      }
    }
  }
  if (uid_context->need_wake_fcitx_up) service().runner.wake(uid_context->callers.pids());
}

}  // namespace vexa::panel::qdbus_service

namespace {

using vexa::panel::qdbus_service::service;

// Frees the event contexts at unload or exit; the panels stay.
struct PanelHandlerCleaner {
  ~PanelHandlerCleaner() {
    service().runner.stop();
    service().registry.free_contexts();
    VEXA_TRACE("PanelHandlerCleaner: All resources cleaned up ");
  }
} g_cleaner;

}  // namespace

extern "C" {

int VEXAPanelServiceQDBusServerInitialization(QDBusConnection* connection) {
  auto& s = service();
  auto* handler = new InputServicePanelHandler();
  new InputServicePanel(handler);
  {
    std::lock_guard<std::mutex> lock(s.handler_mutex);
    s.handler = handler;
  }
  // Before the name: a bus that goes once a caller has seen the name must
  // end the service, and one gone before this is seen below.
  connection->connect(QString(), "/org/freedesktop/DBus/Local", "org.freedesktop.DBus.Local",
                      "Disconnected", handler, SLOT(BusDisconnected()));
  // The object first: a caller that sees the name (an activating one waits
  // for it) must find the object already served.
  int result = 0;
  if (!connection->registerObject("/com/vexa/panel", handler, QDBusConnection::ExportAdaptors)) {
    VEXA_ERROR("register object failed ");
    result = 2;
  } else if (!connection->registerService("com.vexa.panel")) {
    VEXA_ERROR("register service failed ");
    connection->unregisterObject("/com/vexa/panel");
    result = 1;
  } else {
    // A connection left the bus: its panels' signals no longer go to it.
    QObject::connect(connection->interface(), &QDBusConnectionInterface::serviceOwnerChanged,
                     handler, [](const QString& name, const QString&, const QString& owner) {
                       if (name.startsWith(':') && owner.isEmpty()) {
                         service().registry.callers_gone(name.toStdString());
                         service().front_ends.gone(name.toStdString());
                       }
                     });
    if (!connection->isConnected())
      QMetaObject::invokeMethod(handler, "BusDisconnected", Qt::QueuedConnection);
  }
  std::lock_guard<std::mutex> lock(s.handler_mutex);
  s.init_result = result;
  return result;
}

int panel_service_main(int argc, char** argv, const char* ini) {
  using vexa::panel::qdbus_service::_DbusThread;
  auto& s = service();
  std::string ini_path = ini != nullptr ? ini : "";
  s.registry.set_ini(ini_path, /*bounded=*/true);  // the lanes hold the panels they use
  vexa::remote::ShutdownSignals::block();
  _g_vexa_panel_qdbus_ini_filename = strdup(ini_path.c_str());

  VEXA_TRACE("will call main_init, ini: [%s] ", ini_path.c_str());
  int init = main_init(ini_path.c_str(), argc, argv);
  VEXA_TRACE("call main_init finished, ini: [%s] ", ini_path.c_str());
  if (init != 0) {
    VEXA_ERROR("panel qdbus service: the UI application did not start: [%d] ", init);
    return 1;
  }
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return 1;

  auto* thread = new _DbusThread(bus);
  vexa::panel::qdbus_service::g_dbus_thread = thread;
  thread->start(QThread::InheritPriority);
  s.shutdown_signals.start(vexa::panel::qdbus_service::on_shutdown_signal);

  VEXA_TRACE("will call main_loop ");
  main_loop(ini_path.c_str());
  VEXA_TRACE("call main_loop finished ");

  s.ending = true;  // calls that still wait are answered, no longer run
  s.front_ends.stop();
  thread->quit();
  thread->wait();
  s.lanes.stop();  // no call comes any more: what waits is answered, then the workers end
  // Only now, and for good: a further SIGTERM while the service ends (one
  // sent right behind the first) is never taken by default action, which
  // would end the process with its stop half done and status 143.
  s.shutdown_signals.stop(/*give_mask_back=*/false);
  vexa::panel::qdbus_service::g_dbus_thread = nullptr;
  delete thread;
  std::lock_guard<std::mutex> lock(s.handler_mutex);
  return s.init_result;
}
}
