/*
 * Connects the module base to Fcitx 4 and remembers which input context typed the last key.
 * Contexts carry a serial in their Fcitx 4 data slot, and when one is freed, its serial clears the
 * records that still refer to it. Commits, forwarded keys and preedit go to the context of the key
 * they answer, while program name and cursor rectangle come from the context current at the call.
 * Activation turns off Fcitx 4's full-width and traditional-character switches, and deactivation
 * puts the saved values back.
 */
#include "fcitx4_im_module.h"

#include <fcitx/context.h>
#include <fcitx/ime.h>
#include <fcitx/ui.h>
#include <strings.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "vexa/panel_dbus/dbus_panel.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/key.h"

namespace {

// Records alive in this process. Fcitx 4 may free input-context data after
// the module is gone, so the context callbacks find records here.
std::set<tagFcitx4IMClass*>& LiveRecords() {
  // Built on first use and shared by all records, because the free callback gets only a serial and
  // must search them all.
  static std::set<tagFcitx4IMClass*> records;
  return records;
}

// Counted up before use, so the first serial is 1 and 0 stays free to mean "no context". One
// counter serves all records: if two records each tag a context, these get 1 and 2, and a match in
// FreeSerial cannot hit the wrong record.
uintptr_t g_next_serial = 0;

void* AllocSerial(void*) { return reinterpret_cast<void*>(++g_next_serial); }
void* CopySerial(void*, void* data, void*) { return data; }
void FreeSerial(void*, void* data) {
  const auto serial = reinterpret_cast<uintptr_t>(data);
  for (tagFcitx4IMClass* record : LiveRecords()) {
    // The pointer is compared by serial, not by address, since a new context may get the address
    // of a freed one.
    if (record->key_ic_serial == serial) {
      record->key_ic = nullptr;
      record->key_ic_serial = 0;
    }
    Fcitx4ForgetContext(record, serial);
  }
}

}  // namespace

void Fcitx4TrackContexts(tagFcitx4IMClass* record) {
  // Pair with Fcitx4ForgetRecord before the record is deleted, or FreeSerial would walk a dangling
  // pointer.
  LiveRecords().insert(record);
  record->ic_data_id =
      FcitxInstanceAllocDataForIC(record->instance, AllocSerial, CopySerial, FreeSerial, nullptr);
}

void Fcitx4ForgetRecord(tagFcitx4IMClass* record) { LiveRecords().erase(record); }

bool Fcitx4RecordAlive(tagFcitx4IMClass* record) { return LiveRecords().count(record) != 0; }

uintptr_t Fcitx4ContextSerial(tagFcitx4IMClass* record, FcitxInputContext* ic) {
  // A negative id means no slot was allocated; 0 then tells callers that the context cannot be
  // tracked.
  if (ic == nullptr || record->ic_data_id < 0) return 0;
  return reinterpret_cast<uintptr_t>(
      FcitxInstanceGetICData(record->instance, ic, record->ic_data_id));
}

void Fcitx4RememberKeyContext(tagFcitx4IMClass* record) {
  FcitxInputContext* ic = FcitxInstanceGetCurrentIC(record->instance);
  record->key_ic = ic;
  record->key_ic_serial = Fcitx4ContextSerial(record, ic);
  // Without a serial the freeing of this context would go unnoticed and leave key_ic dangling, so
  // none is kept.
  if (record->key_ic_serial == 0) record->key_ic = nullptr;
}

std::unique_ptr<CFcitx4InputMethodModule> CFcitx4InputMethodModule::Create(
    const std::string& im_name, im_event_handler_t handler, tagFcitx4IMClass* record) {
  std::string identity, user_dir;
  // The identity comes first: when it fails, no module has been constructed and nothing needs
  // undoing.
  if (!ResolveIdentity("fcitx4", im_name, identity, user_dir)) return nullptr;
  std::unique_ptr<CFcitx4InputMethodModule> m(
      new CFcitx4InputMethodModule(im_name, handler, record));
  m->SetIdentity("fcitx4", identity, user_dir);
  // The panel client uses the fcitx-dbus connection, which Fcitx 4
  // dispatches: panel signals then arrive on Fcitx 4's main thread.
  if (DBusConnection* connection = record->connection) {
    // The hook keeps the connection pointer as it is now, so record->connection must be set before
    // Create; a later change does not reach it.
    m->SetPanelAcquiredHook([connection](vexa::panel::IPanel* panel) {
      vexa::panel::CDBusPanel::setConnection(connection, panel);
    });
  }
  return m;
}

