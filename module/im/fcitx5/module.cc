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

// Entries the queue keeps (a key beyond them goes the usual way, out of its
// turn): a fast typist makes two a key and a mark, so this covers several
// seconds of a service that is slow to start or to answer, or of Fcitx 5
// taking a burst of keys that waited for it.
constexpr size_t kMaxQueuedKeys = 4096;
// The input method of a key held for no input method (it is only passed on).
constexpr char kNoInputMethod[] = "-";
// Window events kept while their reads are on their way.
constexpr size_t kMaxWindowEvents = 32;
// Presses of one composition kept for typing them raw should it be given up.
constexpr size_t kMaxComposedKeys = 256;
// How long the clear of a composition given up is awaited: the service's
// commits until its answer are dropped. Its end (a service that went) ends
// the wait at once.
constexpr int kDropWindowMs = 60000;
// The add-on's name in Fcitx 5 (its input methods name it as their add-on),
// and the panel service's name on the bus.
constexpr char kAddonName[] = "vexa";
constexpr char kPanelService[] = "com.vexa.panel";

// A press that goes on a word being typed (vexa::helper::word_key_role, the
// key flow's rule too), or a modifier alone (types nothing). Any other press
// (a space, a digit that chooses, Return, punctuation, a chord) ends the
// word.
bool InWord(const fcitx::Key& key) {
  if (key.isModifier()) return true;
  const auto states = static_cast<uint32_t>(key.states());
  if (vexa::fcitx5::HasForeignModifier(states)) return false;
  return vexa::helper::word_key_role(vexa::fcitx5::KeyCode(static_cast<uint32_t>(key.sym()),
                                                           states)) != vexa::helper::WordKey::kEnds;
}

// A letter with no modifier or lock but Num Lock: the key the service
// composes in a mode that composes letters.
bool PlainLetter(const fcitx::Key& key) {
  const auto states = static_cast<uint32_t>(key.states());
  constexpr auto kAllowed = static_cast<uint32_t>(fcitx::KeyState::NumLock);
  const auto sym = static_cast<uint32_t>(key.sym());
  return (states & ~kAllowed) == 0 && sym >= 'a' && sym <= 'z';
}

// The bounds of the keys the add-on sends without Fcitx 5 waiting: the
// input method's budget (the module read and checked it with its panel), as
// the Fcitx 4 module has it; the queue core says how long such a key and its
// drop note wait.
vexa::im::CKeyQueue QueuedBounds(CFcitx5InputMethodModule* m) {
  int call_ms = 0;
  if (m == nullptr || !m->PanelOnBus(call_ms)) return vexa::im::CKeyQueue();
  return vexa::im::CKeyQueue(m->KeyBounds());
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
  m_queue.clear();
  m_window_events.clear();
  m_imclass->window_events = nullptr;
  m_imclass->service_commit = nullptr;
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
  m_letters_compose.unwatch();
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
    for (const std::unique_ptr<QueueEntry>& entry : m_queue) {
      if (entry->kind == EntryKind::kKey && entry->other_im.empty()) {
        m->NoteKeyEvent(entry->code, entry->release);
      }
    }
  }
  // The keys that waited go to the service once it answers its first call;
  // without such a call, now.
  if (m_start_call == nullptr && !m_queue.empty()) ReplayNext();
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
  if (m_queue.empty()) m_imclass->key_context = ic->watch();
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
    if (m_queue.empty()) m_imclass->key_context = ic->watch();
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

bool VEXAModuleIMFcitx5::KeysWait() {
  CFcitx5InputMethodModule* m = Module();
  int timeout_ms = 0;
  return m != nullptr && m->IsReloaded() && m_bus != nullptr && m_bus->nativeHandle() != nullptr &&
         m->PanelIsBusService(timeout_ms);
}

fcitx::InputContext* VEXAModuleIMFcitx5::ComposingContext() const {
  for (auto it = m_queue.rbegin(); it != m_queue.rend(); ++it) {
    const QueueEntry& entry = **it;
    if (entry.kind != EntryKind::kKey || !entry.other_im.empty()) continue;
    if (fcitx::InputContext* ic = entry.context.get()) return ic;
  }
  return m_imclass->key_context.get();
}

bool VEXAModuleIMFcitx5::HasWaiting() const {
  return std::any_of(m_queue.begin(), m_queue.end(), [](const std::unique_ptr<QueueEntry>& e) {
    return e->state == EntryState::kWaiting;
  });
}

bool VEXAModuleIMFcitx5::Owes(fcitx::InputContext* ic) const {
  return std::any_of(m_queue.begin(), m_queue.end(),
                     [ic](const std::unique_ptr<QueueEntry>& e) { return e->context.get() == ic; });
}

