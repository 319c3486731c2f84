// The panel set up without making Fcitx 4 wait for its service: the first
// call of the identity goes out asynchronously on the fcitx-dbus connection,
// and keys that come meanwhile wait in a short queue.
#include <fcitx-utils/log.h>
#include <fcitx/instance.h>

#include "fcitx4_im_module.h"
#include "vexa/remote/retry.h"
#include "vexa/trace/trace.h"

namespace {

// Keys kept while the panel service starts; more go their usual way.
constexpr size_t kMaxQueuedKeys = 64;

// The keys that waited: to the module once it has its panel, or else back to
// the application they were typed into.
void ReplayKeys(tagFcitx4IMClass* record, bool to_module) {
  std::vector<tagFcitx4QueuedKey> keys;
  keys.swap(record->queued_keys);
  for (const tagFcitx4QueuedKey& key : keys) {
    CFcitx4InputMethodModule* m = record->im_module;
    if (key.reset) {
      Fcitx4SendEarlyKeys(record);  // the keys before it reach the service first
      if (to_module && m != nullptr) m->Reset();
      continue;
    }
    if (key.ic == nullptr) continue;  // its context is gone
    if (to_module && Fcitx4SendWaited(record, key)) continue;
    // Behind the keys sent so: their answers (and what the service committed
    // before them) first.
    Fcitx4SettleEarly(record);
    int answer = 0;
    if (to_module && m != nullptr && m->IsReloaded()) {
      record->key_ic = key.ic;
      record->key_ic_serial = key.ic_serial;
      answer = key.release ? m->OnKeyUp(key.code) : m->OnKeyDown(key.code);
    }
    if (answer != 1) {
      FcitxInstanceForwardKey(record->instance, key.ic,
                              key.release ? FCITX_RELEASE_KEY : FCITX_PRESS_KEY,
                              static_cast<FcitxKeySym>(key.sym), key.state);
    }
  }
}

// The panel is set up (the service has the identity and its mode ready by
// now) and the waiting keys go to it.
void FinishStart(void* arg) {
  auto* record = static_cast<tagFcitx4IMClass*>(arg);
  record->start_timeout = 0;
  CFcitx4InputMethodModule* m = record->im_module;
  if (m == nullptr) return;
  const bool prereloaded = record->start_prereloaded;
  record->start_prereloaded = false;
  if (record->start_answered) {
    record->start_failed_at = {};
    m->Reload(true, false, !prereloaded);
  }
  record->starting = false;
  if (!m->IsReloaded()) {
    record->start_failed_at = std::chrono::steady_clock::now();
    ReplayKeys(record, false);
    return;
  }
  if (record->visible) m->ShowUI();
  ReplayKeys(record, true);
  FcitxLog(INFO, "vexa: the panel service is ready");
  Fcitx4WakeForQueued(record);
}

vexa::remote::tagAsyncOptions Within(int timeout_ms) {
  vexa::remote::tagAsyncOptions options;
  options.timeout_ms = timeout_ms;
  return options;
}

// A start call's answer: the call dropped; an error answer named in an
// error line.
void TakeAnswer(tagFcitx4IMClass* record, bool ok, const vexa::remote::tagFailure& failure,
                const char* func) {
  record->start_call.reset();
  if (ok || failure.unreadable_reply) return;
  VEXA_ERROR("func:%s, the panel service did not answer: [%s] ", func, failure.name.c_str());
}

void OnModeAnswer(tagFcitx4IMClass* record, bool ok, const vexa::remote::tagReply& reply,
                  const vexa::remote::tagFailure& failure) {
  TakeAnswer(record, ok, failure, "OnModeAnswer");
  if (ok && reply.ret == 0 && record->im_module != nullptr) {
    record->im_module->NoteModeSet(record->mode_ahead, record->language_ahead);
  }
  // A mode that could not be set is set by the reload as always.
  Fcitx4ArmTimeout(record, record->start_timeout, 0, FinishStart);
}

// On Fcitx 4's loop after the first answer: the first switch of the
// service's mode builds its engine, its costliest step, so the mode the
// reload would set goes out without waiting too.
void SetModeAhead(void* arg) {
  auto* record = static_cast<tagFcitx4IMClass*>(arg);
  record->start_timeout = 0;
  CFcitx4InputMethodModule* m = record->im_module;
  if (m == nullptr) return;
  if (!record->start_answered) return FinishStart(record);
  m->PreReload();
  record->start_prereloaded = true;
  int timeout_ms = 0;
  if (!m->ModeForReload(record->start_supported, record->mode_ahead, record->language_ahead) ||
      !m->PanelIsBusService(timeout_ms)) {
    return FinishStart(record);
  }
  vexa::panel::CPanelCaller* caller = Fcitx4Caller(record);
  vexa::remote::tagFailure failure;
  if (caller != nullptr) {
    record->start_call = caller->Mode(
        record->mode_ahead, record->language_ahead, Within(timeout_ms),
        [record](bool ok, const vexa::remote::tagReply& reply,
                 const vexa::remote::tagFailure& why) { OnModeAnswer(record, ok, reply, why); },
        failure);
  }
  if (record->start_call == nullptr) FinishStart(record);
}

void OnStartAnswer(tagFcitx4IMClass* record, bool ok, const vexa::remote::tagReply& reply,
                   const vexa::remote::tagFailure& failure) {
  TakeAnswer(record, ok, failure, "OnStartAnswer");
  // An answer that could not be read is still an answer.
  record->start_answered = ok || failure.unreadable_reply;
  record->start_supported.clear();
  if (ok && reply.ret == 0) record->start_supported = reply.value;
  // Not inside libdbus's dispatch: what follows makes calls of its own.
  Fcitx4ArmTimeout(record, record->start_timeout, 0, SetModeAhead);
}

}  // namespace

