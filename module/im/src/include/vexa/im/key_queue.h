// The key queue of the front-ends, free of any framework: every key event a
// front-end does not answer at once, and every step that must keep its place
// among them, in the order typed, whatever input context it belongs to. The
// Fcitx 4 module and the Fcitx 5 add-on feed it events (a key typed, a call
// sent or failed, an answer, a bound passed, a drop note answered, a commit
// of the service, a reset, the service gone) with the time passed in, and do
// what it asks for (tagKeyAction): send a key, pass a key on, type keys raw,
// empty what is shown, send the clear, commit text, run a step.
//
// Entry kinds (KeyEntryKind):
//   kKey     a press or release of one context, for the panel service;
//   kReset   the front-end's reset (focus change, an application's reset);
//   kStep    a step of the front-end that talks to the panel (activation);
//   kMark    a round trip behind a key the service took (answered like a key,
//            delivers nothing);
//   kCommit  text for one context (what a switch committed).
// A key held for another input method of its context (or passed on in its
// turn as it came) joins answered, not taken (AddHeld): it is passed on and
// never joins, ends or is given up with a composition.
// Key states (KeyEntryState), legal moves:
//   kWaiting -> kSent      the call went out (Sent);
//   kWaiting -> kAnswered  answered in place (cannot be sent, given back);
//   kSent    -> kAnswered  its answer came, or it failed, or its composition
//                          was given up;
//   kSent    -> kDropping  no answer within its wait: the service is asked
//                          whether it applied the key (kAskDropped);
//   kDropping-> kAnswered  the service said (taken only when applied).
// Reset, step and commit entries run at the front, unless they act when
// sent (AddReset's `when_sent`, AddSwitch): then they go out in their place
// among the keys (kRunStep when they may go, answered by Ran), keys behind
// them go out past them, and the composition ends when they go out (a key
// before one answered after it composes nothing: the service cleared it).
//
// Invariants:
// 1. Only the front is delivered (Deliver), each entry once, in order: a key
//    once answered (not taken: the presses of its composition given up
//    before it typed raw, then the key passed on), a reset, step or commit
//    as soon as it is the front. So every key reaches its application once,
//    in the order typed.
// 2. Calls go out in the order of the queue, never past a reset or step.
// 3. A composition is given up whole, never in part. A press passed on
//    without the service's word in time (no answer and the drop note not
//    "applied", or a failed call) is given up with its composition: the
//    presses the service took for it since it began are typed raw just
//    before it, the keys of its context sent behind it are answered not
//    taken (typed raw in their turn), and kSendClear goes to the service
//    behind every call; until the clear is answered the service's commits
//    and preedits are dropped. The word goes on raw to its end: the keys of
//    its context after it, up to and with a press that ends the word
//    (vexa::helper::word_key_role), are typed raw; later keys compose anew.
//    A press of the same composition before it without its answer is given
//    up with it. When a reset lies behind it (a focus move, an
//    application's reset) nothing of the word it cuts goes raw: the reset
//    clears the composition with its keys, as the service does in that
//    place. When an Escape of the word came (the key given up while
//    something was composed, or a press of its context behind it before the
//    word ended), nothing up to that Escape goes raw and the Escape and its
//    release are taken: the clear does what the Escape asked for. Both hold
//    only where the service composes letters (a composition is open, or the
//    last letter it answered there it took, and its engine did not fail a
//    letter of the word: the service then types the rest as typed): letters
//    of another mode were the application's as typed and go raw.
// 4. What the service commits belongs to the oldest press still awaiting its
//    answer: that press ends the composition instead of joining it. A press
//    taken on the service's word while it still ran there (its drop note
//    said "applied", or the framework's own wait was settled so) runs on
//    after its answer: what the service commits next is that press's, with
//    the presses composed before it, until the service answers a key sent
//    after it (it answers in order: the press ran by then). A press awaited
//    then that ends a word counts as committed too (either may have
//    committed; it ends the composition in both cases).
// 5. A key sent waits its bound (tagKeyBounds::queued_ms) for the service's
//    answer, counted from its send or from the service's last answer to a
//    key ahead of it, whichever is later (a key behind one the service
//    still works on does not run out first: its fate is the same whether
//    it was typed during a stall or after it), the drop note asked about it
//    DropWaitMs more; the time is the caller's.
//
// Thread safety: none; one thread (the framework's loop) owns a queue.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace vexa::im {

