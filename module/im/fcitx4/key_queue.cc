// The key queue of the Fcitx 4 module (key_queue.h): the front-ends' key
// queue driven on Fcitx 4's loop. The calls are the panel client's own
// KeyDown and KeyUp on the panel's connection, so the service gets every key
// in the order typed; their answers are read when they come, on Fcitx 4's
// loop.
#include "key_queue.h"

#include <dbus/dbus.h>
#include <fcitx/instance.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "fcitx4_im_module.h"
#include "key_code.h"
#include "vexa/panel/ipanel.h"
#include "vexa/trace/site_limit.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/key.h"

namespace {

using vexa::im::KeyActionKind;
using vexa::im::KeyEntryKind;
using vexa::im::KeyEntryState;
using vexa::im::tagKeyAction;
using vexa::im::tagQueuedKey;

// How long the clear of a composition given up is awaited: the service's
// commits until its answer are dropped. A service that went ends the wait
// at once (the bus answers for it).
constexpr long kDropWindowMs = 60000;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Fcitx4KeyQueue& QueueOf(tagFcitx4IMClass* record) { return record->queue; }

tagQueuedKey QueuedKey(uint32_t sym, uint32_t state, int code, bool release) {
  tagQueuedKey key;
  key.sym = sym;
  key.state = state;
  key.code = code;
  key.release = release;
  return key;
}

// A key with no modifier but the lock keys, of the keys a sentence is typed
// and chosen with (letters, digits, punctuation, space, Return, BackSpace,
// Escape, Tab): the panel taking it starts a run.
bool PlainKey(uint32_t sym, uint32_t state) {
  constexpr uint32_t kLocks = vexa::fcitx4::kStateNumLock | vexa::fcitx4::kStateCapsLock;
  if ((state & ~kLocks) != 0) return false;
  if (sym >= 0x20 && sym <= 0x7e) return true;
  switch (sym) {
    case 0xff08:  // BackSpace
    case 0xff09:  // Tab
    case 0xff0d:  // Return
    case 0xff1b:  // Escape
      return true;
    default:
      return false;
  }
}

// The bounds of the input method's budget (the module read and checked
// them with its panel).
void ReadBounds(tagFcitx4IMClass* record) {
  CFcitx4InputMethodModule* m = record->im_module;
  int call_ms = 0;
  if (m == nullptr || !m->PanelOnBus(call_ms)) return;
  QueueOf(record).core.SetBounds(m->KeyBounds());
}

// Calls of queued keys start no service: a service that is gone is started
// by the next key sent the usual way, which sets it up. Fcitx 4 waits for
// none of them: a service late by a few seconds keeps the word.
vexa::remote::tagAsyncOptions KeyOptions(tagFcitx4IMClass* record, bool release) {
  vexa::remote::tagAsyncOptions options;
  options.timeout_ms = QueueOf(record).core.WaitMs(release);
  options.auto_start = false;
  return options;
}

FcitxInputContext* ContextOf(tagFcitx4IMClass* record, vexa::im::KeyContext ctx) {
  const auto found = QueueOf(record).contexts.find(static_cast<uintptr_t>(ctx));
  return found != QueueOf(record).contexts.end() ? found->second : nullptr;
}

// The context of the current key, named for the queue.
vexa::im::KeyContext CurrentContext(tagFcitx4IMClass* record) {
  if (record->key_ic_serial != 0 && record->key_ic != nullptr) {
    QueueOf(record).contexts[record->key_ic_serial] = record->key_ic;
  }
  return record->key_ic_serial;
}

// Forgets the contexts no entry names any more.
void PruneContexts(tagFcitx4IMClass* record) {
  Fcitx4KeyQueue& q = QueueOf(record);
  for (auto it = q.contexts.begin(); it != q.contexts.end();) {
    if (it->first != record->key_ic_serial && !q.core.Owes(it->first) &&
        !q.core.Composing(it->first) && q.core.RawWordContext() != it->first) {
      it = q.contexts.erase(it);
    } else {
      ++it;
    }
  }
}

// A refused key back to its context, as it was typed.
void GiveBack(tagFcitx4IMClass* record, FcitxInputContext* ic, const tagQueuedKey& key) {
  if (ic == nullptr) return;  // its context is gone
  VEXA_TRACE("func:%s, a key was not taken, given back: [0x%04x] %s ", "GiveBack", key.sym,
             key.release ? "release" : "press");
  FcitxInstanceForwardKey(record->instance, ic, key.release ? FCITX_RELEASE_KEY : FCITX_PRESS_KEY,
                          static_cast<FcitxKeySym>(key.sym), key.state);
}

// Types `keys` raw into `ic`, in order: each a press and its release.
void TypeRaw(tagFcitx4IMClass* record, FcitxInputContext* ic,
             const std::vector<tagQueuedKey>& keys) {
  if (ic == nullptr) return;
  for (const tagQueuedKey& key : keys) {
    FcitxInstanceForwardKey(record->instance, ic, FCITX_PRESS_KEY,
                            static_cast<FcitxKeySym>(key.sym), key.state);
    FcitxInstanceForwardKey(record->instance, ic, FCITX_RELEASE_KEY,
                            static_cast<FcitxKeySym>(key.sym), key.state);
  }
}

void OnDropTimeout(void* arg) {
  auto* record = static_cast<tagFcitx4IMClass*>(arg);
  Fcitx4KeyQueue& q = QueueOf(record);
  q.drop_timeout = 0;
  q.drop_call.reset();
  q.core.ClearAnswered(q.drop_clear);
}

// Behind every call sent: the service drops the composition when it
// answers again, and what it commits until then is dropped here.
void SendClear(tagFcitx4IMClass* record, uint64_t clear) {
  Fcitx4KeyQueue& q = QueueOf(record);
  VEXA_ERROR_LIMITED(
      "func:%s, a key got no answer in time: its composition is typed raw and "
      "dropped ",
      "GiveUp");
  Fcitx4RemoveTimeout(record, q.drop_timeout);
  q.drop_call.reset();
  q.drop_clear = clear;
  vexa::panel::CPanelCaller* caller = Fcitx4Caller(record);
  if (caller != nullptr) {
    vexa::remote::tagAsyncOptions options;
    options.timeout_ms = static_cast<int>(kDropWindowMs);
    options.auto_start = false;  // a new service has no composition to drop
    vexa::remote::tagFailure failure;
    q.drop_call = caller->Rewrite(
        vexa::panel::kClearKey, "", true, options,
        [record, clear](bool, const vexa::remote::tagReply&, const vexa::remote::tagFailure&) {
          Fcitx4KeyQueue& queue = QueueOf(record);
          Fcitx4RemoveTimeout(record, queue.drop_timeout);
          queue.drop_call.reset();
          queue.core.ClearAnswered(clear);
        },
        failure);
  }
  if (q.drop_call != nullptr) {
    Fcitx4ArmTimeout(record, q.drop_timeout, kDropWindowMs, OnDropTimeout);
  } else {
    q.core.ClearAnswered(clear);
  }
}

void OnAnswer(tagFcitx4IMClass* record, uint64_t id, bool ok, const vexa::remote::tagReply& reply,
              const vexa::remote::tagFailure& failure);
void Pump(tagFcitx4IMClass* record, bool steps_now);

// Sends one waiting key: false when it cannot go (it is then refused).
bool Send(tagFcitx4IMClass* record, const tagKeyAction& action) {
  Fcitx4KeyQueue& q = QueueOf(record);
  CFcitx4InputMethodModule* m = record->im_module;
  vexa::panel::CPanelCaller* caller = Fcitx4Caller(record);
  if (m == nullptr || !m->IsReloaded() || m->IgnoresKey(action.key.code) || caller == nullptr) {
    return false;
  }
  const vexa::im::tagKeyEntry* entry = q.core.Find(action.entry);
  const bool release = action.key.release;
  if (entry != nullptr && entry->no_answer) {
    // A release whose press the panel took: it goes without asking for an
    // answer and counts as taken, as the panel answers for its press.
    return caller->SendKey(release, action.key.code, KeyOptions(record, release));
  }
  vexa::remote::tagFailure failure;
  const uint64_t id = action.entry;
  // Its answer comes on Fcitx 4's loop, never inside this send.
  std::unique_ptr<vexa::remote::AsyncCall> call = caller->Key(
      release, action.key.code, KeyOptions(record, release),
      [record, id](bool ok, const vexa::remote::tagReply& reply,
                   const vexa::remote::tagFailure& why) { OnAnswer(record, id, ok, reply, why); },
      failure);
  if (call == nullptr) return false;
  Fcitx4Call& slot = q.calls[id];
  slot.serial = call->serial();
  slot.call = std::move(call);
  return true;
}

// The drop note of the front got no answer within its bound: the service
// did not apply the key (and, told not to, never will).
void NoteUnanswered(tagFcitx4IMClass* record) {
  Fcitx4KeyQueue& q = QueueOf(record);
  const uint64_t id = q.note_entry;
  q.note_entry = 0;
  Fcitx4RemoveTimeout(record, q.note_timeout);
  if (id == 0) return;
  q.calls.erase(id);
  q.core.DropAnswered(id, false, NowMs());
}

void OnNoteTimeout(void* arg) {
  auto* record = static_cast<tagFcitx4IMClass*>(arg);
  QueueOf(record).note_timeout = 0;
  NoteUnanswered(record);
  Fcitx4DeliverKeys(record);
}

// Asks the service whether it ran the key of `id` (the drop note), without
// waiting: its answer comes on Fcitx 4's loop, within the last part of the
// call's bound (Fcitx 4's loop runs no time-out of libdbus's: a timeout of
// the module's own ends the wait). False when it cannot be asked.
bool AskDropped(tagFcitx4IMClass* record, uint64_t id) {
  Fcitx4KeyQueue& q = QueueOf(record);
  const auto found = q.calls.find(id);
  const uint32_t serial = found != q.calls.end() ? found->second.serial : 0;
  if (found != q.calls.end()) q.calls.erase(found);  // its answer, should it still come, is dropped
  vexa::panel::CPanelCaller* caller = Fcitx4Caller(record);
  if (caller == nullptr || serial == 0) return false;
  const int wait_ms = q.core.DropWaitMs();
  vexa::remote::tagAsyncOptions options;
  options.timeout_ms = wait_ms;
  options.auto_start = false;  // only the service that has the key: a new one never had it
  vexa::remote::tagFailure failure;
  std::unique_ptr<vexa::remote::AsyncCall> note = caller->Rewrite(
      vexa::panel::kDropKey, std::to_string(serial), true, options,
      [record, id](bool ok, const vexa::remote::tagReply& reply, const vexa::remote::tagFailure&) {
        Fcitx4KeyQueue& queue = QueueOf(record);
        if (queue.note_entry != id) return;
        queue.note_entry = 0;
        Fcitx4RemoveTimeout(record, queue.note_timeout);
        queue.calls.erase(id);
        queue.core.DropAnswered(id, ok && reply.ret == 1, NowMs());
        const bool was_dispatching = record->panel_dispatching;
        record->panel_dispatching = true;
        Pump(record, false);
        record->panel_dispatching = was_dispatching;
      },
      failure);
  if (note == nullptr) return false;
  VEXA_ERROR_LIMITED(
      "func:%s, a key got no answer in time: the service is asked whether it applied it ",
      "AskDropped");
  Fcitx4Call& slot = q.calls[id];
  slot.serial = 0;
  slot.call = std::move(note);
  q.note_entry = id;
  q.note_due_ms = NowMs() + wait_ms;
  Fcitx4ArmTimeout(record, q.note_timeout, wait_ms + 1, OnNoteTimeout);
  return true;
}

// Runs a reset, step or commit that reached the front.
void RunStep(tagFcitx4IMClass* record, const tagKeyAction& action) {
  Fcitx4KeyQueue& q = QueueOf(record);
  void (*step)(tagFcitx4IMClass*) = nullptr;
  if (action.step_kind == KeyEntryKind::kStep && !q.steps.empty()) {
    step = q.steps.front();
    q.steps.pop_front();
  }
  if (record->im_module == nullptr) return;
  if (action.step_kind == KeyEntryKind::kReset) {
    Fcitx4ResetSoon(record);
  } else if (step != nullptr) {
    step(record);
  }
}

void Do(tagFcitx4IMClass* record, const tagKeyAction& a) {
  Fcitx4KeyQueue& q = QueueOf(record);
  switch (a.kind) {
    case KeyActionKind::kSend:
      if (Send(record, a)) {
        q.core.Sent(a.entry, NowMs());
      } else {
        q.core.SendFailed(a.entry);
      }
      break;
    case KeyActionKind::kAskDropped:
      if (!AskDropped(record, a.entry)) q.core.DropAnswered(a.entry, false, NowMs());
      break;
    case KeyActionKind::kCancelCall:
      q.calls.erase(a.entry);  // no answer wanted
      if (q.note_entry == a.entry) {
        q.note_entry = 0;
        Fcitx4RemoveTimeout(record, q.note_timeout);
      }
      break;
    case KeyActionKind::kPassOn:
      q.calls.erase(a.entry);
      // A refused press ends the run: the keys after it wait for answers of
      // their own.
      if (!a.key.release) q.run = false;
      GiveBack(record, ContextOf(record, a.context), a.key);
      break;
    case KeyActionKind::kTypeRaw:
      TypeRaw(record, ContextOf(record, a.context), a.keys);
      break;
    case KeyActionKind::kClearShown:
      // The module draws the preedit into the context of the last key.
      if (record->im_module != nullptr && a.context == record->key_ic_serial &&
          record->key_ic != nullptr) {
        record->im_module->OnPreedit("");
      }
      break;
    case KeyActionKind::kSendClear:
      SendClear(record, a.entry);
      break;
    case KeyActionKind::kCommit:
      if (FcitxInputContext* ic = ContextOf(record, a.context); ic != nullptr) {
        FcitxInstanceCommitString(record->instance, ic, a.text.c_str());
      }
      break;
    case KeyActionKind::kRunStep:
      RunStep(record, a);
      break;
  }
}

void OnDeliverTimeout(void* arg) {
  auto* record = static_cast<tagFcitx4IMClass*>(arg);
  record->deliver_timeout = 0;
  Fcitx4DeliverKeys(record);
  Fcitx4WakeForQueued(record);
}

void OnAnswerTimeout(void* arg);

void WatchAnswers(tagFcitx4IMClass* record) {
  Fcitx4KeyQueue& q = QueueOf(record);
  const int64_t due = q.core.NextDue();
  if (due < 0) {
    Fcitx4RemoveTimeout(record, q.answer_timeout);
  } else if (q.answer_timeout == 0) {
    Fcitx4ArmTimeout(record, q.answer_timeout, std::max<long>(due - NowMs(), 0) + 1,
                     OnAnswerTimeout);
  }
}

// The one delivery path: the core delivers the front while it can, and its
// actions run in order. Inside libdbus's dispatch (an answer's completion) a
// reset or step at the front, which call the panel, runs from a 0 ms turn of
// Fcitx 4's loop instead.
void Pump(tagFcitx4IMClass* record, bool steps_now) {
  Fcitx4KeyQueue& q = QueueOf(record);
  if (q.pumping) return;  // the loop below goes on with it
  q.pumping = true;
  bool blocked = false;
  for (int guard = 0; guard < 65536 && Fcitx4RecordAlive(record); ++guard) {
    // The front's answer is there, its completion not run yet: now.
    if (!q.core.Empty()) {
      const auto front = q.calls.find(q.core.Entries().front().id);
      if (front != q.calls.end() && front->second.call != nullptr &&
          front->second.call->completed()) {
        front->second.call->settle();
        if (!Fcitx4RecordAlive(record)) return;
      }
    }
    blocked = q.core.Deliver(steps_now);
    std::vector<tagKeyAction> actions = q.core.TakeActions();
    if (actions.empty()) break;
    for (const tagKeyAction& a : actions) {
      if (!Fcitx4RecordAlive(record)) break;
      Do(record, a);
    }
  }
  if (!Fcitx4RecordAlive(record)) return;
  q.pumping = false;
  if (blocked && record->deliver_timeout == 0) {
    Fcitx4ArmTimeout(record, record->deliver_timeout, 0, OnDeliverTimeout);
  }
  PruneContexts(record);
  WatchAnswers(record);
}

// The completion of a queued key's call: the answer is noted and the front
// delivered.
void OnAnswer(tagFcitx4IMClass* record, uint64_t id, bool ok, const vexa::remote::tagReply& reply,
              const vexa::remote::tagFailure& failure) {
  Fcitx4KeyQueue& q = QueueOf(record);
  if (ok) {
    q.core.Answered(id, reply.ret == 1, NowMs());
  } else {
    q.core.Failed(id, failure.name == DBUS_ERROR_NO_REPLY);
  }
  const bool was_dispatching = record->panel_dispatching;
  record->panel_dispatching = true;
  Pump(record, false);
  record->panel_dispatching = was_dispatching;
}

void OnAnswerTimeout(void* arg) {
  auto* record = static_cast<tagFcitx4IMClass*>(arg);
  Fcitx4KeyQueue& q = QueueOf(record);
  q.answer_timeout = 0;
  // What the service sent is taken first, in the order it came; then the
  // calls past their bound end (a blocking wait would count the bound again
  // from its start), and the next one's bound is watched in turn.
  Fcitx4WakeForQueued(record);
  if (!Fcitx4RecordAlive(record)) return;
  q.core.Tick(NowMs());
  Fcitx4DeliverKeys(record);
}

void OnSendTimeout(void* arg) {
  auto* record = static_cast<tagFcitx4IMClass*>(arg);
  record->queue.send_timeout = 0;
  Fcitx4SendKeys(record);
}

// Whether a key of the current context goes on the word given up, which
// goes on raw; a press that ends the word ends it.
bool OnRawWord(tagFcitx4IMClass* record, const tagQueuedKey& key) {
  if (!QueueOf(record).core.OnRawWord(record->key_ic_serial, key)) return false;
  Fcitx4ForgetTaken(record, key.sym);
  return true;
}

// A key refused at once, given back in its turn from Fcitx 4's loop.
void AppendRefused(tagFcitx4IMClass* record, const tagQueuedKey& key) {
  QueueOf(record).core.AddAnswered(CurrentContext(record), key, false);
  if (record->deliver_timeout == 0) {
    Fcitx4ArmTimeout(record, record->deliver_timeout, 0, OnDeliverTimeout);
  }
}

// A key joins the queue, to go out after Fcitx 4's answer.
void Join(tagFcitx4IMClass* record, const tagQueuedKey& key, bool no_answer) {
  Fcitx4KeyQueue& q = QueueOf(record);
  // A client that sends many keys in one turn of the loop: the older ones
  // go now, and the queue stays bounded.
  if (q.core.KeyCount() >= vexa::im::CKeyQueue::kMaxKeys) Fcitx4DrainKeys(record);
  q.core.AddKey(CurrentContext(record), key, no_answer);
  if (q.send_timeout == 0 && !record->starting) {
    Fcitx4ArmTimeout(record, q.send_timeout, 0, OnSendTimeout);
  }
}

// The front is a key on its way (its call, or its drop note): its answer or
// its bound, now.
bool FrontOnItsWay(const Fcitx4KeyQueue& q) {
  if (q.core.Empty()) return false;
  const vexa::im::tagKeyEntry& front = q.core.Entries().front();
  if (front.kind != KeyEntryKind::kKey || q.calls.count(front.id) == 0) return false;
  return (front.state == KeyEntryState::kSent && !front.expired) ||
         (front.state == KeyEntryState::kDropping && q.note_entry == front.id);
}

// When the wait of the front ends.
int64_t FrontDue(const Fcitx4KeyQueue& q) {
  const vexa::im::tagKeyEntry& front = q.core.Entries().front();
  return front.state == KeyEntryState::kDropping ? q.note_due_ms : front.due_ms;
}

// The front's wait is past: its call, or its drop note, ends now.
void EndFrontWait(tagFcitx4IMClass* record) {
  Fcitx4KeyQueue& q = QueueOf(record);
  if (q.core.Entries().front().state == KeyEntryState::kDropping) {
    NoteUnanswered(record);
  } else {
    q.core.Tick(NowMs());
  }
}

// Waits for the answer of the key at the front. On the module's own panel
// connection everything the service sent is dispatched in the order it
// came, the commits of the keys before it included; a wait for the answer
// alone (the shared connection, which Fcitx 4 is dispatching) would take it
// ahead of them.
void AwaitFront(tagFcitx4IMClass* record) {
  Fcitx4KeyQueue& q = QueueOf(record);
  DBusConnection* own = record->own_connection;
  // The front's bound (its due: from its send, or from the service's last
  // answer ahead of it): a drain waits for each key no longer than the
  // service's answers ahead of it plus its bound.
  const int64_t end = FrontDue(q);
  if (own != nullptr && !record->panel_dispatching) {
    dbus_connection_ref(own);
    while (FrontOnItsWay(q) && NowMs() < end) {
      if (!dbus_connection_read_write_dispatch(own, static_cast<int>(end - NowMs()) + 1)) break;
      if (!Fcitx4RecordAlive(record)) break;
    }
    dbus_connection_unref(own);
    if (!Fcitx4RecordAlive(record)) return;
  }
  if (!FrontOnItsWay(q)) return;
  if (NowMs() >= end) {
    EndFrontWait(record);  // past the bound: it ends now
    return;
  }
  // No connection of our own: libdbus waits, within the bound.
  const uint64_t id = q.core.Entries().front().id;
  q.calls[id].call->wait();
  if (Fcitx4RecordAlive(record) && FrontOnItsWay(q) && q.core.Entries().front().id == id) {
    EndFrontWait(record);
  }
}

}  // namespace

