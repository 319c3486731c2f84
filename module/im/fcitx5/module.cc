#include "module.h"

#include <dbus_public.h>
#include <fcitx-utils/log.h>
#include <fcitx/inputcontextmanager.h>
#include <fcitx/inputmethodentry.h>
#include <systemd/sd-bus.h>

#include <ctime>

#include "key_code.h"
#include "trace.h"
#include "vexa/utility/key.h"

VEXAModuleIMFcitx5::VEXAModuleIMFcitx5(fcitx::Instance* instance) : m_instance(instance) {
  m_dbus_addon = instance->addonManager().addon("dbus", true);
  m_dbus_looked_up = true;
  if (m_dbus_addon != nullptr) m_bus = m_dbus_addon->call<fcitx::IDBusModule::bus>();
  m_imclass = std::make_unique<tagIMClass>();
  m_imclass->instance = instance;
  VEXA_TRACE("func:%s, m_imclass: [%p], bus native Handle: [%p] ", "VEXAModuleIMFcitx5",
             static_cast<void*>(m_imclass.get()), m_bus ? m_bus->nativeHandle() : nullptr);
}

VEXAModuleIMFcitx5::~VEXAModuleIMFcitx5() {
  if (CFcitx5InputMethodModule* m = Module()) {
    m->OnDeactivate();
    m->Save();
    m->Reset();
    m->HideUI(true);
    m_imclass->fake_key_timer.reset();
    m_imclass->im_module.reset();
  }
  m_imclass.reset();
  m_merger_timer.reset();
  m_delay_timer.reset();
}

void VEXAModuleIMFcitx5::activate(const fcitx::InputMethodEntry& entry,
                                  fcitx::InputContextEvent& event) {
  FCITX_INFO() << "VEXAModuleIMFcitx5::activate";
  if (Module() == nullptr) {
    VEXA_TRACE("func:%s, will new CFcitx5InputMethodModule ", "activate");
    sd_bus* bus = m_bus ? static_cast<sd_bus*>(m_bus->nativeHandle()) : nullptr;
    m_imclass->im_module =
        CFcitx5InputMethodModule::Create(entry.uniqueName(), m_imclass.get(), __event_handler, bus);
    if (Module() == nullptr) return;  // keys pass to the application
  } else {
    VEXA_TRACE("func:%s, im_module is not nullptr will skip new and reload ", "activate");
  }
  if (entry.uniqueName() == Module()->ImName()) {
    m_imclass->key_context = event.inputContext()->watch();
  }
  if (!Module()->IsReloaded()) {
    VEXA_TRACE("func:%s, will do reload ", "activate");
    Module()->Reload(true, false, true);
  }
  ArmMerger(true);
}

bool VEXAModuleIMFcitx5::OtherContextUsesIm(fcitx::InputContext* own) const {
  bool used = false;
  const std::string& name = Module()->ImName();
  m_instance->inputContextManager().foreachFocused([&](fcitx::InputContext* ic) {
    if (ic == nullptr || ic == own) return true;
    const fcitx::InputMethodEntry* entry = m_instance->inputMethodEntry(ic);
    if (entry == nullptr || entry->uniqueName() != name) return true;
    VEXA_TRACE("func:%s, ic: [%p], entry: [%s] ", "operator()", static_cast<void*>(ic),
               entry->uniqueName().c_str());
    used = true;
    return false;
  });
  return used;
}

void VEXAModuleIMFcitx5::deactivate(const fcitx::InputMethodEntry&,
                                    fcitx::InputContextEvent& event) {
  FCITX_INFO() << "VEXAModuleIMFcitx5::deactivate";
  if (Module() == nullptr) {
    VEXA_TRACE("func:%s, im_module is nullptr, skip ", "deactivate");
    return;
  }
  // Another input method takes this context (the Shift tap of Fcitx 5's
  // AltTriggerKeys among others): the composition is committed first.
  if (event.type() == fcitx::EventType::InputContextSwitchInputMethod) Module()->CommitOnSwitch();
  if (OtherContextUsesIm(event.inputContext())) {
    VEXA_TRACE("func:%s, has window may use current im, skip ", "deactivate");
    return;
  }
  ArmMerger(false);
}

// Only the last activate or deactivate of a burst takes effect, 50 ms later.
void VEXAModuleIMFcitx5::ArmMerger(bool activating) {
  const int wanted = activating ? 1 : 2;
  VEXA_TRACE("func:%s, current state: [%d] ", activating ? "activate" : "deactivate",
             m_merger_state);
  m_merger_state = wanted;
  m_merger_timer = m_instance->eventLoop().addTimeEvent(
      CLOCK_MONOTONIC, fcitx::now(CLOCK_MONOTONIC) + m_merger_interval_ms * 1000, 0,
      [this, activating](fcitx::EventSourceTime*, uint64_t) {
        if (activating) {
          onSignalMergerTimeoutActivate();
        } else {
          onSignalMergerTimeoutDeactivate();
        }
        return true;
      });
}

void VEXAModuleIMFcitx5::onSignalMergerTimeoutActivate() {
  VEXA_TRACE("func:%s, signal merger timeout for activate ", "onSignalMergerTimeoutActivate");
  if (m_merger_state != 1) return;
  m_merger_state = 0;
  doRealActivate();
}

void VEXAModuleIMFcitx5::onSignalMergerTimeoutDeactivate() {
  VEXA_TRACE("func:%s, signal merger timeout for deactivate ", "onSignalMergerTimeoutDeactivate");
  if (m_merger_state != 2) return;
  m_merger_state = 0;
  doRealDeactivate();
}