// An input context as the front-end names it; 0 is none (or gone).
using KeyContext = uint64_t;

// A key as the framework gave it.
struct tagQueuedKey {
  uint32_t sym = 0;    // X key symbol
  uint32_t state = 0;  // the framework's modifier bits, kept for typing raw
  int code = 0;        // virtual-key code with its state bits (vexa/utility/key.h)
  bool release = false;
  bool operator==(const tagQueuedKey&) const = default;
};

// The bounds a front-end's keys wait by, in milliseconds: one budget, read
// from the input method's isp.ini by ReadKeyBounds, in this order (each
// longer than the one before by kKeyBoundMarginMs at least):
struct tagKeyBounds {
  // 1. The panel client's bound on a call the framework waits for ([dbus]
  //    call_timeout_ms): a late service costs the framework at most this.
  int call_ms = 500;
  // 2. How long a key the framework does not wait for waits for its answer
  //    ([dbus] queued_key_wait_ms): a service late by a few seconds keeps
  //    the word. It counts from the key's send, or from the service's last
  //    answer to a key ahead of it, whichever is later.
  int queued_ms = 4000;
  // 3. The bound of the engine client the service's in-process panel loads
  //    (vexa::remote::engine_call_bound_ms of the engine INI isp.ini names);
  //    0 when that engine has none (it runs in the service's process). The
  //    front-end gives up on a key, and the service's word decides it (the
  //    drop note), before the engine client gives up on the engine.
  int engine_ms = 0;
  // The longest any key waits before the front-end passes it on without the
  // service's word: a queued key's wait and then its drop note's. The
  // service counts a key it gets after that as late (kKeyDeadlinePrefix).
  int LongestWaitMs() const;
};
inline constexpr int kKeyBoundMarginMs = 250;

// Bounds in the order above (`engine_ms` 0 is none and always in order).
// Bounds out of order are replaced by the defaults (with `engine_ms` as
// given: the engine client keeps its own); `why` says what was wrong (empty
// when sound) and the caller logs it.
tagKeyBounds CheckKeyBounds(int call_ms, int queued_ms, int engine_ms, std::string& why);
// The budget of the input method whose panel INI is `isp_ini`, checked;
// the defaults for a file that cannot be read.
tagKeyBounds ReadKeyBounds(const std::string& isp_ini, std::string& why);

enum class KeyEntryKind : uint8_t { kKey, kReset, kStep, kMark, kCommit };
enum class KeyEntryState : uint8_t { kWaiting, kSent, kDropping, kAnswered };

struct tagKeyEntry {
  uint64_t id = 0;
  KeyEntryKind kind = KeyEntryKind::kKey;
  KeyEntryState state = KeyEntryState::kWaiting;
  KeyContext context = 0;
  tagQueuedKey key;
  bool taken = false;                    // answered: the service took it
  bool raw = false;                      // answered not taken as part of a word given up
  bool no_answer = false;                // sent without asking for an answer: taken once sent
  bool expired = false;                  // sent: its wait passed without an answer
  bool committed = false;                // a press sent: the service committed before its answer
  bool held = false;                     // a key held for another input method (AddHeld)
  bool ignored = false;                  // answered "ignored": passed on, the composition untouched
  bool when_sent = false;                // a reset or commit that acts when sent
  bool composing = false;                // a reset: the service composed the word it clears
  int64_t due_ms = 0;                    // sent: when its wait ends
  std::vector<tagQueuedKey> raw_before;  // typed raw before it is passed on
  std::string text;                      // kCommit
  int step = 0;                          // kStep: the front-end's own code
};

enum class KeyActionKind : uint8_t {
  kSend,        // send `entry`'s call; answer with Sent or SendFailed
  kAskDropped,  // no answer in time: ask the service about `entry`'s call
                // (the drop note); answer with DropAnswered
  kCancelCall,  // `entry` wants no answer any more: drop its call
  kPassOn,      // give `key` back to `context`, as typed
  kTypeRaw,     // type `keys` into `context`, each a press and its release
  kClearShown,  // empty what the framework shows of `context`'s composition
  kSendClear,   // the clear to the service, behind every call; its answer:
                // ClearAnswered(`entry`)
  kCommit,      // commit `text` to `context`
  kRunStep,     // the reset (`step_kind` kReset) or step `step` is the front
};