QueueEntry& VEXAModuleIMFcitx5::Enqueue(EntryKind kind, fcitx::InputContext* ic) {
  auto entry = std::make_unique<QueueEntry>();
  entry->kind = kind;
  if (ic != nullptr) entry->context = ic->watch();
  m_queue.push_back(std::move(entry));
  return *m_queue.back();
}

QueueEntry& VEXAModuleIMFcitx5::EnqueueKey(fcitx::KeyEvent& event, int code) {
  QueueEntry& entry = Enqueue(EntryKind::kKey, event.inputContext());
  entry.key = event.rawKey();
  entry.release = event.isRelease();
  entry.code = code;
  return entry;
}

void VEXAModuleIMFcitx5::ReplayNext() {
  if (!KeysWait()) {
    ReplayKeys(Module() != nullptr);
    return;
  }
  for (const std::unique_ptr<QueueEntry>& entry : m_queue) {
    if (entry->state == EntryState::kWaiting) Send(*entry);
  }
  Deliver();
}

void VEXAModuleIMFcitx5::ReplayKeys(bool to_module) {
  // In order: each entry is answered once those before it left, so that what
  // the module commits for it comes behind them.
  while (!m_queue.empty()) {
    auto it = std::find_if(
        m_queue.begin(), m_queue.end(),
        [](const std::unique_ptr<QueueEntry>& e) { return e->state != EntryState::kAnswered; });
    if (it == m_queue.end()) break;
    QueueEntry& entry = **it;
    CFcitx5InputMethodModule* m = Module();
    if (entry.state != EntryState::kWaiting) {
      entry.call.reset();  // no answer wanted: the key goes back
      entry.result = kImNotHandled;
    } else if (entry.kind == EntryKind::kReset) {
      if (to_module && m != nullptr) m->Reset();
    } else if (entry.kind == EntryKind::kCommit) {
      if (to_module && m != nullptr && m->IsReloaded()) m->CommitOnSwitch(&entry.commit);
    } else if (entry.kind == EntryKind::kKey && entry.other_im.empty()) {
      entry.result = kImNotHandled;
      if (to_module && m != nullptr && m->IsReloaded() && entry.context.get() != nullptr) {
        AnswerNow(entry);
      }
    }
    entry.state = EntryState::kAnswered;
    Deliver();
  }
  Deliver();
}

void VEXAModuleIMFcitx5::AnswerNow(QueueEntry& entry) {
  CFcitx5InputMethodModule* m = Module();
  fcitx::InputContext* ic = entry.context.get();
  entry.state = EntryState::kAnswered;
  entry.result = kImNotHandled;
  if (m == nullptr || ic == nullptr) return;
  m_imclass->key_context = ic->watch();
  m->OnActivate();
  m->ShowUI();
  entry.result = entry.release ? keyRelease(entry.code) : keyPress(entry.key, entry.code);
  // No answer in time (the panel client asked the service about the key and
  // got no "applied"), or the call failed: the composition is given up.
  if (!entry.release && entry.result != kImHandled && entry.result != kImIgnored && KeysWait() &&
      (entry.result < 0 || m->KeyGivenUp())) {
    entry.result = kImNotHandled;
    GiveUp(entry);
    return;
  }
  NoteComposed(entry);
  if (!entry.release) NoteWordRun(entry, entry.result == kImHandled && m->KeyTakenOnWord(), false);
}

void VEXAModuleIMFcitx5::Send(QueueEntry& entry) {
  CFcitx5InputMethodModule* m = Module();
  entry.state = EntryState::kSent;
  fcitx::InputContext* ic = entry.context.get();
  if (entry.kind != EntryKind::kKey || ic == nullptr || !entry.other_im.empty()) {
    // In its place on the connection: the service clears (or ends the input
    // for a switch) after the keys before it, and before those after it.
    if (entry.kind == EntryKind::kReset) m->Reset();
    if (entry.kind == EntryKind::kCommit && ic != nullptr) m->CommitOnSwitch(&entry.commit);
    entry.state = EntryState::kAnswered;
    return;
  }
  // Its windows for its context; what the service sends back goes to the
  // context of the oldest entry (Deliver).
  m_imclass->key_context = ic->watch();
  m->OnActivate();
  SendWindowsAhead(true);
  m->ShowUI();
  SendWindowsAhead(false);
  if (m->IgnoresKey(entry.code)) {
    entry.state = EntryState::kAnswered;
    entry.result = kImIgnored;
    return;
  }
  if (!entry.release) m->BeginKeyPress();
  int timeout_ms = 0;
  (void)m->PanelIsBusService(timeout_ms);
  vexa::panel::CPanelCaller* caller = Caller();
  vexa::remote::tagFailure failure;
  if (caller != nullptr) {
    // A press waits one bound in all: its answer, then the service's word on
    // a late one (AskDropped). A release, which no word follows, the whole.
    // Fcitx 5 does not wait for it: a late service keeps the word.
    const int wait_ms = QueuedBounds(m).WaitMs(false);
    entry.call = caller->Key(
        entry.release, entry.code, Within(wait_ms),
        [this, &entry](bool ok, const vexa::remote::tagReply& reply,
                       const vexa::remote::tagFailure& failure) {
          OnKeyAnswer(entry, ok, reply, failure);
        },
        failure);
  }
  if (entry.call == nullptr) {
    entry.state = EntryState::kAnswered;  // cannot be sent: back to its application, in its place
    entry.result = kImNotHandled;
  }
}

