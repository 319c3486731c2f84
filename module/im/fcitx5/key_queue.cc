// The add-on's key queue (module.h): vexa::im::CKeyQueue driven on Fcitx 5's
// loop. The calls are the panel client's own on Fcitx 5's bus; their answers
// come on that loop, never inside a send.
#include <fcitx-utils/log.h>
#include <fcitx/globalconfig.h>
#include <fcitx/inputmethodentry.h>

#include <algorithm>
#include <chrono>

#include "key_code.h"
#include "module.h"
#include "vexa/panel/ipanel.h"
#include "vexa/remote/retry.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/key.h"

namespace {

using vexa::im::KeyActionKind;
using vexa::im::KeyEntryKind;
using vexa::im::KeyEntryState;
using vexa::im::tagKeyAction;

// How long the clear of a composition given up is awaited: the service's
// commits until its answer are dropped. Its end (a service that went) ends
// the wait at once.
constexpr int kDropWindowMs = 60000;
// The bound of a queued key's own call. The queue decides when the key's
// wait ends (from its send, or from the service's last answer to a key
// ahead of it: WatchDue); this bound only ends a call the service never
// answers, which is then asked about at once.
constexpr int kKeyCallBoundMs = 60000;
// The input method of a key held for no input method (it is only passed on).
constexpr char kNoInputMethod[] = "-";

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

vexa::remote::tagAsyncOptions Within(int timeout_ms) {
  vexa::remote::tagAsyncOptions options;
  options.timeout_ms = timeout_ms;
  return options;
}

}  // namespace

bool VEXAModuleIMFcitx5::KeysWait() {
  CFcitx5InputMethodModule* m = Module();
  int timeout_ms = 0;
  return m != nullptr && m->IsReloaded() && m_bus != nullptr && m_bus->nativeHandle() != nullptr &&
         m->PanelIsBusService(timeout_ms);
}

vexa::im::KeyContext VEXAModuleIMFcitx5::KeyContextOf(fcitx::InputContext* ic, bool make) {
  if (ic == nullptr) return 0;
  for (const auto& [context, ref] : m_key_contexts) {
    if (ref.get() == ic) return context;
  }
  if (!make) return 0;
  const vexa::im::KeyContext context = m_next_key_context++;
  m_key_contexts.emplace_back(context, ic->watch());
  return context;
}

fcitx::InputContext* VEXAModuleIMFcitx5::ContextOf(vexa::im::KeyContext context) const {
  if (context == 0) return nullptr;
  for (const auto& [name, ref] : m_key_contexts) {
    if (name == context) return ref.get();
  }
  return nullptr;
}

void VEXAModuleIMFcitx5::PruneContexts() {
  std::erase_if(m_key_contexts, [this](const auto& named) {
    const vexa::im::KeyContext context = named.first;
    if (named.second.get() == nullptr) {
      m_keys.ForgetContext(context);  // it went: its entries deliver nothing
      return true;
    }
    return !m_keys.Knows(context);
  });
}

vexa::im::tagQueuedKey VEXAModuleIMFcitx5::QueuedKey(const fcitx::Key& key, int code,
                                                     bool release) const {
  vexa::im::tagQueuedKey queued;
  queued.sym = static_cast<uint32_t>(key.sym());
  queued.state = static_cast<uint32_t>(key.states());
  queued.code = code;
  queued.release = release;
  return queued;
}

fcitx::Key VEXAModuleIMFcitx5::FrameworkKey(const vexa::im::tagQueuedKey& key) const {
  const auto found = m_key_codes.find(key.sym);
  return fcitx::Key(static_cast<fcitx::KeySym>(key.sym), fcitx::KeyStates(key.state),
                    found != m_key_codes.end() ? found->second : 0);
}

fcitx::InputContext* VEXAModuleIMFcitx5::ComposingContext() const {
  const auto& entries = m_keys.Entries();
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->kind != KeyEntryKind::kKey || it->held) continue;
    if (fcitx::InputContext* ic = ContextOf(it->context)) return ic;
  }
  return m_imclass->key_context.get();
}

