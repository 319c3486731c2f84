#include "qdbus/InputServicePanelHandler.h"

#include <dbus/dbus.h>
#include <unistd.h>

#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QGuiApplication>
#include <QScreen>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "qdbus/qdbus_service.h"
#include "vexa/remote/qdbus_caller.h"
#include "vexa/trace/site_limit.h"
#include "vexa/trace/trace.h"

namespace {

using vexa::panel::IPanel;
namespace panel_service = vexa::panel::service;
using vexa::panel::qdbus_service::service;

std::string utf8(const QString& text) { return text.toUtf8().toStdString(); }

// The caller's panel, held until drop; the caller's connection (`sender`,
// empty outside a D-Bus call) is remembered with it as one that may receive
// its signals.
class HeldPanel {
 public:
  HeldPanel(const std::string& uid, const QString& sender)
      : panel_(service().registry.hold(
            uid.c_str(), [&sender](panel_service::tagUIDWithNeedWakeFcitxUp& context) {
              panel_service::CallerNames::pid_of_t pid_of;
              // An Fcitx 4 identity's events wake the processes that
              // called with it.
              if (context.need_wake_fcitx_up) {
                pid_of = [](const std::string& name) {
                  return vexa::remote::qdbus_connection_unix_process_id(
                      QDBusConnection::sessionBus(), name);
                };
              }
              context.callers.add(utf8(sender).c_str(), pid_of);
            })) {}
  ~HeldPanel() { service().registry.drop(panel_); }
  HeldPanel(const HeldPanel&) = delete;
  HeldPanel& operator=(const HeldPanel&) = delete;
  IPanel* get() const { return panel_; }

 private:
  IPanel* panel_;
};

// The D-Bus serial of a received call. Qt 5 keeps it in the libdbus message
// its private part holds and shows it nowhere: the private part is read
// where Qt 5.15 lays it out (a list, six strings, then the libdbus
// message), and only after its six strings are found to be the message's
// own. 0 when the layout is not that one or the message not a received one.
uint32_t serial_of(const QDBusMessage& message) {
#if QT_VERSION >= QT_VERSION_CHECK(5, 0, 0) && QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
  static_assert(sizeof(QDBusMessage) == sizeof(void*));
  static_assert(sizeof(QString) == sizeof(void*) && sizeof(QList<QVariant>) == sizeof(void*));
  const char* d = *reinterpret_cast<const char* const*>(&message);
  if (d == nullptr) return 0;
  const QString texts[] = {message.service(), message.path(),         message.interface(),
                           message.member(),  message.errorMessage(), message.signature()};
  for (size_t i = 0; i < std::size(texts); ++i) {
    QString text = texts[i];
    const void* kept = *reinterpret_cast<const void* const*>(d + sizeof(void*) * (1 + i));
    if (kept != static_cast<const void*>(text.data_ptr())) return 0;
  }
  auto* raw = *reinterpret_cast<DBusMessage* const*>(d + sizeof(void*) * 7);
  if (raw == nullptr) return 0;
  const char* member = dbus_message_get_member(raw);
  if (member == nullptr || message.member() != QLatin1String(member)) return 0;
  return dbus_message_get_serial(raw);
#else
  (void)message;
  return 0;
#endif
}

// Until the D-Bus thread has taken the calls Qt had queued for it before
// now: Qt reads what came on the connection in one go, so a drop note the
// key's caller sent during a stall, which came with the key, decides first.
// At most kBound (the D-Bus thread may be ending).
void settle() {
  constexpr auto kBound = std::chrono::milliseconds(200);
  if (service().ending) return;  // the D-Bus thread takes nothing more
  InputServicePanelHandler* handler = nullptr;
  {
    std::lock_guard<std::mutex> lock(service().handler_mutex);
    handler = service().handler;
  }
  if (handler == nullptr) return;
  auto taken = std::make_shared<std::promise<void>>();
  std::future<void> done = taken->get_future();
  QMetaObject::invokeMethod(
      handler, [taken] { taken->set_value(); }, Qt::QueuedConnection);
  (void)done.wait_for(kBound);
}

}  // namespace

