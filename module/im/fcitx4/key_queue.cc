// The key queue of the Fcitx 4 module (key_queue.h has its rules).
//
// Keys that join the queue go out after Fcitx 4's own answer to the client
// (a 0 ms timeout on its loop): sent before it, the bus daemon would route
// them, and wake the service, while the client still waits. Their answers
// are read when they come, on Fcitx 4's loop. The calls are the panel
// client's own KeyDown and KeyUp on the same connection, so the service gets
// every key in the order typed.
#include "key_queue.h"

#include <dbus/dbus.h>
#include <fcitx/instance.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "fcitx4_im_module.h"
#include "key_code.h"
#include "vexa/panel/ipanel.h"
#include "vexa/panel_dbus/dbus_panel.h"
#include "vexa/trace/site_limit.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/key.h"

namespace {

using Kind = Fcitx4EntryKind;
using State = Fcitx4KeyState;

// The panel client's own bound on a call (isp.ini [dbus] call_timeout_ms).
constexpr int kAnswerBoundMs = 500;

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

// Calls of queued keys start no service: a service that is gone is started
// by the next key sent the usual way, which sets it up. A press waits one
// bound in all: the first part for its answer, the rest for the service's
// word on it (TakeAnswer); a release, which no word follows, the whole.
// Fcitx 4 waits for none of them: a service late by a few seconds keeps
// the word (kComposingKeyWaitMs).
vexa::remote::tagAsyncOptions KeyOptions(bool release) {
  vexa::remote::tagAsyncOptions options;
  options.timeout_ms =
      std::max(vexa::panel::kComposingKeyWaitMs,
               release ? kAnswerBoundMs : vexa::panel::KeyAnswerPart(kAnswerBoundMs));
  options.auto_start = false;
  return options;
}

Fcitx4KeyQueue& QueueOf(tagFcitx4IMClass* record) { return record->queue; }

size_t KeyCount(const Fcitx4KeyQueue& q) {
  return static_cast<size_t>(std::count_if(q.entries.begin(), q.entries.end(),
                                           [](const auto& e) { return e.kind == Kind::kKey; }));
}

// A refused key back to its context, as it was typed.
void GiveBack(tagFcitx4IMClass* record, const Fcitx4QueueEntry& key) {
  if (key.ic == nullptr) return;  // its context is gone
  VEXA_TRACE("func:%s, a key was not taken, given back: [0x%04x] %s ", "GiveBack", key.sym,
             key.release ? "release" : "press");
  FcitxInstanceForwardKey(record->instance, key.ic,
                          key.release ? FCITX_RELEASE_KEY : FCITX_PRESS_KEY,
                          static_cast<FcitxKeySym>(key.sym), key.key_state);
}

// How long the clear of a composition given up is awaited: the service's
// commits until its answer are dropped. A service that went ends the wait
// at once (the bus answers for it).
constexpr long kDropWindowMs = 60000;

bool ModifierSym(uint32_t sym) { return sym >= 0xffe1 && sym <= 0xffee; }

// A press that goes on a word being typed: a letter, the apostrophe that
// parts syllables, BackSpace, a modifier alone (types nothing), with no
// modifier but Shift and the locks. Any other press (a space, a digit that
// chooses, Return, punctuation, a chord) ends the word.
bool InWord(uint32_t sym, uint32_t state) {
  constexpr uint32_t kAllowed =
      vexa::fcitx4::kStateShift | vexa::fcitx4::kStateNumLock | vexa::fcitx4::kStateCapsLock;
  if (ModifierSym(sym)) return true;
  if ((state & ~kAllowed) != 0) return false;
  return (sym >= 'a' && sym <= 'z') || (sym >= 'A' && sym <= 'Z') || sym == '\'' ||
         sym == 0xff08;  // BackSpace
}

// A press answered: one the service took joins the composition; one not
// taken, Escape, or one whose handling committed ends it (so do commits,
// resets, barriers and switches).
void NoteComposed(tagFcitx4IMClass* record, uint32_t sym, uint32_t state, bool taken,
                  bool committed, uintptr_t ic_serial) {
  Fcitx4KeyQueue& q = QueueOf(record);
  if (!taken || committed || sym == 0xff1b || ic_serial == 0) {
    q.composition.clear();
    return;
  }
  if (ModifierSym(sym)) return;  // types nothing
  if (q.composition_serial != ic_serial) {
    q.composition.clear();
    q.composition_serial = ic_serial;
  }
  if (q.composition.size() >= Fcitx4KeyQueue::kMaxComposedKeys) {
    q.composition.erase(q.composition.begin());
  }
  q.composition.push_back({sym, state});
}

// Types `keys` raw into `ic`, in order: each a press and its release.
void TypeRaw(tagFcitx4IMClass* record, FcitxInputContext* ic,
             const std::vector<Fcitx4RawKey>& keys) {
  if (ic == nullptr) return;
  for (const Fcitx4RawKey& key : keys) {
    FcitxInstanceForwardKey(record->instance, ic, FCITX_PRESS_KEY,
                            static_cast<FcitxKeySym>(key.sym), key.state);
    FcitxInstanceForwardKey(record->instance, ic, FCITX_RELEASE_KEY,
                            static_cast<FcitxKeySym>(key.sym), key.state);
  }
}

void OnDropTimeout(void* arg) {
  auto* record = static_cast<tagFcitx4IMClass*>(arg);
  record->queue.drop_timeout = 0;
  record->queue.drop_call.reset();
}

// Behind every call sent: the service drops the composition when it
// answers again, and what it commits until then is dropped here. The
// composition on screen in `ic` goes at once.
void SendClear(tagFcitx4IMClass* record, FcitxInputContext* ic) {
  Fcitx4KeyQueue& q = QueueOf(record);
  VEXA_ERROR_LIMITED(
      "func:%s, a key got no answer in time: its composition is typed raw and "
      "dropped ",
      "GiveUp");
  // The module draws the preedit into the context of the last key.
  if (record->im_module != nullptr && ic != nullptr && ic == record->key_ic) {
    record->im_module->OnPreedit("");
  }
  vexa::panel::CPanelCaller* caller = Fcitx4Caller(record);
  if (caller == nullptr) return;
  vexa::remote::tagAsyncOptions options;
  options.timeout_ms = static_cast<int>(kDropWindowMs);
  options.auto_start = false;  // a new service has no composition to drop
  vexa::remote::tagFailure failure;
  Fcitx4RemoveTimeout(record, q.drop_timeout);
  q.drop_call = caller->Rewrite(
      vexa::panel::kClearKey, "", true, options,
      [record](bool, const vexa::remote::tagReply&, const vexa::remote::tagFailure&) {
        Fcitx4RemoveTimeout(record, record->queue.drop_timeout);
        record->queue.drop_call.reset();
      },
      failure);
  if (q.drop_call != nullptr)
    Fcitx4ArmTimeout(record, q.drop_timeout, kDropWindowMs, OnDropTimeout);
}

// `key`, a press at the front, was refused without the service's word in
// time: its composition is given up (key_queue.h, invariant 6).
void GiveUp(tagFcitx4IMClass* record, Fcitx4QueueEntry& key) {
  Fcitx4KeyQueue& q = QueueOf(record);
  if (key.ic_serial != 0 && q.composition_serial == key.ic_serial) {
    key.raw_before = std::move(q.composition);
  }
  q.composition.clear();
  // The keys of its context sent behind it, up to a step, are of the same
  // composition: refused whatever the service answers. The word goes on raw
  // to its end: the keys not sent yet are refused too while they go on it,
  // the press that ends it included; those after it make a composition of
  // their own, behind the clear.
  bool word_open = InWord(key.sym, key.key_state);
  bool behind = false;
  for (Fcitx4QueueEntry& e : q.entries) {
    if (&e == &key) {
      behind = true;
      continue;
    }
    if (!behind) continue;
    if (e.kind != Kind::kKey) {
      word_open = false;  // the step ends it
      break;
    }
    if (e.ic_serial != key.ic_serial) continue;
    if (e.state == State::kWaiting && !word_open) continue;
    e.call.reset();  // no answer wanted: the clear drops what it did
    e.state = State::kAnswered;
    e.taken = false;
    if (!e.release) word_open = InWord(e.sym, e.key_state);
  }
  // Later keys of the word, as Fcitx 4 hands them, go raw as well.
  q.raw_word_serial = word_open ? key.ic_serial : 0;
  SendClear(record, key.ic);
}

// Reads what a sent key's call got: false while it is pending. A call with
// no answer within its bound asks the service whether it ran the key.
bool TakeAnswer(tagFcitx4IMClass* record, Fcitx4QueueEntry& key) {
  if (key.state == State::kAnswered) return true;
  if (key.state == State::kWaiting) return false;
  if (key.call != nullptr && !key.answer->done && key.call->completed()) key.call->settle();
  if (!key.answer->done) return false;
  const Fcitx4Answer& got = *key.answer;
  bool taken = got.ok && got.ret == 1;
  if (!got.ok && got.no_reply) {
    // It may still run: it is given back only when the service says it did
    // not apply it and never will.
    key.state = State::kDropping;
    CFcitx4InputMethodModule* m = record->im_module;
    taken = m != nullptr &&
            vexa::panel::CDBusPanel::dropKey(record->connection, m->FullUid(), key.serial,
                                             vexa::panel::DropAnswerPart(kAnswerBoundMs)) == 1;
  }
  key.call.reset();
  key.state = State::kAnswered;
  key.taken = taken;
  if (!key.release) {
    // No word of the service that it took the press: its composition goes
    // with it.
    if (!got.ok && !taken) {
      GiveUp(record, key);
    } else {
      NoteComposed(record, key.sym, key.key_state, taken, got.committed, key.ic_serial);
    }
  }
  return true;
}

void OnAnswerTimeout(void* arg);
void Deliver(tagFcitx4IMClass* record, bool steps_now);

// When a sent key's call is due: its bound counts from its send.
std::chrono::steady_clock::time_point DueAt(const Fcitx4QueueEntry& key) {
  return key.sent_at + std::chrono::milliseconds(KeyOptions(key.release).timeout_ms);
}

// A call past its bound without an answer ends as libdbus would end it
// (NoReply), without waiting: libdbus runs a call's time-out only on a loop
// that runs the connection's timeouts, which Fcitx 4's does not for the
// module's own connection, and a blocking wait for it counts the whole
// bound again from the wait's start (Fcitx 4 would be held that long, and
// the key's word asked of the service only after a late answer came).
void Expire(tagFcitx4IMClass* record, Fcitx4QueueEntry& key) {
  if (key.call == nullptr || key.answer == nullptr || key.answer->done) return;
  key.call.reset();  // its answer, should it still come, is dropped
  Fcitx4Answer& answer = *key.answer;
  answer.done = true;
  answer.ok = false;
  answer.ret = 0;
  answer.no_reply = true;
  answer.committed = record->queue.committed;
  record->queue.committed = false;
}

void WatchAnswers(tagFcitx4IMClass* record) {
  Fcitx4KeyQueue& q = QueueOf(record);
  bool any = false;
  auto due = std::chrono::steady_clock::time_point::max();
  for (const Fcitx4QueueEntry& e : q.entries) {
    if (e.call == nullptr) continue;
    any = true;
    due = std::min(due, DueAt(e));
  }
  if (!any) {
    Fcitx4RemoveTimeout(record, q.answer_timeout);
  } else if (q.answer_timeout == 0) {
    // The earliest a pending call is due.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          due - std::chrono::steady_clock::now())
                          .count();
    Fcitx4ArmTimeout(record, q.answer_timeout, std::max<long>(left, 0) + 1, OnAnswerTimeout);
  }
}

// The completion of a queued key's call: the answer is noted and the front
// delivered.
void OnAnswer(tagFcitx4IMClass* record, const std::shared_ptr<Fcitx4Answer>& answer, bool ok,
              const vexa::remote::tagReply& reply, const vexa::remote::tagFailure& failure) {
  answer->done = true;
  answer->ok = ok;
  answer->ret = ok ? reply.ret : 0;
  answer->no_reply = !ok && failure.name == DBUS_ERROR_NO_REPLY;
  // The service sends a key's commit before its answer, in order.
  answer->committed = record->queue.committed;
  record->queue.committed = false;
  const bool was_dispatching = record->panel_dispatching;
  record->panel_dispatching = true;
  Deliver(record, false);
  record->panel_dispatching = was_dispatching;
}

void OnSendTimeout(void* arg) {
  auto* record = static_cast<tagFcitx4IMClass*>(arg);
  record->queue.send_timeout = 0;
  Fcitx4SendKeys(record);
}

// Sends one waiting key: false when it cannot go (it is then refused).
bool Send(tagFcitx4IMClass* record, Fcitx4QueueEntry& key) {
  vexa::panel::CPanelCaller* caller = Fcitx4Caller(record);
  if (caller == nullptr) return false;
  if (key.no_answer) {
    if (!caller->SendKey(key.release, key.code, KeyOptions(key.release))) return false;
    key.state = State::kAnswered;
    key.taken = true;
    return true;
  }
  auto answer = std::make_shared<Fcitx4Answer>();
  vexa::remote::tagFailure failure;
  // Its answer comes on Fcitx 4's loop, never inside this send.
  key.call = caller->Key(
      key.release, key.code, KeyOptions(key.release),
      [record, answer](bool ok, const vexa::remote::tagReply& reply,
                       const vexa::remote::tagFailure& why) {
        OnAnswer(record, answer, ok, reply, why);
      },
      failure);
  if (key.call == nullptr) return false;
  key.sent_at = std::chrono::steady_clock::now();
  key.serial = key.call->serial();
  key.answer = std::move(answer);
  key.state = State::kSent;
  return true;
}

void Append(tagFcitx4IMClass* record, Fcitx4QueueEntry entry) {
  Fcitx4KeyQueue& q = QueueOf(record);
  entry.ic = record->key_ic;
  entry.ic_serial = record->key_ic_serial;
  q.entries.push_back(std::move(entry));
}

// A key joins the queue, to go out after Fcitx 4's answer.
void Join(tagFcitx4IMClass* record, uint32_t sym, uint32_t state, int code, bool release,
          bool no_answer) {
  Fcitx4KeyQueue& q = QueueOf(record);
  // A client that sends many keys in one turn of the loop: the older ones
  // go now, and the queue stays bounded.
  if (KeyCount(q) >= Fcitx4KeyQueue::kMaxQueuedKeys) Fcitx4DrainKeys(record);
  Fcitx4QueueEntry key;
  key.sym = sym;
  key.key_state = state;
  key.code = code;
  key.release = release;
  key.no_answer = no_answer;
  Append(record, std::move(key));
  if (q.send_timeout == 0 && !record->starting) {
    Fcitx4ArmTimeout(record, q.send_timeout, 0, OnSendTimeout);
  }
}

// Runs an entry of no state, now that it is the front.
void RunStep(tagFcitx4IMClass* record, const Fcitx4QueueEntry& entry) {
  record->queue.composition.clear();  // a reset, a switch or a commit ends it
  record->queue.raw_word_serial = 0;
  CFcitx4InputMethodModule* m = record->im_module;
  if (m == nullptr) return;
  switch (entry.kind) {
    case Kind::kReset:
      Fcitx4ResetSoon(record);
      break;
    case Kind::kBarrier:
      entry.step(record);
      break;
    case Kind::kCommit:
      if (entry.ic != nullptr && !entry.text.empty()) {
        FcitxInstanceCommitString(record->instance, entry.ic, entry.text.c_str());
      }
      break;
    case Kind::kKey:
      break;
  }
}

}  // namespace