bool VEXAModuleIMFcitx5::Owes(fcitx::InputContext* ic) {
  return m_keys.Owes(KeyContextOf(ic, false));
}

bool VEXAModuleIMFcitx5::Composing(fcitx::InputContext* ic) {
  return m_keys.Composing(KeyContextOf(ic, false));
}

uint64_t VEXAModuleIMFcitx5::AppendKey(fcitx::KeyEvent& event, int code, bool held,
                                       const std::string& other_im) {
  fcitx::InputContext* ic = event.inputContext();
  const fcitx::Key& key = event.rawKey();
  if (key.code() != 0) m_key_codes[static_cast<uint32_t>(key.sym())] = key.code();
  const vexa::im::KeyContext context = KeyContextOf(ic);
  const vexa::im::tagQueuedKey queued = QueuedKey(key, code, event.isRelease());
  const uint64_t id = held ? m_keys.AddHeld(context, queued) : m_keys.AddKey(context, queued);
  tagKeySide& side = m_key_sides[id];
  side.context = context;
  side.key = key;
  side.key_release = event.isRelease();
  side.other_im = other_im;
  return id;
}

void VEXAModuleIMFcitx5::ReplayNext() {
  if (!KeysWait()) {
    ReplayKeys(Module() != nullptr);
    return;
  }
  m_keys.SendWaiting();
  Pump();
}

void VEXAModuleIMFcitx5::ReplayKeys(bool to_module) {
  // In order: each entry is answered once those before it left, so that what
  // the module commits for it comes behind them.
  for (int guard = 0; guard < 65536; ++guard) {
    vexa::im::tagKeyEntry* entry = m_keys.NextToAnswer();
    Pump();  // what answering the ones on their way asked for
    entry = m_keys.NextToAnswer();
    if (entry == nullptr) break;
    const uint64_t id = entry->id;
    CFcitx5InputMethodModule* m = Module();
    const bool module = to_module && m != nullptr;
    if (entry->kind == KeyEntryKind::kReset) {
      if (module) m->Reset();
      m_keys.Ran(id);
    } else if (entry->kind == KeyEntryKind::kCommit) {
      std::string held;
      if (module && m->IsReloaded() && ContextOf(entry->context) != nullptr) {
        m->CommitOnSwitch(&held);
      }
      m_keys.Ran(id, held);
    } else if (module && m->IsReloaded() && entry->kind == KeyEntryKind::kKey &&
               ContextOf(entry->context) != nullptr) {
      (void)AnswerInPlace(id);
    } else {
      m_keys.AnsweredInPlace(id, false, false);
    }
    Pump();
  }
  Pump();
}

int VEXAModuleIMFcitx5::AskModule(fcitx::InputContext* ic, const fcitx::Key& key, int code,
                                  bool release) {
  CFcitx5InputMethodModule* m = Module();
  m_imclass->key_context = ic->watch();
  m->OnActivate();
  m->ShowUI();
  m_keys.BeginNow();
  return release ? keyRelease(code) : keyPress(key, code);
}

bool VEXAModuleIMFcitx5::AnswerInPlace(uint64_t id) {
  vexa::im::tagKeyEntry* entry = m_keys.Find(id);
  const auto side = m_key_sides.find(id);
  if (entry == nullptr || side == m_key_sides.end()) return false;
  fcitx::InputContext* ic = ContextOf(entry->context);
  CFcitx5InputMethodModule* m = Module();
  if (m == nullptr || ic == nullptr) {
    m_keys.AnsweredInPlace(id, false, false);
    return false;
  }
  const bool release = entry->key.release;
  const int result = AskModule(ic, side->second.key, entry->key.code, release);
  if (result == kImIgnored) {
    side->second.ignored = true;
    m_keys.Ignored(id, NowMs());
    return false;
  }
  // No answer in time (the panel client asked the service about the key and
  // got no "applied"), or the call failed: the composition is given up.
  const bool given_up =
      !release && result != kImHandled && KeysWait() && (result < 0 || m->KeyGivenUp());
  const bool on_word = !release && result == kImHandled && m->KeyTakenOnWord();
  return m_keys.AnsweredInPlace(id, result == kImHandled, given_up, on_word);
}