void VEXAModuleIMFcitx5::OnKeyAnswer(QueueEntry& entry, bool ok,
                                     const vexa::remote::tagReply& reply,
                                     const vexa::remote::tagFailure& failure) {
  const uint32_t serial = entry.call != nullptr ? entry.call->serial() : 0;
  entry.call.reset();
  const bool dropping = entry.state == EntryState::kDropping;
  // No answer in time to a key press that may have reached the service: the
  // service, which may still run it, is told not to and says whether it did
  // (its answer comes behind the key's own), so the key is applied or given
  // back, never both.
  if (!ok && entry.kind == EntryKind::kKey && !entry.release && !dropping && serial != 0 &&
      !vexa::remote::may_retry(failure) && AskDropped(entry, serial)) {
    return;
  }
  entry.state = EntryState::kAnswered;
  bool given_up = false;
  if (dropping) {
    // 1: the service applied the key; anything else (no answer either): it
    // did not, and its composition is given up.
    entry.result = ok && reply.ret == 1 ? kImHandled : kImNotHandled;
    given_up = entry.result != kImHandled;
  } else {
    // Not readable, or never sent: the key goes back to its application,
    // with its composition. A mark's answer carries nothing.
    entry.result = ok && entry.kind == EntryKind::kKey ? reply.ret : kImNotHandled;
    given_up = !ok && entry.kind == EntryKind::kKey && !entry.release;
  }
  if (given_up && entry.committed) {
    // Its commit came: the service applied it, only its answer is missing.
    entry.result = kImHandled;
    given_up = false;
  }
  if (entry.kind == EntryKind::kKey && entry.other_im.empty()) {
    if (given_up) {
      GiveUp(entry);
    } else {
      NoteComposed(entry);
      // Applied on the drop note: the key still runs at the service. Any
      // other answer of a key shows what ran before it is done.
      if (dropping) {
        NoteWordRun(entry, entry.result == kImHandled, entry.committed);
      } else if (ok) {
        NoteWordRun(entry, false, false);
      }
    }
  }
  Deliver();
}

void VEXAModuleIMFcitx5::NoteWordRun(const QueueEntry& entry, bool on_word, bool committed) {
  m_word_run = on_word && !committed;
  m_word_run_keys = m_composition_keys.size();
  m_word_run_letter = InWord(entry.key) && !entry.key.isModifier();
  if (fcitx::InputContext* ic = entry.context.get()) {
    m_word_run_context = ic->watch();
  } else {
    m_word_run_context.unwatch();
  }
}

void VEXAModuleIMFcitx5::NoteComposed(const QueueEntry& entry) {
  if (entry.kind != EntryKind::kKey || entry.release || !entry.other_im.empty() ||
      entry.result == kImIgnored) {
    return;
  }
  fcitx::InputContext* ic = entry.context.get();
  const bool raw_there = ic != nullptr && m_service_raw.get() == ic;
  if (raw_there && !InWord(entry.key)) m_service_raw.unwatch();  // the word ended there
  if (PlainLetter(entry.key)) {
    // What the add-on knows of the mode: the service composed this letter
    // (a letter of the word it types as typed tells nothing of it).
    if (entry.result == kImHandled && ic != nullptr && !raw_there) {
      m_letters_compose = ic->watch();
    } else {
      m_letters_compose.unwatch();
    }
  }
  if (entry.result != kImHandled || ic == nullptr || entry.key.sym() == FcitxKey_Escape ||
      entry.committed) {
    m_composition_keys.clear();  // nothing composed now: an Escape cleared it, a commit took it
    return;
  }
  if (m_composition_context.get() != ic) {
    m_composition_keys.clear();
    m_composition_context = ic->watch();
  }
  if (m_composition_keys.size() >= kMaxComposedKeys) {
    m_composition_keys.erase(m_composition_keys.begin());
    if (m_word_run_keys > 0) --m_word_run_keys;
  }
  m_composition_keys.push_back(entry.key);
}

