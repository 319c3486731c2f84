// The key queue of the Fcitx 4 module: every key event Fcitx 4 hands the
// module that is not answered at once, and every step that must keep its
// place among them, in the order typed, whatever input context it belongs
// to.
//
// Entry kinds:
//   kKey      a press or release of one input context, for the panel;
//   kReset    the module's Reset (Fcitx 4 reset the input: focus change, an
//             application's reset, activation);
//   kBarrier  a step of the module that talks to the panel (activation);
//   kCommit   text for one input context (what a switch committed).
// Key states:
//   kWaiting  not sent to the panel yet (the panel service is starting, or
//             its call goes out once Fcitx 4 has answered the key);
//   kSent     its KeyDown or KeyUp call is out, the answer pending;
//   kDropping no answer within the call's bound: the service was asked
//             whether it ran the key (IPanel::kDropKey);
//   kAnswered the answer is known: taken, or refused.
// Legal moves: kWaiting -> kSent -> kAnswered, kSent -> kDropping ->
// kAnswered, kSent -> kAnswered (refused) for a key of a composition given
// up (invariant 6, which also refuses a release answered taken), and
// kWaiting -> kAnswered for a key that cannot be sent (refused), for a
// release whose press the panel took (sent without asking for an answer:
// taken) and for a key frontend.ini keeps from the panel (appended
// answered, refused). Reset, barrier and commit entries have no
// state: they run when they reach the front.
//
// Invariants:
// 1. The front is the oldest entry not yet delivered. Only the front is
//    delivered, by one function (Fcitx4DeliverKeys), and every entry once:
//    a key when it is answered (refused: given back to its context, a press
//    as a press, a release as a release; taken: nothing), a reset, barrier
//    or commit as soon as it is the front. Hence whatever the panel commits
//    for a key, and every key given back, reaches the application in the
//    order typed.
// 2. Calls go out in the order of the queue: a key is sent only when every
//    key before it was sent and no reset or barrier stands before it (the
//    panel sees keys, resets and switches in the order typed).
// 3. A key Fcitx 4 hands the module joins the queue whenever the queue is
//    not empty, or the key goes on a run of keys the panel takes (the last
//    key answered the usual way was a plain key the panel took, in the same
//    context); Fcitx 4 is answered "taken" for it at once. Otherwise the
//    queue is empty and the key is the front at once: it is sent and its
//    answer awaited, and it is delivered by that answer to Fcitx 4 (the
//    usual way). A refused press ends the run.
// 4. Keys of another context, Fcitx 4's resets and activation join the
//    queue in their place; nothing waits for the queue to drain, except a
//    switch that hands the next keys of a context that still owes entries
//    to Fcitx 4 itself (the switch key, the trigger key, another input
//    method, the focus on a context whose keys go elsewhere): Fcitx 4 gives
//    those keys to the application at once, so what was typed before in
//    that context must be there first. Keys only other contexts owe go on
//    in their place.
// 5. What the panel sends (commits, preedit) belongs to the oldest key
//    still awaiting its answer (else to the last key): the service answers
//    keys in order and sends a key's commit before its answer. The panel's
//    connection is the module's own where Fcitx 4 allows it, so that a
//    drain and every client's call first take what the service already sent,
//    in the order sent (Fcitx4CatchUp).
// 6. A composition is given up whole, never in part. A press the service
//    did not answer in time and did not say it applied (no word, "not
//    applied", or a failed call; the usual way the panel client tells so:
//    CInputMethodModule::KeyGivenUp), on either route, is refused, and so are
//    the presses the service took for its composition since it began
//    (`composition`: a commit, a reset, a barrier, a switch, Escape or a
//    press not taken ends one): those are typed raw into its context, in
//    order, just before it is given back. The keys of its context sent
//    behind it, up to a reset, barrier or commit entry, are refused at once
//    (their calls dropped) and given back in their turn. A clear (IPanel's
//    kClearKey) goes to the service behind them all and before any key not
//    sent yet; until its answer the service's commits and preedits are
//    dropped (they are of what was given up). The word given up goes on
//    raw to its end: the keys typed in its context after it (sent, waiting
//    for a starting service, or handed by Fcitx 4 later) are refused, in
//    their turn, up to and with a press that is no letter of a
//    word (a space, a digit that chose, Return, punctuation), and until a
//    reset, barrier or commit entry or a switch (`raw_word_serial`). Later
//    keys make a composition of their own.
// 7. The queue holds at most kMaxQueuedKeys keys; a key beyond them waits
//    for the queue to drain first. A press waits one bound in all: the first
//    part for its answer, the rest for the service's word on it (asked when
//    that part ran out); a release, which no word follows, the whole bound.
//    A key in the queue, which Fcitx 4 does not wait for, waits at least
//    kComposingKeyWaitMs for its answer: a late service keeps the word.
//
// Thread safety: Fcitx 4's main thread only.
#pragma once

