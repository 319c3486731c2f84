// CFcitx4InputMethodModule: the input-method module base on Fcitx 4. It
// builds the per-input-method paths and the signed identity and implements
// the framework operations the base leaves open (commit, forwarded keys,
// simulated-key follow-up, status icons, cursor rectangle, preedit).
//
// tagFcitx4IMClass is the record Fcitx 4 hands back to every callback. It
// tracks every Fcitx 4 timeout the module arms, so that destroying the module
// removes them all before the record goes.
//
// Thread safety: Fcitx 4's main thread only (panel signals arrive there too,
// on the connection of the fcitx-dbus add-on lent to the panel client).
#pragma once

#include <fcitx/frontend.h>
#include <fcitx/instance.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vexa/im/im_module.h"
#include "vexa/im/pressed_keys.h"
#include "vexa/panel_dbus/panel_caller.h"

typedef struct DBusConnection DBusConnection;
class CFcitx4InputMethodModule;

// A window event moved out of the panel's signal delivery (10 ms later).
struct tagDeferredStep {
  struct tagFcitx4IMClass* record = nullptr;
  int event = 0;
  std::string name;
  int width = 0, height = 0;
  uint64_t id = 0;  // the Fcitx 4 timeout that runs it
};

// A key that came while the panel service started, or (reset) the module's
// Reset in its place among them.
struct tagFcitx4QueuedKey {
  FcitxInputContext* ic = nullptr;  // null once Fcitx 4 freed the context
  uintptr_t ic_serial = 0;
  uint32_t sym = 0;
  uint32_t state = 0;
  bool release = false;
  int code = 0;
  bool reset = false;
};

// A letter sent to the panel without waiting for its answer (see
// Fcitx4SendEarly): given back to its context when the panel refuses it.
struct tagFcitx4EarlyAnswer {
  bool done = false;  // the call's completion ran
  bool ok = false;
  int ret = 0;
  bool no_reply = false;  // no answer within the time-out
};
struct tagFcitx4EarlyKey {
  std::unique_ptr<vexa::remote::AsyncCall> call;  // null until sent
  std::shared_ptr<tagFcitx4EarlyAnswer> answer;   // what its completion got
  uint32_t serial = 0;                            // of the call, once sent
  FcitxInputContext* ic = nullptr;                // null once Fcitx 4 freed the context
  uintptr_t ic_serial = 0;
  uint32_t sym = 0;
  uint32_t state = 0;
};

