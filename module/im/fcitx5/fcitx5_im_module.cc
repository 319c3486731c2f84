#include "fcitx5_im_module.h"

#include <fcitx-utils/key.h>
#include <fcitx-utils/log.h>
#include <fcitx/inputpanel.h>
#include <fcitx/statusarea.h>
#include <fcitx/text.h>
#include <fcitx/userinterfacemanager.h>
#include <unistd.h>

#include <ctime>
#include <vector>

#include "key_code.h"
#include "trace.h"
#include "vexa/utility/key.h"
#include "waylandfocuswindowhelper.h"
#ifdef VEXA_HAVE_SDBUS_PANEL
#include "vexa/panel_dbus/sdbus_panel.h"
#endif

std::unique_ptr<CFcitx5InputMethodModule> CFcitx5InputMethodModule::Create(
    const std::string& im_name, tagIMClass* imclass, im_event_handler_t handler, sd_bus* bus) {
  std::string identity, user_dir;
  if (!ResolveIdentity("fcitx5", im_name, identity, user_dir)) return nullptr;
  std::unique_ptr<CFcitx5InputMethodModule> m(
      new CFcitx5InputMethodModule(im_name, imclass, handler, bus));
  m->SetIdentity("fcitx5", identity, user_dir);
  m->m_wayland = std::make_unique<UKUIWaylandFocusWindowPositionHelper>();
#ifdef VEXA_HAVE_SDBUS_PANEL
  // The bus is lent as soon as a panel is acquired, so that the reload's own
  // reads already reach the service and its signals come on Fcitx 5's loop.
  if (bus != nullptr) {
    m->m_on_panel_acquired = [bus](vexa::panel::IPanel* panel) {
      vexa::panel::CSDBusPanel::setBus(bus, panel);
    };
  }
#endif
  return m;
}

CFcitx5InputMethodModule::CFcitx5InputMethodModule(const std::string& im_name, tagIMClass* imclass,
                                                   im_event_handler_t handler, sd_bus* bus)
    : CInputMethodModule(im_name, handler), m_imclass(imclass), m_bus(bus) {}

CFcitx5InputMethodModule::~CFcitx5InputMethodModule() { m_wayland.reset(); }

fcitx::InputContext* CFcitx5InputMethodModule::Target() const {
  return m_imclass != nullptr ? m_imclass->key_context.get() : nullptr;
}

long CFcitx5InputMethodModule::FrontendLong(const char* key, long fallback) const {
  return m_frontend_ini ? m_frontend_ini->GetLongValue("module", key, fallback) : fallback;
}

bool CFcitx5InputMethodModule::FrontendBool(const char* key, bool fallback) const {
  const char* value = m_frontend_ini ? m_frontend_ini->GetValue("module", key) : nullptr;
  if (value == nullptr || *value == '\0') return fallback;
  const std::string text = value;
  if (text.find_first_of("1tTyY") == 0) return true;
  return strcasecmp(value, "on") == 0;
}

void CFcitx5InputMethodModule::GetInputProgramName(std::string& name) {
  name.clear();
  fcitx::Instance* instance = m_imclass ? m_imclass->instance : nullptr;
  fcitx::InputContext* ic = instance ? instance->lastFocusedInputContext() : nullptr;
  if (ic == nullptr) return;
  name = ic->program();
  VEXA_TRACE("CFcitx5InputMethodModule::GetInputProgramName, name: [%s] ", name.c_str());
}

void CFcitx5InputMethodModule::OnPreedit(const char* text) {
  VEXA_TRACE("CFcitx5InputMethodModule::OnPreedit, text: [%s] ", text ? text : "nullptr");
  fcitx::InputContext* ic = Target();
  if (text == nullptr || ic == nullptr ||
      !ic->capabilityFlags().test(fcitx::CapabilityFlag::Preedit)) {
    return;
  }
  // The composition is not text of the application: Fcitx 5 must not commit
  // it into a window that loses the focus.
  fcitx::Text preedit;
  preedit.append(text, fcitx::TextFormatFlag::DontCommit);
  preedit.setCursor(static_cast<int>(preedit.textLength()));
  ic->inputPanel().setClientPreedit(preedit);
  ic->updatePreedit();
}

void CFcitx5InputMethodModule::OnActivate() {
  fcitx::Instance* instance = m_imclass ? m_imclass->instance : nullptr;
  if (!m_active && instance != nullptr && instance->lastFocusedInputContext() != nullptr) {
    CInputMethodModule::OnActivate();
  }
}

void CFcitx5InputMethodModule::OnDeactivate() { CInputMethodModule::OnDeactivate(); }

int CFcitx5InputMethodModule::CommitText(const std::string& text) {
  fcitx::InputContext* ic = Target();
  if (ic == nullptr) {
    // The context that typed the text is gone: committing it elsewhere would
    // put it where the user did not type.
    VEXA_ERROR("the input context of the commit is gone, %zu bytes dropped ", text.size());
    return 0;
  }
  VEXA_TRACE("func:[%s], ic display: [%s], ic program: [%s], fcitx5 will commit string: [%s] ",
             "CommitText", ic->display().c_str(), ic->program().c_str(), text.c_str());
  ic->commitString(text);
  return 0;
}

