// The key queue of the Fcitx 4 module: the front-ends' key queue
// (vexa/im/key_queue.h, which holds the rules: entry kinds, states, giving a
// composition up, the word that goes on raw) on Fcitx 4's loop. This file
// adds what is Fcitx 4's own:
//
// 1. A key Fcitx 4 hands the module joins the queue whenever the queue is not
//    empty, or the key goes on a run of keys the panel takes (the last key
//    answered the usual way was a plain key the panel took, in the same
//    context); Fcitx 4 is answered "taken" for it at once and the key goes
//    out from a 0 ms turn of Fcitx 4's loop (sent before Fcitx 4 answered
//    the client, the bus daemon would wake the service while the client
//    still waits). Otherwise the queue is empty and the key is answered the
//    usual way: the panel client's call, which Fcitx 4 waits for. A refused
//    press ends the run.
// 2. Keys of another context, Fcitx 4's resets and activation join the
//    queue in their place; nothing waits for the queue to drain, except a
//    switch that hands the next keys of a context that still owes entries
//    to Fcitx 4 itself (the switch key, the trigger key, another input
//    method, the focus on a context whose keys go elsewhere): what was typed
//    before in that context must be there first (Fcitx4DrainContext).
// 3. What the panel sends (commits, preedit) belongs to the oldest key
//    still awaiting its answer (else to the last key). The panel's
//    connection is the module's own where Fcitx 4 allows it, so that a drain
//    and every client's call first take what the service already sent, in
//    the order sent (Fcitx4CatchUp).
// 4. Fcitx 4's loop runs no time-out of libdbus's for the module's own
//    calls: the module ends a queued key's wait itself when its bound is
//    past (a timeout armed for the earliest due), and asks the service
//    about the key then (the drop note, which Fcitx 4 does not wait for
//    either: its answer, or its own bound, comes on the loop); a blocking
//    wait would count the bound again.
// 5. The queue holds at most CKeyQueue::kMaxKeys keys; a key beyond them
//    waits for the queue to drain first.
//
// Thread safety: Fcitx 4's main thread only.
#pragma once

#include <fcitx/frontend.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "vexa/im/key_queue.h"
#include "vexa/remote/client_core.h"

struct tagFcitx4IMClass;

// What belongs to an entry of the queue on Fcitx 4's side: its call.
struct Fcitx4Call {
  std::unique_ptr<vexa::remote::AsyncCall> call;
  uint32_t serial = 0;
};

struct Fcitx4KeyQueue {
  vexa::im::CKeyQueue core;
  // The calls of the keys on their way, by entry.
  std::map<uint64_t, Fcitx4Call> calls;
  // The contexts of the entries (by serial): a context Fcitx 4 freed leaves.
  std::map<uintptr_t, FcitxInputContext*> contexts;
  // The steps (activation) in their order, one per step entry.
  std::deque<void (*)(tagFcitx4IMClass*)> steps;
  // The actions of the core run: a completion that comes meanwhile only
  // records, and the loop goes on with it.
  bool pumping = false;
  // The turn of Fcitx 4's loop after which waiting keys go out.
  uint64_t send_timeout = 0;
  // Fires when the oldest call sent could be past its bound.
  uint64_t answer_timeout = 0;
  // The last key the usual way was a plain key the panel took, in the
  // context of this serial: the next keys there join the queue.
  bool run = false;
  uintptr_t run_serial = 0;
  // The drop note of the front on its way (its entry), until its answer or
  // `note_timeout` at `note_due_ms`.
  uint64_t note_entry = 0;
  uint64_t note_timeout = 0;
  int64_t note_due_ms = 0;
  // The clear of the last composition given up, until its answer (or
  // `drop_timeout`, as Fcitx 4's loop runs no time-out of libdbus's).
  std::unique_ptr<vexa::remote::AsyncCall> drop_call;
  uint64_t drop_clear = 0;
  uint64_t drop_timeout = 0;
};

// Where a key goes: kAnswerNow with the answer for Fcitx 4, or kQueued
// (Fcitx 4 is answered "taken").
enum class Fcitx4KeyRoute : uint8_t { kAnswerNow, kQueued };