bool VEXAModuleIMFcitx5::AnswerLive(fcitx::KeyEvent& event, int code) {
  CFcitx5InputMethodModule* m = Module();
  fcitx::InputContext* ic = event.inputContext();
  const fcitx::Key& raw = event.rawKey();
  const bool release = event.isRelease();
  tagLive live;
  live.event = &event;
  bool taken = false;
  bool ignored = false;
  int result = kImNotHandled;
  if (m_keys.Empty()) {
    // Nothing owed: the key leaves now.
    live.context = KeyContextOf(ic);
    if (raw.code() != 0) m_key_codes[static_cast<uint32_t>(raw.sym())] = raw.code();
    result = AskModule(ic, raw, code, release);
    if (result == kImIgnored) {
      ignored = true;
      m_keys.IgnoredNow();
    } else {
      const bool given_up =
          !release && result != kImHandled && KeysWait() && (result < 0 || m->KeyGivenUp());
      const bool on_word = !release && result == kImHandled && m->KeyTakenOnWord();
      live.given_up = given_up;
      taken = m_keys.AnsweredNow(live.context, QueuedKey(raw, code, release), result == kImHandled,
                                 given_up, on_word);
    }
    live.left = true;
  } else {
    live.id = AppendKey(event, code, false, "");
    live.context = m_key_sides[live.id].context;
    taken = AnswerInPlace(live.id);
    ignored = m_key_sides[live.id].ignored;
    result = taken ? kImHandled : (ignored ? kImIgnored : kImNotHandled);
  }
  m_live = live;
  Pump();
  live = m_live;
  m_live = {};
  if (live.id != 0) live.left = live.left || m_keys.Find(live.id) == nullptr;
  if (!live.left) {
    // It waits behind what its context owes: taken here, it goes on in its
    // turn.
    event.filterAndAccept();
    return taken;
  }
  if (event.accepted()) return taken;  // typed raw with its composition
  if (taken && !live.passed) {
    event.filterAndAccept();
  } else if (!release && !raw.isModifier()) {
    NoteForwarded(ic);  // not taken, it goes on through Fcitx 5 as a key
  }
  if (!release && !ignored) m->UpdateFrameworkPanel();
  if (release && result == kImNotHandled && m->IsFakeKey(vexa::helper::raw_vkey_code(code))) {
    m->ArmFlush(10);
  }
  return taken;
}

void VEXAModuleIMFcitx5::SendAction(const tagKeyAction& action) {
  const uint64_t id = action.entry;
  CFcitx5InputMethodModule* m = Module();
  fcitx::InputContext* ic = ContextOf(action.context);
  auto side = m_key_sides.find(id);
  vexa::panel::CPanelCaller* caller = Caller();
  if (m == nullptr || ic == nullptr || caller == nullptr || side == m_key_sides.end()) {
    m_keys.SendFailed(id);  // cannot be sent: back to its application, in its place
    return;
  }
  // The input method's budget (the module read and checked it with its
  // panel), as the Fcitx 4 module has it.
  int timeout_ms = 0;
  m_keys.SetBounds(m->PanelOnBus(timeout_ms) ? m->KeyBounds() : vexa::im::tagKeyBounds{});
  (void)m->PanelIsBusService(timeout_ms);
  vexa::remote::tagFailure failure;
  if (side->second.mark) {
    side->second.call = caller->PingBus(
        Within(timeout_ms),
        [this, id](bool ok, const vexa::remote::tagReply& reply,
                   const vexa::remote::tagFailure& why) { OnKeyAnswer(id, ok, reply, why); },
        failure);
    if (side->second.call == nullptr) {
      m_keys.SendFailed(id);  // the next key goes the usual way
    } else {
      m_keys.Sent(id, NowMs());
    }
    return;
  }
  // Its windows for its context; what the service sends back goes to the
  // context of the oldest entry (FinishDelivered).
  m_imclass->key_context = ic->watch();
  m->OnActivate();
  SendWindowsAhead(true);
  m->ShowUI();
  SendWindowsAhead(false);
  if (m->IgnoresKey(action.key.code)) {
    side->second.ignored = true;
    m_keys.Ignored(id, NowMs());
    return;
  }
  if (!action.key.release) m->BeginKeyPress();
  // Fcitx 5 does not wait for it: a late service keeps the word.
  side->second.call = caller->Key(
      action.key.release, action.key.code, Within(kKeyCallBoundMs),
      [this, id](bool ok, const vexa::remote::tagReply& reply,
                 const vexa::remote::tagFailure& why) { OnKeyAnswer(id, ok, reply, why); },
      failure);
  if (side->second.call == nullptr) {
    m_keys.SendFailed(id);
    return;
  }
  side->second.serial = side->second.call->serial();
  m_keys.Sent(id, NowMs());
}

