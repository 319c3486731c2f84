// libvexa-panel-client-qdbus: CQDBusPanel, the body of its signal handlers'
// slot and the library's exports.
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <algorithm>
#include <cstring>

#include "InputPanelProxy.h"
#include "client/client_core.h"
#include "client_qdbus/qdbus_transport.h"
#include "vexa/panel/panel_signal_handler.h"
#include "vexa/panel_dbus/qdbus_panel.h"
#include "vexa/trace/trace.h"

namespace vexa::panel {

namespace {

// The signals of the panel interface: member and event code.
using SignalTable = std::vector<const vexa::remote::tagSignalInfo*>;
// The entries point into the policy's own table, which has to outlive the result.
SignalTable signal_table(const vexa::remote::tagClientPolicy& policy) {
  SignalTable table;
  for (size_t i = 0; i < policy.signal_count; ++i) table.push_back(&policy.signal_table[i]);
  return table;
}

}  // namespace

// One body serves the handlers of all panels: the handler leads to its panel's core and holds its
// event code, from which the member name is looked up. If no entry has that code, the name stays
// empty and the signal is still passed on.
void CQDBusPanel::signal_received(PanelSignalHandler& handler, const QString& uid,
                                  const QByteArray& data, unsigned int size) {
  client::ClientCore& core = *handler.panel()->core_;
  const char* member = "";
  for (const auto* info : signal_table(core.policy())) {
    if (info->event == handler.event_code()) member = info->name;
  }
  vexa::remote::QdbusTransport::deliver_signal(core, member, handler.event_code(), uid, data, size);
}

// The order matters: handlers first, then the receivers that point to them, the transport, the
// proxy on the transport's connection, and initialize() last, when the transport has its receivers
// and its proxy.
CQDBusPanel::CQDBusPanel(const std::string& ini, const std::string& uid)
    : CBasePanel(uid), core_(std::make_unique<client::ClientCore>(*this, ini)) {
  PanelSignalHandler::set_body(&CQDBusPanel::signal_received);
  // A handler per signal, made in the order of the signals' names and
  // connected in the table's order.
  SignalTable table = signal_table(core_->policy());
  // A copy is sorted, so `table` keeps its order for the receivers. With signals "B", "A" in the
  // table, the handlers are made as A, B and the receivers listed as B, A.
  SignalTable by_name = table;
  std::sort(by_name.begin(), by_name.end(),
            [](const auto* a, const auto* b) { return std::strcmp(a->name, b->name) < 0; });
  for (const auto* info : by_name) {
    handlers_.push_back(std::make_unique<PanelSignalHandler>(info->event, this));
  }
  std::vector<vexa::remote::SignalReceiver> receivers;
  // Pairs each signal with the handler of the same event code. The receivers hold plain pointers,
  // and handlers_ remains the owner.
  for (const auto* info : table) {
    for (const auto& handler : handlers_) {
      if (handler->event_code() != info->event) continue;
      // SLOT turns the signature into text that Qt looks up at run time, so renaming the slot or
      // changing its parameters breaks the connection without a compile error.
      receivers.push_back(
          {info->name, handler.get(), SLOT(callback_handler(QString, QByteArray, uint))});
    }
  }
  transport_ = std::make_unique<client::QdbusTransport>(*core_);
  transport_->set_signal_receivers(std::move(receivers));
  core_->set_transport(transport_.get());
  // No QObject parent is given, so proxy_ is the only owner.
  proxy_ = std::make_unique<InputPanelProxy>(QString::fromUtf8(client::kService),
                                             QString::fromUtf8(client::kPath),
                                             transport_->connection(), nullptr);
  transport_->set_proxy(proxy_.get());
  VEXA_TRACE("CQDBusPanel::CQDBusPanel, ini: [%s], uid: [%s], comment: [%s], sid: [%s] ",
             ini.c_str(), this->uid().c_str(), comment().c_str(), sid().c_str());
  (void)transport_->initialize();
}

// Takes things down against the order of construction. The transport lets go of the proxy before
// it is freed, and goes itself before the handlers, to which its receivers point.
CQDBusPanel::~CQDBusPanel() {
  transport_->set_proxy(nullptr);
  proxy_.reset();
  transport_.reset();  // no signal after this
  while (!handlers_.empty()) handlers_.pop_back();
}

// Returns 0 when the service's name is registered, -1 when it is not, -2 when the bus gave an
// error and -3 without a connection.
int CQDBusPanel::check_service_has_owner() {
  QDBusConnection connection = QDBusConnection::sessionBus();
  QDBusConnectionInterface* bus = connection.interface();
  // interface() gives null when there is no connection, so it is tested before use.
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