bool Fcitx4KeysPending(const tagFcitx4IMClass* record) { return !record->queue.entries.empty(); }

bool Fcitx4StepPending(const tagFcitx4IMClass* record) {
  const auto& entries = record->queue.entries;
  return std::any_of(entries.begin(), entries.end(), [](const Fcitx4QueueEntry& e) {
    return e.kind == Kind::kReset || e.kind == Kind::kBarrier;
  });
}

bool Fcitx4ServiceCommit(tagFcitx4IMClass* record) {
  Fcitx4KeyQueue& q = QueueOf(record);
  if (q.drop_call != nullptr) {
    VEXA_TRACE("func:%s, a commit of a composition given up is dropped ", "Fcitx4ServiceCommit");
    return false;
  }
  q.composition.clear();
  q.committed = true;
  return true;
}

bool Fcitx4ServicePreedit(const tagFcitx4IMClass* record) {
  return record->queue.drop_call == nullptr;
}

void Fcitx4EndComposition(tagFcitx4IMClass* record) {
  record->queue.composition.clear();
  record->queue.raw_word_serial = 0;
}

void Fcitx4SendKeys(tagFcitx4IMClass* record) {
  Fcitx4KeyQueue& q = QueueOf(record);
  Fcitx4RemoveTimeout(record, q.send_timeout);
  if (record->starting) return;  // they go once the panel is set up
  CFcitx4InputMethodModule* m = record->im_module;
  bool refused = false;
  for (Fcitx4QueueEntry& e : q.entries) {
    if (e.kind == Kind::kReset || e.kind == Kind::kBarrier) break;  // keys behind wait for it
    if (e.kind != Kind::kKey || e.state != State::kWaiting) continue;
    if (m != nullptr && m->IsReloaded() && !m->IgnoresKey(e.code) && Send(record, e)) continue;
    e.state = State::kAnswered;
    e.taken = false;
    refused = true;
  }
  WatchAnswers(record);
  if (refused) Fcitx4DeliverKeys(record);
}

