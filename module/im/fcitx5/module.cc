#include "module.h"

#include <dbus_public.h>
#include <fcitx-utils/dbus/message.h>
#include <fcitx-utils/log.h>
#include <fcitx/globalconfig.h>
#include <fcitx/inputcontextmanager.h>
#include <fcitx/inputmethodentry.h>
#include <fcitx/inputmethodmanager.h>
#include <fcitx/statusarea.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "key_code.h"
#include "service_start.h"
#include "vexa/im/key_queue.h"
#include "vexa/panel/ipanel.h"
#include "vexa/remote/retry.h"
#include "vexa/trace/site_limit.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/identity.h"
#include "vexa/utility/key.h"

namespace {

// Window events kept while their reads are on their way.
constexpr size_t kMaxWindowEvents = 32;
// The add-on's name in Fcitx 5 (its input methods name it as their add-on),
// and the panel service's name on the bus.
constexpr char kAddonName[] = "vexa";
constexpr char kPanelService[] = "com.vexa.panel";
// The input method of a key held for no input method (it is only passed on).
constexpr char kNoInputMethod[] = "-";

// A letter with no modifier or lock but Num Lock: the key the service
// composes in a mode that composes letters.
bool PlainLetter(const fcitx::Key& key) {
  const auto states = static_cast<uint32_t>(key.states());
  constexpr auto kAllowed = static_cast<uint32_t>(fcitx::KeyState::NumLock);
  const auto sym = static_cast<uint32_t>(key.sym());
  return (states & ~kAllowed) == 0 && sym >= 'a' && sym <= 'z';
}

vexa::remote::tagAsyncOptions Within(int timeout_ms) {
  vexa::remote::tagAsyncOptions options;
  options.timeout_ms = timeout_ms;
  return options;
}

}  // namespace

VEXAModuleIMFcitx5::VEXAModuleIMFcitx5(fcitx::Instance* instance) : m_instance(instance) {
  m_dbus_addon = instance->addonManager().addon("dbus", true);
  m_dbus_looked_up = true;
  if (m_dbus_addon != nullptr) m_bus = m_dbus_addon->call<fcitx::IDBusModule::bus>();
  m_imclass = std::make_unique<tagIMClass>();
  m_imclass->instance = instance;
  m_imclass->window_events = [this](tagWindowEvent event) { OnWindowEvent(std::move(event)); };
  m_imclass->service_commit = [this] { return ServiceCommit(); };
  m_imclass->service_gone = [this] { OnServiceGone(); };
  m_imclass->commit_text = [this](fcitx::InputContext* ic, const std::string& text) {
    CommitTo(ic, text);
  };
  m_key_watcher = instance->watchEvent(
      fcitx::EventType::InputContextKeyEvent, fcitx::EventWatcherPhase::PreInputMethod,
      [this](fcitx::Event& event) { HoldOtherKey(static_cast<fcitx::KeyEvent&>(event)); });
  m_dispatcher.attach(&instance->eventLoop());
  // Fcitx 5 knows its input methods once it has loaded every add-on.
  m_load_event = instance->eventLoop().addDeferEvent([this](fcitx::EventSource*) {
    StartServiceAtLoad();
    return true;
  });
  m_key_warmup = std::thread([this] {
    std::string probe = "vexa#im.module=fcitx5";
    (void)vexa::helper::signature_uid_with_comment(probe);
    m_dispatcher.schedule([this] { OnKeyReady(); });
  });
  VEXA_TRACE("func:%s, m_imclass: [%p], bus native Handle: [%p] ", "VEXAModuleIMFcitx5",
             static_cast<void*>(m_imclass.get()), m_bus ? m_bus->nativeHandle() : nullptr);
}

VEXAModuleIMFcitx5::~VEXAModuleIMFcitx5() {
  if (m_key_warmup.joinable()) m_key_warmup.join();
  // No answer wanted any more.
  m_load_event.reset();
  m_start_retry.reset();
  m_service_start.reset();
  m_start_call.reset();
  m_mode_call.reset();
  m_window_reads.reset();
  m_drop_call.reset();
  m_key_watcher.reset();
  m_key_due.reset();
  m_keys.Clear();
  m_key_sides.clear();
  m_window_events.clear();
  m_imclass->window_events = nullptr;
  m_imclass->service_commit = nullptr;
  m_imclass->service_gone = nullptr;
  m_imclass->commit_text = nullptr;
  if (CFcitx5InputMethodModule* m = Module()) {
    // When Fcitx 5 goes because its bus went (the session ends) nothing is
    // sent on the closed connection; when the panel service went first, no
    // new one is started only to be told that Fcitx 5 leaves.
    if (!BusOpen() || m->PanelServiceGone()) {
      m->DropPanel();
    } else {
      m->OnDeactivate();
      m->Save();
      m->Reset();
      m->HideUI(true);
    }
    m_imclass->fake_key_timer.reset();
    m_imclass->im_module.reset();
  }
  m_imclass.reset();
  m_merger_timer.reset();
  m_delay_timer.reset();
}

vexa::panel::CPanelCaller* VEXAModuleIMFcitx5::Caller() {
  CFcitx5InputMethodModule* m = Module();
  sd_bus* bus = m_bus != nullptr ? static_cast<sd_bus*>(m_bus->nativeHandle()) : nullptr;
  if (m == nullptr || bus == nullptr) return nullptr;
  if (m_caller == nullptr || m_caller_bus != bus || m_caller->Uid() != m->FullUid()) {
    // Calls on their way keep their own hold of the bus.
    m_caller = vexa::panel::CPanelCaller::OnSdBus(bus, m->FullUid(), "");
    m_caller_bus = bus;
  }
  return m_caller.get();
}