void Fcitx4SendKeys(tagFcitx4IMClass* record) {
  // While the service starts the keys wait for it: the start sends them
  // (FinishStart). Sent now, to no panel, they would be refused and their
  // word typed raw.
  if (!record->starting) QueueOf(record).core.SendWaiting();
  Pump(record, true);
}

void Fcitx4DeliverKeys(tagFcitx4IMClass* record) { Pump(record, true); }

Fcitx4KeyRoute Fcitx4QueueKeyEvent(tagFcitx4IMClass* record, uint32_t sym, uint32_t state, int code,
                                   bool release, int& answer) {
  Fcitx4KeyQueue& q = QueueOf(record);
  CFcitx4InputMethodModule* m = record->im_module;
  answer = 1;
  ReadBounds(record);
  const tagQueuedKey key = QueuedKey(sym, state, code, release);
  std::vector<uint32_t>& taken = record->taken_keys;
  const auto press_taken = std::find(taken.begin(), taken.end(), sym);
  const bool in_run = q.run && q.run_serial == record->key_ic_serial && record->key_ic_serial != 0;
  if (OnRawWord(record, key)) {
    if (q.core.Empty()) {
      answer = 0;
      return Fcitx4KeyRoute::kAnswerNow;
    }
    AppendRefused(record, key);
    return Fcitx4KeyRoute::kQueued;
  }
  if (m->IgnoresKey(code)) {
    // frontend.ini keeps it from the panel. Behind keys on their way it is
    // given back in its place; otherwise Fcitx 4 goes on with it at once.
    if (!q.core.Empty()) {
      q.core.AddAnswered(CurrentContext(record), key, false);
      return Fcitx4KeyRoute::kQueued;
    }
    answer = m->IsReloaded() ? (release ? m->OnKeyUp(code) : m->OnKeyDown(code)) : 2;
    return Fcitx4KeyRoute::kAnswerNow;
  }
  bool queued = false;
  if (record->connection != nullptr && m->IsReloaded() && record->key_ic_serial != 0 &&
      Fcitx4Caller(record) != nullptr) {
    // Behind entries of any context, or on a run of keys the panel takes (a
    // release only when its press went so or was taken).
    queued = !q.core.Empty() || (in_run && (!release || press_taken != taken.end()));
  }
  if (queued) {
    const bool no_answer = release && press_taken != taken.end();
    if (release) {
      if (no_answer) taken.erase(press_taken);
    } else {
      if (in_run)
        m->ContinueKeyRun();
      else
        m->BeginKeyPress();
      if (taken.size() >= 16) taken.erase(taken.begin());
      taken.push_back(sym);
    }
    Join(record, key, no_answer);
    return Fcitx4KeyRoute::kQueued;
  }
  // The key is the front, answered now: a key that cannot join (the panel
  // went) comes after those still in the queue.
  if (!q.core.Empty()) Fcitx4DrainKeys(record);
  if (!Fcitx4RecordAlive(record)) return Fcitx4KeyRoute::kAnswerNow;
  q.core.BeginNow();
  answer = release ? m->OnKeyUp(code) : m->OnKeyDown(code);
  if (release) {
    if (press_taken != taken.end()) taken.erase(press_taken);
    return Fcitx4KeyRoute::kAnswerNow;
  }
  // The service sent the press's commit before its answer: taken now, so
  // that it ends the composition the press would join.
  Fcitx4CatchUp(record);
  if (!Fcitx4RecordAlive(record)) return Fcitx4KeyRoute::kAnswerNow;
  int call_timeout_ms = 0;
  // The panel client passed the press on without the service's word that it
  // took it: its composition goes raw before it.
  const bool given_up = answer != 1 && answer != 2 && (answer < 0 || m->KeyGivenUp()) &&
                        m->PanelOnBus(call_timeout_ms);
  const bool on_word = answer == 1 && m->KeyTakenOnWord();
  if (q.core.AnsweredNow(CurrentContext(record), key, answer == 1, given_up, on_word) && given_up) {
    answer = 1;  // an Escape of the composition: the clear empties it
  }
  Pump(record, true);
  if (!Fcitx4RecordAlive(record)) return Fcitx4KeyRoute::kAnswerNow;
  // A run starts with a key the panel service took (a letter it composes, or
  // a punctuation mark whose commit may still be on its way) and goes on
  // while it takes what follows. Other panels are not on the bus.
  const bool took = answer == 1 && !given_up && PlainKey(sym, state);
  int start_timeout_ms = 0;
  q.run = took && record->key_ic_serial != 0 && m->PanelIsBusService(start_timeout_ms);
  q.run_serial = record->key_ic_serial;
  if (took) {
    if (taken.size() >= 16) taken.erase(taken.begin());
    taken.push_back(sym);
  }
  return Fcitx4KeyRoute::kAnswerNow;
}