void Fcitx4DeliverKeys(tagFcitx4IMClass* record) { Deliver(record, true); }

namespace {

void OnDeliverTimeout(void* arg) {
  auto* record = static_cast<tagFcitx4IMClass*>(arg);
  record->deliver_timeout = 0;
  Fcitx4DeliverKeys(record);
  Fcitx4WakeForQueued(record);
}

// Whether a key of the current context goes on the word given up, which
// goes on raw (invariant 6); a press that ends the word ends it.
bool OnRawWord(tagFcitx4IMClass* record, uint32_t sym, uint32_t state, bool release) {
  Fcitx4KeyQueue& q = QueueOf(record);
  if (q.raw_word_serial == 0 || q.raw_word_serial != record->key_ic_serial) return false;
  if (!release && !InWord(sym, state)) q.raw_word_serial = 0;
  Fcitx4ForgetTaken(record, sym);
  return true;
}

// A key refused at once, given back in its turn from Fcitx 4's loop.
void AppendRefused(tagFcitx4IMClass* record, uint32_t sym, uint32_t state, int code, bool release) {
  Fcitx4QueueEntry key;
  key.sym = sym, key.key_state = state, key.code = code, key.release = release;
  key.state = State::kAnswered;
  Append(record, std::move(key));
  if (record->deliver_timeout == 0) {
    Fcitx4ArmTimeout(record, record->deliver_timeout, 0, OnDeliverTimeout);
  }
}

// The one delivery path. Inside libdbus's dispatch (an answer's completion)
// a reset or barrier at the front, which call the panel, runs from a 0 ms
// turn of Fcitx 4's loop instead.
void Deliver(tagFcitx4IMClass* record, bool steps_now) {
  Fcitx4KeyQueue& q = QueueOf(record);
  if (q.delivering) return;  // the loop below goes on with it
  q.delivering = true;
  bool ran_step = false;
  while (!q.entries.empty() && Fcitx4RecordAlive(record)) {
    Fcitx4QueueEntry& front = q.entries.front();
    if (front.kind == Kind::kKey) {
      if (!TakeAnswer(record, front)) break;
      if (!front.taken) {
        // A refused press ends the run: the keys after it wait for answers
        // of their own.
        if (!front.release) q.run = false;
        TypeRaw(record, front.ic, front.raw_before);
        GiveBack(record, front);
      }
      q.entries.pop_front();
      continue;
    }
    if (!steps_now && front.kind != Kind::kCommit) {
      if (record->deliver_timeout == 0) {
        Fcitx4ArmTimeout(record, record->deliver_timeout, 0, OnDeliverTimeout);
      }
      break;
    }
    const Fcitx4QueueEntry entry = std::move(front);
    q.entries.pop_front();
    RunStep(record, entry);
    ran_step = true;
  }
  q.delivering = false;
  if (!Fcitx4RecordAlive(record)) return;
  // Keys behind a step that ran may go now.
  if (ran_step) Fcitx4SendKeys(record);
  WatchAnswers(record);
}

void OnAnswerTimeout(void* arg) {
  auto* record = static_cast<tagFcitx4IMClass*>(arg);
  Fcitx4KeyQueue& q = QueueOf(record);
  q.answer_timeout = 0;
  // What the service sent is taken first, in the order it came; then the
  // calls past their bound end, and the next one's bound is watched in
  // turn (Deliver).
  Fcitx4WakeForQueued(record);
  if (!Fcitx4RecordAlive(record)) return;
  const auto now = std::chrono::steady_clock::now();
  for (Fcitx4QueueEntry& e : q.entries) {
    // Ending a call delivers nothing: the queue stays as it is.
    if (e.call != nullptr && !e.call->completed() && now >= DueAt(e)) Expire(record, e);
  }
  Fcitx4DeliverKeys(record);
  if (Fcitx4RecordAlive(record)) WatchAnswers(record);
}

}  // namespace

