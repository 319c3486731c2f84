// The object the Qt D-Bus panel service registers at /com/vexa/panel. The
// generated adaptor (InputServicePanel) publishes com.vexa.panel on it and
// calls these slots directly; the handler's signals go out as the D-Bus
// signals of the same names. It is created on the D-Bus thread, so every
// method call runs there.
//
// Thread safety: the slots run on the D-Bus thread; the signals may be emitted
// from any thread (the relay runs on the thread that raised the event).
#pragma once

#include <QByteArray>
#include <QDBusContext>
#include <QObject>
#include <QString>

namespace vexa::panel {
class IPanel;
}

class InputServicePanelHandler : public QObject, protected QDBusContext {
  Q_OBJECT

 public:
  InputServicePanelHandler() : QObject(nullptr) {}

 signals:
  void BeginDragWindow(const QString& uid, const QByteArray& data, uint size);
  void EndDragWindow(const QString& uid, const QByteArray& data, uint size);
  void DragingWindow(const QString& uid, const QByteArray& data, uint size);
  void Close(const QString& uid, const QByteArray& data, uint size);
  void Commit(const QString& uid, const QByteArray& data, uint size);
  void CreateRealWindow(const QString& uid, const QByteArray& data, uint size);
  void HideWindow(const QString& uid, const QByteArray& data, uint size);
  void Preedit(const QString& uid, const QByteArray& data, uint size);
  void ShowWindow(const QString& uid, const QByteArray& data, uint size);
  void SizeChanged(const QString& uid, const QByteArray& data, uint size);
  void UpdateUi(const QString& uid, const QByteArray& data, uint size);

 public slots:
  QString AcquireEngineStat(const QString& uid, const QString& key, int& ret);
  QByteArray AcquireRenderData(const QString& uid, const QString& name, int& width, int& height,
                               int& size, int& ret);
  int AcquireWindowRect(const QString& uid, const QString& name, int& y, int& width, int& height,
                        int& ret);
  int AcquireWorkarea(const QString& uid, int x, int y, int& y_, int& w, int& h, int& ret);
  int CheckWindowVirtual(const QString& uid);
  int Hide(const QString& uid, const QString& name);
  int KeyDown(const QString& uid, uint vk);
  int KeyUp(const QString& uid, uint vk);
  int Mode(const QString& uid, const QString& mode, const QString& language);
  int Move(const QString& uid, const QString& name, int x, int y);
  int Page(const QString& uid, const QString& name, const QString& page);
  int Resize(const QString& uid, const QString& name, int w, int h);
  int RewriteEngineStat(const QString& uid, const QString& key, const QString& value, bool replace);
  int Show(const QString& uid, const QString& name);
  int Skin(const QString& uid, const QString& skin);
  int TouchDown(const QString& uid, const QString& name, int x, int y);
  int TouchMove(const QString& uid, const QString& name, int x, int y);
  int TouchUp(const QString& uid, const QString& name, int x, int y);

 private:
  // False when the caller runs as another user; the call is then answered
  // with AccessDenied.
  bool admit();
  // The steps every call starts with: admit the caller, trace the call and find the
  // caller's panel. Null when the call has been answered already (caller refused).
  vexa::panel::IPanel* begin(const char* method, const QString& uid);
  int key(const QString& uid, uint vk, bool down);
};
