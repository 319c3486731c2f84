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

// The calls of early keys: a service that is gone is started by the next
// key sent the usual way, which sets it up; an early key only goes to the
// one that took the run.
vexa::remote::tagAsyncOptions EarlyOptions() {
  vexa::remote::tagAsyncOptions options;
  options.timeout_ms = kEarlyCallTimeoutMs;
  options.auto_start = false;
  return options;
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
  if (record->taking_answers) return;  // the loop below goes on with it
  record->taking_answers = true;
  while (!record->early_keys.empty() && record->early_keys.front().call != nullptr) {
    tagFcitx4EarlyKey& front = record->early_keys.front();
    // An answer already read whose notify did not run yet is taken too.
    if (!front.answer->done && front.call->completed()) front.call->settle();
    if (!front.answer->done) break;
    tagFcitx4EarlyKey key = std::move(front);
    record->early_keys.pop_front();
    const tagFcitx4EarlyAnswer& got = *key.answer;
    int answer = got.ok ? got.ret : 0;
    bool read = got.ok;
    if (!read && got.no_reply) {
      // No answer in time: the service may still run the key. It comes back
      // only when the service says it did not apply it and never will.
      CFcitx4InputMethodModule* m = record->im_module;
      answer = m != nullptr ? vexa::panel::CDBusPanel::dropKey(record->connection, m->FullUid(),
                                                               key.serial, kEarlyCallTimeoutMs)
                            : 0;
      read = true;
    }
    if (read && answer == 1) continue;
    VEXA_TRACE("func:%s, an early key was not taken (%s), given back ", "TakeAnswers",
               read ? "refused" : "no answer");
    record->early_ok = false;
    GiveBack(record, key);
  }
  record->taking_answers = false;
}

// The completion of an early key's call: its answer is noted, and the
// answers at the front are taken.
void OnEarlyAnswer(tagFcitx4IMClass* record, const std::shared_ptr<tagFcitx4EarlyAnswer>& answer,
                   bool ok, const vexa::remote::tagReply& reply,
                   const vexa::remote::tagFailure& failure) {
  answer->done = true;
  answer->ok = ok;
  answer->ret = ok ? reply.ret : 0;
  answer->no_reply = !ok && failure.name == DBUS_ERROR_NO_REPLY;
  if (record->taking_answers) return;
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
    // Its completion may take it off the queue while it waits.
    record->early_keys.front().call->wait();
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
  std::vector<std::pair<int, bool>> unsent;
  unsent.swap(record->unsent_keys);
  vexa::panel::CPanelCaller* caller = Fcitx4Caller(record);
  // The presses not sent are the last keys, in the order of their calls.
  size_t next = 0;
  while (next < record->early_keys.size() && record->early_keys[next].call != nullptr) ++next;
  bool sent_any = false;
  for (auto [code, press] : unsent) {
    if (!press) {
      // The release goes without an answer: the panel took the press, so
      // the release is taken too, as the panel answers for it.
      if (caller != nullptr) (void)caller->SendKey(true, code, EarlyOptions());
      continue;
    }
    if (next >= record->early_keys.size()) continue;  // cannot be: one key per press
    tagFcitx4EarlyKey& key = record->early_keys[next];
    auto answer = std::make_shared<tagFcitx4EarlyAnswer>();
    vexa::remote::tagFailure failure;
    std::unique_ptr<vexa::remote::AsyncCall> call;
    if (caller != nullptr) {
      // Its answer comes on Fcitx 4's loop, never inside this send.
      call = caller->Key(
          false, code, EarlyOptions(),
          [record, answer](bool ok, const vexa::remote::tagReply& reply,
                           const vexa::remote::tagFailure& why) {
            OnEarlyAnswer(record, answer, ok, reply, why);
          },
          failure);
    }
    if (call == nullptr) {
      // It cannot go: the letter goes back to its context.
      tagFcitx4EarlyKey refused = std::move(key);
      record->early_keys.erase(record->early_keys.begin() + static_cast<std::ptrdiff_t>(next));
      record->early_ok = false;
      GiveBack(record, refused);
      continue;
    }
    key.serial = call->serial();
    key.answer = std::move(answer);
    key.call = std::move(call);
    ++next;
    sent_any = true;
  }
  if (sent_any && record->early_timeout == 0) {
    Fcitx4ArmTimeout(record, record->early_timeout, kEarlyCallTimeoutMs, OnEarlyTimeout);
  }
}

void WaitForAnswers(tagFcitx4IMClass* record) {
  while (!record->early_keys.empty() && record->early_keys.front().call != nullptr) {
    // Its completion may take it off the queue while it waits.
    record->early_keys.front().call->wait();
    TakeAnswers(record);
  }
}

void OnSendKeys(void* arg) {
  auto* record = static_cast<tagFcitx4IMClass*>(arg);
  record->send_timeout = 0;
  SendKeys(record);
}

void Queue(tagFcitx4IMClass* record, int code, bool press) {
  if (record->unsent_keys.size() >= kMaxUnsentKeys) SendKeys(record);
  record->unsent_keys.emplace_back(code, press);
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
  if (Fcitx4Caller(record) == nullptr) return false;
  tagFcitx4EarlyKey key;
  key.ic = record->key_ic;
  key.ic_serial = record->key_ic_serial;
  key.sym = sym;
  key.state = state;
  record->early_keys.push_back(std::move(key));
  Queue(record, code, true);
  return true;
}

// The release goes without an answer: the panel took the press, so the
// release is taken too, as the panel answers for it.
bool SendRelease(tagFcitx4IMClass* record, int code) {
  if (Fcitx4Caller(record) == nullptr) return false;
  Queue(record, code, false);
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
  vexa::panel::CPanelCaller* caller = Fcitx4Caller(record);
  for (auto [code, press] : record->unsent_keys) {
    if (caller != nullptr) (void)caller->SendKey(!press, code, EarlyOptions());
  }
  record->unsent_keys.clear();
  record->early_keys.clear();  // their calls are cancelled
  record->early_ok = false;
  record->taken_keys.clear();
  Fcitx4RemoveTimeout(record, record->early_timeout);
}