int CFcitx5InputMethodModule::ForwardKeySync(int vkey) {
  const int symbol = vexa::helper::ctrl_vkey_to_key_symbol(vkey);
  if (symbol == vexa::helper::kVoidKeySymbol) {
    VEXA_ERROR("acquire a Key_VoidSymbol from vkey code: [%d] ", vkey);
    return -2;
  }
  if (fcitx::InputContext* ic = Target()) {
    const fcitx::Key key(static_cast<fcitx::KeySym>(symbol));
    ic->forwardKey(key, false, 0);
    ic->forwardKey(key, true, 0);
  }
  return 0;
}

void CFcitx5InputMethodModule::ArmFlush(uint64_t usec) {
  if (m_imclass == nullptr || m_imclass->instance == nullptr) return;
  m_imclass->fake_key_timer = m_imclass->instance->eventLoop().addTimeEvent(
      CLOCK_MONOTONIC, fcitx::now(CLOCK_MONOTONIC) + usec, 0,
      [this](fcitx::EventSourceTime*, uint64_t) {
        OnCommit(nullptr);
        return true;
      });
}

int CFcitx5InputMethodModule::AfterSendFakeKey(int /*vkey*/) {
  const long timeout = FrontendLong("ResetSentFakeKeyFlagTimeout", 0);
  if (FrontendBool("DoResetSentFakeKeyFlagOnTimeout", false) && timeout >= 1) {
    ArmFlush(static_cast<uint64_t>(timeout));
  }
  return 0;
}

int CFcitx5InputMethodModule::RegisterTrayMenu(const std::string& name,
                                               void (*handler)(void* attachment),
                                               void* attachment) {
  fcitx::Instance* instance = m_imclass ? m_imclass->instance : nullptr;
  if (instance == nullptr) return 0;
  auto& ui = instance->userInterfaceManager();
  if (ui.lookupAction(name) != nullptr) {
    FCITX_DEBUG() << "There is already a relevant registration, and there is no need to "
                     "register again.";
    return 0;
  }
  auto& action = m_imclass->actions[name];
  if (!action) action = std::make_unique<fcitx::SimpleAction>();
  action->setShortText(name);
  action->connect<fcitx::SimpleAction::Activated>(
      [handler, attachment](fcitx::InputContext*) { handler(attachment); });
  const bool registered = ui.registerAction(name, action.get());
  FCITX_DEBUG() << "Register an action to UserInterfaceManager. register name : " << name
                << " return value : " << (registered ? 1 : 0);
  return 0;
}

int CFcitx5InputMethodModule::SetTrayMenuVisable(const std::string& name, bool visible) {
  FCITX_DEBUG() << "func :SetTrayMenuVisable visible name : " << name;
  fcitx::Instance* instance = m_imclass ? m_imclass->instance : nullptr;
  fcitx::InputContext* ic = instance ? instance->lastFocusedInputContext() : nullptr;
  if (!visible || ic == nullptr) return 0;
  fcitx::Action* action = instance->userInterfaceManager().lookupAction(name);
  if (action != nullptr) ic->statusArea().addAction(fcitx::StatusGroup::InputMethod, action);
  return 0;
}

void CFcitx5InputMethodModule::GetCursorRectangle(int& x, int& y, int& w, int& h) {
  fcitx::InputContext* ic = Target();
  if (ic == nullptr && m_imclass && m_imclass->instance) {
    ic = m_imclass->instance->lastFocusedInputContext();
  }
  if (ic == nullptr) {
    x = y = -1;
    return;
  }
  vexa::fcitx5::tagCursorInput in;
  if (m_wayland) {
    const auto [wx, wy] = m_wayland->focusWindowPosition();
    in.window_x = wx, in.window_y = wy, in.scale = m_wayland->scaleFactor();
  }
  const fcitx::Rect& r = ic->cursorRect();
  in.left = r.left(), in.top = r.top(), in.right = r.right(), in.bottom = r.bottom();
  in.app_on_wayland = ic->display().rfind("wayland", 0) == 0;
  if (m_panel != nullptr) {
    in.qt_platform = CachedEngineValue("runtime_env::QT_QPA_PLATFORM");
    in.gtk_backend = CachedEngineValue("runtime_env::GDK_BACKEND");
  }
  const vexa::fcitx5::tagCursorRect c = vexa::fcitx5::CursorRectangle(in);
  x = c.x, y = c.y, w = c.w, h = c.h;
  VEXA_TRACE(
      "func:[%s], cursor position from inputmethod framework and wayland wlcom . x:[%d], "
      "y:[%d], w:[%d], h:[%d]. ",
      "GetCursorRectangle", x, y, w, h);
}