void VEXAModuleIMFcitx5::OnKeyAnswer(uint64_t id, bool ok, const vexa::remote::tagReply& reply,
                                     const vexa::remote::tagFailure& failure) {
  const auto side = m_key_sides.find(id);
  vexa::im::tagKeyEntry* entry = m_keys.Find(id);
  if (side == m_key_sides.end() || entry == nullptr) return;
  // Its call ends here.
  const std::unique_ptr<vexa::remote::AsyncCall> call = std::move(side->second.call);
  const int64_t now = NowMs();
  if (entry->state == KeyEntryState::kDropping) {
    // 1: the service applied the key; anything else (no answer either): it
    // did not.
    m_keys.DropAnswered(id, ok && reply.ret == 1, now);
  } else if (ok) {
    if (entry->kind == KeyEntryKind::kKey && reply.ret == kImIgnored) {
      side->second.ignored = true;
      m_keys.Ignored(id, now);
    } else {
      m_keys.Answered(id, entry->kind == KeyEntryKind::kKey && reply.ret == kImHandled, now);
    }
  } else if (entry->kind == KeyEntryKind::kKey && !entry->key.release && side->second.serial != 0 &&
             !vexa::remote::may_retry(failure)) {
    // No answer in time to a press that may have reached the service: the
    // service, which may still run it, is told not to and says whether it
    // did, so the key is applied or given back, never both.
    m_keys.TimedOut(id);
  } else {
    m_keys.Failed(id, false);
  }
  Pump();
}

void VEXAModuleIMFcitx5::OnServiceGone() {
  VEXA_TRACE("func:%s, the panel service left: the keys on their way there are given up ",
             "OnServiceGone");
  m_keys.ServiceGone();
  Pump();
}

bool VEXAModuleIMFcitx5::AskDropped(uint64_t id) {
  CFcitx5InputMethodModule* m = Module();
  vexa::panel::CPanelCaller* caller = Caller();
  const auto side = m_key_sides.find(id);
  if (m == nullptr || caller == nullptr || side == m_key_sides.end() || side->second.serial == 0) {
    return false;
  }
  // The service answers it at once, beside the key: the same wait as on
  // Fcitx 4, decided by the queue core.
  vexa::remote::tagAsyncOptions options = Within(m_keys.DropWaitMs());
  options.auto_start = false;  // only the service that has the key: a new one never had it
  vexa::remote::tagFailure failure;
  side->second.call = caller->Rewrite(
      vexa::panel::kDropKey, std::to_string(side->second.serial), true, options,
      [this, id](bool ok, const vexa::remote::tagReply& reply,
                 const vexa::remote::tagFailure& why) { OnKeyAnswer(id, ok, reply, why); },
      failure);
  VEXA_ERROR("func:%s, a key got no answer in time: the service is asked whether it applied it ",
             "AskDropped");
  return side->second.call != nullptr;
}

void VEXAModuleIMFcitx5::SendClear(uint64_t clear) {
  VEXA_ERROR("func:%s, a key got no answer in time: its composition is typed raw and dropped ",
             "GiveUp");
  // Behind every call on the connection: the service drops the composition
  // when it answers again, and commits nothing of it.
  vexa::panel::CPanelCaller* caller = Caller();
  m_drop_call.reset();
  if (caller != nullptr) {
    vexa::remote::tagAsyncOptions options = Within(kDropWindowMs);
    options.auto_start = false;  // a new service has no composition to drop
    vexa::remote::tagFailure failure;
    m_drop_call = caller->Rewrite(
        vexa::panel::kClearKey, "", true, options,
        [this, clear](bool, const vexa::remote::tagReply&, const vexa::remote::tagFailure&) {
          m_keys.ClearAnswered(clear);
          m_drop_call.reset();
        },
        failure);
  }
  if (m_drop_call == nullptr) m_keys.ClearAnswered(clear);
}

