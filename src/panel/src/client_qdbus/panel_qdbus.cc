// libvexa-panel-client-qdbus: CQDBusPanel and the library's exports.
#include <QDBusConnectionInterface>
#include <QDBusReply>

#include "InputPanelProxy.h"
#include "client/client_core.h"
#include "client_qdbus/qdbus_transport.h"
#include "vexa/panel_dbus/qdbus_panel.h"
#include "vexa/trace/trace.h"

namespace vexa::panel {

CQDBusPanel::CQDBusPanel(const std::string& ini, const std::string& uid)
    : CBasePanel(uid),
      core_(std::make_unique<client::ClientCore>(*this, ini)),
      transport_(std::make_unique<client::QdbusTransport>(*core_)) {
  core_->set_transport(transport_.get());
  proxy_ = std::make_unique<InputPanelProxy>(QString::fromUtf8(client::kService),
                                             QString::fromUtf8(client::kPath),
                                             transport_->connection(), nullptr);
  transport_->set_proxy(proxy_.get());
  VEXA_TRACE("CQDBusPanel::CQDBusPanel, ini: [%s], uid: [%s], comment: [%s], sid: [%s] ",
             ini.c_str(), this->uid().c_str(), comment().c_str(), sid().c_str());
  (void)transport_->initialize();
}

CQDBusPanel::~CQDBusPanel() {
  transport_->set_proxy(nullptr);
  proxy_.reset();
  transport_.reset();
}

int CQDBusPanel::check_service_has_owner() {
  QDBusConnection connection = QDBusConnection::sessionBus();
  QDBusConnectionInterface* bus = connection.interface();
  if (!connection.isConnected() || bus == nullptr) return -3;
  QDBusReply<bool> reply = bus->isServiceRegistered(client::kService);
  if (!reply.isValid()) {
    VEXA_ERROR("call dbus method NameHasOwner failed:%s ",
               reply.error().message().toUtf8().constData());
    return -2;
  }
  return reply.value() ? 0 : -1;
}

VEXA_PANEL_CLIENT_FORWARDS(CQDBusPanel)

}  // namespace vexa::panel

VEXA_PANEL_CLIENT_EXPORTS(VEXA_PANEL_CLIENT_QDBUS_EXPORT, vexa::panel::CQDBusPanel, qdbus)
