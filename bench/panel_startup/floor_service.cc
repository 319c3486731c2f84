// The least a panel service built on Qt does before it can show a candidate:
// started by D-Bus activation, it loads Qt, sets up its application, shows
// one window with Chinese text and, once that window is painted, takes its
// bus name and answers "Ready". No code of ours runs in it, so the time from
// the activating call to the answer is this machine's floor for the panel
// service's start (bench/panel_startup measures it next to the service).
//
//   vexa-bench-floor-service   (offscreen or any Qt platform)
#include <gio/gio.h>

#include <QGuiApplication>
#include <QPainter>
#include <QRasterWindow>

namespace {

constexpr const char kName[] = "com.vexa.BenchFloor";
constexpr const char kXml[] =
    "<node><interface name='com.vexa.BenchFloor'>"
    "<method name='Ready'/><method name='Quit'/>"
    "</interface></node>";

void on_call(GDBusConnection* connection, const gchar*, const gchar*, const gchar*,
             const gchar* method, GVariant*, GDBusMethodInvocation* invocation, gpointer) {
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (g_strcmp0(method, "Quit") == 0) {
    // The answer leaves before the process does.
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    QGuiApplication::quit();
  }
}

void on_bus(GDBusConnection* connection, const gchar*, gpointer) {
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  g_dbus_connection_register_object(connection, "/com/vexa/BenchFloor", node->interfaces[0],
                                    &vtable, nullptr, nullptr, nullptr);
  g_dbus_node_info_unref(node);
}

void on_lost(GDBusConnection*, const gchar*, gpointer) { QGuiApplication::quit(); }

class Window : public QRasterWindow {
 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(QRect(QPoint(0, 0), size()), Qt::white);
    painter.drawText(8, 24, QStringLiteral("1.中国 2.中 3.种"));
    painter.end();
    if (owner_ == 0) {
      // Qt's loop on Linux runs GLib's default context: the bus is served there.
      owner_ = g_bus_own_name(G_BUS_TYPE_SESSION, kName, G_BUS_NAME_OWNER_FLAGS_NONE, on_bus,
                              nullptr, on_lost, nullptr, nullptr);
    }
  }

 private:
  guint owner_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  Window window;
  window.resize(240, 40);
  window.show();
  return app.exec();
}