void VEXAModuleIMFcitx5::doRealActivate() {
  CFcitx5InputMethodModule* m = Module();
  if (m == nullptr) return;
  const long delay = m->FrontendLong("ShowHideDelayTimeout", 1);
  m_delay_timer = m_instance->eventLoop().addTimeEvent(
      CLOCK_MONOTONIC, fcitx::now(CLOCK_MONOTONIC) + static_cast<uint64_t>(delay < 0 ? 0 : delay),
      0, [this](fcitx::EventSourceTime*, uint64_t) {
        if (CFcitx5InputMethodModule* module = Module()) {
          module->OnActivate();
          module->ShowUI();
        }
        return true;
      });
}

void VEXAModuleIMFcitx5::doRealDeactivate() {
  CFcitx5InputMethodModule* m = Module();
  if (m == nullptr) return;
  m->Reset();
  if (m->IsReloaded()) m->Save();
  const long delay = m->FrontendLong("ShowHideDelayTimeout", 1);
  m_delay_timer = m_instance->eventLoop().addTimeEvent(
      CLOCK_MONOTONIC, fcitx::now(CLOCK_MONOTONIC) + static_cast<uint64_t>(delay < 0 ? 0 : delay),
      0, [this](fcitx::EventSourceTime*, uint64_t) {
        if (CFcitx5InputMethodModule* module = Module()) {
          module->OnDeactivate();
          module->HideUI(true);
        }
        return true;
      });
}

void VEXAModuleIMFcitx5::keyEvent(const fcitx::InputMethodEntry& entry, fcitx::KeyEvent& event) {
  CFcitx5InputMethodModule* m = Module();
  if (m == nullptr || entry.uniqueName() != m->ImName()) return;
  const fcitx::Key& raw = event.rawKey();
  const uint32_t states = static_cast<uint32_t>(raw.states());
  // Super, Hyper and Meta have no place in a virtual-key code: without them
  // the panel would see Super+a as "a".
  if (vexa::fcitx5::HasForeignModifier(states)) return;
  if (!m->IsReloaded()) {
    VEXA_TRACE("func:%s, will do reload ", "keyEvent");
    m->Reload(true, false, true);
  }
  m_imclass->key_context = event.inputContext()->watch();
  m->OnActivate();
  m->ShowUI();
  const int code = vexa::fcitx5::KeyCode(static_cast<uint32_t>(raw.sym()), states);
  if (event.isRelease()) {
    keyRelease(event, code);
  } else {
    keyPress(event, code);
  }
}

void VEXAModuleIMFcitx5::keyPress(fcitx::KeyEvent& event, int code) {
  FCITX_DEBUG() << "func: keyPress receive a key pressed, vkey code: [" << code
                << "], code of key: [" << event.key().code() << "], states of key: ["
                << static_cast<uint32_t>(event.key().states()) << "], symbol of key: ["
                << event.key().sym() << "], code of raw key: [" << event.rawKey().code()
                << "], states of raw key: [" << static_cast<uint32_t>(event.rawKey().states())
                << "], symbol of raw key: [" << event.rawKey().sym() << "]";
  const int result = Module()->OnKeyDown(code);
  if (result == 1) {
    event.filterAndAccept();
    FCITX_DEBUG() << " HANDLED, receive a key pressed, key code: [" << code << "]";
  } else if (result == 0) {
    FCITX_DEBUG() << " UNHANDLED, receive a key pressed, key code: [" << code << "]";
  } else {
    FCITX_DEBUG() << " IGNORE, receive a key pressed, vkey code: [" << code << "]";
  }
}

void VEXAModuleIMFcitx5::keyRelease(fcitx::KeyEvent& event, int code) {
  FCITX_DEBUG() << "func: keyRelease receive a key releaseed, vkey code: [" << code << "]";
  CFcitx5InputMethodModule* m = Module();
  const int result = m->OnKeyUp(code);
  if (result == 1) {
    event.filterAndAccept();
    FCITX_DEBUG() << " HANDLED, receive a key released, key code: [" << code << "]";
  } else if (result == 0) {
    FCITX_DEBUG() << " UNHANDLED, receive a key released, key code: [" << code << "]";
    // The release of a key the module simulated: what waited for it goes now.
    if (m->IsFakeKey(vexa::helper::raw_vkey_code(code))) m->ArmFlush(10);
  } else if (result == 2) {
    FCITX_DEBUG() << " IGNORE, receive a key releaseed, vkey code: [" << code << "]";
  } else {
    FCITX_DEBUG() << " ERROR on key released, key code: [" << code << "]";
  }
}

void VEXAModuleIMFcitx5::reset(const fcitx::InputMethodEntry& entry, fcitx::InputContextEvent&) {
  FCITX_DEBUG() << "VEXAModuleIMFcitx5::reset";
  CFcitx5InputMethodModule* m = Module();
  if (m != nullptr && entry.uniqueName() == m->ImName()) m->Save();
}

void VEXAModuleIMFcitx5::save() {
  FCITX_DEBUG() << "VEXAModuleIMFcitx5::save";
  if (CFcitx5InputMethodModule* m = Module()) m->Save();
}

void VEXAModuleIMFcitx5::reloadConfig() {
  FCITX_DEBUG() << "VEXAModuleIMFcitx5::reloadConfig";
  CFcitx5InputMethodModule* m = Module();
  if (m == nullptr) return;
  m->Save();
  if (!m->IsReloaded()) m->Reload(true, false, true);
}

fcitx::AddonInstance* VEXAModuleIMFcitx5Factory::create(fcitx::AddonManager* manager) {
  return new VEXAModuleIMFcitx5(manager->instance());
}

FCITX_ADDON_FACTORY(VEXAModuleIMFcitx5Factory)