CFcitx4InputMethodModule::CFcitx4InputMethodModule(const std::string& im_name,
                                                   im_event_handler_t handler,
                                                   tagFcitx4IMClass* record)
    : CInputMethodModule(im_name, handler), m_record(record) {}

FcitxInputContext* CFcitx4InputMethodModule::Target() const {
  return Fcitx4AnsweringContext(m_record);
}

void CFcitx4InputMethodModule::GetInputProgramName(std::string& name) {
  name.clear();
  FcitxInputContext* ic = FcitxInstanceGetCurrentIC(m_record->instance);
  if (ic == nullptr) return;
  // Fcitx 4 allocates its contexts as FcitxInputContext2, which extends the plain struct with
  // prgname; the name stays empty if that is null.
  const char* program = reinterpret_cast<FcitxInputContext2*>(ic)->prgname;
  if (program != nullptr) name = program;
  VEXA_TRACE("CFcitx4InputMethodModule::GetInputProgramName, name: [%s] ", name.c_str());
}

int CFcitx4InputMethodModule::CommitText(const std::string& text) {
  VEXA_TRACE("CFcitx4InputMethodModule::CommitText, text: [%s] ", text.c_str());
  FcitxInputContext* ic = Target();
  if (ic == nullptr) {
    // The context that typed the text is gone: committing it elsewhere would
    // put it where the user did not type.
    VEXA_ERROR("the input context of the commit is gone, %zu bytes dropped ", text.size());
    // The drop is only logged: the caller gets 0, as after a real commit.
    return 0;
  }
  FcitxInstanceCommitString(m_record->instance, ic, text.c_str());
  return 0;
}

int CFcitx4InputMethodModule::ForwardKeySync(int vkey) {
  FcitxInputContext* ic = Target();
  if (ic == nullptr) {
    VEXA_ERROR("fcitx instance's current input context is nullptr ");
    return kImNoInputContext;
  }
  const int symbol = vexa::helper::ctrl_vkey_to_key_symbol(vkey);
  if (symbol == vexa::helper::kVoidKeySymbol) {
    VEXA_ERROR("acquire a Key_VoidSymbol from vkey code: [%d] ", vkey);
    return kImNoKeySymbol;
  }
  const auto sym = static_cast<FcitxKeySym>(symbol);
  FcitxInstanceForwardKey(m_record->instance, ic, FCITX_PRESS_KEY, sym, 0);
  // Press and release go as a pair, both with no modifier state, so the application is not left
  // with the key held down.
  FcitxInstanceForwardKey(m_record->instance, ic, FCITX_RELEASE_KEY, sym, 0);
  return 0;
}

void CFcitx4InputMethodModule::GetCursorRectangle(int& x, int& y, int& w, int& h) {
  FcitxInputContext* ic = FcitxInstanceGetCurrentIC(m_record->instance);
  if (ic == nullptr) {
    // Only x and y are set here; w and h keep what the caller put in them.
    x = y = -1;
    return;
  }
  FcitxInstanceGetWindowRect(m_record->instance, ic, &x, &y, &w, &h);
}

void CFcitx4InputMethodModule::OnPreedit(const char* text) {
  VEXA_TRACE("CFcitx4InputMethodModule::OnPreedit, text: [%s] ", text ? text : "nullptr");
  FcitxInstance* instance = m_record->instance;
  FcitxInputContext* ic = Target();
  if (text == nullptr || ic == nullptr) return;
  if (!FcitxInstanceICSupportPreedit(instance, ic)) {
    VEXA_TRACE("CFcitx4InputMethodModule is not support preedit. ");
    return;
  }
  FcitxInputState* input = FcitxInstanceGetInputState(instance);
  // The message below is appended, so the old preedit has to go first: "ni" followed by "nih"
  // would otherwise show as "ninih".
  FcitxInstanceCleanInputWindowUp(instance);
  // The composition is not text of the application: Fcitx 4 must not commit
  // it into a window that loses the focus.
  FcitxMessagesAddMessageAtLast(
      FcitxInputStateGetClientPreedit(input),
      static_cast<FcitxMessageType>(MSG_INPUT | MSG_DONOT_COMMIT_WHEN_UNFOCUS), "%s", text);
  FcitxInstanceUpdatePreedit(instance, ic);
  FcitxInputStateSetClientCursorPos(input, 0);
  FcitxInputStateSetShowCursor(input, true);
}

