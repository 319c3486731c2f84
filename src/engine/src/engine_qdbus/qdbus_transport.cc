/*
 * Carries an engine's calls to its D-Bus service and brings the service's signals back to the
 * client core. The connection, the signal subscription and the owner watcher are set up on a
 * private thread, whose loop runs the handler's slots. Calls block on the caller's thread instead:
 * arguments become variants, go through the generated proxy, and the reply is unpacked by its
 * signature. The constructor makes the connection, and initialize() must follow before events
 * arrive. Teardown undoes the setup on the same thread before that thread is stopped.
 */
#include "engine_qdbus/qdbus_transport.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QStringList>

#include "engine_dbus_types.h"
#include "vexa/trace/trace.h"

namespace is::engine {

void EngineSignalHandler::callback_handler(const QString& uid, int signal, const QByteArray& data,
                                           uint size, const QDBusMessage& message) {
  // The three byte arrays are named locals because deliver_event gets bare pointers into them,
  // which must stay valid for the whole call.
  QByteArray id = uid.toUtf8();
  QByteArray sender = message.service().toUtf8();
  QByteArray member = message.member().toUtf8();
  core_.deliver_event(sender.constData(), nullptr, member.constData(), id.constData(), signal,
                      reinterpret_cast<const unsigned char*>(data.constData()),
                      static_cast<size_t>(data.size()), size);
}

// The name is ignored because the watcher follows kService alone. D-Bus reports a missing owner as
// an empty string, so a service that exits arrives with an empty new_owner.
void EngineSignalHandler::owner_changed(const QString&, const QString& old_owner,
                                        const QString& new_owner) {
  core_.owner_changed(old_owner.toStdString(), new_owner.toStdString());
}

namespace client {
namespace {

// SLOT turns this text into a signature that Qt looks up at run time, so it must match the
// declaration of callback_handler. Connect and disconnect share it so that the same subscription
// is removed.
#define VEXA_EVENT_SLOT SLOT(callback_handler(QString, int, QByteArray, uint, QDBusMessage))

QString qtext(const std::string& text) { return QString::fromUtf8(text.data(), text.size()); }
std::string utf8(const QString& text) {
  QByteArray bytes = text.toUtf8();
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

// The type letter selects which field of the argument is read. The C++ type put into the variant
// decides the D-Bus signature, hence the explicit casts: a flag sent as an int would travel as "i"
// instead of "b".
QVariant to_variant(const tagArg& a) {
  switch (a.type) {
    case 's':
      return qtext(a.text);
    case 'u':
      return QVariant::fromValue(static_cast<uint>(a.number));
    case 'b':
      return QVariant::fromValue(a.number != 0);
    case 'S': {
      QStringList list;
      for (const auto& t : a.texts) list << qtext(t);
      return list;
    }
    case 'I': {
      QIntList list;
      for (int v : a.ints) list << v;
      return QVariant::fromValue(list);
    }
    case 'P': {
      QInt2List list;
      for (const auto& p : a.pairs) list << Int2{p.first, p.second};
      return QVariant::fromValue(list);
    }
    case 'M': {
      QStringMap map;
      for (const auto& e : a.entries) map.insert(qtext(e.first), qtext(e.second));
      return QVariant::fromValue(map);
    }
    case 'Y':
      // Here number is the byte count. This QByteArray constructor copies, so the variant does not
      // depend on the caller's buffer.
      return QByteArray(reinterpret_cast<const char*>(a.bytes), static_cast<int>(a.number));
    default:
      return QVariant::fromValue(static_cast<int>(a.number));
  }
}

// `values` has the method's reply signature (checked).
void read_reply(eMethod method, const QList<QVariant>& values, tagReply& reply) {
  const std::string out = method_info(method).out;
  if (out == "i") {
    reply.ret = values[0].toInt();
  } else if (out == "ai") {
    // Qt hands over arrays and maps of this kind still marshalled, as a QDBusArgument; qdbus_cast
    // does the unpacking.
    for (int v : qdbus_cast<QIntList>(values[0])) reply.int_list.push_back(v);
  } else if (out == "a{ss}") {
    QStringMap map = qdbus_cast<QStringMap>(values[0]);
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
      reply.entries.emplace_back(utf8(it.key()), utf8(it.value()));
    }
  } else {  // asassssi
    // The signature splits into as, as, s, s, s, i: values 0 and 1 are the string lists, 2 to 4
    // the texts and 5 the return code.
    for (int i = 0; i < 2; ++i) {
      for (const QString& t : values[i].toStringList()) reply.lists[i].push_back(utf8(t));
    }
    for (int i = 0; i < 3; ++i) reply.texts[i] = utf8(values[2 + i].toString());
    reply.ret = values[5].toInt();
  }
}

}  // namespace

// The connection name holds this object's address in hex. Qt shares one connection among users of
// the same name, so transports alive together need different ones.
QdbusTransport::QdbusTransport(vexa::remote::ClientCore& core)
    : core_(core),
      handler_(core),
      connection_name_(
          QStringLiteral("vexa-engine-qdbus-%1").arg(reinterpret_cast<quintptr>(this), 0, 16)) {
  thread_.setObjectName("vexa-engine-qdbus");
  // Queued calls run on the thread the handler lives in, so it is moved before run_on_thread is
  // first used.
  handler_.moveToThread(&thread_);
  thread_.start();
  run_on_thread([this] {
    bus_ = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, connection_name_));
    watcher_ = std::make_unique<QDBusServiceWatcher>(kService, *bus_,
                                                     QDBusServiceWatcher::WatchForOwnerChange);
    QObject::connect(watcher_.get(), &QDBusServiceWatcher::serviceOwnerChanged, &handler_,
                     &EngineSignalHandler::owner_changed);
  });
  // run_on_thread has waited for the setup, so bus_ is already filled here.
  proxy_ = std::make_unique<InputEngineProxy>(kService, kPath, *bus_, nullptr);
}