bool InputServicePanelHandler::admit() {
  if (!calledFromDBus()) return true;
  const QDBusConnection bus = connection();
  auto lookup = [&bus](const std::string& sender, uid_t& uid) {
    return vexa::remote::qdbus_connection_unix_user(bus, sender, uid);
  };
  std::string sender = utf8(message().service());
  if (service().callers.allowed(sender.c_str(), lookup)) {
    service().front_ends.seen(sender, [&bus](const std::string& name) {
      const QDBusReply<uint> pid = bus.interface()->servicePid(QString::fromStdString(name));
      const QDBusReply<uint> hotkey =
          bus.interface()->servicePid(QString::fromLatin1(vexa::panel::service::kHotkeyService));
      return !pid.isValid() || !hotkey.isValid() || pid.value() != hotkey.value();
    });
    return true;
  }
  sendErrorReply(QDBusError::AccessDenied, "the panel serves only its own user");
  return false;
}

// Every call of an identity runs on that identity's lane, in the order the
// calls came, beside the other identities' lanes: a call that waits for a
// hung engine holds neither the D-Bus thread nor another identity. Its
// answer (the list `work` returns: the return value, then the out
// arguments) is sent from the lane. A call from this process (no D-Bus
// message) runs here and its answer is returned.
std::optional<QVariantList> InputServicePanelHandler::serve(const char* method, const QString& uid,
                                                            Work work) {
  if (!admit()) return std::nullopt;
  std::string id = utf8(uid);
  VEXA_TRACE("InputServicePanelHandler::%s, uid: [%s] ", method, id.c_str());
  if (!calledFromDBus()) {
    HeldPanel panel(id, QString());
    return work(panel.get());
  }
  setDelayedReply(true);
  QDBusMessage call = message();
  QDBusConnection bus = connection();
  if (!service().lanes.post(id, [call, bus, id, work]() mutable {
        if (service().ending) {
          bus.send(call.createErrorReply(QDBusError::NoServer, "the panel service ends"));
          return;
        }
        QVariantList answer;
        {
          HeldPanel panel(id, call.service());
          answer = work(panel.get());
        }
        bus.send(call.createReply(answer));
      })) {
    VEXA_ERROR_LIMITED("a call of [%s] refused: its lane is full or the service ends ", method);
    bus.send(call.createErrorReply(QDBusError::LimitsExceeded,
                                   "the panel takes no more calls of this identity"));
  }
  return std::nullopt;
}

QString InputServicePanelHandler::AcquireEngineStat(const QString& uid, const QString& key,
                                                    int& ret) {
  auto answer = serve("AcquireEngineStat", uid, [key = utf8(key)](IPanel* panel) {
    std::string value;
    const int result = panel->acquire_engine_stat(key, value);
    return QVariantList{QString::fromStdString(value), result};
  });
  if (!answer) return {};
  ret = answer->at(1).toInt();
  return answer->at(0).toString();
}

QByteArray InputServicePanelHandler::AcquireRenderData(const QString& uid, const QString& name,
                                                       int& width, int& height, int& size,
                                                       int& ret) {
  auto answer = serve("AcquireRenderData", uid, [name = utf8(name)](IPanel* panel) {
    auto r = panel_service::acquire_render_data(panel, name);
    return QVariantList{
        QByteArray(reinterpret_cast<const char*>(r.data.data()), static_cast<int>(r.data.size())),
        r.width, r.height, r.size, r.ret};
  });
  if (!answer) return {};
  width = answer->at(1).toInt(), height = answer->at(2).toInt(), size = answer->at(3).toInt();
  ret = answer->at(4).toInt();
  return answer->at(0).toByteArray();
}

int InputServicePanelHandler::AcquireWindowRect(const QString& uid, const QString& name, int& y,
                                                int& width, int& height, int& ret) {
  auto answer = serve("AcquireWindowRect", uid, [name = utf8(name)](IPanel* panel) {
    auto r = panel_service::acquire_window_rect(panel, name);
    return QVariantList{r.x, r.y, r.width, r.height, r.ret};
  });
  if (!answer) return 0;
  y = answer->at(1).toInt(), width = answer->at(2).toInt(), height = answer->at(3).toInt();
  ret = answer->at(4).toInt();
  return answer->at(0).toInt();
}