bool Fcitx4HoldKey(tagFcitx4IMClass* record, uint32_t sym, uint32_t state, int code, bool release) {
  Fcitx4KeyQueue& q = QueueOf(record);
  if (!record->starting || q.core.KeyCount() >= vexa::im::CKeyQueue::kMaxKeys) return false;
  Fcitx4RememberKeyContext(record);
  if (record->key_ic == nullptr) return false;
  const tagQueuedKey key = QueuedKey(sym, state, code, release);
  // A key of the word given up waits for no service: it goes raw in its
  // turn, ahead of the keys held behind it.
  if (OnRawWord(record, key)) {
    AppendRefused(record, key);
    return true;
  }
  q.core.AddKey(CurrentContext(record), key);
  return true;
}

void Fcitx4QueueReset(tagFcitx4IMClass* record) {
  QueueOf(record).core.AddReset(CurrentContext(record));
  Fcitx4DeliverKeys(record);
}

void Fcitx4QueueBarrier(tagFcitx4IMClass* record, void (*step)(tagFcitx4IMClass* record)) {
  Fcitx4KeyQueue& q = QueueOf(record);
  q.steps.push_back(step);
  q.core.AddStep(CurrentContext(record), 0);
  Fcitx4DeliverKeys(record);
}

void Fcitx4QueueCommit(tagFcitx4IMClass* record, const std::string& text) {
  if (text.empty()) return;
  QueueOf(record).core.AddCommit(CurrentContext(record), text);
  Fcitx4DeliverKeys(record);
}

