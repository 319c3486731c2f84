// The Fcitx 5 add-on: VEXAModuleIMFcitx5 is the input-method engine Fcitx 5
// hands key, activate, deactivate, reset, save and reload calls to. It turns
// keys into virtual-key codes for its module, merges bursts of activate and
// deactivate calls (50 ms), and shows or hides the IME windows after the
// delay frontend.ini sets.
//
// Thread safety: Fcitx 5's event-loop thread only.
#pragma once

#include <fcitx-utils/dbus/bus.h>
#include <fcitx-utils/event.h>
#include <fcitx-utils/eventdispatcher.h>
#include <fcitx/addonfactory.h>
#include <fcitx/addoninstance.h>
#include <fcitx/addonmanager.h>
#include <fcitx/inputmethodengine.h>
#include <fcitx/instance.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fcitx5_im_module.h"
#include "vexa/im/pressed_keys.h"
#include "vexa/panel_dbus/panel_caller.h"

namespace fcitx::dbus {
class Bus;
}

class VEXAModuleIMFcitx5;

// The key queue
// =============
// Every key of an input context that vexa serves leaves the add-on through
// one queue and one exit, Deliver(), in the order typed: the key Fcitx 5
// waits for (the panel answers at once), the keys that go to the panel
// service without Fcitx 5 waiting, the keys that wait for the service to
// start, and the keys of a context that another input method took while
// something of the context is still owed (a Shift tap or Ctrl+Space switched
// away: those keys go to that input method in their turn).
//
// Entry kinds:
//   key      a key event (press or release) of its input context;
//   reset    the module's Reset, in its place among the keys;
//   barrier  a round trip to the bus daemon after a key the service took:
//            whatever the service sent for that key is in by its answer;
//   commit   a switch to another input method and the text it commits
//            (asked for when the entry goes out, if it waited).
// Entry states and the legal transitions:
//   waiting  -> sent       the service is up: the key goes out (Send)
//   waiting  -> answered   answered in place (the module called at once, the
//                          service cannot start)
//   sent     -> answered   its answer came (or it could not be sent); a
//                          reset, a switch's commit and another input
//                          method's key are answered as they go out or join
//   sent     -> dropping   no answer in time: the service is asked whether it
//                          applied the key (AskDropped)
//   dropping -> answered   the service said; taken only when it applied it
//   sent, dropping -> answered   (not taken) a key of a composition given up
// A barrier, reset or commit entry is never dropping; a key of another input
// method is answered when it joins.
//
// Giving up. A key press answered "not taken" because its answer did not
// come in time (the service did not say it applied it, or the call failed)
// gives up the whole composition it belongs to, never a part of it: the
// presses the service took for that composition since it began
// (m_composition_keys) are typed raw, in order, when the given-up key
// leaves, just before it; the keys of its context sent behind it (up to a
// reset or a switch) are answered "not taken" at once and typed raw in
// their turn; and a clear
// (IPanel's kClearKey) goes to the service behind them, which drops the
// composition when it answers again. Until the clear's answer, whatever
// the service commits belongs to what was given up and is dropped
// (m_drop_call). Keys typed later go to the service behind the clear: a
// composition of their own, except that the word given up goes on raw to
// its end: the presses typed in its context after it, up to a press that is
// no letter of a word (a space, a digit that chose, Return, punctuation),
// which is typed raw as well, and until a reset or a switch (m_raw_word).
// An Escape of the word (the key given up while something is composed, or
// one of its context sent behind it with no press between that ends a
// word) asked for the composition to be cleared, which the clear does:
// nothing up to that Escape is typed raw, and the Escape and its release
// are taken; only the keys after it go raw as above. That rule and the one
// of a reset behind it hold where the service composes letters (a
// composition is open, or the last letter it answered there it took, no
// modifier typed since, and its engine did not fail a letter of the word,
// after which the service types the rest as typed: m_service_raw): letters
// of another mode go raw in their turn.
//
// A key press sent while the service is late waits kComposingKeyWaitMs for
// its answer; Fcitx 5 waits for none of them. While the context composes
// (m_composition_keys), or anything is owed, its keys take this route.
//
// Invariants:
// - The front of the queue is the oldest entry not yet delivered. Only the
//   front leaves, only once answered, and only through Deliver(), which is
//   also the only place a key the module did not take is passed on (PassOn).
// - No entry is sent while an older one waits: the keys that waited for the
//   service go out together, oldest first (ReplayNext).
// - While the queue holds anything, what the panel service commits goes to
//   the front entry's context (tagIMClass::key_context, set by Deliver),
//   and the composing context (the one the service composes for) is the
//   newest key entry's. The two are the same context unless the focus moved
//   while keys were owed; then a reset entry lies between the keys of the
//   two contexts, so nothing composed in one reaches the other.
// - A context that owes anything gets every later key of its own through the
//   queue, whichever input method it has meanwhile.
enum class EntryKind { kKey, kReset, kBarrier, kCommit };
enum class EntryState { kWaiting, kSent, kDropping, kAnswered };

