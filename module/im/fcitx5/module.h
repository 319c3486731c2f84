// The Fcitx 5 add-on: VEXAModuleIMFcitx5 is the input-method engine Fcitx 5
// hands key, activate, deactivate, reset, save and reload calls to. It turns
// keys into virtual-key codes for its module, merges bursts of activate and
// deactivate calls (50 ms), and shows or hides the IME windows after the
// delay frontend.ini sets.
//
// Thread safety: Fcitx 5's event-loop thread only.
#pragma once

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

// A key in the engine's queue (or, instead of a key, the module's Reset or a
// commit made by a switch, each where it came between the keys).
struct tagQueuedKey {
  VEXAModuleIMFcitx5* engine = nullptr;
  fcitx::TrackableObjectReference<fcitx::InputContext> context;
  fcitx::Key key;
  bool release = false;
  int code = 0;
  bool reset = false;
  bool barrier = false;  // not a key: the mark SendBarrier leaves
  std::string commit;
  bool sent = false;                              // gone to the service (or settled without it)
  std::unique_ptr<vexa::remote::AsyncCall> call;  // its call, until the answer
  // Its KeyDown got no answer in time: the service is asked (call) whether
  // it applied the key, and does not once asked.
  bool dropping = false;
  bool answered = false;
  int result = 0;  // the module's answer: 1 taken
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
  void keyPress(fcitx::KeyEvent& event, int code);
  void keyRelease(fcitx::KeyEvent& event, int code);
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
  // failed, no other is asked for during kActivationBackoff.
  bool PanelReady();
  void StartPanelService(CFcitx5InputMethodModule* m);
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
  // Keys that come while the service starts, or while the activation waits
  // for the identity key, wait here unsent (a few at most) and go to the
  // module once it is up, or back to their application.
  bool QueueKey(fcitx::KeyEvent& event, int code);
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
  void Send(tagQueuedKey& queued);
  void OnKeyAnswer(tagQueuedKey& queued, bool ok, const vexa::remote::tagReply& reply,
                   const vexa::remote::tagFailure& failure);
  // After a KeyDown of `serial` that got no answer in time: tells the
  // service not to run it, and asks whether it did; false when that cannot
  // be asked.
  bool AskDropped(tagQueuedKey& queued, uint32_t serial);
  // Hands the answered keys at the front of the queue to their contexts, in
  // order: a key the module did not take goes back to its application.
  void Deliver();
  // A key the module did not take, back to its context `ic`. GTK's Fcitx 5
  // module applies a commit at once but queues a forwarded key behind its
  // own pending events, so a commit sent right after a forwarded key can
  // reach the application first. While more of the context is owed behind
  // it, a plain character key therefore goes as a commit of its character,
  // on the channel of the commits around it; other keys, and any key once a
  // key was forwarded to the context in this run of the queue, are
  // forwarded.
  void PassOn(const tagQueuedKey& queued, fcitx::InputContext* ic);
  bool HasUnsent() const;
  // The context whose composition the service builds: that of the last key
  // still queued, else the context typed in last. An activation elsewhere
  // does not change it.
  fcitx::InputContext* ComposingContext() const;
  // The keys of a panel service on Fcitx 5's bus wait for their answers in
  // the queue.
  bool KeysWait();
  // While on, the module's window batches go to the service without waiting.
  void SendWindowsAhead(bool on);
  // The module's Reset, in its place among the keys that wait.
  void ResetModule();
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
  // The pending first call (or mode or reads call).
  std::unique_ptr<vexa::remote::AsyncCall> m_start_call;
  // The mode call, while the reads call follows it.
  std::unique_ptr<vexa::remote::AsyncCall> m_mode_call;
  bool m_prereloaded = false;  // PreReload ran for the pending start
  // Runs PreReload while the service starts, kPreReloadDelayMs after the
  // first call went out.
  static constexpr uint64_t kPreReloadDelayMs = 10;
  std::unique_ptr<fcitx::EventSourceTime> m_prereload_event;
  std::string m_mode_ahead, m_language_ahead;
  std::chrono::steady_clock::time_point m_start_failed_at{};
  // The keys typed, oldest first, from the one whose answer is awaited (or
  // that waits for the service to start) to the last; each belongs to the
  // input context it was typed in and goes back only there.
  std::deque<std::unique_ptr<tagQueuedKey>> m_queued_keys;
  // The contexts a key press was forwarded to since the queue was last
  // empty (PassOn): later plain keys of theirs stay keys behind it.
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