bool Fcitx4PanelReady(tagFcitx4IMClass* record) {
  CFcitx4InputMethodModule* m = record->im_module;
  if (m->IsReloaded() && m->PanelServiceGone()) {
    // The service left: the next one is started without waiting for it.
    VEXA_TRACE("func:%s, the panel service left ", "Fcitx4PanelReady");
    m->DropPanel();
  }
  if (m->IsReloaded()) {
    m->EnsurePanel();
    return m->IsReloaded();
  }
  if (record->starting) return false;  // asked, not set up yet
  int timeout_ms = 0;
  if (record->connection == nullptr || !m->PanelIsBusService(timeout_ms)) {
    m->Reload(true, false, true);  // an in-process panel, or no connection to wait on
    return m->IsReloaded();
  }
  if (record->start_failed_at != std::chrono::steady_clock::time_point{} &&
      std::chrono::steady_clock::now() - record->start_failed_at <
          vexa::remote::kActivationBackoff) {
    return false;
  }
  vexa::panel::CPanelCaller* caller = Fcitx4Caller(record);
  vexa::remote::tagFailure failure;
  if (caller != nullptr) {
    record->start_call = caller->AcquireEngineStat(
        "supported_modals", Within(timeout_ms),
        [record](bool ok, const vexa::remote::tagReply& reply,
                 const vexa::remote::tagFailure& why) { OnStartAnswer(record, ok, reply, why); },
        failure);
  }
  if (record->start_call == nullptr) {
    VEXA_ERROR("func:%s, the panel service cannot be asked to start ", "Fcitx4PanelReady");
    record->start_failed_at = std::chrono::steady_clock::now();
    return false;
  }
  record->starting = true;
  VEXA_TRACE("func:%s, the panel service is asked for the identity ", "Fcitx4PanelReady");
  return false;
}

bool Fcitx4QueueKey(tagFcitx4IMClass* record, uint32_t sym, uint32_t state, bool release,
                    int code) {
  if (!record->starting || record->queued_keys.size() >= kMaxQueuedKeys) return false;
  Fcitx4RememberKeyContext(record);
  if (record->key_ic == nullptr) return false;
  record->queued_keys.push_back(
      {record->key_ic, record->key_ic_serial, sym, state, release, code, false});
  return true;
}

void Fcitx4ResetModule(tagFcitx4IMClass* record) {
  record->im_module->Reset();
  // Keys still waiting for the service are composed before this reset.
  if (!record->queued_keys.empty()) record->queued_keys.push_back({.reset = true});
}

void Fcitx4CancelStart(tagFcitx4IMClass* record) {
  record->start_call.reset();  // no answer wanted
  record->starting = false;
  record->queued_keys.clear();
}