bool VEXAModuleIMFcitx5::BusOpen() const {
  auto* bus = m_bus != nullptr ? static_cast<sd_bus*>(m_bus->nativeHandle()) : nullptr;
  return bus == nullptr || sd_bus_is_open(bus) > 0;
}

void VEXAModuleIMFcitx5::activate(const fcitx::InputMethodEntry& entry,
                                  fcitx::InputContextEvent& event) {
  FCITX_INFO() << "VEXAModuleIMFcitx5::activate";
  m_pressed.Forget(reinterpret_cast<uintptr_t>(event.inputContext()));
  m_keys.ForgetMode();
  if (Module() == nullptr && !m_key_ready) {
    // The identity key is still being read, or made and written to disk (the
    // first time, a sync that a slow disk makes long): the activation goes on
    // once it is there (OnKeyReady). Keys meanwhile wait with it.
    VEXA_TRACE("func:%s, the activation waits for the identity key ", "activate");
    m_pending_im = entry.uniqueName();
    m_pending_context = event.inputContext()->watch();
    return;
  }
  ActivateIn(entry.uniqueName(), event.inputContext());
}

void VEXAModuleIMFcitx5::OnKeyReady() {
  if (m_key_warmup.joinable()) m_key_warmup.join();
  m_key_ready = true;
  const std::string im = std::move(m_pending_im);
  m_pending_im.clear();
  fcitx::InputContext* ic = m_pending_context.get();
  m_pending_context.unwatch();
  // Only in a focused context that still has the input method the activation
  // was for: the one activated last, else the one whose keys wait, else any
  // (the focus may have moved on meanwhile); without one the keys that waited
  // go where Fcitx 5 would have sent them.
  ic = FocusedWithIm(im, ic, ComposingContext());
  if (im.empty() || ic == nullptr) {
    ReplayKeys(false);
    return;
  }
  ActivateIn(im, ic);
  if (CFcitx5InputMethodModule* m = Module()) {
    for (const vexa::im::tagKeyEntry& entry : m_keys.Entries()) {
      if (entry.kind == vexa::im::KeyEntryKind::kKey && !entry.held) {
        m->NoteKeyEvent(entry.key.code, entry.key.release);
      }
    }
  }
  // The keys that waited go to the service once it answers its first call;
  // without such a call, now.
  if (m_start_call == nullptr && !m_keys.Empty()) ReplayNext();
}

void VEXAModuleIMFcitx5::StartServiceAtLoad() {
  if (m_bus == nullptr || Module() != nullptr || !BusOpen()) return;
  int timeout_ms = 0;
  if (!vexa::fcitx5::ShouldStartAtLoad(m_instance->inputMethodManager(), kAddonName, timeout_ms)) {
    return;
  }
  VEXA_TRACE("func:%s, the panel service is asked for at load ", "StartServiceAtLoad");
  vexa::fcitx5::HandDisplayToActivation(*m_bus, "");
  AskServiceStart(timeout_ms);
}

void VEXAModuleIMFcitx5::AskServiceStart(int timeout_ms) {
  ++m_load_starts;
  fcitx::dbus::Message call = vexa::fcitx5::ServiceStartCall(*m_bus, kPanelService);
  m_service_start = call.callAsync(
      static_cast<uint64_t>(timeout_ms) * 1000, [this, timeout_ms](fcitx::dbus::Message& reply) {
        const bool ok = !reply.isError();
        OnServiceStartAnswer(ok, ok ? "" : reply.errorName(), timeout_ms);
        return true;
      });
}

void VEXAModuleIMFcitx5::OnServiceStartAnswer(bool ok, const std::string& error, int timeout_ms) {
  if (ok) {
    FCITX_INFO() << "vexa: the panel service is up, asked for at load";
    return;
  }
  VEXA_ERROR("func:%s, the panel service did not start: [%s] ", "OnServiceStartAnswer",
             error.c_str());
  if (m_load_starts >= kStartAttempts) return;
  // Asked again on the next turn of the loop (the call's slot is still in
  // use here), unless an activation asked for the service meanwhile.
  m_start_retry = m_instance->eventLoop().addTimeEvent(
      CLOCK_MONOTONIC, fcitx::now(CLOCK_MONOTONIC), 0,
      [this, timeout_ms](fcitx::EventSourceTime*, uint64_t) {
        if (m_start_call == nullptr && Module() == nullptr && BusOpen())
          AskServiceStart(timeout_ms);
        return true;
      });
}

void VEXAModuleIMFcitx5::ServeCurrentIm() {
  CFcitx5InputMethodModule* m = Module();
  if (m == nullptr) return;
  fcitx::InputContext* ic = FocusedWithIm(m->ImName(), m_instance->lastFocusedInputContext());
  if (ic == nullptr) return;
  // A deactivation that came while the service started is overtaken: the
  // context still has the input method.
  if (m_merger_state == 2) m_merger_state = 0;
  m_shown = true;
  if (m_keys.Empty()) m_imclass->key_context = ic->watch();
}

