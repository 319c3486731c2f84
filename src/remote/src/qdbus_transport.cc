/*
 * Carries the client's calls and signals over QtDBus. The constructor opens the bus and watches
 * the service's owner, on a thread of its own if the side names one; initialize() connects the
 * signal receivers and reads the present owner. call_method() turns the arguments into variants,
 * blocks for the answer and sorts it through ReplyFiller, and deliver_signal() hands signals to
 * the core. The bus connection, the watcher and the signal connections are set up and taken down
 * through run_on_thread().
 */
#include "vexa/remote/qdbus_transport.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QList>
#include <QMap>
#include <QPoint>
#include <QStringList>

#include "vexa/trace/trace.h"

namespace vexa::remote {

// Runs on the thread receiver_ lives on, which is the event thread if there is one. Qt passes an
// empty old owner when the service appears and an empty new one when it goes.
void QdbusOwnerReceiver::owner_changed(const QString&, const QString& old_owner,
                                       const QString& new_owner) {
  core_.owner_changed(old_owner.toStdString(), new_owner.toStdString());
}

namespace {

using StringMap = QMap<QString, QString>;

// The length comes from the string, so a zero byte inside the text does not cut it short.
QString qtext(const std::string& text) { return QString::fromUtf8(text.data(), text.size()); }
QString qname(const char* name) { return QString::fromUtf8(name); }
std::string utf8(const QString& text) {
  QByteArray bytes = text.toUtf8();
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

// The D-Bus marshalling of the array kinds Qt does not bring: registered by
// the library that sends them, by each of its clients before its first such
// call (so again after a reload: the functions are the library's own).
void register_array_types(char kind) {
  if (kind == 'I') qDBusRegisterMetaType<QList<int>>();
  if (kind == 'P') qDBusRegisterMetaType<QList<QPoint>>();  // a(ii): QPoint is (ii)
  if (kind == 'M') qDBusRegisterMetaType<StringMap>();
}

// QtDBus takes the wire type from the C++ type inside the variant, so the casts matter: uint goes
// out as u, int as i and bool as b, whatever type number has.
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
    case 'I':
      return QVariant::fromValue(QList<int>(a.ints.begin(), a.ints.end()));
    case 'P': {
      QList<QPoint> list;
      for (const auto& p : a.pairs) list << QPoint(p.first, p.second);
      return QVariant::fromValue(list);
    }
    case 'M': {
      StringMap map;
      // QMap sorts by key and insert() replaces an equal key, so the entries go out in key order,
      // and of two with the same key the later one counts.
      for (const auto& e : a.entries) map.insert(qtext(e.first), qtext(e.second));
      return QVariant::fromValue(map);
    }
    case 'Y':
      return QByteArray(reinterpret_cast<const char*>(a.bytes), static_cast<int>(a.number));
    default:
      return QVariant::fromValue(static_cast<int>(a.number));
  }
}

// An "ai" or "a{ss}" result, which Qt hands over unread.
void read_container(const QDBusArgument& argument, tagReply& reply) {
  // This is the signature at the read position, so it has to be taken before beginArray() or
  // beginMap() moves on. A container of another signature is left unread.
  const QString signature = argument.currentSignature();
  if (signature == QLatin1String("ai")) {
    argument.beginArray();
    while (!argument.atEnd()) {
      int v = 0;
      argument >> v;
      reply.int_list.push_back(v);
    }
    argument.endArray();
  } else if (signature == QLatin1String("a{ss}")) {
    argument.beginMap();
    while (!argument.atEnd()) {
      QString key, value;
      argument.beginMapEntry();
      argument >> key >> value;
      argument.endMapEntry();
      reply.entries.emplace_back(utf8(key), utf8(value));
    }
    argument.endMap();
  }
}

// `values` has the method's reply signature (checked).
void read_reply(const QList<QVariant>& values, tagReply& reply) {
  ReplyFiller filler(reply);
  for (const QVariant& v : values) {
    // The exact type is compared, since a test for convertibility would be too wide: a QString
    // also converts to a number or a byte array and would end up in the wrong field.
    const int type = v.userType();
    if (type == QMetaType::Int) {
      filler.add_int(v.toInt());
    } else if (type == QMetaType::QString) {
      filler.add_text(utf8(v.toString()));
    } else if (type == QMetaType::QByteArray) {
      QByteArray bytes = v.toByteArray();
      filler.add_bytes(reinterpret_cast<const unsigned char*>(bytes.constData()),
                       static_cast<size_t>(bytes.size()));
    } else if (type == QMetaType::QStringList) {
      std::vector<std::string> texts;
      for (const QString& t : v.toStringList()) texts.push_back(utf8(t));
      filler.add_texts(std::move(texts));
    } else if (type == qMetaTypeId<QDBusArgument>()) {
      read_container(v.value<QDBusArgument>(), reply);
    }
  }
  filler.finish();
}

}  // namespace

QdbusTransport::QdbusTransport(ClientCore& core, const tagDbusSide& side)
    : DbusTransport(core, side), receiver_(core) {
  if (side.event_thread != nullptr) {
    // connectToBus() returns the existing connection if the name is already in use. The object's
    // address in hex makes the name differ between clients that live at the same time, even if
    // they give the same thread name.
    connection_name_ = qname(side.event_thread) + QLatin1Char('-') +
                       QString::number(reinterpret_cast<quintptr>(this), 16);
    thread_.setObjectName(qname(side.event_thread));
    // The receiver must be moved and the thread started before the first run_on_thread(), which
    // queues its work to the receiver's thread and waits; with no event loop there it would wait
    // forever.
    receiver_.moveToThread(&thread_);
    thread_.start();
  }
  run_on_thread([this] {
    bus_ = std::make_unique<QDBusConnection>(
        connection_name_.isEmpty()
            ? QDBusConnection::sessionBus()
            : QDBusConnection::connectToBus(QDBusConnection::SessionBus, connection_name_));
    // The watcher belongs to the thread that makes it, so it is made on the one that will run its
    // events.
    watcher_ = std::make_unique<QDBusServiceWatcher>(qname(side_.service), *bus_,
                                                     QDBusServiceWatcher::WatchForOwnerChange);
    QObject::connect(watcher_.get(), &QDBusServiceWatcher::serviceOwnerChanged, &receiver_,
                     &QdbusOwnerReceiver::owner_changed);
  });
}