struct tagFcitx4IMClass {
  CFcitx4InputMethodModule* im_module = nullptr;  // owned
  FcitxInstance* instance = nullptr;
  std::string unique_name;
  std::string name;
  uint64_t visible_timeout = 0;   // pending setPanelVisible, 0 when none
  uint64_t fake_key_timeout = 0;  // pending flush armed by AfterSendFakeKey
  bool visible = false;           // what the next setPanelVisible does
  bool saved_fullwidth = false;   // "FullWidth" at activation
  bool saved_chttrans = false;    // "ChtTrans" at activation
  // The flush after the release of a simulated key.
  uint64_t commit_timeout = 0;
  // A pending turn of Fcitx 4's loop for messages queued during a panel call.
  uint64_t wake_timeout = 0;
  // Pending deferred window steps by timeout id.
  std::map<uint64_t, std::unique_ptr<tagDeferredStep>> steps;
  // Steps due, in order, while the window reads the first of them asked for
  // are on their way (`window_reads`, pending until its answer; then
  // `reads_timeout` runs them on Fcitx 4's loop with the answer).
  std::deque<std::unique_ptr<tagDeferredStep>> waiting_steps;
  std::unique_ptr<vexa::remote::AsyncCall> window_reads;
  uint64_t reads_timeout = 0;
  int reads_ret = -1;
  std::string reads_value;
  // The connection of the fcitx-dbus add-on (borrowed), null without it.
  DBusConnection* connection = nullptr;
  // The panel service's calls on it, with the module's identity (made again
  // when either changed: Fcitx4Caller).
  std::unique_ptr<vexa::panel::CPanelCaller> caller;
  DBusConnection* caller_connection = nullptr;
  // The input context of the last key: commits and forwarded keys go there
  // while it exists (its serial is cleared when Fcitx 4 frees it).
  FcitxInputContext* key_ic = nullptr;
  uintptr_t key_ic_serial = 0;
  int ic_data_id = -1;
  // The identity's first call while the panel service starts, then its mode
  // call: each pending until its answer, then a 0 ms timeout goes on from
  // there on Fcitx 4's loop. `starting` holds from the first call to the end
  // of the panel's set-up.
  std::unique_ptr<vexa::remote::AsyncCall> start_call;
  uint64_t start_timeout = 0;
  bool starting = false;
  bool start_answered = false;  // the answer was not an error
  std::string start_supported;  // "supported_modals" as it answered
  bool start_prereloaded = false;
  std::string mode_ahead, language_ahead;  // the mode set before the reload
  std::chrono::steady_clock::time_point start_failed_at{};
  std::vector<tagFcitx4QueuedKey> queued_keys;
  // Letters sent early, oldest first, until their answers are settled.
  std::deque<tagFcitx4EarlyKey> early_keys;
  // Their calls (KeyDown, and KeyUp for their releases) not sent yet, in the
  // order typed: the key code, `true` for a press. They go out once Fcitx 4
  // has answered the key (a 0 ms timeout), or before anything else reaches
  // the panel.
  std::vector<std::pair<int, bool>> unsent_keys;
  // TakeAnswers runs: a completion that comes meanwhile only records.
  bool taking_answers = false;
  uint64_t send_timeout = 0;
  // Fires when the oldest call sent could be past its time-out: Fcitx 4's
  // loop does not run libdbus's own time-outs of pending calls.
  uint64_t early_timeout = 0;
  // The last press was a plain letter the panel took in the context of this
  // serial: the next letters there go early.
  bool early_ok = false;
  uintptr_t early_serial = 0;
  // Keys whose press went early or was taken, until their release: the
  // release goes early too.
  std::vector<uint32_t> taken_keys;
  // The keys whose press went to the module, per context, until their release.
  vexa::im::CPressedKeys pressed;
};

class CFcitx4InputMethodModule : public CInputMethodModule {
 public:
  // Null, with an error line, when the identity cannot be built (HOME unset
  // or relative, no password entry, an unusable name, an oversized identity).
  static std::unique_ptr<CFcitx4InputMethodModule> Create(const std::string& im_name,
                                                          im_event_handler_t handler,
                                                          tagFcitx4IMClass* record);
  ~CFcitx4InputMethodModule() override = default;

  void GetInputProgramName(std::string& name) override;
  void OnPreedit(const char* text) override;
  void OnActivate() override;
  void OnDeactivate() override;
  int CommitText(const std::string& text) override;
  int ForwardKeySync(int vkey) override;
  int AfterSendFakeKey(int vkey) override;
  int RegisterTrayMenu(const std::string& name, void (*handler)(void* attachment),
                       void* attachment) override;
  int SetTrayMenuVisable(const std::string& name, bool visible) override;
  void GetCursorRectangle(int& x, int& y, int& w, int& h) override;

  tagFcitx4IMClass* Record() const { return m_record; }

 private:
  CFcitx4InputMethodModule(const std::string& im_name, im_event_handler_t handler,
                           tagFcitx4IMClass* record);
  // The context of the last key while it still exists, else null.
  FcitxInputContext* Target() const;

  tagFcitx4IMClass* m_record;
};

// Remembers the current input context as the target of what the panel sends
// back for the key being handled.
void Fcitx4RememberKeyContext(tagFcitx4IMClass* record);
// Registers the per-context serial that tells a live context from a freed
// one that Fcitx 4 reused.
void Fcitx4TrackContexts(tagFcitx4IMClass* record);
void Fcitx4ForgetRecord(tagFcitx4IMClass* record);
// False once the record was forgotten (the module was destroyed).
bool Fcitx4RecordAlive(tagFcitx4IMClass* record);

// Fcitx 4 timeouts of the module, all tracked in the record.
uint64_t Fcitx4ArmTimeout(tagFcitx4IMClass* record, uint64_t& slot, long ms,
                          void (*callback)(void*));