// Hands one key event of the current context (record->key_ic) to the queue;
// `answer` is the module's answer when it is answered now (kImHandled,
// kImNotHandled, kImIgnored or negative).
Fcitx4KeyRoute Fcitx4QueueKeyEvent(tagFcitx4IMClass* record, uint32_t sym, uint32_t state, int code,
                                   bool release, int& answer);
// Appends a key of the current context while the panel service starts: it
// waits, unsent, for the panel. False when it cannot wait (the queue is
// full or there is no context).
bool Fcitx4HoldKey(tagFcitx4IMClass* record, uint32_t sym, uint32_t state, int code, bool release);
// The module's Reset in its place: at once when the queue is empty.
void Fcitx4QueueReset(tagFcitx4IMClass* record);
// A step in its place: at once when the queue is empty.
void Fcitx4QueueBarrier(tagFcitx4IMClass* record, void (*step)(tagFcitx4IMClass* record));
// Text for the current context in its place: at once when the queue is
// empty.
void Fcitx4QueueCommit(tagFcitx4IMClass* record, const std::string& text);
// Sends the waiting keys that may go (invariant 2) without waiting for their
// answers: call once the panel is set up, and before a panel call that must
// not overtake them.
void Fcitx4SendKeys(tagFcitx4IMClass* record);
// Delivers the front while it can (invariant 1), then sends what may go.
void Fcitx4DeliverKeys(tagFcitx4IMClass* record);
// Drains the queue before Fcitx 4 hands the next keys elsewhere (invariant
// 4): sends every key, waits for the answers in order (each within its
// bound) and delivers all. Keys that still wait for a starting service are
// given back to their contexts. Ends a run.
void Fcitx4DrainKeys(tagFcitx4IMClass* record);
// Fcitx 4 hands the next keys of the current context elsewhere: drains the
// queue only when that context still owes something (an entry of its own
// in the queue once what the service already answered was delivered);
// entries of other contexts keep going without a wait. Ends a run.
void Fcitx4DrainContext(tagFcitx4IMClass* record);
// Dispatches what the panel's own connection already holds (answers,
// commits), in order, before Fcitx 4 goes on with a client's call: call
// first in every callback of a client's call. Nothing without a connection
// of our own or inside its dispatch.
void Fcitx4CatchUp(tagFcitx4IMClass* record);
// The context what the panel sends now belongs to: that of the oldest key
// still awaiting its answer, else that of the last key; null when it is
// gone.
FcitxInputContext* Fcitx4AnsweringContext(tagFcitx4IMClass* record);
// A release whose press never reached the panel: it ends no run.
void Fcitx4ForgetTaken(tagFcitx4IMClass* record, uint32_t sym);
// The service never came: the keys that waited for it go back to their
// contexts, in order.
void Fcitx4GiveBackHeld(tagFcitx4IMClass* record);
// Context freed by Fcitx 4: its entries keep their place but give nothing
// back and commit nothing.
void Fcitx4ForgetContext(tagFcitx4IMClass* record, uintptr_t ic_serial);
// The module goes: the keys not sent still reach the service, in order,
// without an answer; nothing else is delivered.
void Fcitx4CancelKeys(tagFcitx4IMClass* record);
// A commit of the panel service: false while it is to be dropped (a
// composition was given up and its clear is unanswered); a commit that
// applies ends the composition.
bool Fcitx4ServiceCommit(tagFcitx4IMClass* record);
// False while the service's preedits are to be dropped (as its commits).
bool Fcitx4ServicePreedit(const tagFcitx4IMClass* record);
// The panel service left the bus or another connection took its name: the
// keys on its way there are given up, their word goes raw, and the next key
// goes the usual way (a run ends). Keys held while a service starts are
// left for that start.
void Fcitx4ServiceGone(tagFcitx4IMClass* record);
// The composition ends without the service's word (a switch).
void Fcitx4EndComposition(tagFcitx4IMClass* record);
// True while the queue holds an entry.
bool Fcitx4KeysPending(const tagFcitx4IMClass* record);
// True while the queue holds a reset or a barrier.
bool Fcitx4StepPending(const tagFcitx4IMClass* record);