void Fcitx4DrainKeys(tagFcitx4IMClass* record) {
  Fcitx4KeyQueue& q = QueueOf(record);
  q.run = false;
  Fcitx4CatchUp(record);
  if (!Fcitx4RecordAlive(record)) return;
  if (record->starting) Fcitx4GiveBackHeld(record);
  for (int guard = 0; !q.core.Empty() && guard < 4096; ++guard) {
    Fcitx4SendKeys(record);
    if (!Fcitx4RecordAlive(record) || q.core.Empty()) return;
    // The front is a key on its way (a step would have run): its answer,
    // or its time-out, now.
    if (FrontOnItsWay(q)) {
      AwaitFront(record);
    } else if (q.core.Entries().front().state == KeyEntryState::kWaiting) {
      break;  // it cannot go out: nothing to wait for
    }
    if (!Fcitx4RecordAlive(record)) return;
  }
}

void Fcitx4DrainContext(tagFcitx4IMClass* record) {
  Fcitx4KeyQueue& q = QueueOf(record);
  q.run = false;
  // What the service already answered goes first: often all that was owed.
  Fcitx4CatchUp(record);
  if (!Fcitx4RecordAlive(record)) return;
  Fcitx4DeliverKeys(record);
  if (!Fcitx4RecordAlive(record)) return;
  const uintptr_t serial = Fcitx4ContextSerial(record, FcitxInstanceGetCurrentIC(record->instance));
  if (q.core.Owes(serial)) Fcitx4DrainKeys(record);
}