void Fcitx4RemoveTimeout(tagFcitx4IMClass* record, uint64_t& slot);
// Removes every pending timeout and frees the deferred steps (and drops
// the window reads they wait for).
void Fcitx4RemoveAllTimeouts(tagFcitx4IMClass* record);
// Call at the end of a timeout that made panel calls: messages that arrived
// during them (the next key, panel signals) wait in libdbus's queue, and
// Fcitx 4 dispatches that queue only when its loop turns, which nothing
// else may make it do soon (the socket is already drained), and a timeout
// of 0 ms armed from a timeout does not shorten the wait of its loop either
// (the queued key then waited for the next timeout, tens of ms). Dispatches
// what is queued at once, at most 64 messages; a timeout
// of 0 ms takes the rest.
void Fcitx4WakeForQueued(tagFcitx4IMClass* record);

// The panel, set up without making Fcitx 4 wait for its service: true when
// the module has its panel now. A panel client on the session bus gets the
// identity's first call sent asynchronously (the bus starts the service for
// it); its answer sets the panel up on Fcitx 4's loop and replays the keys
// that waited. Until then, and for kActivationBackoff after a start failed,
// false. Other panels are set up at once, as before.
bool Fcitx4PanelReady(tagFcitx4IMClass* record);
// The panel service's calls on the fcitx-dbus connection with the module's
// identity; null without a connection or a module.
vexa::panel::CPanelCaller* Fcitx4Caller(tagFcitx4IMClass* record);
// Keeps a key of the current context while the service starts (at most a
// few; false when it cannot wait: the key then goes its usual way).
bool Fcitx4QueueKey(tagFcitx4IMClass* record, uint32_t sym, uint32_t state, bool release, int code);
// The module's Reset, kept in its place when keys wait.
void Fcitx4ResetModule(tagFcitx4IMClass* record);
// Cancels a pending start (the module goes).
void Fcitx4CancelStart(tagFcitx4IMClass* record);

// A plain key typed inside a run the panel takes (it started with a plain
// key the panel took) goes to the panel without Fcitx 4 waiting for the answer:
// the key is answered as taken now, and one the panel refuses after all is
// given back to its context (press and release, in order), which ends the
// run. Its call goes out once Fcitx 4 has answered the key (a 0 ms timeout),
// so that the bus daemon answers the client before it wakes the service.
// True when the key was sent so; `release` for the release of a key, sent so
// when its press went early or was taken.
bool Fcitx4SendEarly(tagFcitx4IMClass* record, uint32_t sym, uint32_t state, int code,
                     bool release);
// A key that waited for the service to start goes to it as a key of a run
// does: without waiting, given back to its context (in its place) when the
// panel refuses it, so that it comes after what the service committed for
// the keys before it. False when it cannot go so (it then goes the usual
// way).
bool Fcitx4SendWaited(tagFcitx4IMClass* record, const tagFcitx4QueuedKey& key);
// A release that does not reach the module (its press is forgotten): it
// no longer goes early.
void Fcitx4ForgetTaken(tagFcitx4IMClass* record, uint32_t sym);
// The answer of a key sent the usual way: whether the next letters go early.
void Fcitx4NoteAnswer(tagFcitx4IMClass* record, uint32_t sym, uint32_t state, int answer);
// Waits for the answers of the letters sent early and gives back those the
// panel refused; call before anything else reaches the panel or the
// application, so that nothing overtakes them. Ends the run of early letters.
void Fcitx4SettleEarly(tagFcitx4IMClass* record);
// Sends the calls of the letters sent early that wait for Fcitx 4's answer to
// go out (see Fcitx4SendEarly), without waiting for theirs: call before a
// panel call that does not settle them, so that it cannot overtake them.
void Fcitx4SendEarlyKeys(tagFcitx4IMClass* record);
// Sends the calls not sent yet and drops the pending answers (the module
// goes).
void Fcitx4CancelEarly(tagFcitx4IMClass* record);

// Panel events towards the module (attachment).
void __event_handler(int event, void* attachment, const char* data, unsigned long length);