struct QueueEntry {
  EntryKind kind = EntryKind::kKey;
  EntryState state = EntryState::kWaiting;
  fcitx::TrackableObjectReference<fcitx::InputContext> context;
  // key: the raw key as Fcitx 5 gave it and its virtual-key code.
  fcitx::Key key;
  bool release = false;
  int code = 0;
  // key: the input method that had the context when the key came, when it
  // was not vexa (the key goes to that input method in its turn).
  std::string other_im;
  // commit: the text.
  std::string commit;
  // sent or dropping: the call, until its answer.
  std::unique_ptr<vexa::remote::AsyncCall> call;
  // answered: kImHandled, kImNotHandled or kImIgnored.
  int result = 0;
  // key: given up with its composition; `raw_before` holds the presses of
  // that composition the service took before it, typed raw before it.
  bool raw = false;
  std::vector<fcitx::Key> raw_before;
  // key press, sent: the service committed before answering it (its answer
  // comes behind its commit): the press ended the composition.
  bool committed = false;
  // reset: the service composed the word it clears (it had a composition,
  // or took the last letter typed).
  bool composing = false;
};

class VEXAModuleIMFcitx5 : public fcitx::InputMethodEngine {
 public:
  using Queue = std::deque<std::unique_ptr<QueueEntry>>;

  explicit VEXAModuleIMFcitx5(fcitx::Instance* instance);
  ~VEXAModuleIMFcitx5() override;

  void keyEvent(const fcitx::InputMethodEntry& entry, fcitx::KeyEvent& event) override;
  void activate(const fcitx::InputMethodEntry& entry, fcitx::InputContextEvent& event) override;
  void deactivate(const fcitx::InputMethodEntry& entry, fcitx::InputContextEvent& event) override;
  void reset(const fcitx::InputMethodEntry& entry, fcitx::InputContextEvent& event) override;
  void save() override;
  void reloadConfig() override;

 private:
  CFcitx5InputMethodModule* Module() const {
    return m_imclass ? m_imclass->im_module.get() : nullptr;
  }
  // The activation proper, for the context `ic` switched to `im_name`.
  void ActivateIn(const std::string& im_name, fcitx::InputContext* ic);
  // On Fcitx 5's loop once the identity key is read: an activation that came
  // before goes on, if its context still has the input method.
  void OnKeyReady();
  // The module's answer to a key, asked now (Fcitx 5 waits).
  int keyPress(const fcitx::Key& key, int code);
  int keyRelease(int code);
  void ArmMerger(bool activating);
  void onSignalMergerTimeoutActivate();
  void onSignalMergerTimeoutDeactivate();
  void doRealActivate();
  void doRealDeactivate();
  bool OtherContextUsesIm(fcitx::InputContext* own) const;
  // False once Fcitx 5's bus connection closed (at exit, or when the session
  // bus went): the panel is then not called any more.
  bool BusOpen() const;