Fcitx4KeyRoute Fcitx4QueueKeyEvent(tagFcitx4IMClass* record, uint32_t sym, uint32_t state, int code,
                                   bool release, int& answer) {
  Fcitx4KeyQueue& q = QueueOf(record);
  CFcitx4InputMethodModule* m = record->im_module;
  answer = 1;
  std::vector<uint32_t>& taken = record->taken_keys;
  const auto press_taken = std::find(taken.begin(), taken.end(), sym);
  const bool in_run = q.run && q.run_serial == record->key_ic_serial && record->key_ic_serial != 0;
  bool queued = false;
  if (OnRawWord(record, sym, state, release)) {
    if (q.entries.empty()) {
      answer = 0;
      return Fcitx4KeyRoute::kAnswerNow;
    }
    AppendRefused(record, sym, state, code, release);
    return Fcitx4KeyRoute::kQueued;
  }
  if (m->IgnoresKey(code)) {
    // frontend.ini keeps it from the panel. Behind keys on their way it is
    // given back in its place; otherwise Fcitx 4 goes on with it at once.
    if (!q.entries.empty()) {
      Fcitx4QueueEntry key;
      key.sym = sym, key.key_state = state, key.code = code, key.release = release;
      key.state = State::kAnswered;
      Append(record, std::move(key));
      return Fcitx4KeyRoute::kQueued;
    }
    answer = m->IsReloaded() ? (release ? m->OnKeyUp(code) : m->OnKeyDown(code)) : 2;
    return Fcitx4KeyRoute::kAnswerNow;
  }
  if (record->connection != nullptr && m->IsReloaded() && record->key_ic_serial != 0 &&
      Fcitx4Caller(record) != nullptr) {
    // Behind entries of any context, or on a run of keys the panel takes (a
    // release only when its press went so or was taken).
    queued = !q.entries.empty() || (in_run && (!release || press_taken != taken.end()));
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
    Join(record, sym, state, code, release, no_answer);
    return Fcitx4KeyRoute::kQueued;
  }
  // The key is the front, answered now: a key that cannot join (the panel
  // went) comes after those still in the queue.
  if (!q.entries.empty()) Fcitx4DrainKeys(record);
  if (!Fcitx4RecordAlive(record)) return Fcitx4KeyRoute::kAnswerNow;
  q.committed = false;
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
  if (answer != 1 && answer != 2 && (answer < 0 || m->KeyGivenUp()) &&
      m->PanelOnBus(call_timeout_ms)) {
    // The panel client passed the press on without the service's word that
    // it took it: its composition goes raw before it (invariant 6).
    if (record->key_ic_serial != 0 && q.composition_serial == record->key_ic_serial) {
      TypeRaw(record, record->key_ic, q.composition);
    }
    q.composition.clear();
    // The word goes on raw to its end.
    q.raw_word_serial = InWord(sym, state) ? record->key_ic_serial : 0;
    SendClear(record, record->key_ic_serial != 0 ? record->key_ic : nullptr);
  } else {
    NoteComposed(record, sym, state, answer == 1, q.committed, record->key_ic_serial);
  }
  q.committed = false;
  // A run starts with a key the panel service took (a letter it composes, or
  // a punctuation mark whose commit may still be on its way) and goes on
  // while it takes what follows. Other panels are not on the bus.
  const bool took = answer == 1 && PlainKey(sym, state);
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
  if (!record->starting || KeyCount(q) >= Fcitx4KeyQueue::kMaxQueuedKeys) return false;
  Fcitx4RememberKeyContext(record);
  if (record->key_ic == nullptr) return false;
  // A key of the word given up waits for no service: it goes raw in its
  // turn, ahead of the keys held behind it.
  if (OnRawWord(record, sym, state, release)) {
    AppendRefused(record, sym, state, code, release);
    return true;
  }
  Fcitx4QueueEntry key;
  key.sym = sym, key.key_state = state, key.code = code, key.release = release;
  Append(record, std::move(key));
  return true;
}