fcitx::InputContext* VEXAModuleIMFcitx5::FocusedWithIm(const std::string& im,
                                                       fcitx::InputContext* first,
                                                       fcitx::InputContext* second) const {
  const auto uses_im = [this, &im](fcitx::InputContext* context) {
    const fcitx::InputMethodEntry* entry =
        context != nullptr && context->hasFocus() ? m_instance->inputMethodEntry(context) : nullptr;
    return entry != nullptr && entry->uniqueName() == im;
  };
  if (uses_im(first)) return first;
  if (uses_im(second)) return second;
  fcitx::InputContext* found = nullptr;
  m_instance->inputContextManager().foreachFocused([&](fcitx::InputContext* context) {
    if (!uses_im(context)) return true;
    found = context;
    return false;
  });
  return found;
}

void VEXAModuleIMFcitx5::ActivateIn(const std::string& im_name, fcitx::InputContext* ic) {
  if (Module() == nullptr) {
    VEXA_TRACE("func:%s, will new CFcitx5InputMethodModule ", "activate");
    if (m_key_warmup.joinable()) m_key_warmup.join();
    sd_bus* bus = m_bus ? static_cast<sd_bus*>(m_bus->nativeHandle()) : nullptr;
    m_imclass->im_module =
        CFcitx5InputMethodModule::Create(im_name, m_imclass.get(), __event_handler, bus);
    if (Module() == nullptr) return;  // keys pass to the application
  } else {
    VEXA_TRACE("func:%s, im_module is not nullptr will skip new and reload ", "activate");
  }
  if (im_name == Module()->ImName()) {
    // The focus moved on before the old context's focus-out came: what was
    // composed there is dropped now, not continued in this context.
    fcitx::InputContext* typed_in = ComposingContext();
    if (typed_in != nullptr && typed_in != ic && Module()->IsReloaded()) ResetModule();
    // While keys wait, the commits and windows that come back are those of
    // the oldest one's context (Deliver); the next key typed here points
    // them here.
    if (m_keys.Empty()) m_imclass->key_context = ic->watch();
  }
  if (!Module()->IsReloaded()) {
    VEXA_TRACE("func:%s, will do reload ", "activate");
    Module()->WithholdWindowsOnRoute();
    (void)PanelReady();
  }
  // Fcitx 5 empties the input method's part of a context's status area when
  // the context leaves the input method or the focus: the tray entries go
  // back in with every activation, for the context activated.
  for (const auto& [name, action] : m_imclass->actions) {
    if (!action->name().empty()) {
      ic->statusArea().addAction(fcitx::StatusGroup::InputMethod, action.get());
    }
  }
  ArmMerger(true);
}

bool VEXAModuleIMFcitx5::PanelReady() {
  CFcitx5InputMethodModule* m = Module();
  if (m->IsReloaded() && m->PanelServiceGone()) {
    // The service left: the next one is started without waiting for it.
    VEXA_TRACE("func:%s, the panel service left ", "PanelReady");
    m->DropPanel();
  }
  if (m->IsReloaded()) {
    m->EnsurePanel();
    return m->IsReloaded();
  }
  if (m_start_call != nullptr) return false;  // started, not answered yet
  int timeout_ms = 0;
  vexa::panel::CPanelCaller* caller = Caller();
  if (caller == nullptr || !m->PanelIsBusService(timeout_ms)) {
    m->Reload(true, false, true);  // an in-process panel, or no bus of Fcitx 5 to wait on
    return m->IsReloaded();
  }
  if (m_start_failed_at != std::chrono::steady_clock::time_point{} &&
      std::chrono::steady_clock::now() - m_start_failed_at < vexa::remote::kActivationBackoff) {
    return false;
  }
  m_start_attempts = 0;
  if (m_bus != nullptr) {
    fcitx::InputContext* ic = m_instance->lastFocusedInputContext();
    vexa::fcitx5::HandDisplayToActivation(*m_bus, ic != nullptr ? ic->display() : "");
  }
  if (!AskForService(caller, timeout_ms)) {
    m->Reload(true, false, true);
    return m->IsReloaded();
  }
  return false;
}

bool VEXAModuleIMFcitx5::AskForService(vexa::panel::CPanelCaller* caller, int timeout_ms) {
  // The first call of the identity goes out without waiting: the bus starts
  // the service for it, and the service sets the identity up before it
  // answers. The reload that follows finds both ready.
  vexa::remote::tagFailure failure;
  m_start_call = caller->AcquireEngineStat(
      "supported_modals", Within(timeout_ms),
      [this](bool ok, const vexa::remote::tagReply& reply, const vexa::remote::tagFailure& why) {
        OnServiceStarted(ok, reply, why);
      },
      failure);
  if (m_start_call == nullptr) {
    VEXA_ERROR("func:%s, the panel service cannot be asked to start: [%s] ", "AskForService",
               failure.message.c_str());
    return false;
  }
  ++m_start_attempts;
  VEXA_TRACE("func:%s, the panel service is asked for the identity ", "AskForService");
  // The reload's settings and plug-ins need no answer: they load while the
  // service starts (which takes tens of milliseconds) instead of after its
  // first answer; not right behind the switch, which keeps Fcitx 5 busy too.
  m_prereload_event = m_instance->eventLoop().addTimeEvent(
      CLOCK_MONOTONIC, fcitx::now(CLOCK_MONOTONIC) + kPreReloadDelayMs * 1000, 0,
      [this](fcitx::EventSourceTime*, uint64_t) {
        if (m_start_call != nullptr && !m_prereloaded && Module() != nullptr) {
          Module()->PreReload();
          m_prereloaded = true;
        }
        return true;
      });
  return true;
}

