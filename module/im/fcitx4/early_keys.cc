// Keys inside a run the panel takes go out without Fcitx 4 waiting for
// the panel service: its answer would cost a second trip through the bus
// daemon and the service while the client waits. They go out after Fcitx 4's
// own answer to the client (a 0 ms timeout on its loop): sent before it, the
// bus daemon would route them, and wake the service, while the client still
// waits. The answer is read when it
// comes (on Fcitx 4's loop, or at once by Fcitx4SettleEarly before anything
// else may overtake it); a letter the panel refused after all is given back
// to its context, press and release, as the keys that waited for a starting
// service are. The calls are the panel client's own KeyDown and KeyUp on the
// same connection, so the service gets every key in the order typed.
#include <dbus/dbus.h>
#include <fcitx/instance.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "fcitx4_im_module.h"
#include "key_code.h"
#include "vexa/panel_dbus/dbus_panel.h"
#include "vexa/trace/trace.h"

namespace {

// The panel client's own bound on a call (isp.ini [dbus] call_timeout_ms).
constexpr int kEarlyCallTimeoutMs = 500;
// Keys held down at once whose release goes early.
constexpr size_t kMaxTakenKeys = 16;
// Calls held for the end of one turn of Fcitx 4's loop: a client that sends
// more keys in one turn has the older ones sent at once, in order.
constexpr size_t kMaxUnsentKeys = 64;

// A key with no modifier but the lock keys, of the keys a sentence is typed
// and chosen with (letters, digits, punctuation, space, Return, BackSpace,
// Escape, Tab): its answer from the panel does not change which way the next
// key goes. Modifier keys (their taps switch modes) and keypad, function and
// cursor keys start no run (their answer is waited for), but join one.
bool PlainKey(uint32_t sym, uint32_t state) {
  constexpr uint32_t kLocks = vexa::fcitx4::kStateNumLock | vexa::fcitx4::kStateCapsLock;
  if ((state & ~kLocks) != 0) return false;
  if (sym >= 0x20 && sym <= 0x7e) return true;
  switch (sym) {
    case 0xff08:  // BackSpace
    case 0xff09:  // Tab
    case 0xff0d:  // Return
    case 0xff1b:  // Escape
      return true;
    default:
      return false;
  }
}

DBusMessage* KeyCall(tagFcitx4IMClass* record, const char* method, int code) {
  DBusMessage* call =
      dbus_message_new_method_call(kPanelService, kPanelPath, kPanelService, method);
  const char* uid = record->im_module->FullUid().c_str();
  const dbus_uint32_t key = static_cast<dbus_uint32_t>(code);
  if (call != nullptr && !dbus_message_append_args(call, DBUS_TYPE_STRING, &uid, DBUS_TYPE_UINT32,
                                                   &key, DBUS_TYPE_INVALID)) {
    dbus_message_unref(call);
    return nullptr;
  }
  // A service that is gone is started by the next key sent the usual way,
  // which sets it up; an early key only goes to the one that took the run.
  if (call != nullptr) dbus_message_set_auto_start(call, FALSE);
  return call;
}

void GiveBack(tagFcitx4IMClass* record, const tagFcitx4EarlyKey& key) {
  if (key.ic == nullptr) return;  // its context is gone
  const auto sym = static_cast<FcitxKeySym>(key.sym);
  FcitxInstanceForwardKey(record->instance, key.ic, FCITX_PRESS_KEY, sym, key.state);
  FcitxInstanceForwardKey(record->instance, key.ic, FCITX_RELEASE_KEY, sym, key.state);
}

// Takes the answers that came, oldest first, and stops at the first still
// pending: a refused letter is given back only after those typed before it.
void TakeAnswers(tagFcitx4IMClass* record) {
  while (!record->early_keys.empty() && record->early_keys.front().call != nullptr &&
         dbus_pending_call_get_completed(record->early_keys.front().call)) {
    tagFcitx4EarlyKey key = record->early_keys.front();
    record->early_keys.pop_front();
    DBusMessage* reply = dbus_pending_call_steal_reply(key.call);
    dbus_pending_call_unref(key.call);
    dbus_int32_t answer = 0;
    bool read = reply != nullptr &&
                dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN &&
                dbus_message_get_args(reply, nullptr, DBUS_TYPE_INT32, &answer, DBUS_TYPE_INVALID);
    const char* error = reply != nullptr ? dbus_message_get_error_name(reply) : nullptr;
    if (!read &&
        (reply == nullptr || (error != nullptr && strcmp(error, DBUS_ERROR_NO_REPLY) == 0))) {
      // No answer in time: the service may still run the key. It comes back
      // only when the service says it did not apply it and never will.
      CFcitx4InputMethodModule* m = record->im_module;
      answer = m != nullptr ? vexa::panel::CDBusPanel::dropKey(record->connection, m->FullUid(),
                                                               key.serial, kEarlyCallTimeoutMs)
                            : 0;
      read = true;
    }
    if (reply != nullptr) dbus_message_unref(reply);
    if (read && answer == 1) continue;
    VEXA_TRACE("func:%s, an early key was not taken (%s), given back ", "TakeAnswers",
               read ? "refused" : "no answer");
    record->early_ok = false;
    GiveBack(record, key);
  }
}

void OnEarlyAnswer(DBusPendingCall*, void* arg) {
  auto* record = static_cast<tagFcitx4IMClass*>(arg);
  TakeAnswers(record);
  if (record->early_keys.empty()) Fcitx4RemoveTimeout(record, record->early_timeout);
}

void WaitForAnswers(tagFcitx4IMClass* record);

// The oldest call still unanswered is due: its answer, or its time-out, is
// taken now (a key that got none is asked about), and the next one's bound
// is watched in turn.
void OnEarlyTimeout(void* arg) {
  auto* record = static_cast<tagFcitx4IMClass*>(arg);
  record->early_timeout = 0;
  if (!record->early_keys.empty() && record->early_keys.front().call != nullptr) {
    DBusPendingCall* call = dbus_pending_call_ref(record->early_keys.front().call);
    dbus_pending_call_block(call);
    dbus_pending_call_unref(call);
    TakeAnswers(record);
  }
  if (!record->early_keys.empty() && record->early_keys.front().call != nullptr) {
    Fcitx4ArmTimeout(record, record->early_timeout, kEarlyCallTimeoutMs, OnEarlyTimeout);
  }
  Fcitx4WakeForQueued(record);
}

// Sends the calls of the keys typed so far, in order.
void SendKeys(tagFcitx4IMClass* record) {
  Fcitx4RemoveTimeout(record, record->send_timeout);
  if (record->unsent_keys.empty()) return;
  std::vector<std::pair<DBusMessage*, bool>> unsent;
  unsent.swap(record->unsent_keys);
  // The presses not sent are the last keys, in the order of their calls.
  size_t next = 0;
  while (next < record->early_keys.size() && record->early_keys[next].call != nullptr) ++next;
  std::vector<DBusPendingCall*> sent_now;  // a reference each
  for (auto [call, press] : unsent) {
    if (!press) {
      (void)dbus_connection_send(record->connection, call, nullptr);
      dbus_message_unref(call);
      continue;
    }
    DBusPendingCall* pending = nullptr;
    const bool sent =
        dbus_connection_send_with_reply(record->connection, call, &pending, kEarlyCallTimeoutMs) &&
        pending != nullptr;
    const uint32_t serial = dbus_message_get_serial(call);
    dbus_message_unref(call);
    if (next >= record->early_keys.size()) {  // cannot be: one key per press
      if (pending != nullptr) dbus_pending_call_unref(pending);
      continue;
    }
    if (!sent) {
      // Out of memory: the letter goes back to its context.
      if (pending != nullptr) dbus_pending_call_unref(pending);
      const tagFcitx4EarlyKey key = record->early_keys[next];
      record->early_keys.erase(record->early_keys.begin() + static_cast<std::ptrdiff_t>(next));
      record->early_ok = false;
      GiveBack(record, key);
      continue;
    }
    record->early_keys[next].serial = serial;
    record->early_keys[next++].call = pending;
    sent_now.push_back(dbus_pending_call_ref(pending));
  }
  // A notify runs at once for an answer already read, and may take keys off
  // the front: the references keep each call alive until it is set.
  bool notified = true;
  for (DBusPendingCall* pending : sent_now) {
    notified = dbus_pending_call_set_notify(pending, OnEarlyAnswer, record, nullptr) && notified;
    dbus_pending_call_unref(pending);
  }
  if (!notified) WaitForAnswers(record);
  if (!sent_now.empty() && record->early_timeout == 0) {
    Fcitx4ArmTimeout(record, record->early_timeout, kEarlyCallTimeoutMs, OnEarlyTimeout);
  }
}

void WaitForAnswers(tagFcitx4IMClass* record) {
  while (!record->early_keys.empty() && record->early_keys.front().call != nullptr) {
    DBusPendingCall* call = dbus_pending_call_ref(record->early_keys.front().call);
    dbus_pending_call_block(call);
    dbus_pending_call_unref(call);
    TakeAnswers(record);
  }
}

void OnSendKeys(void* arg) {
  auto* record = static_cast<tagFcitx4IMClass*>(arg);
  record->send_timeout = 0;
  SendKeys(record);
}

void Queue(tagFcitx4IMClass* record, DBusMessage* call, bool press) {
  if (record->unsent_keys.size() >= kMaxUnsentKeys) SendKeys(record);
  record->unsent_keys.emplace_back(call, press);
  if (record->send_timeout == 0) Fcitx4ArmTimeout(record, record->send_timeout, 0, OnSendKeys);
}

// Notes a press whose release goes early. A release Fcitx 4 never hands to
// the module (the input method was switched or the focus moved while the key
// was down) leaves its entry behind: the oldest entry gives way, so that
// such entries never keep the releases of the keys typed now from going
// early (a release that waits settles the run and is answered ahead of the
// commits still queued before the answers).
void NoteTaken(tagFcitx4IMClass* record, uint32_t sym) {
  std::vector<uint32_t>& taken = record->taken_keys;
  if (taken.size() >= kMaxTakenKeys) taken.erase(taken.begin());
  taken.push_back(sym);
}

bool SendPress(tagFcitx4IMClass* record, uint32_t sym, uint32_t state, int code) {
  DBusMessage* call = KeyCall(record, "KeyDown", code);
  if (call == nullptr) return false;
  record->early_keys.push_back({nullptr, 0, record->key_ic, record->key_ic_serial, sym, state});
  Queue(record, call, true);
  return true;
}

// The release goes without an answer: the panel took the press, so the
// release is taken too, as the panel answers for it.
bool SendRelease(tagFcitx4IMClass* record, int code) {
  DBusMessage* call = KeyCall(record, "KeyUp", code);
  if (call == nullptr) return false;
  dbus_message_set_no_reply(call, TRUE);
  Queue(record, call, false);
  return true;
}

}  // namespace

