// The module's Fcitx 4 timeouts. Every id is kept in the record, so that
// destroying the module removes whatever is still pending; a timeout that
// fired clears its own id before it runs.
#include <dbus/dbus.h>

#include "fcitx4_im_module.h"

namespace {

constexpr int kMaxDispatchedAtOnce = 64;

void OnWake(void* arg) {
  auto* record = static_cast<tagFcitx4IMClass*>(arg);
  record->wake_timeout = 0;
  Fcitx4WakeForQueued(record);
}

}  // namespace

uint64_t Fcitx4ArmTimeout(tagFcitx4IMClass* record, uint64_t& slot, long ms,
                          void (*callback)(void*)) {
  Fcitx4RemoveTimeout(record, slot);
  slot = FcitxInstanceAddTimeout(record->instance, ms < 0 ? 0 : ms, callback, record);
  return slot;
}

void Fcitx4RemoveTimeout(tagFcitx4IMClass* record, uint64_t& slot) {
  if (slot != 0) (void)FcitxInstanceRemoveTimeoutById(record->instance, slot);
  slot = 0;
}

void Fcitx4RemoveAllTimeouts(tagFcitx4IMClass* record) {
  Fcitx4RemoveTimeout(record, record->visible_timeout);
  Fcitx4RemoveTimeout(record, record->fake_key_timeout);
  Fcitx4RemoveTimeout(record, record->commit_timeout);
  Fcitx4RemoveTimeout(record, record->wake_timeout);
  Fcitx4RemoveTimeout(record, record->start_timeout);
  Fcitx4RemoveTimeout(record, record->start_bound_timeout);
  Fcitx4RemoveTimeout(record, record->queue.send_timeout);
  Fcitx4RemoveTimeout(record, record->queue.answer_timeout);
  Fcitx4RemoveTimeout(record, record->deliver_timeout);
  Fcitx4RemoveTimeout(record, record->reads_timeout);
  Fcitx4RemoveTimeout(record, record->queue.drop_timeout);
  Fcitx4RemoveTimeout(record, record->queue.note_timeout);
  Fcitx4CancelSave(record);
  for (auto& [id, step] : record->steps) {
    (void)FcitxInstanceRemoveTimeoutById(record->instance, id);
  }
  record->steps.clear();
  record->waiting_steps.clear();
  record->window_reads.reset();  // no answer wanted
}

vexa::panel::CPanelCaller* Fcitx4Caller(tagFcitx4IMClass* record) {
  CFcitx4InputMethodModule* m = record->im_module;
  if (m == nullptr || record->connection == nullptr) return nullptr;
  if (record->caller == nullptr || record->caller_connection != record->connection ||
      record->caller->Uid() != m->FullUid()) {
    // Calls on their way keep their own hold of the connection.
    record->caller = vexa::panel::CPanelCaller::OnDBus(record->connection, m->FullUid(), "");
    record->caller_connection = record->connection;
  }
  return record->caller.get();
}

void Fcitx4WakeForQueued(tagFcitx4IMClass* record) {
  DBusConnection* connection = record->connection;
  if (connection == nullptr) return;
  // The handlers may make panel calls, which queue more: bounded, so that a
  // flood cannot keep Fcitx 4's timeouts waiting.
  dbus_connection_ref(connection);
  for (int i = 0; i < kMaxDispatchedAtOnce &&
                  dbus_connection_get_dispatch_status(connection) == DBUS_DISPATCH_DATA_REMAINS;
       ++i) {
    (void)dbus_connection_dispatch(connection);
  }
  const bool remains =
      dbus_connection_get_dispatch_status(connection) == DBUS_DISPATCH_DATA_REMAINS;
  dbus_connection_unref(connection);
  // A handler may have ended the module (Fcitx 4 told to exit).
  if (remains && Fcitx4RecordAlive(record) && record->wake_timeout == 0) {
    Fcitx4ArmTimeout(record, record->wake_timeout, 0, OnWake);
  }
}