void VEXAModuleIMFcitx5::OnServiceStarted(bool ok, const vexa::remote::tagReply& reply,
                                          const vexa::remote::tagFailure& failure) {
  m_start_call.reset();
  if (!ok && !failure.unreadable_reply) {
    VEXA_ERROR("func:%s, the panel service did not start: [%s] ", "OnServiceStarted",
               failure.name.c_str());
    // A service that died or failed while starting, or that a busy machine
    // keeps from answering within the start's bound (no answer), is asked
    // again at once, a few times, while the keys typed meanwhile wait: one
    // crash or one slow start costs the user no word. A start still on its
    // way at the bus daemon is joined by the call asked again.
    CFcitx5InputMethodModule* m = Module();
    vexa::panel::CPanelCaller* caller = Caller();
    int timeout_ms = 0;
    if (m_start_attempts < kStartAttempts && m != nullptr && caller != nullptr &&
        m->PanelIsBusService(timeout_ms) && AskForService(caller, timeout_ms)) {
      return;
    }
    ServiceStarted(false);
    return;
  }
  // An answer that cannot be read names no modes.
  const bool supported = ok && reply.ret == 0;
  const std::string modes = supported ? reply.value : "";
  // The reload takes the modes from this answer instead of asking again.
  CFcitx5InputMethodModule* m = Module();
  if (m != nullptr && supported) m->NoteSupportedModes(modes.c_str());
  if (!SetModeAhead(modes) && !ReadAhead()) ServiceStarted(true);
}

bool VEXAModuleIMFcitx5::SetModeAhead(const std::string& supported) {
  CFcitx5InputMethodModule* m = Module();
  vexa::panel::CPanelCaller* caller = Caller();
  if (m == nullptr || caller == nullptr) return false;
  // The first switch of the service's mode builds its engine, its costliest
  // step: it goes out without waiting too, and the reload that follows its
  // answer finds the mode set.
  if (!m_prereloaded) m->PreReload();
  m_prereloaded = true;
  int timeout_ms = 0;
  if (!m->ModeForReload(supported, m_mode_ahead, m_language_ahead) ||
      !m->PanelIsBusService(timeout_ms)) {
    return false;
  }
  vexa::remote::tagFailure failure;
  m_mode_call = caller->Mode(
      m_mode_ahead, m_language_ahead, Within(timeout_ms),
      [this](bool ok, const vexa::remote::tagReply& reply, const vexa::remote::tagFailure&) {
        OnModeSet(ok, reply);
      },
      failure);
  if (m_mode_call == nullptr) return false;
  // The activation reads follow without waiting for the mode's answer: the
  // service answers its calls in order, so they read what the mode set. The
  // reads' answer ends the start; without them the mode's answer asks.
  if (!ReadAhead()) m_start_call = std::move(m_mode_call);
  return true;
}

bool VEXAModuleIMFcitx5::ReadAhead() {
  CFcitx5InputMethodModule* m = Module();
  vexa::panel::CPanelCaller* caller = Caller();
  int timeout_ms = 0;
  if (m == nullptr || caller == nullptr || !m->PanelIsBusService(timeout_ms)) return false;
  vexa::remote::tagFailure failure;
  m_start_call = caller->AcquireEngineStat(
      m->ActivationReadsRequest(), Within(timeout_ms),
      [this](bool ok, const vexa::remote::tagReply& reply, const vexa::remote::tagFailure&) {
        OnReadAhead(ok, reply);
      },
      failure);
  return m_start_call != nullptr;
}

void VEXAModuleIMFcitx5::OnReadAhead(bool ok, const vexa::remote::tagReply& reply) {
  m_start_call.reset();
  if (CFcitx5InputMethodModule* m = Module()) {
    m->NoteActivationReads(ok ? reply.ret : -1, ok ? reply.value : "");
  }
  ServiceStarted(true);
}

void VEXAModuleIMFcitx5::OnModeSet(bool ok, const vexa::remote::tagReply& reply) {
  // The reads behind the mode end the start with their own answer.
  const bool reads_behind = m_mode_call != nullptr;
  if (reads_behind) {
    m_mode_call.reset();
  } else {
    m_start_call.reset();
  }
  CFcitx5InputMethodModule* m = Module();
  if (m != nullptr && ok && reply.ret == 0) m->NoteModeSet(m_mode_ahead, m_language_ahead);
  // A mode that could not be set is set by the reload as always.
  if (!reads_behind && !ReadAhead()) ServiceStarted(true);
}

void VEXAModuleIMFcitx5::ServiceStarted(bool ok) {
  CFcitx5InputMethodModule* m = Module();
  if (m == nullptr) return;
  const bool prereloaded = m_prereloaded;
  m_prereloaded = false;
  // The windows the reload and the first ShowUI set up go to the service
  // without waiting for it; it carries them out before the keys that wait
  // (one connection, answered in order), which go without waiting too.
  SendWindowsAhead(ok);
  if (ok) {
    m_start_failed_at = {};
    m->Reload(true, false, !prereloaded);
  }
  if (!m->IsReloaded()) {
    SendWindowsAhead(false);
    m_start_failed_at = std::chrono::steady_clock::now();
    ReplayKeys(false);
    return;
  }
  ServeCurrentIm();
  if (m_shown) {
    m->OnActivate();
    m->ShowUI();
  }
  SendWindowsAhead(false);
  FCITX_INFO() << "vexa: the panel service is ready";
  ReplayNext();
}

