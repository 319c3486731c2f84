// The object the Qt D-Bus panel service registers at /com/vexa/panel. The
// generated adaptor (InputServicePanel) publishes com.vexa.panel on it and
// calls these slots directly; the handler's signals go out as the D-Bus
// signals of the same names. It is created on the D-Bus thread, so every
// method call comes there; the slots post each identity's calls to its lane
// and answer them from there (a delayed reply), but a front-end's drop
// note, which they answer at once.
//
// Thread safety: the slots run on the D-Bus thread; the signals may be emitted
// from any thread (the relay runs on the thread that raised the event).
#pragma once

#include <QByteArray>
#include <QDBusContext>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <functional>
#include <optional>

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

 private slots:
  // The session bus went away (its Disconnected): nobody can reach the panels
  // any more, and the service shuts down in order.
  void BusDisconnected();

 private:
  // False when the caller runs as another user; the call is then answered
  // with AccessDenied.
  bool admit();
  // Admits the caller, traces the call and runs `work` with the caller's
  // panel on the identity's lane; its list (the return value, then the out
  // arguments) is the answer. Empty when the answer goes out from the lane
  // (or the call was refused); the list itself for a call from this process.
  using Work = std::function<QVariantList(vexa::panel::IPanel*)>;
  std::optional<QVariantList> serve(const char* method, const QString& uid, Work work);
  int key(const QString& uid, uint vk, bool down);
};