void Fcitx4QueueReset(tagFcitx4IMClass* record) {
  Fcitx4QueueEntry entry;
  entry.kind = Kind::kReset;
  Append(record, std::move(entry));
  Fcitx4DeliverKeys(record);
}

void Fcitx4QueueBarrier(tagFcitx4IMClass* record, void (*step)(tagFcitx4IMClass* record)) {
  Fcitx4QueueEntry entry;
  entry.kind = Kind::kBarrier;
  entry.step = step;
  Append(record, std::move(entry));
  Fcitx4DeliverKeys(record);
}

void Fcitx4QueueCommit(tagFcitx4IMClass* record, const std::string& text) {
  if (text.empty()) return;
  Fcitx4QueueEntry entry;
  entry.kind = Kind::kCommit;
  entry.text = text;
  Append(record, std::move(entry));
  Fcitx4DeliverKeys(record);
}

namespace {

// Waits for the answer of the key at the front. On the module's own panel
// connection everything the service sent is dispatched in the order it
// came, the commits of the keys before it included; a wait for the answer
// alone (the shared connection, which Fcitx 4 is dispatching) would take it
// ahead of them.
void AwaitFront(tagFcitx4IMClass* record) {
  Fcitx4KeyQueue& q = QueueOf(record);
  DBusConnection* own = record->own_connection;
  const auto pending = [&q]() {
    return !q.entries.empty() && q.entries.front().kind == Kind::kKey &&
           q.entries.front().call != nullptr && !q.entries.front().answer->done;
  };
  if (own != nullptr && !record->panel_dispatching) {
    // The key's own bound counts from its send: keys sent together share
    // it, so a drain waits no longer than the last key's bound.
    const auto end = DueAt(q.entries.front());
    dbus_connection_ref(own);
    while (pending() && std::chrono::steady_clock::now() < end) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (!dbus_connection_read_write_dispatch(own, static_cast<int>(left.count()) + 1)) break;
      if (!Fcitx4RecordAlive(record)) break;
    }
    dbus_connection_unref(own);
    if (!Fcitx4RecordAlive(record)) return;
  }
  if (!pending()) return;
  Fcitx4QueueEntry& front = q.entries.front();
  if (std::chrono::steady_clock::now() >= DueAt(front)) {
    // Past the bound: it ends now (a wait would count the bound again).
    Expire(record, front);
  } else {
    front.call->wait();  // no connection of our own: libdbus waits, within the bound
  }
}

}  // namespace