void VEXAModuleIMFcitx5::SendWindowsAhead(bool on) {
  CFcitx5InputMethodModule* m = Module();
  if (m == nullptr) return;
  if (!on || Caller() == nullptr) {
    m->SetBatchSink(nullptr);
    return;
  }
  // One rewrite batch (its key) without asking for an answer.
  m->SetBatchSink([this](const std::string& key) {
    if (vexa::panel::CPanelCaller* caller = Caller()) {
      if (!caller->SendRewrite(key, "", true, {})) {
        VEXA_ERROR("func:%s, a window batch cannot be sent ", "SendRewrite");
      }
    }
  });
}

void VEXAModuleIMFcitx5::OnWindowEvent(tagWindowEvent event) {
  // A service that keeps raising events while its reads are unanswered
  // costs a few of them: the oldest behind the one that asked goes, the
  // later ones place the windows anyway.
  if (m_window_events.size() >= kMaxWindowEvents)
    m_window_events.erase(m_window_events.begin() + 1);
  m_window_events.push_back(std::move(event));
  if (m_window_reads == nullptr) RunWindowEvents();
}

void VEXAModuleIMFcitx5::RunWindowEvents() {
  CFcitx5InputMethodModule* m = Module();
  vexa::panel::CPanelCaller* caller = Caller();
  int timeout_ms = 0;
  while (!m_window_events.empty() && m != nullptr) {
    const tagWindowEvent& event = m_window_events.front();
    if (caller != nullptr &&
        m->WindowEventNeedsReads(event.event, event.name, event.width, event.height) &&
        m->PanelOnBus(timeout_ms)) {
      vexa::remote::tagFailure failure;
      m_window_reads = caller->AcquireEngineStat(
          m->WindowReadsRequest(), Within(timeout_ms),
          [this](bool ok, const vexa::remote::tagReply& reply, const vexa::remote::tagFailure&) {
            OnWindowReads(ok, reply);
          },
          failure);
      if (m_window_reads != nullptr) return;  // this event and the rest wait for the answer
    }
    const tagWindowEvent taken = std::move(m_window_events.front());
    m_window_events.pop_front();
    RunWindowEvent(taken);
  }
  m_window_events.clear();
}

void VEXAModuleIMFcitx5::RunWindowEvent(const tagWindowEvent& event) {
  CFcitx5InputMethodModule* m = Module();
  if (m == nullptr) return;
  int timeout_ms = 0;
  const bool ahead = m->PanelOnBus(timeout_ms);
  if (ahead) SendWindowsAhead(true);
  m->RunWindowEvent(event);
  if (ahead) SendWindowsAhead(false);
}

void VEXAModuleIMFcitx5::OnWindowReads(bool ok, const vexa::remote::tagReply& reply) {
  m_window_reads.reset();
  CFcitx5InputMethodModule* m = Module();
  if (m == nullptr || m_window_events.empty()) return;
  // The event that asked takes the answer (a failed call: its reads failed,
  // as they would have in place); the events behind it follow.
  m->NoteWindowReads(ok ? reply.ret : -1, ok ? reply.value : "");
  const tagWindowEvent taken = std::move(m_window_events.front());
  m_window_events.pop_front();
  RunWindowEvent(taken);
  m->DropWindowReads();
  RunWindowEvents();
}

bool VEXAModuleIMFcitx5::ServiceCommit() {
  if (!m_keys.ServiceCommit()) {
    VEXA_TRACE("func:%s, a commit of a composition given up is dropped ", "ServiceCommit");
    return false;
  }
  return true;
}

void VEXAModuleIMFcitx5::TypeRaw(fcitx::InputContext* ic, const std::vector<fcitx::Key>& keys) {
  if (ic == nullptr) return;
  for (const fcitx::Key& key : keys) {
    if (key.isModifier()) continue;  // types nothing
    if (CommitAsText(ic, key)) continue;
    NoteForwarded(ic);
    ic->forwardKey(key, false);
    ic->forwardKey(key, true);
  }
}

bool VEXAModuleIMFcitx5::ForwardedTo(fcitx::InputContext* ic) const {
  return std::any_of(m_keys_forwarded.begin(), m_keys_forwarded.end(),
                     [ic](const fcitx::TrackableObjectReference<fcitx::InputContext>& other) {
                       return other.get() == ic;
                     });
}

void VEXAModuleIMFcitx5::NoteForwarded(fcitx::InputContext* ic) {
  if (ForwardedTo(ic)) return;
  std::erase_if(m_keys_forwarded,
                [](const fcitx::TrackableObjectReference<fcitx::InputContext>& other) {
                  return other.get() == nullptr;  // a context that went
                });
  m_keys_forwarded.push_back(ic->watch());
}

void VEXAModuleIMFcitx5::ForgetForwarded(fcitx::InputContext* ic) {
  std::erase_if(m_keys_forwarded,
                [ic](const fcitx::TrackableObjectReference<fcitx::InputContext>& other) {
                  return other.get() == ic || other.get() == nullptr;
                });
}

void VEXAModuleIMFcitx5::CommitTo(fcitx::InputContext* ic, const std::string& text) {
  // Only GTK's and Qt's D-Bus modules: other front-ends keep keys and text
  // in one stream of their own.
  const uint32_t symbol = vexa::fcitx5::KeyOfText(text);
  if (symbol != 0 && std::strcmp(ic->frontend(), "dbus") == 0 && ForwardedTo(ic)) {
    const fcitx::Key key(static_cast<fcitx::KeySym>(symbol));
    ic->forwardKey(key, false);
    ic->forwardKey(key, true);
    return;
  }
  ic->commitString(text);
  ForgetForwarded(ic);
}