void CFcitx4InputMethodModule::OnActivate() {
  // A repeated activation must not get past here, or the values already switched off would be
  // saved over the user's own.
  if (IsActive()) return;
  FcitxInstance* instance = m_record->instance;
  m_record->saved_fullwidth = FcitxInstanceGetContextBoolean(instance, "FullWidth");
  m_record->saved_chttrans = FcitxInstanceGetContextBoolean(instance, "ChtTrans");
  const boolean off = false;
  FcitxInstanceSetContext(instance, "fullwidth", &off);
  FcitxInstanceSetContext(instance, "chttrans", &off);
  CInputMethodModule::OnActivate();
}

void CFcitx4InputMethodModule::OnDeactivate() {
  if (!IsActive()) return;
  CInputMethodModule::OnDeactivate();
  const boolean fullwidth = m_record->saved_fullwidth;
  const boolean chttrans = m_record->saved_chttrans;
  FcitxInstanceSetContext(m_record->instance, "fullwidth", &fullwidth);
  FcitxInstanceSetContext(m_record->instance, "chttrans", &chttrans);
}

namespace {

void OnFakeKeyTimeout(void* arg) {
  auto* record = static_cast<tagFcitx4IMClass*>(arg);
  // The timeout has fired and its id is spent; cleared first, so that arming again during the
  // calls below does not act on a stale id.
  record->fake_key_timeout = 0;
  VEXA_TRACE("entrance, func:%s, data: %p ", "onCommitTimeout", arg);
  Fcitx4SendKeys(record);
  if (record->im_module != nullptr) record->im_module->OnCommit(nullptr);
  Fcitx4WakeForQueued(record);
  VEXA_TRACE("exit, func:%s, data: %p ", "onCommitTimeout", arg);
}

boolean TrayMenuHandlerEmpty(void* attachment) {
  FcitxLog(DEBUG, "func:%s, attachment: %p", "tray_menu_handler_empty", attachment);
  return false;
}

}  // namespace

int CFcitx4InputMethodModule::AfterSendFakeKey(int /*vkey*/) {
  const long timeout = FrontendLong("ResetSentFakeKeyFlagTimeout", 0);
  // Both settings are needed: with the switch on but the timeout left at its default 0, nothing is
  // armed.
  if (FrontendBool("DoResetSentFakeKeyFlagOnTimeout", false) && timeout > 0) {
    // Only the latest flush stays pending.
    Fcitx4ArmTimeout(m_record, m_record->fake_key_timeout, timeout, OnFakeKeyTimeout);
  }
  return 0;
}

int CFcitx4InputMethodModule::RegisterTrayMenu(const std::string& name,
                                               void (*handler)(void* attachment),
                                               void* attachment) {
  // SetTrayMenuVisable builds the same key to find the item, so change both together: unique name
  // "foo" and item "mode" give "foo-mode".
  const std::string status = m_record->unique_name + "-" + name;
  const std::string description = m_record->name + " - " + name;
  FcitxUIRegisterStatus(m_record->instance, attachment, status.c_str(), description.c_str(),
                        description.c_str(), handler, TrayMenuHandlerEmpty);
  return 0;
}

int CFcitx4InputMethodModule::SetTrayMenuVisable(const std::string& name, bool visible) {
  FcitxInstance* instance = m_record->instance;
  FcitxUISetStatusVisable(instance, (m_record->unique_name + "-" + name).c_str(), visible);
  // Fcitx 4's own icons take the opposite state on each call, so hiding one module item brings
  // them back even if another module item is still shown.
  for (const char* status : {"chttrans", "fullwidth", "punc"}) {
    FcitxUISetStatusVisable(instance, status, !visible);
  }
  return 0;
}