#include <fcitx/frontend.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "vexa/remote/client_core.h"

struct tagFcitx4IMClass;

enum class Fcitx4EntryKind : uint8_t { kKey, kReset, kBarrier, kCommit };
enum class Fcitx4KeyState : uint8_t { kWaiting, kSent, kDropping, kAnswered };

// What a key's call got, written by its completion.
struct Fcitx4Answer {
  bool done = false;  // the completion ran
  bool ok = false;
  int ret = 0;
  bool no_reply = false;   // no answer within the bound
  bool committed = false;  // the service committed since the answer before
};

// A press as typed, to be typed raw should its composition be given up.
struct Fcitx4RawKey {
  uint32_t sym = 0;
  uint32_t state = 0;
};

struct Fcitx4QueueEntry {
  Fcitx4EntryKind kind = Fcitx4EntryKind::kKey;
  Fcitx4KeyState state = Fcitx4KeyState::kWaiting;
  FcitxInputContext* ic = nullptr;  // null once Fcitx 4 freed the context
  uintptr_t ic_serial = 0;
  // kKey
  uint32_t sym = 0;
  uint32_t key_state = 0;
  int code = 0;
  bool release = false;
  bool taken = false;  // kAnswered: the panel took the key
  // A release whose press the panel took: it goes without asking for an
  // answer and counts as taken, as the panel answers for its press.
  bool no_answer = false;
  std::unique_ptr<vexa::remote::AsyncCall> call;
  std::shared_ptr<Fcitx4Answer> answer;
  uint32_t serial = 0;                              // of the call, once sent
  std::chrono::steady_clock::time_point sent_at{};  // when the call went out
  // A refused press of a composition given up: the presses of that
  // composition the service took before it, typed raw before it.
  std::vector<Fcitx4RawKey> raw_before;
  // kCommit
  std::string text;
  // kBarrier
  void (*step)(tagFcitx4IMClass* record) = nullptr;
};

struct Fcitx4KeyQueue {
  // Several seconds of fast typing (press and release) while the service
  // starts or answers slowly.
  static constexpr size_t kMaxQueuedKeys = 4096;
  std::deque<Fcitx4QueueEntry> entries;
  // Fcitx4DeliverKeys runs: a completion that comes meanwhile only records.
  bool delivering = false;
  // The turn of Fcitx 4's loop after which waiting keys go out.
  uint64_t send_timeout = 0;
  // Fires when the oldest call sent could be past its bound: Fcitx 4's loop
  // does not run libdbus's own time-outs of pending calls.
  uint64_t answer_timeout = 0;
  // The last key the usual way was a plain key the panel took, in the
  // context of this serial: the next keys there join the queue.
  bool run = false;
  uintptr_t run_serial = 0;
  // The composition the service builds: the presses it took for it since it
  // began, oldest first (at most kMaxComposedKeys: a longer one keeps its
  // newest), in the context of `composition_serial`.
  static constexpr size_t kMaxComposedKeys = 256;
  std::vector<Fcitx4RawKey> composition;
  uintptr_t composition_serial = 0;
  // The service committed since the last key's answer was read.
  bool committed = false;
  // The context (its serial) whose word was given up, while that word goes
  // on raw; 0 when none.
  uintptr_t raw_word_serial = 0;
  // The clear of the last composition given up, until its answer (or
  // `drop_timeout`, as Fcitx 4's loop runs no time-out of libdbus's).
  std::unique_ptr<vexa::remote::AsyncCall> drop_call;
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
// The composition ends without the service's word (a switch).
void Fcitx4EndComposition(tagFcitx4IMClass* record);
// True while the queue holds an entry.
bool Fcitx4KeysPending(const tagFcitx4IMClass* record);
// True while the queue holds a reset or a barrier.
bool Fcitx4StepPending(const tagFcitx4IMClass* record);