bool VEXAModuleIMFcitx5::CommitAsText(fcitx::InputContext* ic, const fcitx::Key& key) {
  if (ForwardedTo(ic) || Module() == nullptr) return false;
  const std::string text = vexa::fcitx5::PassedOnText(fcitx::Key::keySymToUnicode(key.sym()),
                                                      static_cast<uint32_t>(key.states()));
  if (text.empty()) return false;
  Module()->OnCommit(text.c_str());
  return true;
}

void VEXAModuleIMFcitx5::HoldOtherKey(fcitx::KeyEvent& event) {
  fcitx::InputContext* ic = event.inputContext();
  if (m_keys.Empty() || m_handing_over || ic == nullptr || !Owes(ic)) return;
  const fcitx::InputMethodEntry* im = m_instance->inputMethodEntry(ic);
  const std::string name = im != nullptr ? im->uniqueName() : "";
  CFcitx5InputMethodModule* m = Module();
  if (name == (m != nullptr ? m->ImName() : m_pending_im)) return;  // ours: keyEvent takes it
  // Modifiers type nothing, and Fcitx 5's own hotkeys (the switches) act
  // when they come: neither waits.
  const fcitx::Key& key = event.key();
  const fcitx::GlobalConfig& config = m_instance->globalConfig();
  if (key.isModifier() || key.checkKeyList(config.triggerKeys()) ||
      key.checkKeyList(config.altTriggerKeys()) || key.checkKeyList(config.activateKeys()) ||
      key.checkKeyList(config.deactivateKeys()) ||
      key.checkKeyList(config.enumerateForwardKeys()) ||
      key.checkKeyList(config.enumerateBackwardKeys()) ||
      key.checkKeyList(config.enumerateGroupForwardKeys()) ||
      key.checkKeyList(config.enumerateGroupBackwardKeys())) {
    return;
  }
  if (m_keys.KeyCount() >= vexa::im::CKeyQueue::kMaxKeys) return;
  (void)AppendKey(event, 0, true, name.empty() ? kNoInputMethod : name);
  event.filterAndAccept();
  Pump();
}

bool VEXAModuleIMFcitx5::TypeRawInWord(fcitx::KeyEvent& event, int code) {
  const vexa::im::KeyContext context = KeyContextOf(event.inputContext(), false);
  if (context == 0 || m_keys.RawWordContext() != context) return false;
  // The service composes nothing of the word any more: the releases of its
  // keys go raw too, but those of the modifiers, whose presses it saw.
  if (event.isRelease() && event.rawKey().isModifier()) return false;
  (void)m_keys.OnRawWord(context, QueuedKey(event.rawKey(), code, event.isRelease()));
  // Nothing owed: Fcitx 5 passes it on now.
  if (!m_keys.Empty() && m_keys.KeyCount() < vexa::im::CKeyQueue::kMaxKeys) PassInTurn(event);
  return true;
}

void VEXAModuleIMFcitx5::PassInTurn(fcitx::KeyEvent& event) {
  (void)AppendKey(event, 0, true, kNoInputMethod);
  event.filterAndAccept();
  Pump();
}

void VEXAModuleIMFcitx5::PassBehind(fcitx::KeyEvent& event) {
  fcitx::InputContext* ic = event.inputContext();
  if (m_keys.Empty() || !Owes(ic) || m_keys.KeyCount() >= vexa::im::CKeyQueue::kMaxKeys) return;
  PassInTurn(event);
}

void VEXAModuleIMFcitx5::SendBarrier(fcitx::InputContext* ic) {
  if (Caller() == nullptr) return;
  const vexa::im::KeyContext context = KeyContextOf(ic);
  tagKeySide& side = m_key_sides[m_keys.AddMark(context)];
  side.context = context;
  side.mark = true;
  m_keys.SendWaiting();
  Pump();
}

bool VEXAModuleIMFcitx5::SendKey(fcitx::KeyEvent& event, int code) {
  if (m_keys.KeyCount() >= vexa::im::CKeyQueue::kMaxKeys) return false;
  (void)AppendKey(event, code, false, "");
  event.filterAndAccept();
  m_keys.SendWaiting();
  Pump();
  return true;
}

void VEXAModuleIMFcitx5::ResetModule(bool ahead) {
  CFcitx5InputMethodModule* m = Module();
  if (m == nullptr && m_keys.Empty()) return;
  // In its place: keys still waiting for the service to start are composed
  // before it (it waits with them); those sent reach the service before it
  // anyway. The composition ends when it goes.
  const bool waits = m_keys.Waiting();
  const uint64_t reset = m_keys.AddReset(0, true);
  if (!waits) {
    m_keys.Ran(reset);
    if (m != nullptr && !(ahead && ResetAhead())) m->Reset();
  }
  Pump();
}

bool VEXAModuleIMFcitx5::ResetAhead() {
  CFcitx5InputMethodModule* m = Module();
  vexa::panel::CPanelCaller* caller = KeysWait() ? Caller() : nullptr;
  // A service that left is released by the module's own Reset.
  if (caller == nullptr || m->PanelServiceGone()) return false;
  int timeout_ms = 0;
  (void)m->PanelIsBusService(timeout_ms);
  vexa::remote::tagAsyncOptions options = Within(timeout_ms);
  options.auto_start = false;  // a new service has no composition to drop
  if (!caller->SendRewrite(vexa::panel::kClearKey, "", true, options)) return false;
  m->ClearFrameworkPanel();
  return true;
}

