// The object the Qt D-Bus engine service registers at /com/vexa/engine. The
// generated adaptor (InputServiceEngine) publishes com.vexa.engine on it and
// calls these slots directly.
//
// Thread safety: the handler lives on the event-loop thread, where every slot
// runs. A call from the bus is answered later: the slot hands it to its
// identity's worker (KeyedWorkers), which runs it through the core and sends
// the reply, so one identity's slow or hung processor never holds another's
// calls. Event may be emitted from any thread (the engine clients' event
// threads): its connection to the service's relay, which sends the D-Bus
// signal Event to the identity's callers, is queued to the event-loop
// thread, so the signals leave in the order of emission.
#pragma once

#include <QByteArray>
#include <QDBusContext>
#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>
#include <string>

#include "engine_dbus_types.h"
#include "supervisor_core.h"

class InputServiceEngineHandler : public QObject, protected QDBusContext {
  Q_OBJECT

 public:
  InputServiceEngineHandler() : QObject(nullptr) {}

 Q_SIGNALS:
  void Event(const QString& uid, int signal, const QByteArray& data, uint size);

 public Q_SLOTS:
  QStringMap AcquireInformation(const QString& uid, const QStringList& keys);
  QStringList AcquireResult(const QString& uid, QStringList& pinyins, QString& composition,
                            QString& commit, QString& hint, int& status);
  int Clear(const QString& uid);
  int Destroy(const QString& uid);
  int PageDown(const QString& uid);
  int PageUp(const QString& uid);
  QIntList PushChars(const QString& uid, const QIntList& chars);
  QIntList PushCoordinates(const QString& uid, const QInt2List& coordinates);
  int PushVoiceData(const QString& uid, const QByteArray& data, uint size, bool last);
  int SelectCandidate(const QString& uid, int type, int index);
  int SetMode(const QString& uid, const QString& mode, const QString& language);
  QIntList SetValues(const QString& uid, const QStringMap& kvs);

 private:
  // False when the caller runs as another user; the call is then answered
  // with AccessDenied.
  bool admit();
  // The steps every call starts with: admit the caller, trace the call and
  // convert the identity. Null when the call is answered already (caller
  // refused) or no core serves.
  vexa::engine_service::SupervisorCore* begin(const char* method, const QString& uid,
                                              std::string& id);
  // Who called, for the core's lines on failed calls (none outside a call).
  std::optional<vexa::engine_service::CallOrigin> origin() const;
  // Runs `work` (its result: the reply's arguments as a QVariantList) on the
  // worker of `id` and answers the D-Bus call from there; true when so (the
  // slot's own return value is then not sent). False outside a D-Bus call or
  // when no worker takes it: the slot runs the call itself.
  template <class Work>
  bool defer(const std::string& id, Work work);
  template <class Work>
  int answer_int(const std::string& id, Work work);
  template <class Work>
  QIntList answer_list(const std::string& id, Work work);
};