void VEXAModuleIMFcitx5::GiveUp(QueueEntry& entry) {
  fcitx::InputContext* ic = entry.context.get();
  // The rules for a reset or an Escape behind the key hold for a word the
  // service composes (a composition is open, or the last letter it answered
  // there it took, and no modifier typed since may have switched the mode);
  // letters it passes were typed as they came and go raw in their turn.
  bool composes = ic != nullptr && m_service_raw.get() != ic &&
                  (Composing(ic) || m_letters_compose.get() == ic);
  m_letters_compose.unwatch();  // the service's mode is not known now
  // A press of the context before it, of the same composition, still
  // without its answer gets none either (the service answers in order): the
  // composition is given up from there, so that its keys go raw in the order
  // typed.
  QueueEntry* oldest = nullptr;
  for (const std::unique_ptr<QueueEntry>& e : m_queue) {
    if (e.get() == &entry) break;
    if (e->kind == EntryKind::kReset || e->kind == EntryKind::kCommit || e->committed) {
      oldest = nullptr;  // the composition ended there
    } else if (oldest == nullptr && e->kind == EntryKind::kKey && !e->release &&
               e->other_im.empty() && e->context.get() == ic &&
               (e->state == EntryState::kSent || e->state == EntryState::kDropping)) {
      oldest = e.get();
    }
  }
  if (oldest != nullptr) {
    oldest->call.reset();  // no answer wanted
    oldest->state = EntryState::kAnswered;
    GiveUp(*oldest);  // `entry`, behind it, goes raw in its turn
    return;
  }
  auto first =
      std::find_if(m_queue.begin(), m_queue.end(),
                   [&entry](const std::unique_ptr<QueueEntry>& e) { return e.get() == &entry; });
  if (first != m_queue.end()) ++first;
  auto last = std::find_if(first, m_queue.end(), [](const std::unique_ptr<QueueEntry>& e) {
    return e->kind == EntryKind::kReset || e->kind == EntryKind::kCommit;
  });
  if (entry.key.isModifier()) composes = false;
  for (auto it = first; it != last && composes; ++it) {
    const QueueEntry& other = **it;
    if (other.kind == EntryKind::kKey && other.context.get() == ic && other.key.isModifier()) {
      composes = false;
    }
  }
  if (last != m_queue.end() && (*last)->kind == EntryKind::kReset &&
      (composes || (*last)->composing)) {
    // The composition was reset behind it (the focus left, Fcitx 5 reset
    // the context) and its keys typed so far with it, as the service does
    // in that place: none of them goes raw, nor does a part of the word.
    entry.result = kImHandled;
    for (auto it = first; it != last; ++it) {
      QueueEntry& other = **it;
      if (other.kind != EntryKind::kKey || !other.other_im.empty() || other.context.get() != ic ||
          other.state == EntryState::kWaiting) {
        continue;
      }
      other.call.reset();  // no answer wanted: the clear below drops what it did
      other.state = EntryState::kAnswered;
      other.result = kImHandled;
    }
    m_raw_word.unwatch();
  } else {
    GiveUpRaw(entry, first, last, composes);
  }
  m_word_run = false;  // what the service commits now is dropped up to the clear
  m_service_raw.unwatch();
  VEXA_ERROR("func:%s, a key got no answer in time: its composition is typed raw and dropped ",
             "GiveUp");
  // Behind them all on the connection: the service drops the composition
  // when it answers again, and commits nothing of it.
  vexa::panel::CPanelCaller* caller = Caller();
  if (caller == nullptr) return;
  vexa::remote::tagAsyncOptions options = Within(kDropWindowMs);
  options.auto_start = false;  // a new service has no composition to drop
  vexa::remote::tagFailure failure;
  m_drop_call = caller->Rewrite(
      vexa::panel::kClearKey, "", true, options,
      [this](bool, const vexa::remote::tagReply&, const vexa::remote::tagFailure&) {
        m_drop_call.reset();
      },
      failure);
}