bool Fcitx4SendEarly(tagFcitx4IMClass* record, uint32_t sym, uint32_t state, int code,
                     bool release) {
  CFcitx4InputMethodModule* m = record->im_module;
  if (record->connection == nullptr || m == nullptr || !m->IsReloaded() || record->starting ||
      record->key_ic_serial == 0) {
    return false;
  }
  std::vector<uint32_t>& taken = record->taken_keys;
  if (release) {
    const auto found = std::find(taken.begin(), taken.end(), sym);
    if (found == taken.end() || !SendRelease(record, code)) return false;
    taken.erase(found);
    return true;
  }
  // Any key joins a run, plain or not (a key with Ctrl or Alt, a function
  // key): sent the usual way its answer would reach the application ahead
  // of the commit of the key before it, which may still be on its way.
  // Behind keys of its context still awaiting their answers a key waits too,
  // whichever way they went (a run, or keys that waited for the service to
  // start): sent the usual way it would settle them first, and waiting for
  // an answer takes it out of the connection's queue ahead of the commits
  // the service sent before it, so a refused key would be given back before
  // them. The context is that of the last key on its way.
  const bool behind = !record->early_keys.empty();
  if (behind ? record->early_keys.back().ic_serial != record->key_ic_serial
             : !record->early_ok || record->early_serial != record->key_ic_serial) {
    return false;
  }
  m->ContinueKeyRun();
  if (!SendPress(record, sym, state, code)) return false;
  NoteTaken(record, sym);
  return true;
}

