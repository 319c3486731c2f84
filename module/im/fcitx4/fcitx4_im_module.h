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

#include "key_queue.h"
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
  // The connection of the panel's calls and signals: a private one to the
  // session bus that Fcitx 4's loop watches (`own_connection`, owned), or
  // else the connection of the fcitx-dbus add-on (borrowed); null without
  // either.
  DBusConnection* connection = nullptr;
  DBusConnection* own_connection = nullptr;
  // Inside a handler of the panel's connection (an answer, a panel event),
  // which libdbus cannot dispatch again.
  bool panel_dispatching = false;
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
  uint64_t start_bound_timeout = 0;  // the first call's bound (activation.cc)
  bool starting = false;
  bool start_answered = false;  // the answer was not an error
  int start_attempts = 0;       // start calls that got no answer in time
  std::string start_supported;  // "supported_modals" as it answered
  bool start_prereloaded = false;
  std::string mode_ahead, language_ahead;  // the mode set before the reload
  std::chrono::steady_clock::time_point start_failed_at{};
  // Every key not answered at once and the steps in their places
  // (key_queue.h).
  Fcitx4KeyQueue queue;
  // Keys whose press joined the queue or was taken on a run, until their
  // release: the release joins the queue too.
  std::vector<uint32_t> taken_keys;
  // Since the last Shift or Control press that went to the panel (in
  // `tap_context`), a press the panel did not see (Super held, ignored by
  // frontend.ini): the modifier's release is then no lone tap.
  bool tap_broken = false;
  uintptr_t tap_context = 0;
  // The 0 ms turn that runs queued steps out of libdbus's dispatch.
  uint64_t deliver_timeout = 0;
  // The keys whose press went to the module, per context, until their release.
  vexa::im::CPressedKeys pressed;
  // A save on its way (Fcitx4SaveSoon): the calls of its reads and their
  // answers, in order, until the last answer or `save_timeout`;
  // `save_again` when another save was asked for meanwhile.
  std::vector<std::unique_ptr<vexa::remote::AsyncCall>> save_calls;
  std::vector<std::pair<int, std::string>> save_answers;
  size_t save_answered = 0;
  bool save_again = false;
  uint64_t save_timeout = 0;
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
// Cancels a pending start (the module goes).
void Fcitx4CancelStart(tagFcitx4IMClass* record);

// Saves the last mode and places (CInputMethodModule::Save) without making
// Fcitx 4 wait: the reads go to the panel service behind the keys on their
// way and their answers store what Save would. One save at a time: one
// asked for meanwhile follows it. A panel in this process saves at once.
void Fcitx4SaveSoon(tagFcitx4IMClass* record);
// One rewrite (a window batch's key, the clear) to the panel service
// without asking for an answer; nothing without a caller.
void Fcitx4SendRewrite(tagFcitx4IMClass* record, const std::string& key);
// The module's Reset without waiting for the panel service: its clear goes
// behind the keys on their way. Other panels, and a service that left, get
// the module's own Reset.
void Fcitx4ResetSoon(tagFcitx4IMClass* record);
// Drops a save on its way (the module goes).
void Fcitx4CancelSave(tagFcitx4IMClass* record);
// The per-context serial of `ic` (0 for none, or a context Fcitx 4 freed).
uintptr_t Fcitx4ContextSerial(tagFcitx4IMClass* record, FcitxInputContext* ic);

// Panel events towards the module (attachment).
void __event_handler(int event, void* attachment, const char* data, unsigned long length);