struct tagKeyAction {
  KeyActionKind kind = KeyActionKind::kSend;
  uint64_t entry = 0;
  KeyContext context = 0;
  tagQueuedKey key;
  std::vector<tagQueuedKey> keys;
  std::string text;
  KeyEntryKind step_kind = KeyEntryKind::kReset;
  int step = 0;
};

class CKeyQueue {
 public:
  // Several seconds of fast typing while the service starts or is late.
  static constexpr size_t kMaxKeys = 4096;
  // Presses of one composition kept for typing it raw; a longer one keeps
  // its newest.
  static constexpr size_t kMaxComposedKeys = 256;
  // How long a press the service runs on its word (its drop note answered
  // "applied") holds the keys of its context behind it at most: its engine
  // calls end within their bounds, so only a service stopped meanwhile
  // answers later.
  static constexpr int64_t kOwedHoldMs = 30000;

  explicit CKeyQueue(tagKeyBounds bounds = {}) : bounds_(bounds) {}

  void SetBounds(tagKeyBounds bounds) { bounds_ = bounds; }
  const tagKeyBounds& Bounds() const { return bounds_; }

  // Appending. A key joins waiting; `taken` keys join answered (a key kept
  // from the panel, or refused at once: not taken). Ids are never 0.
  uint64_t AddKey(KeyContext context, const tagQueuedKey& key, bool no_answer = false);
  uint64_t AddAnswered(KeyContext context, const tagQueuedKey& key, bool taken);
  uint64_t AddMark(KeyContext context);
  // A key held for another input method of its context, or passed on in
  // its turn as it came: answered not taken, of no composition.
  uint64_t AddHeld(KeyContext context, const tagQueuedKey& key);
  // `when_sent`: the reset goes to the service in its place among the keys
  // (kRunStep once the waiting keys before it are asked for, Ran when it
  // went) and the keys behind it go out past it; the composition ends when
  // it goes, and the entry records whether the service composed the word it
  // clears (a composition was open, or the last letter it answered it took). A
  // reset, step or commit that does not act when sent runs at the front.
  uint64_t AddReset(KeyContext context, bool when_sent = false);
  void AddStep(KeyContext context, int step);
  void AddCommit(KeyContext context, const std::string& text);
  // A switch to another input method, acting when sent: what it commits is
  // asked for in its place among the keys (kRunStep with `step_kind`
  // kCommit), given by Ran, and committed at the front.
  uint64_t AddSwitch(KeyContext context);
  // The reset or switch `id` went out (after its kRunStep, or run by the
  // front-end itself while waiting: NextToAnswer); `text`: what the switch
  // committed.
  void Ran(uint64_t id, const std::string& text = {});

  // Asks for the waiting keys that may go (invariant 2) to be sent.
  void SendWaiting();
  // The adapter's word on a kSend.
  void Sent(uint64_t id, int64_t now_ms);
  void SendFailed(uint64_t id);

  // Answers, at `now_ms`. `Answered`: the service answered (`taken`: it
  // took the key); the waits of the calls behind it count from now.
  // `Failed`: the call failed; `no_reply` when it got no answer in time
  // (the service may still run it: the drop note asks). `Tick`: every call
  // past its wait counts as unanswered (not one behind a call the service
  // has not answered yet). `DropAnswered`: the service's word on the drop
  // note; `applied`: the waits of the calls behind it count from now.
  void Answered(uint64_t id, bool taken, int64_t now_ms);
  // The key `id` is "ignored" (waiting: it is not sent at all; sent: the
  // service answered so): passed on, and the composition stays as it was.
  void Ignored(uint64_t id, int64_t now_ms);
  void Failed(uint64_t id, bool no_reply);
  // The call of `id` got no answer within its own time-out: the service is
  // asked about a press now (kAskDropped, wherever it stands), a release is
  // answered not taken.
  void TimedOut(uint64_t id);
  void Tick(int64_t now_ms);
  void DropAnswered(uint64_t id, bool applied, int64_t now_ms);
  // How long the drop note of a key waits for its answer (the service
  // answers it at once, beside the key): the part of the framework's call
  // bound the panel client gives its own drop note, on every front-end.
  int DropWaitMs() const;
  // The clear `clear` (the kSendClear's `entry`) was answered, or its wait
  // ended: once the latest is, the service's commits apply again.
  void ClearAnswered(uint64_t clear) {
    Settle(clear);
    if (clear == last_clear_) clearing_ = false;
  }