void VEXAModuleIMFcitx5::GiveUpRaw(QueueEntry& entry, Queue::iterator first, Queue::iterator last,
                                   bool composes) {
  fcitx::InputContext* ic = entry.context.get();
  const auto own_key = [ic](const QueueEntry& e) {
    return e.kind == EntryKind::kKey && e.other_im.empty() && e.context.get() == ic;
  };
  const auto escape = [](const QueueEntry& e) {
    return !e.release && e.key.sym() == FcitxKey_Escape;
  };
  // An Escape typed in the context while the word was composed (the key
  // given up, or one of the same word behind it: no press between that
  // ends a word) asked for the composition to be cleared: the clear behind
  // them all does that, so nothing typed up to that Escape goes raw, and
  // the Escape is taken, as the service takes one that clears. Only the keys
  // after it go on as below. An Escape with nothing composed is passed on
  // as ever.
  auto cleared = first;
  bool escaped = escape(entry) && ic != nullptr && Composing(ic) && m_service_raw.get() != ic;
  for (auto it = first; it != last && composes && !escaped && InWord(entry.key); ++it) {
    const QueueEntry& other = **it;
    if (!own_key(other) || other.release) continue;
    if (escape(other)) {
      cleared = std::next(it);
      escaped = true;
    } else if (!InWord(other.key)) {
      break;  // the word ended before any Escape
    }
  }
  if (escaped) {
    m_composition_keys.clear();
    entry.result = kImHandled;
    entry.raw_before.clear();
    for (auto it = first; it != cleared; ++it) {
      QueueEntry& other = **it;
      if (!own_key(other)) continue;
      other.call.reset();  // no answer wanted
      other.state = EntryState::kAnswered;
      other.result = kImHandled;
      other.raw = false;
    }
    first = cleared;
  } else {
    entry.raw = true;
    entry.result = kImNotHandled;
    if (ic != nullptr && m_composition_context.get() == ic) {
      entry.raw_before = std::move(m_composition_keys);
    }
    m_composition_keys.clear();
  }
  // The keys of the context already sent behind it, up to a reset or a
  // switch (which end the composition), are of the same composition: typed
  // raw in their turn, whatever the service answers. Newest first: one the
  // service took was noted last.
  for (auto it = std::make_reverse_iterator(last); it != std::make_reverse_iterator(first); ++it) {
    QueueEntry& other = **it;
    if (other.kind != EntryKind::kKey || !other.other_im.empty() || other.context.get() != ic ||
        other.state == EntryState::kWaiting) {
      continue;
    }
    other.call.reset();  // no answer wanted: the clear below drops what it did
    if (!other.release && other.state == EntryState::kAnswered && other.result == kImHandled &&
        !entry.raw_before.empty() && entry.raw_before.back() == other.key) {
      entry.raw_before.pop_back();  // noted when its answer came: typed in its own turn
    }
    other.state = EntryState::kAnswered;
    other.result = kImNotHandled;
    other.raw = !other.release;
  }
  // The word goes on raw to its end: the keys of the context not sent yet
  // (waiting for a starting service) go raw too while they go on it, the
  // press that ends it included; those after it make a composition of their
  // own, behind the clear. Later keys of the word, as Fcitx 5 hands them, go
  // raw as well, unless it ended among the keys typed so far.
  bool word_open = !escaped && InWord(entry.key);
  for (auto it = first; it != last; ++it) {
    QueueEntry& other = **it;
    if (other.kind != EntryKind::kKey || !other.other_im.empty() || other.context.get() != ic) {
      continue;
    }
    if (other.state == EntryState::kWaiting) {
      if (!word_open) continue;
      other.state = EntryState::kAnswered;
      other.result = kImNotHandled;
      other.raw = !other.release;
    }
    if (other.raw) word_open = InWord(other.key);
  }
  if (ic != nullptr && word_open) {
    m_raw_word = ic->watch();
  } else {
    m_raw_word.unwatch();
  }
  if (!escaped) return;
  // The Escape's release, sent behind it, goes with its press.
  for (auto it = first; it != last; ++it) {
    QueueEntry& other = **it;
    if (!own_key(other) || !other.release || other.key.sym() != FcitxKey_Escape) continue;
    if (other.state != EntryState::kWaiting) {
      other.state = EntryState::kAnswered;
      other.result = kImHandled;
    }
    break;
  }
}