void Fcitx4CatchUp(tagFcitx4IMClass* record) {
  DBusConnection* own = record->own_connection;
  if (own == nullptr || record->panel_dispatching) return;
  // What the service sent before now comes before what Fcitx 4 does next.
  dbus_connection_ref(own);
  (void)dbus_connection_read_write(own, 0);
  for (int i = 0; i < 64 && Fcitx4RecordAlive(record) &&
                  dbus_connection_get_dispatch_status(own) == DBUS_DISPATCH_DATA_REMAINS;
       ++i) {
    (void)dbus_connection_dispatch(own);
  }
  dbus_connection_unref(own);
}

FcitxInputContext* Fcitx4AnsweringContext(tagFcitx4IMClass* record) {
  // The service answers the keys in order: what it sends now belongs to the
  // oldest key still awaiting its answer.
  const vexa::im::KeyContext ctx = QueueOf(record).core.AnsweringContext();
  if (ctx != 0) return ContextOf(record, ctx);
  return record->key_ic_serial != 0 ? record->key_ic : nullptr;
}

void Fcitx4GiveBackHeld(tagFcitx4IMClass* record) {
  // Steps among them run in their place; the module has no panel, so they
  // do nothing that needs one.
  QueueOf(record).core.RefuseWaiting();
  Fcitx4DeliverKeys(record);
}