QdbusTransport::~QdbusTransport() {
  proxy_.reset();
  run_on_thread([this] {
    if (connected_)
      bus_->disconnect(kService, kPath, kInterface, kEventSignal, &handler_, VEXA_EVENT_SLOT);
    watcher_.reset();
    // Qt closes a named connection only when its last reference is gone, so the watcher and this
    // handle are released before disconnectFromBus.
    bus_.reset();
    QDBusConnection::disconnectFromBus(connection_name_);
  });
  thread_.quit();
  // A QThread must not be destroyed while it runs. After the join no slot can be running when
  // handler_ is destroyed.
  thread_.wait();
}

// Blocks until the work is done. Calling it from the event thread itself, for example from a slot,
// would deadlock.
void QdbusTransport::run_on_thread(const std::function<void()>& work) {
  QMetaObject::invokeMethod(&handler_, work, Qt::BlockingQueuedConnection);
}

bool QdbusTransport::initialize() {
  register_engine_dbus_types();
  if (!bus_->isConnected()) return false;
  // reinitialize() comes here again; the flag keeps a second subscription from delivering each
  // event twice.
  if (!connected_) {
    run_on_thread([this] {
      connected_ =
          bus_->connect(kService, kPath, kInterface, kEventSignal, &handler_, VEXA_EVENT_SLOT);
    });
    // Calls work without the relay, so this does not make the result false, and the next
    // initialize() tries to subscribe again.
    if (!connected_) VEXA_ERROR("qdbus engine: cannot receive the service's events ");
  }
  QDBusReply<QString> owner = bus_->interface()->serviceOwner(kService);
  // With no service running the reply is invalid and the owner is noted as empty.
  core_.set_owner(owner.isValid() ? owner.value().toStdString() : "");
  return true;
}

bool QdbusTransport::call(eMethod method, const std::string& uid, const std::vector<tagArg>& args,
                          int timeout_ms, tagReply& reply, tagFailure& failure) {
  QList<QVariant> list;
  list << qtext(uid);
  for (const auto& a : args) list << to_variant(a);
  proxy_->setTimeout(timeout_ms);
  QDBusMessage answer = proxy_->callWithArgumentList(QDBus::Block, method_info(method).name, list);
  // read_reply indexes the values without checking their number, up to values[5], so only a reply
  // with exactly the expected signature may reach it.
  if (answer.type() == QDBusMessage::ReplyMessage &&
      answer.signature().toStdString() == method_info(method).out) {
    read_reply(method, answer.arguments(), reply);
    reply.sender = answer.service().toStdString();
    return true;
  }
  if (answer.type() == QDBusMessage::ErrorMessage) {
    failure.name = answer.errorName().toStdString();
    failure.message = answer.errorMessage().toStdString();
    // The name is cleared only if the bus connection itself is down, which sets that case apart
    // from the same error reported while the connection still stands. The message text is kept.
    if (failure.name == "org.freedesktop.DBus.Error.Disconnected" && !bus_->isConnected()) {
      failure.name.clear();
    }
  } else {
    failure.name = "org.freedesktop.DBus.Error.InvalidSignature";
    failure.message = "unreadable reply";
    failure.unreadable_reply = true;
  }
  return false;
}

void QdbusTransport::log_failure(eMethod method, const tagFailure& failure) {
  VEXA_ERROR("call proxy function [%s] error: [%s] ", method_info(method).operation,
             failure.message.c_str());
}

}  // namespace client
}  // namespace is::engine
