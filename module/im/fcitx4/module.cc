// The Fcitx 4 input-method module: the data exports Fcitx 4 loads (`ime`,
// `ABI_VERSION`) and the callbacks it calls on its main thread.
#include <dbus/dbus.h>
#include <fcitx-utils/log.h>
#include <fcitx-utils/utils.h>
#include <fcitx/context.h>
#include <fcitx/fcitx.h>
#include <fcitx/hook.h>
#include <fcitx/ime.h>
#include <fcitx/instance.h>
#include <fcitx/module.h>
#include <fcitx/profile.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "fcitx4_im_module.h"
#include "key_code.h"
#include "service_stop.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/key.h"

// Fcitx 4's profile record as its shipped headers lay it out: the full-width
// switch is the 32-bit boolean at byte 28.
static_assert(offsetof(FcitxProfile, bUseFullWidthChar) == 28);
static_assert(sizeof(boolean) == 4);

namespace {

#define ENTER(func, arg)                                                               \
  do {                                                                                 \
    VEXA_TRACE("entrance, func:%s, arg:%p ", func, static_cast<const void*>(arg));     \
    FcitxLog(DEBUG, "entrance, func:%s, arg:%p", func, static_cast<const void*>(arg)); \
  } while (0)
#define LEAVE(func, arg)                                                           \
  do {                                                                             \
    VEXA_TRACE("exit, func:%s, arg:%p ", func, static_cast<const void*>(arg));     \
    FcitxLog(DEBUG, "exit, func:%s, arg:%p", func, static_cast<const void*>(arg)); \
  } while (0)

tagFcitx4IMClass* RecordOf(void* arg) { return static_cast<tagFcitx4IMClass*>(arg); }

// Runs a reload when the module is not reloaded and the panel service is on
// the bus or can be started by it. False when the callback must leave.
bool ReloadGuard(tagFcitx4IMClass* record, const char* func) {
  CFcitx4InputMethodModule* m = record->im_module;
  if (m->IsReloaded()) return true;
  // A service on the bus is set up without waiting for it: the callback
  // leaves while it starts.
  if (vexa::fcitx4::PanelServiceReachable(record->connection) == 0 && Fcitx4PanelReady(record)) {
    return true;
  }
  VEXA_TRACE("exit, func:%s, ins: %p, im module is not reloaded ", func,
             static_cast<void*>(record));
  FcitxLog(DEBUG, "exit, func:%s, ins: %p, im module is not reloaded", func,
           static_cast<void*>(record));
  return false;
}

// The session connection of the fcitx-dbus add-on (its function 0), which
// Fcitx 4 dispatches on its main thread; null without the add-on. The add-on
// and the function are remembered for the last instance seen.
DBusConnection* FcitxDBusConnection(FcitxInstance* instance) {
  static FcitxInstance* seen = nullptr;
  static FcitxAddon* addon = nullptr;
  static FcitxModuleFunction function = nullptr;
  if (seen != instance) {
    seen = instance;
    addon = FcitxAddonsGetAddonByName(FcitxInstanceGetAddons(instance), "fcitx-dbus");
    function = addon != nullptr ? FcitxModuleFindFunction(addon, 0) : nullptr;
  }
  if (function == nullptr) return nullptr;
  FcitxModuleFunctionArg args;
  std::memset(&args, 0, sizeof args);
  return static_cast<DBusConnection*>(FcitxModuleInvokeOnAddon(addon, function, &args));
}

// A private connection to the session bus of `shared` for the panel's calls
// and signals, which Fcitx 4's loop watches (fcitx-dbus's function 4 attaches
// it): Fcitx 4 hands clients' calls to the module while it dispatches its
// own connection, which libdbus cannot dispatch again, but the module can
// dispatch this one there, so that a switch takes the panel's answers and
// commits in the order the service sent them. Null when it cannot be had
// (the panel then shares `shared`).
DBusConnection* OwnPanelConnection(FcitxInstance* instance, DBusConnection* shared) {
  if (shared == nullptr) return nullptr;
  FcitxAddon* addon = FcitxAddonsGetAddonByName(FcitxInstanceGetAddons(instance), "fcitx-dbus");
  FcitxModuleFunction attach = addon != nullptr ? FcitxModuleFindFunction(addon, 4) : nullptr;
  if (attach == nullptr) return nullptr;
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* own = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
  dbus_error_free(&error);
  if (own == nullptr) return nullptr;
  dbus_connection_set_exit_on_disconnect(own, false);
  // The same bus as Fcitx 4's, or none.
  char* own_id = dbus_connection_get_server_id(own);
  char* shared_id = dbus_connection_get_server_id(shared);
  const bool same =
      own_id != nullptr && shared_id != nullptr && std::strcmp(own_id, shared_id) == 0;
  dbus_free(own_id);
  dbus_free(shared_id);
  FcitxModuleFunctionArg args;
  std::memset(&args, 0, sizeof args);
  args.args[0] = own;
  if (!same || FcitxModuleInvokeOnAddon(addon, attach, &args) == nullptr) {
    dbus_connection_close(own);
    dbus_connection_unref(own);
    return nullptr;
  }
  return own;
}

void ReleaseOwnPanelConnection(FcitxInstance* instance, DBusConnection* own) {
  if (own == nullptr) return;
  FcitxAddon* addon = FcitxAddonsGetAddonByName(FcitxInstanceGetAddons(instance), "fcitx-dbus");
  FcitxModuleFunction detach = addon != nullptr ? FcitxModuleFindFunction(addon, 5) : nullptr;
  if (detach != nullptr) {
    FcitxModuleFunctionArg args;
    std::memset(&args, 0, sizeof args);
    args.args[0] = own;
    (void)FcitxModuleInvokeOnAddon(addon, detach, &args);
  }
  dbus_connection_close(own);
  dbus_connection_unref(own);
}

const char* CurrentIMUniqueName(FcitxInstance* instance) {
  FcitxIM* im = FcitxInstanceGetCurrentIM(instance);
  return im != nullptr && im->uniqueName != nullptr ? im->uniqueName : "";
}

void SetPanelVisible(void* arg) {
  tagFcitx4IMClass* record = RecordOf(arg);
  record->visible_timeout = 0;
  CFcitx4InputMethodModule* m = record->im_module;
  FcitxLog(DEBUG, "func:%s, kclass: %p", "setPanelVisible", arg);
  if (m == nullptr) return;
  Fcitx4SendKeys(record);
  // The windows' batches go without waiting for the panel service, behind
  // the keys on their way.
  int timeout_ms = 0;
  const bool ahead = record->connection != nullptr && m->PanelOnBus(timeout_ms);
  if (ahead) m->SetBatchSink([record](const std::string& key) { Fcitx4SendRewrite(record, key); });
  if (record->visible) {
    FcitxLog(DEBUG, "func:%s, kclass: %p", "setPanelVisibleOn", arg);
    m->ShowUI();
  } else {
    FcitxLog(DEBUG, "func:%s, kclass: %p", "setPanelVisibleOff", arg);
    Fcitx4ResetSoon(record);
    m->HideUI(true);
  }
  if (ahead) m->SetBatchSink(nullptr);
  Fcitx4WakeForQueued(record);
}

void ArmPanelVisible(tagFcitx4IMClass* record, long ms, const char* func) {
  FcitxLog(DEBUG, "func:%s, kclass: %p, will add timeout for setPanelVisible and visible is: [%s]",
           func, static_cast<void*>(record), record->visible ? "true" : "false");
  Fcitx4ArmTimeout(record, record->visible_timeout, ms, SetPanelVisible);
}

long ShowHideDelay(tagFcitx4IMClass* record) {
  return record->im_module->FrontendLong("ShowHideDelayTimeout", 1);
}

// Whether the windows should show: a context that is not closed and this
// input method current.
bool ComputeVisible(tagFcitx4IMClass* record, const char* func) {
  FcitxInputContext* ic = FcitxInstanceGetCurrentIC(record->instance);
  FcitxLog(DEBUG, "func:%s, arg:%p, ic:%p, stat:%d", func, static_cast<void*>(record),
           static_cast<void*>(ic), ic != nullptr ? static_cast<int>(ic->state) : -1);
  return ic != nullptr && ic->state != IS_CLOSED &&
         record->unique_name == CurrentIMUniqueName(record->instance);
}

// The key symbol and state Fcitx 4 recorded for the event, else the
// callback's own.
int KeyCodeOf(tagFcitx4IMClass* record, FcitxKeySym sym, unsigned int state, const char* func,
              FcitxKeySym& used_sym, uint32_t& used_state) {
  used_sym = sym;
  used_state = state;
  if (FcitxInputState* input = FcitxInstanceGetInputState(record->instance)) {
    used_sym = static_cast<FcitxKeySym>(FcitxInputStateGetKeySym(input));
    used_state = FcitxInputStateGetKeyState(input);
  } else {
    FcitxLog(ERROR, "func:%s, ins: %p, ERROR on %s for key: [%d], FcitxInputState is nullptr", func,
             static_cast<void*>(record), func, static_cast<int>(sym));
  }
  return vexa::fcitx4::KeyCode(static_cast<uint32_t>(used_sym), used_state);
}

// The input context a key belongs to, as an identity for the pressed keys.
uintptr_t CurrentContext(tagFcitx4IMClass* record) {
  return reinterpret_cast<uintptr_t>(FcitxInstanceGetCurrentIC(record->instance));
}

INPUT_RETURN_VALUE MapAnswer(tagFcitx4IMClass* record, int answer, int code) {
  const int raw = vexa::helper::raw_vkey_code(code);
  const char printable = static_cast<char>(raw >= 0x20 && raw < 0x7f ? raw : '?');
  const void* ins = static_cast<void*>(record);
  if (answer == 2) {
    FcitxLog(DEBUG, "func:%s, ins: %p, key: [%d:%c] is IGNORED by keyflow", "DoInput", ins, raw,
             printable);
  } else if (answer == 1) {
    FcitxLog(DEBUG, "func:%s, ins: %p, key: [%d:%c] is HANDLED by keyflow", "DoInput", ins, raw,
             printable);
  } else if (answer == 0) {
    FcitxLog(DEBUG, "func:%s, ins: %p, key: [%d:%c] is UNHANDLED by keyflow", "DoInput", ins, raw,
             printable);
  } else {
    FcitxLog(DEBUG, "func:%s, ins: %p, ERROR on keyflow for key: [%d:%c], return code: [%d]",
             "DoInput", ins, raw, printable, answer);
  }
  return static_cast<INPUT_RETURN_VALUE>(vexa::fcitx4::InputReturnValue(answer));
}

void OnCommitTimeout(void* arg) {
  tagFcitx4IMClass* record = RecordOf(arg);
  record->commit_timeout = 0;
  VEXA_TRACE("entrance, func:%s, data: %p ", "onCommitTimeout", arg);
  Fcitx4SendKeys(record);
  if (record->im_module != nullptr) record->im_module->OnCommit(nullptr);
  Fcitx4WakeForQueued(record);
  VEXA_TRACE("exit, func:%s, data: %p ", "onCommitTimeout", arg);
}

// True for Shift and Control: their lone taps switch the input method's
// modes.
bool TapKey(int raw) {
  // Windows virtual keys: Shift, Control, and their left and right keys.
  return raw == 0x10 || raw == 0x11 || (raw >= 0xa0 && raw <= 0xa3);
}

INPUT_RETURN_VALUE Fcitx4IMDoInput(void* arg, FcitxKeySym sym, unsigned int state) {
  tagFcitx4IMClass* record = RecordOf(arg);
  CFcitx4InputMethodModule* m = record->im_module;
  FcitxLog(DEBUG, "entrance, func:%s, ins: %p, sym:%d, state:%d", "Fcitx4IMDoInput", arg,
           static_cast<int>(sym), static_cast<int>(state));
  Fcitx4CatchUp(record);
  if (!Fcitx4RecordAlive(record)) return IRV_TO_PROCESS;
  FcitxKeySym used_sym;
  uint32_t used_state = 0;
  const int code = KeyCodeOf(record, sym, state, "Fcitx4IMDoInput", used_sym, used_state);
  const int raw = vexa::helper::raw_vkey_code(code);
  // Super, Hyper and Meta have no place in a virtual-key code: the panel
  // would see Super+a as "a". Such a press, and one frontend.ini keeps from
  // the panel, breaks a Shift or Control tap the panel cannot see broken.
  if (vexa::fcitx4::HasForeignModifier(used_state)) {
    record->tap_broken = true;
    return IRV_TO_PROCESS;
  }
  m->NoteKeyEvent(code, false);
  record->pressed.Press(CurrentContext(record), raw);
  if (m->IgnoresKey(code)) {
    record->tap_broken = true;
  } else if (TapKey(raw)) {
    record->tap_broken = false;
    record->tap_context = CurrentContext(record);
  }
  // While the panel service starts the key waits for it in the queue (or,
  // when it cannot, goes on without the panel); Fcitx 4 does not wait.
  if (!Fcitx4PanelReady(record) && Fcitx4HoldKey(record, used_sym, used_state, code, false)) {
    record->visible = true;
    return IRV_DO_NOTHING;
  }
  if (!record->visible) {
    record->visible = true;
    ArmPanelVisible(record, 1, "Fcitx4IMDoInput");
  }
  Fcitx4RememberKeyContext(record);
  FcitxLog(DEBUG, "func:%s, ins: %p, receive a symbol input: [0x%04x], key: [%d:%c]",
           "Fcitx4IMDoInput", arg, static_cast<unsigned>(used_sym), raw,
           static_cast<char>(raw >= 0x20 && raw < 0x7f ? raw : '?'));
  // Escape ends the composition: the preedit goes now, not when a late
  // service (an engine that does not answer) answers the key.
  constexpr uint32_t kChordStates =
      vexa::fcitx4::kStateShift | vexa::fcitx4::kStateCtrl | vexa::fcitx4::kStateAlt;
  if (used_sym == FcitxKey_Escape && (used_state & kChordStates) == 0) m->OnPreedit("");
  int answer = 1;
  (void)Fcitx4QueueKeyEvent(record, used_sym, used_state, code, false, answer);
  const INPUT_RETURN_VALUE result = MapAnswer(record, answer, code);
  LEAVE("Fcitx4IMDoInput", arg);
  return result;
}

INPUT_RETURN_VALUE Fcitx4IMDoReleaseInput(void* arg, FcitxKeySym sym, unsigned int state) {
  tagFcitx4IMClass* record = RecordOf(arg);
  CFcitx4InputMethodModule* m = record->im_module;
  FcitxLog(DEBUG, "entrance, func:%s, ins: %p, sym:%d, state:%d", "Fcitx4IMDoReleaseInput", arg,
           static_cast<int>(sym), static_cast<int>(state));
  Fcitx4CatchUp(record);
  if (!Fcitx4RecordAlive(record)) return IRV_TO_PROCESS;
  FcitxKeySym used_sym;
  uint32_t used_state = 0;
  const int code = KeyCodeOf(record, sym, state, "Fcitx4IMDoReleaseInput", used_sym, used_state);
  if (vexa::fcitx4::HasForeignModifier(used_state)) return IRV_TO_PROCESS;
  m->NoteKeyEvent(code, true);
  // A release whose press went elsewhere (before the trigger key turned the
  // input method on) is the application's, not a tap to the panel; so is a
  // Shift or Control release with a press between that the panel did not
  // see: to the panel it would look like a lone tap. The release of a
  // simulated key goes on as always: it flushes what waits.
  const int raw_code = vexa::helper::raw_vkey_code(code);
  const uintptr_t context = CurrentContext(record);
  const bool ours = record->pressed.Release(context, raw_code);
  const bool tap_broken = TapKey(raw_code) && !m->IgnoresKey(code) &&
                          (record->tap_broken || record->tap_context != context);
  if ((!ours || tap_broken) && !m->IsFakeKey(raw_code)) {
    Fcitx4ForgetTaken(record, used_sym);
    return MapAnswer(record, 0, code);
  }
  if (record->starting && Fcitx4HoldKey(record, used_sym, used_state, code, true)) {
    return IRV_DO_NOTHING;
  }
  if (!ReloadGuard(record, "Fcitx4IMDoReleaseInput")) return IRV_DONOT_PROCESS;
  Fcitx4RememberKeyContext(record);
  const int raw = raw_code;
  FcitxLog(DEBUG, "func:%s, ins: %p, receive a symbol release: [0x%04x], key: [%d:%c]",
           "Fcitx4IMDoReleaseInput", arg, static_cast<unsigned>(used_sym), raw,
           static_cast<char>(raw >= 0x20 && raw < 0x7f ? raw : '?'));
  int answer = 1;
  if (Fcitx4QueueKeyEvent(record, used_sym, used_state, code, true, answer) ==
      Fcitx4KeyRoute::kQueued) {
    LEAVE("Fcitx4IMDoReleaseInput", arg);
    return MapAnswer(record, 1, code);
  }
  const INPUT_RETURN_VALUE result = MapAnswer(record, answer, code);
  if (answer == 0 && m->IsFakeKey(raw)) {
    // The release of a key the module simulated: what waited for it goes
    // now; a pending flush of AfterSendFakeKey is replaced by this one.
    Fcitx4RemoveTimeout(record, record->fake_key_timeout);
    Fcitx4ArmTimeout(record, record->commit_timeout,
                     m->FrontendLong("SleepMilliSecondsAfterSentFakeKey", 50), OnCommitTimeout);
  }
  LEAVE("Fcitx4IMDoReleaseInput", arg);
  return result;
}

// True while the keys Fcitx 4 hands on go to this input method in the
// current context: a context that is active (not switched to the keyboard
// layout) with this input method current.
bool KeysStayOurs(tagFcitx4IMClass* record) {
  FcitxInputContext* ic = FcitxInstanceGetCurrentIC(record->instance);
  return ic != nullptr && ic->state == IS_ACTIVE &&
         record->unique_name == CurrentIMUniqueName(record->instance);
}

void Fcitx4IMResetIM(void* arg) {
  tagFcitx4IMClass* record = RecordOf(arg);
  ENTER("Fcitx4IMResetIM", arg);
  Fcitx4CatchUp(record);
  // Fcitx 4 resets on a focus change, a client's reset, a destroyed context
  // and a switch: the composition ends in its place among the keys typed.
  // When the next keys go to Fcitx 4 itself (a switch), what was typed
  // before reaches the application first.
  if (!KeysStayOurs(record)) Fcitx4DrainContext(record);
  if (!ReloadGuard(record, "Fcitx4IMResetIM")) {
    if (record->starting) Fcitx4QueueReset(record);  // after the keys that wait
    return;
  }
  Fcitx4QueueReset(record);
  Fcitx4SaveSoon(record);
  record->visible = ComputeVisible(record, "Fcitx4IMResetIM");
  ArmPanelVisible(record, ShowHideDelay(record), "Fcitx4IMResetIM");
  LEAVE("Fcitx4IMResetIM", arg);
}

// Fcitx 4 focused a context, whichever input method it has: when its keys
// now go elsewhere, what it still owes from before reaches it first.
void Fcitx4IMOnFocus(void* arg) {
  tagFcitx4IMClass* record = RecordOf(arg);
  if (!Fcitx4RecordAlive(record) || record->im_module == nullptr) return;
  if (Fcitx4KeysPending(record) && !KeysStayOurs(record)) Fcitx4DrainContext(record);
}

// Activation in its place among the keys.
void ActivateStep(tagFcitx4IMClass* record) {
  if (record->im_module != nullptr) record->im_module->OnActivate();
}

void Fcitx4IMOnChanged(void* arg) {
  tagFcitx4IMClass* record = RecordOf(arg);
  CFcitx4InputMethodModule* m = record->im_module;
  ENTER("Fcitx4IMOnChanged", arg);
  Fcitx4CatchUp(record);
  record->pressed.Forget(CurrentContext(record));
  record->taken_keys.clear();
  Fcitx4EndComposition(record);
  if (record->unique_name == CurrentIMUniqueName(record->instance)) {
    Fcitx4QueueBarrier(record, ActivateStep);
  } else {
    // Another input method takes the next keys: what the context owes
    // comes first.
    Fcitx4DrainContext(record);
    m->OnDeactivate();
  }
  record->visible = ComputeVisible(record, "Fcitx4IMOnChanged");
  Fcitx4RemoveTimeout(record, record->visible_timeout);
  if (record->visible) {
    // The switch to vexa: the panel service may still have to start.
    if (!Fcitx4PanelReady(record)) return;
  } else if (!ReloadGuard(record, "Fcitx4IMOnChanged")) {
    return;
  }
  Fcitx4SaveSoon(record);
  ArmPanelVisible(record, ShowHideDelay(record), "Fcitx4IMOnChanged");
  LEAVE("Fcitx4IMOnChanged", arg);
}

void Fcitx4IMOnClose(void* arg, FcitxIMCloseEventType type) {
  tagFcitx4IMClass* record = RecordOf(arg);
  VEXA_TRACE("entrance, func:%s, arg:%p, et:%d ", "Fcitx4IMOnClose", arg, static_cast<int>(type));
  FcitxLog(DEBUG, "entrance, func:%s, arg:%p, et:%d", "Fcitx4IMOnClose", arg,
           static_cast<int>(type));
  Fcitx4CatchUp(record);
  record->pressed.Forget(CurrentContext(record));
  record->taken_keys.clear();
  Fcitx4EndComposition(record);
  const bool switching = type == CET_ChangeByInactivate || type == CET_SwitchIM;
  if (!switching) {
    if (!ReloadGuard(record, "Fcitx4IMOnClose")) return;
  } else {
    // The inactivate key (Shift by default) or another input method: Fcitx
    // 4 hands the next keys to the application itself, so the composition
    // (committed as typed) and what the keys before it bring go first. The
    // composition is asked for behind the keys on their way, which the
    // service runs first.
    Fcitx4SendKeys(record);
    if (!record->starting && !ReloadGuard(record, "Fcitx4IMOnClose")) {
      Fcitx4DrainContext(record);
      return;
    }
    // A reset or an activation still queued (a focus change right before)
    // runs first: the composition is the one the service has after it, not
    // the one of the context that had the focus.
    if (!record->starting && Fcitx4StepPending(record)) Fcitx4DrainKeys(record);
    std::string held;
    if (!record->starting) record->im_module->CommitOnSwitch(&held);
    Fcitx4RememberKeyContext(record);
    Fcitx4QueueCommit(record, held);
    Fcitx4DrainContext(record);
    if (record->starting) return;
  }
  Fcitx4SaveSoon(record);
  record->visible = false;
  ArmPanelVisible(record, ShowHideDelay(record), "Fcitx4IMOnClose");
  LEAVE("Fcitx4IMOnClose", arg);
}

boolean Fcitx4IMInit(void* arg) {
  tagFcitx4IMClass* record = RecordOf(arg);
  FcitxLog(DEBUG, "entrance, entrance, func:%s, ins: %p", "Fcitx4IMInit", arg);
  if (FcitxProfile* profile = FcitxInstanceGetProfile(record->instance)) {
    profile->bUseFullWidthChar = false;
  }
  const boolean disable_punc = true;
  FcitxInstanceSetContext(record->instance, CONTEXT_DISABLE_PUNC, &disable_punc);
  if (!ReloadGuard(record, "Fcitx4IMInit")) return true;
  // Fcitx 4 runs this at every switch to vexa (a Shift tap back from
  // English among them): the clear goes in its place among the keys,
  // without Fcitx 4 waiting for the service.
  Fcitx4QueueReset(record);
  FcitxLog(DEBUG, "exit, func:%s, ins: %p", "Fcitx4IMInit", arg);
  return true;
}

void Fcitx4IMSave(void* arg) {
  tagFcitx4IMClass* record = RecordOf(arg);
  ENTER("Fcitx4IMSave", arg);
  if (!ReloadGuard(record, "Fcitx4IMSave")) return;
  record->im_module->Save();
  LEAVE("Fcitx4IMSave", arg);
}

void Fcitx4IMReloadConfig(void* arg) {
  tagFcitx4IMClass* record = RecordOf(arg);
  ENTER("Fcitx4IMReloadConfig", arg);
  if (!ReloadGuard(record, "Fcitx4IMReloadConfig")) return;
  record->im_module->Save();
  LEAVE("Fcitx4IMReloadConfig", arg);
}

void Fcitx4IMUpdateSurroundingText(void* arg) {
  tagFcitx4IMClass* record = RecordOf(arg);
  ENTER("Fcitx4IMUpdateSurroundingText", arg);
  if (!ReloadGuard(record, "Fcitx4IMUpdateSurroundingText")) return;
  record->im_module->OnShowWindow("composition");
  LEAVE("Fcitx4IMUpdateSurroundingText", arg);
}

INPUT_RETURN_VALUE Fcitx4IMGetCandWords(void* arg) {
  ENTER("Fcitx4IMGetCandWords", arg);
  LEAVE("Fcitx4IMGetCandWords", arg);
  return IRV_TO_PROCESS;
}

void* Fcitx4IMCreate(FcitxInstance* instance) {
  auto* record = new tagFcitx4IMClass();
  VEXA_TRACE("entrance, func:%s, ins: %p, kclass: %p ", "Fcitx4IMCreate",
             static_cast<void*>(instance), static_cast<void*>(record));
  FcitxLog(DEBUG, "entrance, func:%s, ins: %p, kclass: %p", "Fcitx4IMCreate",
           static_cast<void*>(instance), static_cast<void*>(record));
  FcitxIM* im = FcitxInstanceGetCurrentIM(instance);
  if (im == nullptr || im->uniqueName == nullptr) {
    FcitxLog(DEBUG, "func:%s, ins: %p, Current IM is not exist", "Fcitx4IMCreate",
             static_cast<void*>(instance));
    delete record;
    return nullptr;
  }
  FcitxLog(DEBUG,
           "func:%s, ins: %p, unique name: [%s], name: [%s], icon name: [%s], priority: [%d], "
           "lang code: [%s]",
           "Fcitx4IMCreate", static_cast<void*>(instance), im->uniqueName,
           im->strName ? im->strName : "", im->strIconName ? im->strIconName : "", im->iPriority,
           im->langCode);
  record->connection = FcitxDBusConnection(instance);
  record->own_connection = OwnPanelConnection(instance, record->connection);
  if (record->own_connection != nullptr) record->connection = record->own_connection;
  FcitxLog(DEBUG, "func:%s, ins: %p, dbus connection: [%p]", "Fcitx4IMCreate",
           static_cast<void*>(instance), static_cast<void*>(record->connection));
  record->instance = instance;
  record->unique_name = im->uniqueName;
  record->name = im->strName != nullptr ? im->strName : im->uniqueName;
  std::unique_ptr<CFcitx4InputMethodModule> module =
      CFcitx4InputMethodModule::Create(record->unique_name, __event_handler, record);
  if (!module) {
    delete record;
    return nullptr;
  }
  record->im_module = module.release();
  // Its settings file is written off Fcitx 4's thread: a switch saves.
  record->im_module->WriteInBackground();
  Fcitx4TrackContexts(record);
  record->im_module->PreReload();
  if (!record->im_module->FrontendBool("LazyReload", true)) {
    record->im_module->Reload(true, false, false);
  }
  FcitxInstanceRegisterIMChangedHook(instance, FcitxIMEventHook{Fcitx4IMOnChanged, record});
  FcitxInstanceRegisterInputFocusHook(instance, FcitxIMEventHook{Fcitx4IMOnFocus, record});
  FcitxIMIFace iface;
  std::memset(&iface, 0, sizeof iface);
  iface.ResetIM = Fcitx4IMResetIM;
  iface.DoInput = Fcitx4IMDoInput;
  iface.GetCandWords = Fcitx4IMGetCandWords;
  iface.Save = Fcitx4IMSave;
  iface.Init = Fcitx4IMInit;
  iface.ReloadConfig = Fcitx4IMReloadConfig;
  iface.UpdateSurroundingText = Fcitx4IMUpdateSurroundingText;
  iface.DoReleaseInput = Fcitx4IMDoReleaseInput;
  iface.OnClose = Fcitx4IMOnClose;
  FcitxInstanceRegisterIMv2(instance, record, im->uniqueName, im->strName, im->strIconName, iface,
                            im->iPriority, im->langCode);
  // The panel service is asked for now, without waiting, so that it is
  // ready by the first key.
  int start_timeout_ms = 0;
  if (record->connection != nullptr && record->im_module->PanelIsBusService(start_timeout_ms)) {
    (void)Fcitx4PanelReady(record);
  }
  FcitxLog(DEBUG, "exit, func:%s, ins: %p, kclass: %p", "Fcitx4IMCreate",
           static_cast<void*>(instance), static_cast<void*>(record));
  return record;
}

void Fcitx4IMDestroy(void* arg) {
  tagFcitx4IMClass* record = RecordOf(arg);
  ENTER("Fcitx4IMDestroy", arg);
  if (record == nullptr) return;
  // No timeout or answer of the module may come for the records freed below.
  Fcitx4RemoveAllTimeouts(record);
  Fcitx4CancelStart(record);
  Fcitx4CancelKeys(record);
  CFcitx4InputMethodModule* m = record->im_module;
  if (m != nullptr && m->IsReloaded()) {
    m->Save();
    m->OnDeactivate();
    m->Reset();
  }
  record->im_module = nullptr;
  delete m;
  // Only the services on this module's own bus, run by us.
  const int stopped = vexa::fcitx4::StopSessionServices(record->connection);
  VEXA_TRACE("func:%s, services signalled: [%d] ", "Fcitx4IMDestroy", stopped);
  record->caller.reset();
  ReleaseOwnPanelConnection(record->instance, record->own_connection);
  record->own_connection = record->connection = nullptr;
  Fcitx4ForgetRecord(record);
  LEAVE("Fcitx4IMDestroy", arg);
  delete record;
}

}  // namespace

extern "C" {
__attribute__((visibility("default"))) FcitxIMClass ime = {Fcitx4IMCreate, Fcitx4IMDestroy};
__attribute__((visibility("default"))) int ABI_VERSION = FCITX_ABI_VERSION;
}
