#include "client_qdbus/qdbus_transport.h"

#include <QDBusConnectionInterface>
#include <QDBusReply>

#include "vexa/trace/trace.h"

namespace vexa::panel {

void PanelSignalHandler::callback_handler(const QString& uid, const QByteArray& data, uint size,
                                          const QDBusMessage& message) {
  QByteArray id = uid.toUtf8();
  QByteArray sender = message.service().toUtf8();
  QByteArray member = message.member().toUtf8();
  core_.deliver_signal(sender.constData(), nullptr, member.constData(), id.constData(),
                       reinterpret_cast<const unsigned char*>(data.constData()),
                       static_cast<size_t>(data.size()), size);
}

void PanelSignalHandler::owner_changed(const QString&, const QString& old_owner,
                                       const QString& new_owner) {
  core_.owner_changed(old_owner.toStdString(), new_owner.toStdString());
}

namespace client {
namespace {

QVariant to_variant(const tagArg& a) {
  switch (a.type) {
    case 's':
      return QString::fromUtf8(a.text.c_str());
    case 'u':
      return QVariant::fromValue(static_cast<uint>(a.number));
    case 'b':
      return QVariant::fromValue(a.number != 0);
    default:
      return QVariant::fromValue(static_cast<int>(a.number));
  }
}

bool read_reply(eMethod method, const QList<QVariant>& values, tagReply& reply) {
  std::string out = method_info(method).out;
  int expected = out == "i" ? 1 : out == "si" ? 2 : 5;
  if (values.size() != expected) return false;
  int first_int = 0;
  if (out == "si") {
    if (values[0].type() != QVariant::String) return false;
    reply.value = values[0].toString().toStdString();
    first_int = 1;
  } else if (out == "ayiiii") {
    if (values[0].type() != QVariant::ByteArray) return false;
    QByteArray bytes = values[0].toByteArray();
    reply.data.assign(bytes.begin(), bytes.end());
    first_int = 1;
  }
  for (int i = first_int; i < expected - 1; ++i) reply.ints[i - first_int] = values[i].toInt();
  bool ok = false;
  reply.ret = values[expected - 1].toInt(&ok);
  return ok;
}

}  // namespace

QdbusTransport::QdbusTransport(ClientCore& core)
    : core_(core),
      handler_(core),
      proxy_(kService, kPath, QDBusConnection::sessionBus(), nullptr),
      watcher_(kService, QDBusConnection::sessionBus(), QDBusServiceWatcher::WatchForOwnerChange) {
  QObject::connect(&watcher_, &QDBusServiceWatcher::serviceOwnerChanged, &handler_,
                   &PanelSignalHandler::owner_changed);
}

QdbusTransport::~QdbusTransport() {
  if (!connected_) return;
  QDBusConnection bus = proxy_.connection();
  for (const auto& s : kSignals) {
    bus.disconnect(kService, kPath, kInterface, s.name, &handler_,
                   SLOT(callback_handler(QString, QByteArray, uint, QDBusMessage)));
  }
}

bool QdbusTransport::initialize() {
  QDBusConnection bus = proxy_.connection();
  if (!bus.isConnected()) return false;
  if (!connected_) {
    for (const auto& s : kSignals) {
      bus.connect(kService, kPath, kInterface, s.name, &handler_,
                  SLOT(callback_handler(QString, QByteArray, uint, QDBusMessage)));
    }
    connected_ = true;
  }
  QDBusReply<QString> owner = bus.interface()->serviceOwner(kService);
  core_.set_owner(owner.isValid() ? owner.value().toStdString() : "");
  return true;
}

bool QdbusTransport::call(eMethod method, const std::string& uid, const std::vector<tagArg>& args,
                          int timeout_ms, tagReply& reply, tagFailure& failure) {
  QList<QVariant> list;
  list << QString::fromUtf8(uid.c_str());
  for (const auto& a : args) list << to_variant(a);
  proxy_.setTimeout(timeout_ms);
  QDBusMessage answer = proxy_.callWithArgumentList(QDBus::Block, method_info(method).name, list);
  if (answer.type() == QDBusMessage::ReplyMessage &&
      read_reply(method, answer.arguments(), reply)) {
    return true;
  }
  if (answer.type() == QDBusMessage::ErrorMessage) {
    failure.name = answer.errorName().toStdString();
    failure.message = answer.errorMessage().toStdString();
    if (failure.name == "org.freedesktop.DBus.Error.Disconnected" &&
        !proxy_.connection().isConnected()) {
      failure.name.clear();
    }
  } else {
    failure.name = "org.freedesktop.DBus.Error.InvalidSignature";
    failure.message = "unreadable reply";
    failure.unreadable_reply = true;
  }
  return false;
}

// The four acquire operations answer -1 after a failure, the others 0.
int QdbusTransport::failure_result(eMethod method, const tagFailure&) {
  switch (method) {
    case eMethod::AcquireEngineStat:
    case eMethod::AcquireWindowRect:
    case eMethod::AcquireRenderData:
    case eMethod::AcquireWorkarea:
      return -1;
    default:
      return 0;
  }
}

void QdbusTransport::log_failure(eMethod method, const tagFailure& failure) {
  const char* name =
      method == eMethod::AcquireWorkarea ? "AcquireWorkarea" : method_info(method).operation;
  VEXA_ERROR("call proxy function [%s] error: [%s] ", name, failure.message.c_str());
}

}  // namespace client
}  // namespace vexa::panel
