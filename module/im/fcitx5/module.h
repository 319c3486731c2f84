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
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fcitx5_im_module.h"
#include "vexa/im/key_queue.h"
#include "vexa/im/pressed_keys.h"
#include "vexa/panel_dbus/panel_caller.h"

namespace fcitx::dbus {
class Bus;
}

class VEXAModuleIMFcitx5;

// The key queue
// =============
// Every key of an input context that vexa serves leaves the add-on through
// one queue, in the order typed: the key Fcitx 5 waits for (the panel
// answers at once), the keys that go to the panel service without Fcitx 5
// waiting, the keys that wait for the service to start, and the keys of a
// context that another input method took while something of the context is
// still owed (a Shift tap or Ctrl+Space switched away: those keys go to that
// input method in their turn). The queue's rules (its entries and their
// states, giving a composition up, the word that goes on raw, the drop note,
// what a commit of the service belongs to) are vexa::im::CKeyQueue's, the
// same on Fcitx 4; the add-on feeds it Fcitx 5's events with the time and
// carries out the actions it asks for (Pump), which is also the only place
// a key the module did not take is passed on (PassOn).
//
// The add-on's part:
// - Resets (a focus that leaves, an application's reset) and switches to
//   another input method act when sent: in their place among the keys that
//   wait for a starting service, at once otherwise.
// - A key of a panel service on Fcitx 5's bus waits for its answer in the
//   queue while anything is owed, while its context composes, while its
//   word goes on raw, or when it starts a word in a mode that composes
//   letters; Fcitx 5 waits for none of them. Its wait counts from its send,
//   or from the service's last answer to a key ahead of it (WatchDue); a
//   call that gets no answer within its own bound is asked about at once.
// - After a key the service took, a mark (a round trip to the bus daemon)
//   keeps the next key behind whatever the service sent for it.
// - While the queue holds anything, what the panel service commits goes to
//   the context of the oldest entry (tagIMClass::key_context).
// - A context that owes anything gets every later key of its own through the
//   queue, whichever input method it has meanwhile.

// What the add-on keeps of a queue entry beside the core's: the key as
// Fcitx 5 gave it, the input method of a key held for another one, the call
// on its way.
struct tagKeySide {
  vexa::im::KeyContext context = 0;
  fcitx::Key key;
  bool key_release = false;
  // A held key: the input method that had the context when it came ("-":
  // none, the key is only passed on).
  std::string other_im;
  bool ignored = false;  // answered "ignored": passed on, no panel update
  bool mark = false;
  uint32_t serial = 0;  // the key call's serial, for its drop note
  std::unique_ptr<vexa::remote::AsyncCall> call;
};