  // A key answered on the framework's own wait (the usual route, the queue
  // empty): call BeginNow before its call, AnsweredNow after it, with
  // `given_up` when the panel client passed a press on without the
  // service's word, `on_word` when it took it on the service's word while
  // the key still ran there (invariant 4). Gives up its composition, or
  // notes it; returns whether the key counts as taken (an Escape of a
  // composition given up is: the clear does what it asked for).
  void BeginNow() {
    committed_now_ = false;
    run_committed_now_ = false;
  }
  bool AnsweredNow(KeyContext context, const tagQueuedKey& key, bool taken, bool given_up,
                   bool on_word = false);
  // The same for the waiting key `id` the front-end answered itself (its
  // event is the one the framework waits for, or the service never came and
  // the module answers the keys one by one): a given-up press gives its
  // composition up with the keys behind it. Returns whether it counts as
  // taken. IgnoredNow: the framework's own call said "ignored".
  bool AnsweredInPlace(uint64_t id, bool taken, bool given_up, bool on_word = false);
  void IgnoredNow() {
    committed_now_ = false;
    run_committed_now_ = false;
    word_run_ = false;  // answered in order: what ran before it is done
  }
  // The service cannot take the entries not answered yet: they are answered
  // one by one, each once those before it left (Deliver). The next of them
  // (a waiting entry, which the front-end answers: AnsweredInPlace, Ran),
  // after one on its way is answered not taken (a press gives its
  // composition up); null when none is left.
  tagKeyEntry* NextToAnswer();

  // A commit of the service: false while it is to be dropped (invariant 3);
  // one that applies ends the composition (invariant 4).
  bool ServiceCommit();
  bool ServicePreedit() const { return !clearing_; }

  // A key of the context whose word was given up, while that word goes on:
  // true when it goes raw (append it refused, or pass it on at once); a
  // press that ends the word ends it.
  bool OnRawWord(KeyContext context, const tagQueuedKey& key);

  // The service went (killed, or another one took its name): every call on
  // its way failed (kCancelCall: its answer is not wanted), and what it
  // composed is lost there, so the composition is given up as by a failed
  // press. Nothing on its way and nothing composed: nothing is asked for.
  void ServiceGone();

  // The composition ends without the service's word (a switch).
  void EndComposition();
  // The service never came: the waiting keys are refused.
  void RefuseWaiting();
  // The context went: its entries keep their place and deliver nothing.
  void ForgetContext(KeyContext context);
  // Everything goes (the front-end goes); no action is asked for.
  void Clear();

  // Delivers the front while it can (invariant 1). `steps_now` false: a
  // reset or step at the front waits (true is returned) for a call with
  // `steps_now` true.
  bool Deliver(bool steps_now = true);

  // The actions asked for since the last call, in order.
  std::vector<tagKeyAction> TakeActions();

  // Reading.
  const std::deque<tagKeyEntry>& Entries() const { return entries_; }
  tagKeyEntry* Find(uint64_t id);
  bool Empty() const { return entries_.empty(); }
  size_t KeyCount() const;
  bool StepPending() const;
  // An entry waits to go out (a key not sent, a reset or switch not run).
  bool Waiting() const;
  bool Owes(KeyContext context) const;
  // The queue still knows anything of the context (an entry, its
  // composition, its word going on raw or typed as typed by the service,
  // its mode, a press run on the service's word): a front-end keeps its
  // name while this holds.
  bool Knows(KeyContext context) const;
  bool Composing(KeyContext context) const;
  bool Clearing() const { return clearing_; }
  // A press taken on the service's word may still commit (invariant 4).
  bool WordRunOpen() const { return word_run_; }
  KeyContext RawWordContext() const { return raw_word_; }
  // The context whose last letter the service took (its mode composes
  // letters), else 0. ForgetMode: what the queue knows of the mode goes (a
  // modifier typed may switch it; an activation).
  KeyContext LettersContext() const { return letters_; }
  void ForgetMode() { letters_ = 0; }
  // The context what the service sends now belongs to: that of the oldest
  // key awaiting its answer, else 0.
  KeyContext AnsweringContext() const;
  // The earliest time a sent call's wait ends (one behind a call the
  // service has not answered yet waits for that); -1 when none.
  int64_t NextDue() const;
  // How long a sent key waits for its answer.
  int WaitMs(bool release) const;