  // The panel, set up without waiting for its service: true when the module
  // has its panel now. Otherwise the identity's first call goes out
  // asynchronously (the bus starts the service for it; the answer comes on
  // Fcitx 5's loop and sets the panel up); until then, false. After a start
  // failed (after the attempts of AskForService), no other is asked for
  // during kActivationBackoff.
  bool PanelReady();
  // Sends the identity's first call, which the bus starts the service for;
  // false when it cannot be sent.
  bool AskForService(vexa::panel::CPanelCaller* caller, int timeout_ms);
  void StartPanelService(CFcitx5InputMethodModule* m);
  // When the add-on loads (on the first turn of Fcitx 5's loop): when one of
  // vexa's input methods has a panel client on the bus (its isp.ini), the
  // bus daemon is asked to start the panel service (StartServiceByName),
  // without waiting for it, so that it is up by the first key. Nothing else:
  // no module is made and no input context is touched, so activations and
  // deactivations take their usual way. A start that failed or got no
  // answer in time is asked again at once, kStartAttempts in all, unless an
  // activation's own start is on its way.
  void StartServiceAtLoad();
  void AskServiceStart(int timeout_ms);
  void OnServiceStartAnswer(bool ok, const std::string& error, int timeout_ms);
  void OnServiceStarted(bool ok, const vexa::remote::tagReply& reply,
                        const vexa::remote::tagFailure& failure);
  // After the first answer: the mode the reload would set goes to the service
  // asynchronously (false when there is none to set, or it cannot be sent).
  bool SetModeAhead(const std::string& supported);
  void OnModeSet(bool ok, const vexa::remote::tagReply& reply);
  // Then the reads of the reload and the first ShowUI go out in one batch,
  // without waiting (false when it cannot be sent).
  bool ReadAhead();
  void OnReadAhead(bool ok, const vexa::remote::tagReply& reply);
  void ServiceStarted(bool ok);
  // The queue (see the top of this file).
  // Appends an entry of `kind` for the context `ic`.
  QueueEntry& Enqueue(EntryKind kind, fcitx::InputContext* ic);
  QueueEntry& EnqueueKey(fcitx::KeyEvent& event, int code);
  // Keys that come while the service starts, or while the activation waits
  // for the identity key, wait unsent and go to the module once it is up,
  // or back to their application. False when the key need not or cannot
  // wait (the queue is full): it goes the usual way.
  bool QueueKey(fcitx::KeyEvent& event, int code);
  // The service cannot take the waiting keys (it did not start, or the
  // activation found no context): each is answered in its turn, by the
  // module at once when `to_module`, else as not taken; a key still on its
  // way is given up.
  void ReplayKeys(bool to_module);
  // Once the service is set up: the waiting keys go to it, each without
  // waiting for its answer.
  void ReplayNext();
  // After a key the panel service took, what it commits for the key may
  // still be on its way when the next key comes: a mark goes into the queue
  // until a round trip to the bus daemon, sent now, comes back (behind
  // everything the service sent before). While the queue holds anything, a
  // key of a panel service on Fcitx 5's bus goes out without Fcitx 5
  // waiting, and waits in the queue until its answer: the service answers
  // its calls in order, after the commits of the keys before, so that each
  // key reaches its application (passed on, or as what the service commits
  // for it) in the order typed. False when the key cannot wait (the queue is
  // full): it goes the usual way.
  void SendBarrier(fcitx::InputContext* ic);
  bool SendKey(fcitx::KeyEvent& event, int code);
  // The module's answer to a key asked now (ShowUI first, for the key's
  // context): the waiting -> answered step of a key that does not go out.
  void AnswerNow(QueueEntry& entry);
  void Send(QueueEntry& entry);
  void OnKeyAnswer(QueueEntry& entry, bool ok, const vexa::remote::tagReply& reply,
                   const vexa::remote::tagFailure& failure);
  // After a KeyDown of `serial` that got no answer in time: tells the
  // service not to run it, and asks whether it did; false when that cannot
  // be asked.
  bool AskDropped(QueueEntry& entry, uint32_t serial);
  // A press answered (or about to be answered): a press the service took
  // joins the composition's keys; one not taken, Escape, or one of another
  // context ends the composition (so do commits, resets and switches).
  void NoteComposed(const QueueEntry& entry);
  // After a press's answer: `on_word` when the service said it applied the
  // press while it still ran (it commits later, maybe after the next keys
  // went out: that commit is its own, with the presses composed so far);
  // false for any other answer, which shows what ran before it is done.
  void NoteWordRun(const QueueEntry& entry, bool on_word, bool committed);
  // `entry`, a press of vexa's, was answered "not taken" without the
  // service saying so in time: its composition is given up (see the top of
  // this file).
  void GiveUp(QueueEntry& entry);
  // Its part for a composition not reset behind it: `entry`, the keys
  // typed before it and those of its context in [first, last) go raw;
  // `composes`: the service composes the context's letters (an Escape of the
  // word then clears it).
  void GiveUpRaw(QueueEntry& entry, Queue::iterator first, Queue::iterator last, bool composes);
  // A key of the context whose word was given up, while that word goes on:
  // typed raw in its turn (true); a press that is no letter ends the word.
  bool TypeRawInWord(fcitx::KeyEvent& event);
  // The context has a composition open at the service.
  bool Composing(fcitx::InputContext* ic) const;
  // Once the service is ready: the focused context whose input method Fcitx
  // 5 reports as current is served, whatever activations and deactivations
  // came while it started.
  void ServeCurrentIm();
  // A focused context whose current input method is `im`: `first` or
  // `second` when one of them is, else any; null when none is.
  fcitx::InputContext* FocusedWithIm(const std::string& im, fcitx::InputContext* first,
                                     fcitx::InputContext* second = nullptr) const;
  // Types `keys` raw into `ic`, in order: as a commit of their characters
  // where a key has one and `ic` is not on the key channel (PassOn), else
  // forwarded as a press and its release.
  void TypeRaw(fcitx::InputContext* ic, const std::vector<fcitx::Key>& keys);
  // The channel of a context. GTK 3's Fcitx 5 module applies a commit as
  // soon as its signal is handled but puts a key (passed on, or forwarded)
  // into GDK's event queue, so text committed after a key can reach the
  // application before it. A context is on the key channel from a key press
  // that went to it as a key (ForwardedTo, m_keys_forwarded; NoteForwarded
  // records one) until text is committed to it (ForgetForwarded): while it
  // is, plain keys stay keys and a commit of one character that a plain key
  // types goes as that key (CommitTo), behind the keys before it.
  bool ForwardedTo(fcitx::InputContext* ic) const;
  void NoteForwarded(fcitx::InputContext* ic);
  void ForgetForwarded(fcitx::InputContext* ic);
  // Commits the character of the press `key` to `ic` (true), unless `ic` is
  // on the key channel or the key has none.
  bool CommitAsText(fcitx::InputContext* ic, const fcitx::Key& key);
  // tagIMClass::commit_text: text for `ic` (see ForwardedTo).
  void CommitTo(fcitx::InputContext* ic, const std::string& text);
  // tagIMClass::service_commit: false while a given-up composition's clear
  // waits for its answer. A commit that applies ends the composition.
  bool ServiceCommit();
  // The one exit: hands the answered entries at the front of the queue to
  // their contexts, in order. `live` is the key event Fcitx 5 is handling
  // now, whose entry was appended last: when that entry leaves here, the
  // event itself says taken or not (Fcitx 5 passes a key not taken on);
  // when it stays, the event is taken and the key goes on in its turn.
  void Deliver(fcitx::KeyEvent* live = nullptr);
  // A key the module did not take, back to its context `ic` (or to the
  // input method that had the context when the key came). GTK's Fcitx 5
  // module applies a commit at once but queues a forwarded key behind its
  // own pending events, so a commit sent right after a forwarded key can
  // reach the application first. While more of the context is owed behind
  // it, a plain character key therefore goes as a commit of its character,
  // on the channel of the commits around it; other keys, and any key of a
  // context on the key channel (ForwardedTo), are forwarded.
  void PassOn(const QueueEntry& entry, fcitx::InputContext* ic);
  // A key for another input method of a context that owes something: it
  // joins the queue (Fcitx 5 does not hand it to that input method now).
  void HoldOtherKey(fcitx::KeyEvent& event);
  // A key of vexa's that the module does not get (a Super chord, a release
  // whose press went elsewhere): while its context owes something it joins
  // the queue too, to be passed on in its turn.
  void PassBehind(fcitx::KeyEvent& event);
  // The key joins the queue answered "not taken": passed on in its turn.
  void PassInTurn(fcitx::KeyEvent& event);
  bool Owes(fcitx::InputContext* ic) const;
  bool HasWaiting() const;
  // The context whose composition the service builds: that of the last key
  // still queued, else the context typed in last. An activation elsewhere
  // does not change it.
  fcitx::InputContext* ComposingContext() const;
  // The keys of a panel service on Fcitx 5's bus wait for their answers in
  // the queue.
  bool KeysWait();
  // While on, the module's window batches go to the service without waiting.
  void SendWindowsAhead(bool on);
  // The module's Reset, in its place among the keys that wait; `ahead`:
  // without waiting for the service where it can (ResetAhead).
  void ResetModule(bool ahead = false);
  // The module's Reset for a panel service on Fcitx 5's bus: the clear goes
  // on the connection without waiting (the keys after it reach the service
  // behind it), so that Fcitx 5's loop goes on meanwhile. For a focus that
  // leaves a context of the input-method-v2 front-end (wlroots compositors):
  // the context that takes the focus grabs the keyboard only once Fcitx 5
  // goes on, and keys the compositor sends to the grab let go meanwhile are
  // lost. False when it cannot go that way.
  bool ResetAhead();
  // Window events of the panel, in their order. One that needs the window
  // rectangles read sends the reads without waiting, and it and the events
  // behind it wait for the answer (OnWindowReads); Fcitx 5's loop does not.
  // Their window batches go without waiting too.
  void OnWindowEvent(tagWindowEvent event);
  void RunWindowEvents();
  void RunWindowEvent(const tagWindowEvent& event);
  void OnWindowReads(bool ok, const vexa::remote::tagReply& reply);
  // The panel service's calls on Fcitx 5's bus, with the module's identity
  // (made again when either changed); null without a module or a bus.
  vexa::panel::CPanelCaller* Caller();