// Answered from the screens Qt knows, not by a panel.
int InputServicePanelHandler::AcquireWorkarea(const QString& uid, int x, int y, int& y_, int& w,
                                              int& h, int& ret) {
  if (!admit()) return 0;
  VEXA_TRACE("InputServicePanelHandler::AcquireWorkArea, uid: [%s] ", utf8(uid).c_str());
  QScreen* screen = QGuiApplication::screenAt(QPoint(x, y));
  if (screen == nullptr && !QGuiApplication::screens().isEmpty()) {
    screen = QGuiApplication::screens().first();
  }
  if (screen == nullptr) {
    y_ = w = h = 0;
    ret = -1;
    return 0;
  }
  QRect area = screen->availableGeometry();
  y_ = area.top();
  w = area.right() - area.left() + 1;
  h = area.bottom() - area.top() + 1;
  ret = 0;
  return area.left();
}

namespace {
int first(const std::optional<QVariantList>& answer) {
  return answer && !answer->isEmpty() ? answer->at(0).toInt() : 0;
}
}  // namespace

int InputServicePanelHandler::CheckWindowVirtual(const QString& uid) {
  return first(serve("CheckWindowVirtual", uid,
                     [](IPanel* panel) { return QVariantList{panel->check_window_virtual()}; }));
}

int InputServicePanelHandler::Hide(const QString& uid, const QString& name) {
  if (!admit()) return 0;
  VEXA_TRACE("InputServicePanelHandler::Hide, uid: [%s], window name: [%s] ", utf8(uid).c_str(),
             utf8(name).c_str());
  return first(serve(
      "Hide", uid, [name = utf8(name)](IPanel* panel) { return QVariantList{panel->hide(name)}; }));
}

// A key on its identity's lane. Key traces carry the typed key: trace lines only.
int InputServicePanelHandler::key(const QString& uid, uint vk, bool down) {
  if (!admit()) return 0;
  const std::string id = utf8(uid);
  const char* method = down ? "KeyDown" : "KeyUp";
  VEXA_TRACE("InputServicePanelHandler::%s, uid: [%s] ", method, id.c_str());
  const int code = static_cast<int>(vk);
  auto run = [id, code, down, method](IPanel* panel) {
    const int ret = down ? panel->key_down(code) : panel->key_up(code);
    VEXA_TRACE("InputServicePanelHandler::%s, uid: [%s], key: [%d:%c], return code: [%d] ", method,
               id.c_str(), code, code, ret);
    return ret;
  };
  if (!calledFromDBus()) {
    HeldPanel panel(id, QString());
    return run(panel.get());
  }
  setDelayedReply(true);
  QDBusMessage call = message();
  QDBusConnection bus = connection();
  const std::string sender = utf8(call.service());
  const uint32_t serial = down ? serial_of(call) : 0;
  auto& fates = service().fates;
  // Known before any drop note of its caller (which comes behind it on the
  // same connection) is answered.
  if (serial != 0) fates.queued(sender, serial);
  if (!service().lanes.post(id, [call, bus, id, run, sender, serial, vk]() mutable {
        if (service().ending) {
          bus.send(call.createErrorReply(QDBusError::NoServer, "the panel service ends"));
          return;
        }
        auto& fates = service().fates;
        int ret = 0;
        if (serial != 0) settle();
        if (serial != 0 && !fates.start(sender, serial)) {
          // Its front-end gave up on it and passes it on: it never runs here.
          VEXA_TRACE("KeyDown given up by its caller before it began: not run ");
        } else {
          {
            HeldPanel panel(id, call.service());
            ret = run(panel.get());
            if (serial != 0 && ret != 1 && fates.owned(sender, serial) &&
                panel.get()->rewrite_engine_stat(vexa::panel::kCommitKeyKey,
                                                 std::to_string(static_cast<int>(vk)), true) == 0) {
              // Its front-end took it on this service's word while it ran:
              // what the input method did not take is committed as typed.
              VEXA_ERROR_LIMITED(
                  "KeyDown given up by its caller and not taken: committed as typed ");
              ret = 1;
            }
          }
          if (serial != 0 && fates.finish(sender, serial, ret == 1)) {
            VEXA_TRACE("KeyDown given up by its caller while it ran: kept by the input method ");
          }
        }
        bus.send(call.createReply(QVariantList{ret}));
      })) {
    VEXA_ERROR_LIMITED("a call of [%s] refused: its lane is full or the service ends ", method);
    if (serial != 0 && fates.start(sender, serial)) (void)fates.finish(sender, serial, false);
    bus.send(call.createErrorReply(QDBusError::LimitsExceeded,
                                   "the panel takes no more calls of this identity"));
  }
  return 0;
}