QdbusTransport::~QdbusTransport() {
  // Taken down in reverse order on the same thread: the receivers, the watcher, then the
  // connection it uses. A private connection is closed by its name; the shared session bus has
  // none here and stays open for others. The thread can quit only afterwards, as this work needs
  // its event loop.
  run_on_thread([this] {
    if (connected_) (void)connect_signals(false);
    watcher_.reset();
    bus_.reset();
    if (!connection_name_.isEmpty()) QDBusConnection::disconnectFromBus(connection_name_);
  });
  if (side_.event_thread != nullptr) {
    thread_.quit();
    thread_.wait();
  }
}

// Blocks until the work has run. It must not be called on the event thread itself: a blocking
// queued call to one's own thread never returns.
void QdbusTransport::run_on_thread(const std::function<void()>& work) {
  if (side_.event_thread == nullptr) {
    work();
    return;
  }
  QMetaObject::invokeMethod(&receiver_, work, Qt::BlockingQueuedConnection);
}

// Call this before the initialize() that is to connect the receivers, and on the thread their
// objects belong to, because Qt lets an object be moved only away from the current thread.
void QdbusTransport::set_signal_receivers(std::vector<SignalReceiver> receivers) {
  signal_receivers_ = std::move(receivers);
  if (side_.event_thread == nullptr) return;
  for (const SignalReceiver& r : signal_receivers_) r.object->moveToThread(&thread_);
}

bool QdbusTransport::connect_signals(bool connect) {
  const QString service = qname(side_.service), path = qname(side_.path);
  const QString interface = qname(side_.interface);
  // With no receivers the result is false, so connected_ stays unset. The &= below does not stop
  // at a failure, so each receiver gets its turn.
  bool all = !signal_receivers_.empty();
  for (const SignalReceiver& r : signal_receivers_) {
    const QString member = qname(r.member);
    all &= connect ? bus_->connect(service, path, interface, member, r.object, r.slot)
                   : bus_->disconnect(service, path, interface, member, r.object, r.slot);
  }
  return all;
}

void QdbusTransport::deliver_signal(ClientCore& core, const char* member, int event,
                                    const QString& uid, const QByteArray& data, uint size) {
  // Kept in a variable because the core is given a pointer into it. The sender passed on is the
  // owner the core already holds, as the arguments here carry none.
  const QByteArray id = uid.toUtf8();
  core.deliver_event(core.owner().c_str(), nullptr, member, id.constData(), event,
                     reinterpret_cast<const unsigned char*>(data.constData()),
                     static_cast<size_t>(data.size()), size);
}

bool QdbusTransport::initialize() {
  if (!bus_->isConnected()) return false;
  if (!connected_) {
    run_on_thread([this] { connected_ = connect_signals(true); });
    // Calls still work without the signals, so this is logged and does not fail the start.
    if (!connected_) VEXA_ERROR("qdbus: cannot receive the service's signals ");
  }
  // A service that is not running gives an invalid reply. That is no failure either: the owner is
  // stored as empty.
  QDBusReply<QString> owner = bus_->interface()->serviceOwner(qname(side_.service));
  core_.set_owner(owner.isValid() ? owner.value().toStdString() : "");
  return true;
}

bool QdbusTransport::call_method(int method, const std::string& uid,
                                 const std::vector<tagArg>& args, int timeout_ms, tagReply& reply,
                                 tagFailure& failure) {
  const tagMethodInfo& info = method_of(method);
  QList<QVariant> list;
  list << qtext(uid);
  for (const auto& a : args) {
    // Qt must know an array type before it can marshal one, so each letter is registered ahead of
    // its first use and then remembered: after an 'I' and an 's' argument registered_kinds_ is
    // "Is", and neither is looked at again.
    if (registered_kinds_.find(a.type) == std::string::npos) {
      register_array_types(a.type);
      registered_kinds_ += a.type;
    }
    list << to_variant(a);
  }
  QDBusMessage answer;
  if (proxy_ != nullptr) {
    // callWithArgumentList() takes no timeout, so it is set on the proxy before each call.
    proxy_->setTimeout(timeout_ms);
    answer = proxy_->callWithArgumentList(QDBus::Block, qname(info.name), list);
  } else {
    QDBusMessage message = QDBusMessage::createMethodCall(qname(side_.service), qname(side_.path),
                                                          qname(side_.interface), qname(info.name));
    message.setArguments(list);
    answer = bus_->call(message, QDBus::Block, timeout_ms);
  }
  // Qt gives the signature without the outer brackets, just as info.out is written, so the two
  // compare directly.
  if (answer.type() == QDBusMessage::ReplyMessage && answer.signature().toStdString() == info.out) {
    read_reply(answer.arguments(), reply);
    reply.sender = answer.service().toStdString();
    return true;
  }
  if (answer.type() == QDBusMessage::ErrorMessage) {
    failure.name = answer.errorName().toStdString();
    failure.message = answer.errorMessage().toStdString();
    // If the bus connection itself is down, the name is cleared. That is the same empty name the
    // GDBus transport leaves for a closed connection.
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

}  // namespace vexa::remote