bool VEXAModuleIMFcitx5::ServiceCommit() {
  if (m_drop_call != nullptr) {
    VEXA_TRACE("func:%s, a commit of a composition given up is dropped ", "ServiceCommit");
    return false;
  }
  const bool run = m_word_run;
  if (run) {
    // Of the press taken on the service's word, which the service ran late:
    // the presses composed since are not of it, nor is a letter awaited now.
    // A press awaited that ends a word may be what committed: it ends the
    // composition either way.
    m_word_run = false;
    const size_t n = std::min(m_word_run_keys, m_composition_keys.size());
    m_composition_keys.erase(m_composition_keys.begin(),
                             m_composition_keys.begin() + static_cast<std::ptrdiff_t>(n));
    if (m_word_run_letter && m_word_run_context.get() != nullptr) {
      // A letter of a word commits only when the engine failed it: the
      // service then types the rest of that word as typed (its letters are
      // not composed, an Escape there clears nothing).
      m_service_raw = m_word_run_context.get()->watch();
      m_letters_compose.unwatch();
    }
  } else {
    m_composition_keys.clear();
  }
  // The press it belongs to is the oldest one still awaiting its answer
  // (the service commits before it answers), unless a mark stands before
  // it: then it is a key answered before, whose commit the mark awaits.
  for (const std::unique_ptr<QueueEntry>& e : m_queue) {
    if (e->state == EntryState::kAnswered || (e->kind == EntryKind::kKey && e->release)) continue;
    if (e->kind == EntryKind::kKey && e->other_im.empty() &&
        (e->state == EntryState::kSent || e->state == EntryState::kDropping) &&
        (!run || !InWord(e->key))) {
      e->committed = true;
    }
    break;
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

bool VEXAModuleIMFcitx5::AskDropped(QueueEntry& entry, uint32_t serial) {
  CFcitx5InputMethodModule* m = Module();
  vexa::panel::CPanelCaller* caller = Caller();
  if (m == nullptr || caller == nullptr) return false;
  // The service answers it at once, beside the key: the same wait as on
  // Fcitx 4, decided by the queue core.
  vexa::remote::tagAsyncOptions options = Within(QueuedBounds(m).DropWaitMs());
  options.auto_start = false;  // only the service that has the key: a new one never had it
  vexa::remote::tagFailure failure;
  entry.state = EntryState::kDropping;
  entry.call = caller->Rewrite(
      vexa::panel::kDropKey, std::to_string(serial), true, options,
      [this, &entry](bool ok, const vexa::remote::tagReply& reply,
                     const vexa::remote::tagFailure& answer_failure) {
        OnKeyAnswer(entry, ok, reply, answer_failure);
      },
      failure);
  VEXA_ERROR("func:%s, a key got no answer in time: the service is asked whether it applied it ",
             "AskDropped");
  if (entry.call == nullptr) entry.state = EntryState::kSent;
  return entry.call != nullptr;
}

void VEXAModuleIMFcitx5::Deliver(fcitx::KeyEvent* live) {
  const QueueEntry* live_entry =
      live != nullptr && !m_queue.empty() ? m_queue.back().get() : nullptr;
  while (!m_queue.empty() && m_queue.front()->state == EntryState::kAnswered) {
    const std::unique_ptr<QueueEntry> entry = std::move(m_queue.front());
    m_queue.pop_front();
    CFcitx5InputMethodModule* m = Module();
    fcitx::InputContext* ic = entry->context.get();
    if (entry.get() == live_entry) {
      // The key Fcitx 5 handles now, with nothing owed before it: its event
      // answers (a key not taken goes on through Fcitx 5 as usual).
      live_entry = nullptr;
      if (entry->result == kImHandled) live->filterAndAccept();
      if (entry->raw && !entry->raw_before.empty() && ic != nullptr) {
        // Its composition first, then the key itself, all raw and in order.
        m_imclass->key_context = ic->watch();
        std::vector<fcitx::Key> keys = entry->raw_before;
        keys.push_back(entry->key);
        TypeRaw(ic, keys);
        live->filterAndAccept();
        continue;
      }
      // Not taken, it goes on through Fcitx 5 as a key.
      if (entry->result != kImHandled && !entry->release && !entry->key.isModifier() &&
          ic != nullptr) {
        NoteForwarded(ic);
      }
      if (m != nullptr && !entry->release && entry->result != kImIgnored) {
        m->UpdateFrameworkPanel();
      }
      if (m != nullptr && entry->release && entry->result == kImNotHandled &&
          m->IsFakeKey(vexa::helper::raw_vkey_code(entry->code))) {
        m->ArmFlush(10);
      }
      continue;
    }
    if (entry->kind == EntryKind::kReset || entry->kind == EntryKind::kBarrier || ic == nullptr) {
      continue;
    }
    m_imclass->key_context = ic->watch();
    if (entry->kind == EntryKind::kCommit) {
      if (m != nullptr) m->OnCommit(entry->commit.c_str());
      continue;
    }
    if (entry->other_im.empty() && m != nullptr && !entry->release && entry->result != kImIgnored) {
      m->UpdateFrameworkPanel();
    }
    // A composition given up: its keys before this one, raw, in order.
    if (entry->raw) TypeRaw(ic, entry->raw_before);
    // What the module does not take goes where Fcitx 5 would have sent it.
    if (entry->result != kImHandled) PassOn(*entry, ic);
    // The release of a key the module simulated: what waited for it goes now.
    if (m != nullptr && entry->other_im.empty() && entry->release &&
        entry->result == kImNotHandled && m->IsFakeKey(vexa::helper::raw_vkey_code(entry->code))) {
      m->ArmFlush(10);
    }
  }
  // The key Fcitx 5 handles now waits behind what its context owes: it is
  // taken here and goes on in its turn.
  if (live_entry != nullptr) live->filterAndAccept();
  // The commits that come next are those of the oldest entry.
  if (!m_queue.empty()) {
    if (fcitx::InputContext* ic = m_queue.front()->context.get()) {
      m_imclass->key_context = ic->watch();
    }
  }
}

void VEXAModuleIMFcitx5::PassOn(const QueueEntry& entry, fcitx::InputContext* ic) {
  if (!entry.other_im.empty()) {
    // The input method that had the context when the key came gets it now,
    // if the context still has it (Fcitx 5 ran its hotkeys when it came).
    const fcitx::InputMethodEntry* im = m_instance->inputMethodEntry(ic);
    fcitx::InputMethodEngine* engine = m_instance->inputMethodEngine(ic);
    if (im != nullptr && engine != nullptr && im->uniqueName() == entry.other_im &&
        !entry.key.isModifier()) {
      fcitx::KeyEvent event(ic, entry.key, entry.release);
      m_handing_over = true;
      engine->keyEvent(*im, event);
      m_handing_over = false;
      if (event.accepted()) return;
    }
  }
  if (!entry.release && !entry.key.isModifier()) {
    const bool owed_behind =
        std::any_of(m_queue.begin(), m_queue.end(),
                    [ic](const std::unique_ptr<QueueEntry>& e) { return e->context.get() == ic; });
    if (owed_behind && CommitAsText(ic, entry.key)) return;
    NoteForwarded(ic);
  }
  ic->forwardKey(entry.key, entry.release);
}

void VEXAModuleIMFcitx5::HoldOtherKey(fcitx::KeyEvent& event) {
  fcitx::InputContext* ic = event.inputContext();
  if (m_queue.empty() || m_handing_over || ic == nullptr || !Owes(ic)) return;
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
  if (m_queue.size() >= kMaxQueuedKeys) return;
  QueueEntry& entry = EnqueueKey(event, 0);
  entry.other_im = name.empty() ? kNoInputMethod : name;
  entry.state = EntryState::kAnswered;
  entry.result = kImNotHandled;
  event.filterAndAccept();
  Deliver();
}

bool VEXAModuleIMFcitx5::TypeRawInWord(fcitx::KeyEvent& event) {
  fcitx::InputContext* ic = event.inputContext();
  if (ic == nullptr || m_raw_word.get() != ic) return false;
  // The service composes nothing of the word any more: the releases of its
  // keys go raw too, but those of the modifiers, whose presses it saw.
  if (event.isRelease() && event.rawKey().isModifier()) return false;
  if (!event.isRelease() && !InWord(event.rawKey())) {
    m_raw_word.unwatch();  // typed raw too, and the word ends
  }
  // Nothing owed: Fcitx 5 passes it on now.
  if (!m_queue.empty() && m_queue.size() < kMaxQueuedKeys) PassInTurn(event);
  return true;
}

void VEXAModuleIMFcitx5::PassInTurn(fcitx::KeyEvent& event) {
  QueueEntry& entry = EnqueueKey(event, 0);
  entry.other_im = std::string(kNoInputMethod);
  entry.state = EntryState::kAnswered;
  entry.result = kImNotHandled;
  event.filterAndAccept();
  Deliver();
}

bool VEXAModuleIMFcitx5::Composing(fcitx::InputContext* ic) const {
  return ic != nullptr && !m_composition_keys.empty() && m_composition_context.get() == ic;
}

void VEXAModuleIMFcitx5::PassBehind(fcitx::KeyEvent& event) {
  fcitx::InputContext* ic = event.inputContext();
  if (m_queue.empty() || !Owes(ic) || m_queue.size() >= kMaxQueuedKeys) return;
  PassInTurn(event);
}

void VEXAModuleIMFcitx5::SendBarrier(fcitx::InputContext* ic) {
  vexa::panel::CPanelCaller* caller = Caller();
  if (caller == nullptr) return;
  QueueEntry& barrier = Enqueue(EntryKind::kBarrier, ic);
  barrier.state = EntryState::kSent;
  int timeout_ms = 0;
  (void)Module()->PanelIsBusService(timeout_ms);
  vexa::remote::tagFailure failure;
  barrier.call = caller->PingBus(
      Within(timeout_ms),
      [this, &barrier](bool ok, const vexa::remote::tagReply& reply,
                       const vexa::remote::tagFailure& answer_failure) {
        OnKeyAnswer(barrier, ok, reply, answer_failure);
      },
      failure);
  // Without it the next key goes the usual way.
  if (barrier.call == nullptr) m_queue.pop_back();
}

bool VEXAModuleIMFcitx5::SendKey(fcitx::KeyEvent& event, int code) {
  if (m_queue.size() >= kMaxQueuedKeys) return false;
  QueueEntry& entry = EnqueueKey(event, code);
  event.filterAndAccept();
  Send(entry);
  Deliver();
  return true;
}

void VEXAModuleIMFcitx5::ResetModule(bool ahead) {
  CFcitx5InputMethodModule* m = Module();
  if (m == nullptr && m_queue.empty()) return;
  // In its place: keys still waiting for the service to start are composed
  // before it (it waits with them); those sent reach the service before it
  // anyway.
  const bool waits = HasWaiting();
  // Whether the service composed the word the reset clears (GiveUp).
  const bool composing = m_service_raw.get() == nullptr &&
                         (!m_composition_keys.empty() || m_letters_compose.get() != nullptr);
  m_service_raw.unwatch();
  m_composition_keys.clear();
  m_word_run_keys = 0;
  m_raw_word.unwatch();
  if (m != nullptr && !waits && !(ahead && ResetAhead())) m->Reset();
  if (!m_queue.empty()) {
    QueueEntry& reset = Enqueue(EntryKind::kReset, nullptr);
    reset.composing = composing;
    if (!waits) reset.state = EntryState::kAnswered;
  }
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
  const bool waiting = m_start_call != nullptr || !m_pending_im.empty() || HasWaiting();
  if (!waiting || m_queue.size() >= kMaxQueuedKeys) return false;
  if (m_queue.empty()) {
    m_imclass->key_context = event.inputContext()->watch();  // typed there, as any key
  }
  (void)EnqueueKey(event, code);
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
      (void)Enqueue(EntryKind::kCommit, event.inputContext());
    }
    VEXA_TRACE("func:%s, im_module is nullptr, skip ", "deactivate");
    return;
  }
  // Another input method takes this context (the Shift tap of Fcitx 5's
  // AltTriggerKeys among others): the composition is committed first.
  if (event.type() == fcitx::EventType::InputContextSwitchInputMethod) {
    m_composition_keys.clear();
    m_word_run = false;
    m_service_raw.unwatch();
    m_raw_word.unwatch();
    if (m_queue.empty()) {
      m->CommitOnSwitch();
    } else if (HasWaiting()) {
      // The keys typed before the switch still wait for the service: the
      // switch waits with them, and what it commits is asked for in its turn.
      (void)Enqueue(EntryKind::kCommit, event.inputContext());
    } else {
      // Behind the keys whose answers are awaited: their commits come first,
      // and the keys typed after the switch come after it (HoldOtherKey).
      std::string held;
      m->CommitOnSwitch(&held);
      if (!held.empty()) {
        QueueEntry& commit = Enqueue(EntryKind::kCommit, event.inputContext());
        commit.commit = std::move(held);
        commit.state = EntryState::kAnswered;
      }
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
  if (TypeRawInWord(event)) {
    if (!event.isRelease()) m_pressed.Release(context, raw_code);  // its release goes on as it
    return;
  }
  if (waiting) {
    (void)QueueKey(event, code);
    return;
  }
  m->NoteKeyEvent(code, event.isRelease());
  if (!PanelReady() || HasWaiting()) {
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
  if (raw.isModifier()) m_letters_compose.unwatch();
  // The first letter of a word, in a context whose last letter the service
  // composed, goes as the rest of the word does: Fcitx 5 does not wait for
  // it, so a service late at it keeps the word as at any other letter, and
  // an Escape or a focus move behind it is one of the word's.
  const bool starts_word =
      !event.isRelease() && m_letters_compose.get() == ic && ic != nullptr && PlainLetter(raw);
  if ((!m_queue.empty() || Composing(ic) || m_raw_word.get() == ic || starts_word) && KeysWait() &&
      SendKey(event, code)) {
    return;
  }
  // Fcitx 5 waits for the module's answer (nothing owed, or a panel that
  // answers at once); the key still leaves through the queue.
  QueueEntry& queued = EnqueueKey(event, code);
  AnswerNow(queued);
  const bool taken = queued.result == kImHandled;
  Deliver(&event);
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