void VEXAModuleIMFcitx5::RunStep(const tagKeyAction& action) {
  CFcitx5InputMethodModule* m = Module();
  // In its place on the connection: the service clears (or ends the input
  // for a switch) after the keys before it, and before those after it.
  if (action.step_kind == KeyEntryKind::kReset) {
    if (m != nullptr) m->Reset();
    m_keys.Ran(action.entry);
    return;
  }
  std::string held;
  if (m != nullptr && m->IsReloaded() && ContextOf(action.context) != nullptr) {
    m->CommitOnSwitch(&held);
  }
  m_keys.Ran(action.entry, held);
}

void VEXAModuleIMFcitx5::Do(const std::vector<tagKeyAction>& actions, size_t& i) {
  const tagKeyAction& a = actions[i];
  CFcitx5InputMethodModule* m = Module();
  switch (a.kind) {
    case KeyActionKind::kSend:
      SendAction(a);
      break;
    case KeyActionKind::kAskDropped:
      if (!AskDropped(a.entry)) m_keys.DropAnswered(a.entry, false, NowMs());
      break;
    case KeyActionKind::kCancelCall:
      if (auto side = m_key_sides.find(a.entry); side != m_key_sides.end()) {
        side->second.call.reset();  // no answer wanted
      }
      break;
    case KeyActionKind::kPassOn: {
      fcitx::InputContext* ic = ContextOf(a.context);
      const auto side = m_key_sides.find(a.entry);
      if (ic == nullptr || side == m_key_sides.end()) break;
      m_imclass->key_context = ic->watch();
      if (m_live.event != nullptr && a.entry == m_live.id) {
        // The key Fcitx 5 handles now: its event goes on through Fcitx 5.
        m_live.left = true;
        m_live.passed = true;
        break;
      }
      // More of the context owed behind it: anything of its context after it.
      bool owed = m_keys.Owes(a.context);
      for (auto it = std::next(side); !owed && it != m_key_sides.end(); ++it) {
        owed = it->second.context == a.context;
      }
      PassOn(side->second, ic, owed);
      // The release of a key the module simulated: what waited for it goes now.
      if (m != nullptr && side->second.other_im.empty() && a.key.release &&
          m->IsFakeKey(vexa::helper::raw_vkey_code(a.key.code))) {
        m->ArmFlush(10);
      }
      break;
    }
    case KeyActionKind::kTypeRaw: {
      fcitx::InputContext* ic = ContextOf(a.context);
      if (ic == nullptr) break;
      m_imclass->key_context = ic->watch();
      std::vector<fcitx::Key> keys;
      for (const vexa::im::tagQueuedKey& key : a.keys) keys.push_back(FrameworkKey(key));
      fcitx::KeyEvent* live = m_live.event;
      // The key Fcitx 5 handles now, given up: its composition first, then
      // the key itself, all raw and in order.
      const bool live_now =
          live != nullptr && m_live.id == 0 && m_live.given_up && a.context == m_live.context;
      const bool live_next = live != nullptr && m_live.id != 0 && i + 1 < actions.size() &&
                             actions[i + 1].kind == KeyActionKind::kPassOn &&
                             actions[i + 1].entry == m_live.id;
      if (live_now || live_next) {
        keys.push_back(live->rawKey());
        TypeRaw(ic, keys);
        live->filterAndAccept();
        m_live.left = true;
        if (live_next) ++i;
        break;
      }
      TypeRaw(ic, keys);
      break;
    }
    case KeyActionKind::kClearShown:
      if (m != nullptr) {
        if (fcitx::InputContext* ic = ContextOf(a.context)) m->ClearShownComposition(ic);
      }
      break;
    case KeyActionKind::kSendClear:
      SendClear(a.entry);
      break;
    case KeyActionKind::kCommit:
      if (fcitx::InputContext* ic = ContextOf(a.context); ic != nullptr && m != nullptr) {
        m_imclass->key_context = ic->watch();
        m->OnCommit(a.text.c_str());
      }
      break;
    case KeyActionKind::kRunStep:
      RunStep(a);
      break;
  }
}