  fcitx::AddonInstance* m_dbus_addon = nullptr;
  bool m_dbus_looked_up = false;
  fcitx::Instance* m_instance;
  fcitx::dbus::Bus* m_bus = nullptr;
  // The delayed show or hide step. Simulated-key flushes have a slot of their
  // own (tagIMClass::fake_key_timer), so they never cancel a pending hide.
  std::unique_ptr<fcitx::EventSourceTime> m_delay_timer;
  std::unique_ptr<tagIMClass> m_imclass;
  int m_merger_state = 0;  // 0 idle, 1 activating, 2 deactivating
  std::unique_ptr<fcitx::EventSourceTime> m_merger_timer;
  const uint64_t m_merger_interval_ms = 50;
  bool m_shown = false;  // the last merged step was an activation
  std::unique_ptr<vexa::panel::CPanelCaller> m_caller;
  sd_bus* m_caller_bus = nullptr;  // the bus m_caller calls on
  // The composition the panel service builds: its context and the presses
  // the service took for it since it began, oldest first (at most
  // kMaxComposedKeys; a longer one keeps its newest keys).
  fcitx::TrackableObjectReference<fcitx::InputContext> m_composition_context;
  std::vector<fcitx::Key> m_composition_keys;
  // A press taken on the service's word still runs there: the next commit
  // is its own, with the first m_word_run_keys presses of the composition.
  bool m_word_run = false;
  size_t m_word_run_keys = 0;
  bool m_word_run_letter = false;  // that press goes on a word
  fcitx::TrackableObjectReference<fcitx::InputContext> m_word_run_context;
  // The context whose word the service types as typed to its end (its
  // engine failed a letter of it taken on its word).
  fcitx::TrackableObjectReference<fcitx::InputContext> m_service_raw;
  // The clear of the last composition given up, until its answer.
  std::unique_ptr<vexa::remote::AsyncCall> m_drop_call;
  // The pending first call (or mode or reads call).
  std::unique_ptr<vexa::remote::AsyncCall> m_start_call;
  // The mode call, while the reads call follows it.
  std::unique_ptr<vexa::remote::AsyncCall> m_mode_call;
  bool m_prereloaded = false;  // PreReload ran for the pending start
  // Runs PreReload while the service starts, kPreReloadDelayMs after the
  // first call went out.
  static constexpr uint64_t kPreReloadDelayMs = 10;
  // Starts asked for in a row before the keys that wait are given back.
  static constexpr int kStartAttempts = 4;
  std::unique_ptr<fcitx::EventSourceTime> m_prereload_event;
  std::string m_mode_ahead, m_language_ahead;
  std::chrono::steady_clock::time_point m_start_failed_at{};
  int m_start_attempts = 0;  // starts asked for since PanelReady's first
  // The start asked for at load: the turn of the loop that asks, the call
  // on its way, the turn that asks again, and the starts asked so far.
  std::unique_ptr<fcitx::EventSource> m_load_event;
  std::unique_ptr<fcitx::dbus::Slot> m_service_start;
  std::unique_ptr<fcitx::EventSourceTime> m_start_retry;
  int m_load_starts = 0;
  // The context whose last plain letter the service composed (its mode
  // composes letters): the first letter of its next word goes without
  // Fcitx 5 waiting. A modifier, a letter not taken, a give-up or an
  // activation forgets it (a focus that leaves does not: a word given up
  // behind it is still one the service composed).
  fcitx::TrackableObjectReference<fcitx::InputContext> m_letters_compose;
  // The context whose word was given up while that word goes on raw.
  fcitx::TrackableObjectReference<fcitx::InputContext> m_raw_word;
  // The queue, oldest entry first; each entry belongs to the input context
  // it was typed in and goes back only there.
  Queue m_queue;
  // Sees every key before the input methods: HoldOtherKey.
  std::unique_ptr<fcitx::HandlerTableEntry<fcitx::EventHandler>> m_key_watcher;
  // Set while Deliver hands a held key to another input method.
  bool m_handing_over = false;
  // The contexts on the key channel (ForwardedTo).
  std::vector<fcitx::TrackableObjectReference<fcitx::InputContext>> m_keys_forwarded;
  // The keys whose press went to the module, per context, until their release.
  vexa::im::CPressedKeys m_pressed;
  std::deque<tagWindowEvent> m_window_events;
  std::unique_ptr<vexa::remote::AsyncCall> m_window_reads;  // the pending window reads
  // Reads (or, the first time, makes) the identity key when the add-on loads,
  // so that signing the identity at the first switch finds it in memory. Its
  // end is handed to Fcitx 5's loop (OnKeyReady) through the dispatcher.
  fcitx::EventDispatcher m_dispatcher;
  std::thread m_key_warmup;
  bool m_key_ready = false;
  // An activation that came before the key was read: its input method and
  // context.
  std::string m_pending_im;
  fcitx::TrackableObjectReference<fcitx::InputContext> m_pending_context;
};

class VEXAModuleIMFcitx5Factory : public fcitx::AddonFactory {
 public:
  fcitx::AddonInstance* create(fcitx::AddonManager* manager) override;
};

// Panel events towards the module (attachment).
void __event_handler(int event, void* attachment, const char* data, unsigned long length);