void Fcitx4ForgetTaken(tagFcitx4IMClass* record, uint32_t sym) {
  std::vector<uint32_t>& taken = record->taken_keys;
  const auto found = std::find(taken.begin(), taken.end(), sym);
  if (found != taken.end()) taken.erase(found);
}

void Fcitx4ForgetContext(tagFcitx4IMClass* record, uintptr_t ic_serial) {
  Fcitx4KeyQueue& q = QueueOf(record);
  q.core.ForgetContext(ic_serial);
  q.contexts.erase(ic_serial);
}

void Fcitx4CancelKeys(tagFcitx4IMClass* record) {
  Fcitx4KeyQueue& q = QueueOf(record);
  Fcitx4RemoveTimeout(record, q.send_timeout);
  Fcitx4RemoveTimeout(record, q.answer_timeout);
  vexa::panel::CPanelCaller* caller = Fcitx4Caller(record);
  for (const vexa::im::tagKeyEntry& e : q.core.Entries()) {
    if (e.kind == KeyEntryKind::kReset || e.kind == KeyEntryKind::kStep) break;
    if (e.kind != KeyEntryKind::kKey || e.state != KeyEntryState::kWaiting) continue;
    if (caller != nullptr)
      (void)caller->SendKey(e.key.release, e.key.code, KeyOptions(record, e.key.release));
  }
  q.core.Clear();
  q.calls.clear();  // their calls are cancelled
  q.contexts.clear();
  q.steps.clear();
  q.drop_call.reset();
  Fcitx4RemoveTimeout(record, q.drop_timeout);
  q.note_entry = 0;
  Fcitx4RemoveTimeout(record, q.note_timeout);
  q.run = false;
  record->taken_keys.clear();
}

