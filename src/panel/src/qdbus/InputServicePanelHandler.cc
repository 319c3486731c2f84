#include "qdbus/InputServicePanelHandler.h"

#include <QDBusConnectionInterface>
#include <QGuiApplication>
#include <QScreen>
#include <string>

#include "qdbus/qdbus_service.h"
#include "vexa/remote/qdbus_caller.h"
#include "vexa/trace/trace.h"

namespace {

using vexa::panel::IPanel;
namespace service = vexa::panel::service;

std::string utf8(const QString& text) { return text.toUtf8().toStdString(); }

// The caller's panel; the caller's connection (`sender`, empty outside a
// D-Bus call) is remembered with it as one that may receive its signals.
IPanel* panel_of(const std::string& uid, const QString& sender) {
  auto& registry = vexa::panel::qdbus_service::service().registry;
  return registry.acquire(uid.c_str(), [&sender](service::tagUIDWithNeedWakeFcitxUp& context) {
    service::CallerNames::pid_of_t pid_of;
    // An Fcitx 4 identity's events wake the processes that called with it.
    if (context.need_wake_fcitx_up) {
      pid_of = [](const std::string& name) {
        return vexa::remote::qdbus_connection_unix_process_id(QDBusConnection::sessionBus(), name);
      };
    }
    context.callers.add(utf8(sender).c_str(), pid_of);
  });
}

}  // namespace

bool InputServicePanelHandler::admit() {
  if (!calledFromDBus()) return true;
  const QDBusConnection bus = connection();
  auto lookup = [&bus](const std::string& sender, uid_t& uid) {
    return vexa::remote::qdbus_connection_unix_user(bus, sender, uid);
  };
  std::string sender = utf8(message().service());
  if (vexa::panel::qdbus_service::service().callers.allowed(sender.c_str(), lookup)) return true;
  sendErrorReply(QDBusError::AccessDenied, "the panel serves only its own user");
  return false;
}

IPanel* InputServicePanelHandler::begin(const char* method, const QString& uid) {
  if (!admit()) return nullptr;
  std::string id = utf8(uid);
  VEXA_TRACE("InputServicePanelHandler::%s, uid: [%s] ", method, id.c_str());
  return panel_of(id, calledFromDBus() ? message().service() : QString());
}

QString InputServicePanelHandler::AcquireEngineStat(const QString& uid, const QString& key,
                                                    int& ret) {
  IPanel* panel = begin("AcquireEngineStat", uid);
  if (panel == nullptr) return {};
  std::string value;
  ret = panel->acquire_engine_stat(utf8(key), value);
  return QString::fromStdString(value);
}

QByteArray InputServicePanelHandler::AcquireRenderData(const QString& uid, const QString& name,
                                                       int& width, int& height, int& size,
                                                       int& ret) {
  IPanel* panel = begin("AcquireRenderData", uid);
  if (panel == nullptr) return {};
  auto r = service::acquire_render_data(panel, utf8(name));
  width = r.width, height = r.height, size = r.size, ret = r.ret;
  return QByteArray(reinterpret_cast<const char*>(r.data.data()), static_cast<int>(r.data.size()));
}

int InputServicePanelHandler::AcquireWindowRect(const QString& uid, const QString& name, int& y,
                                                int& width, int& height, int& ret) {
  IPanel* panel = begin("AcquireWindowRect", uid);
  if (panel == nullptr) return 0;
  auto r = service::acquire_window_rect(panel, utf8(name));
  y = r.y, width = r.width, height = r.height, ret = r.ret;
  return r.x;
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

int InputServicePanelHandler::CheckWindowVirtual(const QString& uid) {
  IPanel* panel = begin("CheckWindowVirtual", uid);
  if (panel == nullptr) return 0;
  return panel->check_window_virtual();
}

int InputServicePanelHandler::Hide(const QString& uid, const QString& name) {
  if (!admit()) return 0;
  std::string id = utf8(uid), window = utf8(name);
  VEXA_TRACE("InputServicePanelHandler::Hide, uid: [%s], window name: [%s] ", id.c_str(),
             window.c_str());
  return panel_of(id, calledFromDBus() ? message().service() : QString())->hide(window);
}

// Key traces carry the typed key: trace lines only.
int InputServicePanelHandler::key(const QString& uid, uint vk, bool down) {
  if (!admit()) return 0;
  std::string id = utf8(uid);
  const char* method = down ? "KeyDown" : "KeyUp";
  VEXA_TRACE("InputServicePanelHandler::%s, uid: [%s] ", method, id.c_str());
  IPanel* panel = panel_of(id, calledFromDBus() ? message().service() : QString());
  int code = static_cast<int>(vk);
  int ret = down ? panel->key_down(code) : panel->key_up(code);
  VEXA_TRACE("InputServicePanelHandler::%s, uid: [%s], key: [%d:%c], return code: [%d] ", method,
             id.c_str(), code, code, ret);
  return ret;
}

int InputServicePanelHandler::KeyDown(const QString& uid, uint vk) { return key(uid, vk, true); }
int InputServicePanelHandler::KeyUp(const QString& uid, uint vk) { return key(uid, vk, false); }

int InputServicePanelHandler::Mode(const QString& uid, const QString& mode,
                                   const QString& language) {
  IPanel* panel = begin("Mode", uid);
  if (panel == nullptr) return 0;
  return panel->mode(utf8(mode), utf8(language));
}

int InputServicePanelHandler::Move(const QString& uid, const QString& name, int x, int y) {
  IPanel* panel = begin("Move", uid);
  if (panel == nullptr) return 0;
  return panel->move(utf8(name), x, y);
}

int InputServicePanelHandler::Page(const QString& uid, const QString& name, const QString& page) {
  IPanel* panel = begin("Page", uid);
  if (panel == nullptr) return 0;
  return panel->page(utf8(name), utf8(page));
}

int InputServicePanelHandler::Resize(const QString& uid, const QString& name, int w, int h) {
  IPanel* panel = begin("Resize", uid);
  if (panel == nullptr) return 0;
  return panel->resize(utf8(name), w, h);
}

int InputServicePanelHandler::RewriteEngineStat(const QString& uid, const QString& key,
                                                const QString& value, bool replace) {
  IPanel* panel = begin("RewriteEngineStat", uid);
  if (panel == nullptr) return 0;
  return panel->rewrite_engine_stat(utf8(key), utf8(value), replace);
}

int InputServicePanelHandler::Show(const QString& uid, const QString& name) {
  IPanel* panel = begin("Show", uid);
  if (panel == nullptr) return 0;
  return panel->show(utf8(name));
}

int InputServicePanelHandler::Skin(const QString& uid, const QString& skin) {
  IPanel* panel = begin("Skin", uid);
  if (panel == nullptr) return 0;
  return panel->skin(utf8(skin));
}

int InputServicePanelHandler::TouchDown(const QString& uid, const QString& name, int x, int y) {
  IPanel* panel = begin("TouchDown", uid);
  if (panel == nullptr) return 0;
  return panel->touch_down(utf8(name), x, y);
}

int InputServicePanelHandler::TouchMove(const QString& uid, const QString& name, int x, int y) {
  IPanel* panel = begin("TouchMove", uid);
  if (panel == nullptr) return 0;
  return panel->touch_move(utf8(name), x, y);
}

int InputServicePanelHandler::TouchUp(const QString& uid, const QString& name, int x, int y) {
  IPanel* panel = begin("TouchUp", uid);
  if (panel == nullptr) return 0;
  return panel->touch_up(utf8(name), x, y);
}