bool Fcitx4SendWaited(tagFcitx4IMClass* record, const tagFcitx4QueuedKey& key) {
  CFcitx4InputMethodModule* m = record->im_module;
  if (record->connection == nullptr || m == nullptr || !m->IsReloaded() ||
      m->IgnoresKey(key.code)) {
    return false;
  }
  record->key_ic = key.ic;
  record->key_ic_serial = key.ic_serial;
  if (key.release) return SendRelease(record, key.code);
  m->BeginKeyPress();
  return SendPress(record, key.sym, key.state, key.code);
}

void Fcitx4NoteAnswer(tagFcitx4IMClass* record, uint32_t sym, uint32_t state, int answer) {
  const bool took = answer == 1 && PlainKey(sym, state);
  // A run starts with a key the panel service took (a letter it composes, or
  // a punctuation mark whose commit may still be on its way) and goes on
  // while it takes what follows: the keys of the run wait behind it, so a
  // key it refuses comes back after what the service committed before it.
  // Other panels are not on the bus.
  int start_timeout_ms = 0;
  record->early_ok =
      took && record->key_ic_serial != 0 && record->im_module->PanelIsBusService(start_timeout_ms);
  record->early_serial = record->key_ic_serial;
  if (took) NoteTaken(record, sym);
}

void Fcitx4ForgetTaken(tagFcitx4IMClass* record, uint32_t sym) {
  std::vector<uint32_t>& taken = record->taken_keys;
  const auto found = std::find(taken.begin(), taken.end(), sym);
  if (found != taken.end()) taken.erase(found);
}

void Fcitx4SendEarlyKeys(tagFcitx4IMClass* record) { SendKeys(record); }

void Fcitx4SettleEarly(tagFcitx4IMClass* record) {
  record->early_ok = false;
  SendKeys(record);
  WaitForAnswers(record);
}

void Fcitx4CancelEarly(tagFcitx4IMClass* record) {
  // The keys typed still reach the service, in order; their answers are not
  // waited for.
  Fcitx4RemoveTimeout(record, record->send_timeout);
  for (auto [call, press] : record->unsent_keys) {
    if (press) dbus_message_set_no_reply(call, TRUE);
    (void)dbus_connection_send(record->connection, call, nullptr);
    dbus_message_unref(call);
  }
  record->unsent_keys.clear();
  for (tagFcitx4EarlyKey& key : record->early_keys) {
    if (key.call == nullptr) continue;
    dbus_pending_call_cancel(key.call);
    dbus_pending_call_unref(key.call);
  }
  record->early_keys.clear();
  record->early_ok = false;
  record->taken_keys.clear();
  Fcitx4RemoveTimeout(record, record->early_timeout);
}
