// vexa::panel::PanelSignalHandler: the receiver of one signal of the panel
// service for one Qt D-Bus panel client, with the event code the signal
// stands for. The class and its meta-object come with this library; the body
// of its slot is the Qt D-Bus client's, which hands it over with set_body()
// when that library loads (this library knows nothing of the client).
//
// Thread safety: a handler runs on the thread it lives in; set_body() is
// called once per load of the client library, before any handler exists.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include "vexa/panel/base_export.h"

namespace vexa::panel {

class CQDBusPanel;

class VEXA_PANEL_BASE_EXPORT PanelSignalHandler : public QObject {
  Q_OBJECT

 public:
  // What callback_handler runs.
  using Body = void (*)(PanelSignalHandler& handler, const QString& uid, const QByteArray& data,
                        uint size);
  static void set_body(Body body);

  // Without a parent; `panel` owns the handler.
  PanelSignalHandler(int event, CQDBusPanel* panel) : event_(event), panel_(panel) {}

  int event_code() const { return event_; }
  CQDBusPanel* panel() const { return panel_; }

 public Q_SLOTS:
  // A signal (uid, data, size) of the panel service: hands it to the body.
  void callback_handler(const QString& uid, const QByteArray& data, uint size);

 private:
  int event_;           // 1025 to 1035
  CQDBusPanel* panel_;  // the owner
};

}  // namespace vexa::panel