 private:
  struct tagComposed {
    tagQueuedKey key;
    uint64_t entry = 0;
  };
  using Iter = std::deque<tagKeyEntry>::iterator;

  tagKeyEntry& Append(KeyEntryKind kind, KeyContext context);
  tagKeyAction& Emit(KeyActionKind kind, KeyContext context, uint64_t entry) {
    tagKeyAction& a = actions_.emplace_back();
    a.kind = kind;
    a.context = context;
    a.entry = entry;
    return a;
  }
  // A call (a key or a mark) on its way: sent or asked about.
  static bool Awaits(const tagKeyEntry& e);
  // The service answered `id`: the calls behind it wait from `now_ms`.
  void RestartBehind(uint64_t id, int64_t now_ms);
  void Cancel(tagKeyEntry& e);
  void NoteComposed(const tagKeyEntry& e);
  // `compose` false: the key tells of the mode only (a reset behind it
  // ended its composition).
  void NoteComposed(KeyContext context, const tagQueuedKey& key, uint64_t entry, bool taken,
                    bool committed, bool compose = true);
  void GiveUp(tagKeyEntry& e);
  void GiveUpRaw(tagKeyEntry& e, Iter first, Iter last, bool composes);
  // The letters the service composes of the context's composition, the
  // presses from `first` on left out.
  int ComposedBefore(KeyContext context, Iter first);
  // The service composes the context's letters: a composition is open, or
  // the last letter it answered there it took.
  bool MayCompose(KeyContext context) const {
    if (context != 0 && service_raw_ == context) return false;
    return Composing(context) || (context != 0 && letters_ == context);
  }
  std::vector<tagQueuedKey> TakeComposition(KeyContext context);
  // The presses of the context's composition and the keys of [first, last)
  // owe nothing any more: they go raw, or a clear empties them.
  void Disown(KeyContext context, Iter first, Iter last);
  void SendClear(KeyContext context);
  // The reset or switch `e` that acts when sent goes out: the composition
  // ends.
  void EndWhenSent(tagKeyEntry& e);
  // The press just noted was taken on the service's word (invariant 4).
  void OpenWordRun(KeyContext context, const tagQueuedKey& key, bool committed);

  tagKeyBounds bounds_;
  std::deque<tagKeyEntry> entries_;
  std::vector<tagKeyAction> actions_;
  uint64_t next_id_ = 1;
  KeyContext composition_context_ = 0;
  std::vector<tagComposed> composition_;
  KeyContext raw_word_ = 0;
  // The context whose last letter the service took (its mode composes).
  KeyContext letters_ = 0;
  bool clearing_ = false;
  uint64_t last_clear_ = 0;
  // A commit of the service while no key awaited its answer (the usual
  // route: the press answered now).
  bool committed_now_ = false;
  // A press taken on the service's word runs on there: the next commit is
  // its own, with the first `word_run_keys_` keys of the composition.
  bool word_run_ = false;
  size_t word_run_keys_ = 0;
  // A commit came meanwhile while such a press ran: of the press answered
  // now only when that ends a word.
  bool run_committed_now_ = false;
  KeyContext word_run_context_ = 0;
  bool word_run_letter_ = false;
  // The context whose word the service types as typed to its end (its
  // engine failed a letter of it taken on its word).
  KeyContext service_raw_ = 0;
  // The context whose composition the service's last commit ended, until the
  // next press is noted.
  KeyContext committed_composing_ = 0;
  // Presses the service still runs on its word (their drop note answered
  // "applied"), oldest first, until their own answers come: what the service
  // commits meanwhile is theirs, a clear sent behind them notwithstanding.
  struct tagOwed {
    uint64_t entry = 0;
    KeyContext context = 0;
    int64_t due_ms = 0;  // it holds the keys behind it until then at most
    bool holds = true;   // false: its commit came, or the hold ran out
    tagQueuedKey key;
    bool clears = false;  // an Escape of a composition
  };
  std::deque<tagOwed> owed_;
  // The service answers in order: once it answered `id` (a key, or a clear
  // sent behind every call), the presses before it are done.
  void Settle(uint64_t id) {
    std::erase_if(owed_, [id](const tagOwed& o) { return o.entry <= id; });
  }
  bool delivering_ = false;
};

}  // namespace vexa::im