bool VEXAModuleIMFcitx5::QueueKey(fcitx::KeyEvent& event, int code) {
  const bool waiting = m_start_call != nullptr || !m_pending_im.empty() || m_keys.Waiting();
  if (!waiting || m_keys.KeyCount() >= vexa::im::CKeyQueue::kMaxKeys) return false;
  if (m_keys.Empty()) {
    m_imclass->key_context = event.inputContext()->watch();  // typed there, as any key
  }
  (void)AppendKey(event, code, false, "");
  event.filterAndAccept();
  return true;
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
  m_pressed.Forget(reinterpret_cast<uintptr_t>(event.inputContext()));
  CFcitx5InputMethodModule* m = Module();
  if (m == nullptr) {
    // The activation still waits for the identity key: keys this context
    // typed meanwhile wait with it, and their composition ends behind them.
    if (event.type() == fcitx::EventType::InputContextFocusOut &&
        ComposingContext() == event.inputContext()) {
      ResetModule();
    }
    // A switch to another input method, in its place: it commits what those
    // keys composed once they went out.
    if (event.type() == fcitx::EventType::InputContextSwitchInputMethod &&
        Owes(event.inputContext())) {
      (void)m_keys.AddSwitch(KeyContextOf(event.inputContext()));
    }
    VEXA_TRACE("func:%s, im_module is nullptr, skip ", "deactivate");
    return;
  }
  // Another input method takes this context (the Shift tap of Fcitx 5's
  // AltTriggerKeys among others): the composition is committed first.
  if (event.type() == fcitx::EventType::InputContextSwitchInputMethod) {
    if (m_keys.Empty()) {
      m_keys.EndComposition();
      m->CommitOnSwitch();
    } else {
      // The keys typed before the switch still wait for the service: the
      // switch waits with them, and what it commits is asked for in its
      // turn. Otherwise it goes now, behind the keys whose answers are
      // awaited: their commits come first, and the keys typed after the
      // switch come after it (HoldOtherKey).
      const bool waits = m_keys.Waiting();
      const uint64_t id = m_keys.AddSwitch(KeyContextOf(event.inputContext()));
      if (!waits) {
        std::string held;
        m->CommitOnSwitch(&held);
        m_keys.Ran(id, held);
      }
      Pump();
    }
  }
  // The composition belongs to the context that typed it: it goes with the
  // focus at once, before the next context sends a key (the merged
  // deactivation below only hides the windows). A switch to another input
  // method is not a focus change and keeps its own rule.
  fcitx::InputContext* typed_in = ComposingContext();
  if (event.type() == fcitx::EventType::InputContextFocusOut &&
      (typed_in == nullptr || typed_in == event.inputContext())) {
    ResetModule(std::strcmp(event.inputContext()->frontend(), "wayland_v2") == 0);
  }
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
        m_shown = true;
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
  ResetModule();
  if (m->IsReloaded()) m->Save();
  const long delay = m->FrontendLong("ShowHideDelayTimeout", 1);
  m_delay_timer = m_instance->eventLoop().addTimeEvent(
      CLOCK_MONOTONIC, fcitx::now(CLOCK_MONOTONIC) + static_cast<uint64_t>(delay < 0 ? 0 : delay),
      0, [this](fcitx::EventSourceTime*, uint64_t) {
        m_shown = false;
        if (CFcitx5InputMethodModule* module = Module()) {
          module->OnDeactivate();
          module->HideUI(true);
        }
        return true;
      });
}