bool Fcitx4ServiceCommit(tagFcitx4IMClass* record) {
  if (!QueueOf(record).core.ServiceCommit()) {
    VEXA_TRACE("func:%s, a commit of a composition given up is dropped ", "Fcitx4ServiceCommit");
    return false;
  }
  return true;
}

bool Fcitx4ServicePreedit(const tagFcitx4IMClass* record) {
  return record->queue.core.ServicePreedit();
}

void Fcitx4ServiceGone(tagFcitx4IMClass* record) {
  Fcitx4KeyQueue& q = QueueOf(record);
  VEXA_TRACE("func:%s, the panel service left: the keys on their way there are given up ",
             "Fcitx4ServiceGone");
  q.run = false;
  q.core.ServiceGone();
  // Inside the panel client's signal delivery: a step at the front runs
  // from Fcitx 4's loop.
  const bool was_dispatching = record->panel_dispatching;
  record->panel_dispatching = true;
  Pump(record, false);
  record->panel_dispatching = was_dispatching;
}

void Fcitx4EndComposition(tagFcitx4IMClass* record) { QueueOf(record).core.EndComposition(); }

bool Fcitx4KeysPending(const tagFcitx4IMClass* record) { return !record->queue.core.Empty(); }

bool Fcitx4StepPending(const tagFcitx4IMClass* record) { return record->queue.core.StepPending(); }