int InputServicePanelHandler::KeyDown(const QString& uid, uint vk) { return key(uid, vk, true); }
int InputServicePanelHandler::KeyUp(const QString& uid, uint vk) { return key(uid, vk, false); }

int InputServicePanelHandler::Mode(const QString& uid, const QString& mode,
                                   const QString& language) {
  return first(serve("Mode", uid, [mode = utf8(mode), language = utf8(language)](IPanel* panel) {
    return QVariantList{panel->mode(mode, language)};
  }));
}

int InputServicePanelHandler::Move(const QString& uid, const QString& name, int x, int y) {
  return first(serve("Move", uid, [name = utf8(name), x, y](IPanel* panel) {
    return QVariantList{panel->move(name, x, y)};
  }));
}

int InputServicePanelHandler::Page(const QString& uid, const QString& name, const QString& page) {
  return first(serve("Page", uid, [name = utf8(name), page = utf8(page)](IPanel* panel) {
    return QVariantList{panel->page(name, page)};
  }));
}

int InputServicePanelHandler::Resize(const QString& uid, const QString& name, int w, int h) {
  return first(serve("Resize", uid, [name = utf8(name), w, h](IPanel* panel) {
    return QVariantList{panel->resize(name, w, h)};
  }));
}

int InputServicePanelHandler::RewriteEngineStat(const QString& uid, const QString& key,
                                                const QString& value, bool replace) {
  const std::string name = utf8(key);
  if (name == vexa::panel::kDropKey && calledFromDBus()) {
    // Answered here, at once, beside the lane of the key it names: a key
    // not begun is dropped, one that runs is the input method's.
    if (!admit()) return 0;
    bool number = false;
    const qulonglong serial = value.toULongLong(&number);
    const int answer =
        number && serial != 0 && serial <= UINT32_MAX
            ? service().fates.drop(utf8(message().service()), static_cast<uint32_t>(serial))
            : panel_service::KeyFates::kNotApplied;
    VEXA_TRACE("a key given up by its caller: answered [%d] ", answer);
    return answer;
  }
  if (name.rfind(vexa::panel::kKeyDeadlinePrefix, 0) == 0 && calledFromDBus()) {
    // A caller's key deadline: this service judges no key late, and the
    // panel is not told.
    if (!admit()) return 0;
    return 0;
  }
  return first(serve("RewriteEngineStat", uid, [name, value = utf8(value), replace](IPanel* panel) {
    return QVariantList{panel->rewrite_engine_stat(name, value, replace)};
  }));
}

int InputServicePanelHandler::Show(const QString& uid, const QString& name) {
  return first(serve(
      "Show", uid, [name = utf8(name)](IPanel* panel) { return QVariantList{panel->show(name)}; }));
}

int InputServicePanelHandler::Skin(const QString& uid, const QString& skin) {
  return first(serve(
      "Skin", uid, [skin = utf8(skin)](IPanel* panel) { return QVariantList{panel->skin(skin)}; }));
}

int InputServicePanelHandler::TouchDown(const QString& uid, const QString& name, int x, int y) {
  return first(serve("TouchDown", uid, [name = utf8(name), x, y](IPanel* panel) {
    return QVariantList{panel->touch_down(name, x, y)};
  }));
}

int InputServicePanelHandler::TouchMove(const QString& uid, const QString& name, int x, int y) {
  return first(serve("TouchMove", uid, [name = utf8(name), x, y](IPanel* panel) {
    return QVariantList{panel->touch_move(name, x, y)};
  }));
}

int InputServicePanelHandler::TouchUp(const QString& uid, const QString& name, int x, int y) {
  return first(serve("TouchUp", uid, [name = utf8(name), x, y](IPanel* panel) {
    return QVariantList{panel->touch_up(name, x, y)};
  }));
}

void InputServicePanelHandler::BusDisconnected() {
  // The bus ends with the session: a normal shutdown, through the signal
  // thread (every other thread blocks SIGTERM).
  VEXA_TRACE("panel qdbus service lost its session bus, shutting down ");
  kill(getpid(), SIGTERM);
}