void VEXAModuleIMFcitx5::keyEvent(const fcitx::InputMethodEntry& entry, fcitx::KeyEvent& event) {
  CFcitx5InputMethodModule* m = Module();
  // An activation waiting for the identity key: its keys wait with it.
  const bool waiting = m == nullptr && !m_pending_im.empty() && entry.uniqueName() == m_pending_im;
  if (!waiting && (m == nullptr || entry.uniqueName() != m->ImName())) return;
  const fcitx::Key& raw = event.rawKey();
  const uint32_t states = static_cast<uint32_t>(raw.states());
  // Super, Hyper and Meta have no place in a virtual-key code: without them
  // the panel would see Super+a as "a".
  if (vexa::fcitx5::HasForeignModifier(states)) {
    // A press the panel does not see comes between the presses it saw and
    // their releases: none of those releases ends a lone tap there.
    if (!event.isRelease()) m_pressed.Forget(reinterpret_cast<uintptr_t>(event.inputContext()));
    PassBehind(event);
    if (!event.isRelease() && !event.accepted()) NoteForwarded(event.inputContext());
    return;
  }
  const int code = vexa::fcitx5::KeyCode(static_cast<uint32_t>(raw.sym()), states);
  // A release whose press went elsewhere (to the layout before Ctrl+Space
  // switched back) is the application's, not a tap to the panel.
  const auto context = reinterpret_cast<uintptr_t>(event.inputContext());
  const int raw_code = vexa::helper::raw_vkey_code(code);
  if (!event.isRelease()) {
    m_pressed.Press(context, raw_code);
  } else if (!m_pressed.Release(context, raw_code) && (m == nullptr || !m->IsFakeKey(raw_code))) {
    PassBehind(event);  // the release of a simulated key goes on as always: it flushes what waits
    return;
  }
  if (TypeRawInWord(event, code)) {
    if (!event.isRelease()) m_pressed.Release(context, raw_code);  // its release goes on as it
    return;
  }
  if (waiting) {
    (void)QueueKey(event, code);
    return;
  }
  m->NoteKeyEvent(code, event.isRelease());
  if (!PanelReady() || m_keys.Waiting()) {
    // The panel service is starting, or the keys typed meanwhile still go to
    // it: the key waits behind them (or, when it cannot, goes to the
    // application); Fcitx 5 does not wait.
    (void)QueueKey(event, code);
    return;
  }
  // While the context composes (or its word goes on raw: the releases),
  // Fcitx 5 does not wait for a late service either.
  fcitx::InputContext* ic = event.inputContext();
  // Escape ends the composition: what Fcitx 5 shows of it goes now, not
  // when a late service (an engine that does not answer) answers the key.
  const fcitx::KeyStates kChordStates{fcitx::KeyState::Ctrl_Alt_Shift, fcitx::KeyState::Super};
  if (!event.isRelease() && raw.sym() == FcitxKey_Escape && !raw.states().testAny(kChordStates) &&
      Composing(ic)) {
    m->ClearShownComposition(ic);
  }
  // A modifier may switch the mode (a Shift or Ctrl tap): the next word's
  // first letter is asked about again the usual way.
  if (raw.isModifier()) m_keys.ForgetMode();
  // The first letter of a word, in a context whose last letter the service
  // composed, goes as the rest of the word does: Fcitx 5 does not wait for
  // it, so a service late at it keeps the word as at any other letter, and
  // an Escape or a focus move behind it is one of the word's.
  const vexa::im::KeyContext queued = KeyContextOf(ic, false);
  const bool starts_word =
      !event.isRelease() && queued != 0 && m_keys.LettersContext() == queued && PlainLetter(raw);
  if ((!m_keys.Empty() || Composing(ic) || (queued != 0 && m_keys.RawWordContext() == queued) ||
       starts_word) &&
      KeysWait() && SendKey(event, code)) {
    return;
  }
  // Fcitx 5 waits for the module's answer (nothing owed, or a panel that
  // answers at once); the key still leaves through the queue.
  const bool taken = AnswerLive(event, code);
  // The service's commit for the key may still be unread on the bus: the
  // next key waits for it. A lone Shift or Ctrl tap can commit the
  // composition (switching to English) while its release is not taken.
  const bool tap = event.isRelease() && raw.isModifier();
  if ((taken || tap) && KeysWait()) SendBarrier(event.inputContext());
}

int VEXAModuleIMFcitx5::keyPress(const fcitx::Key& key, int code) {
  FCITX_DEBUG() << "func: keyPress receive a key pressed, vkey code: [" << code
                << "], code of raw key: [" << key.code() << "], states of raw key: ["
                << static_cast<uint32_t>(key.states()) << "], symbol of raw key: [" << key.sym()
                << "]";
  const int result = Module()->OnKeyDown(code);
  if (result == kImHandled) {
    FCITX_DEBUG() << " HANDLED, receive a key pressed, key code: [" << code << "]";
  } else if (result == kImNotHandled) {
    FCITX_DEBUG() << " UNHANDLED, receive a key pressed, key code: [" << code << "]";
  } else {
    FCITX_DEBUG() << " IGNORE, receive a key pressed, vkey code: [" << code << "]";
  }
  return result;
}

int VEXAModuleIMFcitx5::keyRelease(int code) {
  FCITX_DEBUG() << "func: keyRelease receive a key releaseed, vkey code: [" << code << "]";
  const int result = Module()->OnKeyUp(code);
  if (result == kImHandled) {
    FCITX_DEBUG() << " HANDLED, receive a key released, key code: [" << code << "]";
  } else if (result == kImNotHandled) {
    FCITX_DEBUG() << " UNHANDLED, receive a key released, key code: [" << code << "]";
  } else if (result == kImIgnored) {
    FCITX_DEBUG() << " IGNORE, receive a key releaseed, vkey code: [" << code << "]";
  } else {
    FCITX_DEBUG() << " ERROR on key released, key code: [" << code << "]";
  }
  return result;
}

void VEXAModuleIMFcitx5::reset(const fcitx::InputMethodEntry& entry, fcitx::InputContextEvent&) {
  FCITX_DEBUG() << "VEXAModuleIMFcitx5::reset";
  CFcitx5InputMethodModule* m = Module();
  if (m == nullptr) {
    // Keys waiting with an activation that waits for the identity key are
    // composed before this reset.
    if (!m_pending_im.empty() && entry.uniqueName() == m_pending_im) ResetModule();
    return;
  }
  if (entry.uniqueName() != m->ImName()) return;
  m->Save();
  ResetModule();  // the client asked: the composition is dropped, nothing committed
}

void VEXAModuleIMFcitx5::save() {
  FCITX_DEBUG() << "VEXAModuleIMFcitx5::save";
  CFcitx5InputMethodModule* m = Module();
  if (m != nullptr && BusOpen()) m->Save();
}

void VEXAModuleIMFcitx5::reloadConfig() {
  FCITX_DEBUG() << "VEXAModuleIMFcitx5::reloadConfig";
  CFcitx5InputMethodModule* m = Module();
  if (m == nullptr) return;
  m->Save();
  if (!m->IsReloaded()) (void)PanelReady();
}

fcitx::AddonInstance* VEXAModuleIMFcitx5Factory::create(fcitx::AddonManager* manager) {
  return new VEXAModuleIMFcitx5(manager->instance());
}

FCITX_ADDON_FACTORY(VEXAModuleIMFcitx5Factory)