class VEXAModuleIMFcitx5 : public fcitx::InputMethodEngine {
 public:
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
  // for it) in the order typed. SendKey is false when the key cannot wait
  // (the queue is full): it goes the usual way.
  void SendBarrier(fcitx::InputContext* ic);
  bool SendKey(fcitx::KeyEvent& event, int code);
  // The key event Fcitx 5 waits for: the module answers it now (ShowUI
  // first, for its context); it leaves at once when nothing is owed before
  // it, else the event is taken and the key goes on in its turn. Whether
  // the module took it.
  bool AnswerLive(fcitx::KeyEvent& event, int code);
  // The module's answer to `key` of `ic` asked now, its windows shown first.
  int AskModule(fcitx::InputContext* ic, const fcitx::Key& key, int code, bool release);
  // The module answers the waiting key `id` itself; whether it counts as
  // taken.
  bool AnswerInPlace(uint64_t id);
  // Appends `key` of `event` to the queue (`held`: for another input method
  // `other_im`, or only passed on), its side noted.
  uint64_t AppendKey(fcitx::KeyEvent& event, int code, bool held, const std::string& other_im);
  // The completion of a key's call, of its drop note or of a mark.
  void OnKeyAnswer(uint64_t id, bool ok, const vexa::remote::tagReply& reply,
                   const vexa::remote::tagFailure& failure);
  // Carries out the queue's actions until it asks for none; `actions` from
  // `i` on are the batch Do runs in.
  void Pump();
  void Do(const std::vector<vexa::im::tagKeyAction>& actions, size_t& i);
  void SendAction(const vexa::im::tagKeyAction& action);
  // Asks the service whether it ran the key of `id` (the drop note); false
  // when that cannot be asked.
  bool AskDropped(uint64_t id);
  void SendClear(uint64_t clear);
  // The step of a reset or switch that acts when sent, now.
  void RunStep(const vexa::im::tagKeyAction& action);
  // The end of the wait of the calls on their way (CKeyQueue::NextDue),
  // watched on Fcitx 5's loop.
  void WatchDue();
  // The entries the queue delivered: their sides go.
  void FinishDelivered();
  // The queue's name of `ic` (made when `make`; 0 for none), and back.
  vexa::im::KeyContext KeyContextOf(fcitx::InputContext* ic, bool make = true);
  fcitx::InputContext* ContextOf(vexa::im::KeyContext context) const;
  void PruneContexts();
  // The queue's form of a key.
  vexa::im::tagQueuedKey QueuedKey(const fcitx::Key& key, int code, bool release) const;
  fcitx::Key FrameworkKey(const vexa::im::tagQueuedKey& key) const;
  // A key of the context whose word was given up, while that word goes on:
  // typed raw in its turn (true); a press that is no letter ends the word.
  bool TypeRawInWord(fcitx::KeyEvent& event, int code);
  // The context has a composition open at the service.
  bool Composing(fcitx::InputContext* ic);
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
  // tagIMClass::service_gone, on Fcitx 5's loop: the keys on their way to
  // the service that left are answered by the queue (ServiceGone), and what
  // that asks for is done now.
  void OnServiceGone();
  // A key the module did not take, back to its context `ic` (or to the
  // input method that had the context when the key came). GTK's Fcitx 5
  // module applies a commit at once but queues a forwarded key behind its
  // own pending events, so a commit sent right after a forwarded key can
  // reach the application first. While more of the context is owed behind
  // it (`owed_behind`), a plain character key therefore goes as a commit of
  // its character, on the channel of the commits around it; other keys, and
  // any key of a context on the key channel (ForwardedTo), are forwarded.
  void PassOn(const tagKeySide& side, fcitx::InputContext* ic, bool owed_behind);
  // A key for another input method of a context that owes something: it
  // joins the queue (Fcitx 5 does not hand it to that input method now).
  void HoldOtherKey(fcitx::KeyEvent& event);
  // A key of vexa's that the module does not get (a Super chord, a release
  // whose press went elsewhere): while its context owes something it joins
  // the queue too, to be passed on in its turn.
  void PassBehind(fcitx::KeyEvent& event);
  // The key joins the queue answered "not taken": passed on in its turn.
  void PassInTurn(fcitx::KeyEvent& event);
  bool Owes(fcitx::InputContext* ic);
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
  // The key queue and what the add-on keeps of its entries, by id (the
  // order of the queue).
  vexa::im::CKeyQueue m_keys;
  std::map<uint64_t, tagKeySide> m_key_sides;
  // The contexts the queue names.
  std::vector<std::pair<vexa::im::KeyContext, fcitx::TrackableObjectReference<fcitx::InputContext>>>
      m_key_contexts;
  vexa::im::KeyContext m_next_key_context = 1;
  // The hardware codes of the keys seen, for typing them raw.
  std::map<uint32_t, int> m_key_codes;
  bool m_pumping = false;
  std::unique_ptr<fcitx::EventSourceTime> m_key_due;
  // The key event Fcitx 5 waits for, while the queue delivers around it.
  struct tagLive {
    fcitx::KeyEvent* event = nullptr;
    uint64_t id = 0;  // its entry; 0 when it was answered with nothing owed
    vexa::im::KeyContext context = 0;
    bool given_up = false;  // answered now, its composition given up
    bool passed = false;    // left not taken: Fcitx 5 passes it on
    bool left = false;      // left here
  } m_live;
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