void VEXAModuleIMFcitx5::FinishDelivered() {
  const auto& entries = m_keys.Entries();
  const uint64_t front = entries.empty() ? UINT64_MAX : entries.front().id;
  CFcitx5InputMethodModule* m = Module();
  bool update = false;
  while (!m_key_sides.empty() && m_key_sides.begin()->first < front) {
    tagKeySide& side = m_key_sides.begin()->second;
    if (fcitx::InputContext* ic = ContextOf(side.context)) {
      m_imclass->key_context = ic->watch();
      // The module's panel shows what the keys it answered left.
      update = update || (side.other_im.empty() && !side.mark && !side.ignored &&
                          !side.key_release && m_key_sides.begin()->first != m_live.id);
    }
    m_key_sides.erase(m_key_sides.begin());
  }
  if (update && m != nullptr) m->UpdateFrameworkPanel();
  // The commits that come next are those of the oldest entry.
  if (!entries.empty()) {
    if (fcitx::InputContext* ic = ContextOf(entries.front().context)) {
      m_imclass->key_context = ic->watch();
    }
  }
}

void VEXAModuleIMFcitx5::Pump() {
  if (m_pumping) return;  // the loop below goes on with it
  m_pumping = true;
  for (int guard = 0; guard < 65536; ++guard) {
    (void)m_keys.Deliver();
    const std::vector<tagKeyAction> actions = m_keys.TakeActions();
    if (actions.empty()) break;
    for (size_t i = 0; i < actions.size(); ++i) Do(actions, i);
  }
  FinishDelivered();
  m_pumping = false;
  PruneContexts();
  WatchDue();
}

void VEXAModuleIMFcitx5::WatchDue() {
  const int64_t due = m_keys.NextDue();
  if (due < 0) {
    if (m_key_due != nullptr) m_key_due->setEnabled(false);
    return;
  }
  const uint64_t at = fcitx::now(CLOCK_MONOTONIC) +
                      static_cast<uint64_t>(std::max<int64_t>(due - NowMs(), 0) + 1) * 1000;
  if (m_key_due != nullptr) {
    // The same source, also from its own callback.
    m_key_due->setTime(at);
    m_key_due->setOneShot();
    return;
  }
  m_key_due = m_instance->eventLoop().addTimeEvent(CLOCK_MONOTONIC, at, 0,
                                                   [this](fcitx::EventSourceTime*, uint64_t) {
                                                     // The calls past their wait count as
                                                     // unanswered: the front's drop note goes
                                                     // (Pump), and the next wait is watched in
                                                     // turn.
                                                     m_keys.Tick(NowMs());
                                                     Pump();
                                                     return true;
                                                   });
}

void VEXAModuleIMFcitx5::PassOn(const tagKeySide& side, fcitx::InputContext* ic, bool owed_behind) {
  const fcitx::Key& key = side.key;
  if (!side.other_im.empty()) {
    // The input method that had the context when the key came gets it now,
    // if the context still has it (Fcitx 5 ran its hotkeys when it came).
    const fcitx::InputMethodEntry* im = m_instance->inputMethodEntry(ic);
    fcitx::InputMethodEngine* engine = m_instance->inputMethodEngine(ic);
    if (im != nullptr && engine != nullptr && im->uniqueName() == side.other_im &&
        !key.isModifier()) {
      fcitx::KeyEvent event(ic, key, side.key_release);
      m_handing_over = true;
      engine->keyEvent(*im, event);
      m_handing_over = false;
      if (event.accepted()) return;
    }
  }
  if (!side.key_release && !key.isModifier()) {
    if (owed_behind && CommitAsText(ic, key)) return;
    NoteForwarded(ic);
  }
  ic->forwardKey(key, side.key_release);
}