void Fcitx4DrainKeys(tagFcitx4IMClass* record) {
  Fcitx4KeyQueue& q = QueueOf(record);
  q.run = false;
  Fcitx4CatchUp(record);
  if (!Fcitx4RecordAlive(record)) return;
  if (record->starting) Fcitx4GiveBackHeld(record);
  for (int guard = 0; !q.entries.empty() && guard < 4096; ++guard) {
    Fcitx4SendKeys(record);
    Fcitx4DeliverKeys(record);
    if (q.entries.empty()) break;
    Fcitx4QueueEntry& front = q.entries.front();
    // The front is a key on its way (a step would have run): its answer,
    // or its time-out, now.
    if (front.kind == Kind::kKey && front.call != nullptr) AwaitFront(record);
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
  const bool owes = serial != 0 && std::any_of(q.entries.begin(), q.entries.end(),
                                               [serial](const Fcitx4QueueEntry& e) {
                                                 return e.ic_serial == serial;
                                               });
  if (owes) Fcitx4DrainKeys(record);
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
  for (const Fcitx4QueueEntry& e : record->queue.entries) {
    if (e.kind == Kind::kKey && (e.state == State::kSent || e.state == State::kDropping)) {
      return e.ic;
    }
  }
  return record->key_ic_serial != 0 ? record->key_ic : nullptr;
}

void Fcitx4GiveBackHeld(tagFcitx4IMClass* record) {
  Fcitx4KeyQueue& q = QueueOf(record);
  for (Fcitx4QueueEntry& e : q.entries) {
    if (e.kind == Kind::kKey && e.state == State::kWaiting) {
      e.state = State::kAnswered;
      e.taken = false;
    }
  }
  // Steps among them run in their place; the module has no panel, so they
  // do nothing that needs one.
  Fcitx4DeliverKeys(record);
}

void Fcitx4ForgetTaken(tagFcitx4IMClass* record, uint32_t sym) {
  std::vector<uint32_t>& taken = record->taken_keys;
  const auto found = std::find(taken.begin(), taken.end(), sym);
  if (found != taken.end()) taken.erase(found);
}

void Fcitx4ForgetContext(tagFcitx4IMClass* record, uintptr_t ic_serial) {
  for (Fcitx4QueueEntry& e : record->queue.entries) {
    if (e.ic_serial == ic_serial) e.ic = nullptr;
  }
}

void Fcitx4CancelKeys(tagFcitx4IMClass* record) {
  Fcitx4KeyQueue& q = QueueOf(record);
  Fcitx4RemoveTimeout(record, q.send_timeout);
  Fcitx4RemoveTimeout(record, q.answer_timeout);
  vexa::panel::CPanelCaller* caller = Fcitx4Caller(record);
  bool blocked = false;
  for (const Fcitx4QueueEntry& e : q.entries) {
    if (e.kind == Kind::kReset || e.kind == Kind::kBarrier) blocked = true;
    if (blocked || e.kind != Kind::kKey || e.state != State::kWaiting) continue;
    if (caller != nullptr) (void)caller->SendKey(e.release, e.code, KeyOptions(e.release));
  }
  q.entries.clear();  // their calls are cancelled
  q.drop_call.reset();
  Fcitx4RemoveTimeout(record, q.drop_timeout);
  q.composition.clear();
  q.run = false;
  record->taken_keys.clear();
}
