// is::engine::EngineSignalHandler: the receiver of the engine service's Event
// signals for one Qt D-Bus engine, which it raises on its engine.
//
// Thread safety: runs on the thread it lives in (the engine's event thread).
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

namespace is::engine {

class CQDBusEngine;

class __attribute__((visibility("default"))) EngineSignalHandler : public QObject {
  Q_OBJECT

 public:
  // Without a parent; `engine` owns the handler.
  explicit EngineSignalHandler(CQDBusEngine* engine) : engine_(engine) {}

 public Q_SLOTS:
  // An Event (uid, signal, data, size) of the engine service.
  void callback_handler(const QString& uid, int signal, const QByteArray& data, uint size);

 private:
  CQDBusEngine* engine_;
};

}  // namespace is::engine
