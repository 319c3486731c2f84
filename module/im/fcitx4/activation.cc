// The panel set up without making Fcitx 4 wait for its service: the first
// call of the identity goes out asynchronously on the fcitx-dbus connection,
// and keys that come meanwhile wait, unsent, in the key queue.
#include <dbus/dbus.h>
#include <fcitx-utils/log.h>
#include <fcitx/instance.h>

#include "fcitx4_im_module.h"
#include "vexa/remote/retry.h"
#include "vexa/trace/trace.h"

namespace {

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
    Fcitx4GiveBackHeld(record);
    return;
  }
  if (record->visible) m->ShowUI();
  // The keys that waited go to the service, in order, without waiting for
  // their answers.
  Fcitx4SendKeys(record);
  Fcitx4DeliverKeys(record);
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

bool SendStartCall(tagFcitx4IMClass* record, int timeout_ms);

// A start that got no answer within its bound on a busy machine, or that
// failed (a service that died while starting), is asked again at once, a few
// times, before the keys that wait give up: given back, they would be typed
// raw.
constexpr int kStartAttempts = 4;

void OnStartAnswer(tagFcitx4IMClass* record, bool ok, const vexa::remote::tagReply& reply,
                   const vexa::remote::tagFailure& failure) {
  Fcitx4RemoveTimeout(record, record->start_bound_timeout);
  if (!ok && !failure.unreadable_reply && ++record->start_attempts < kStartAttempts) {
    record->start_call.reset();
    int timeout_ms = 0;
    if (record->im_module != nullptr && record->im_module->PanelIsBusService(timeout_ms) &&
        SendStartCall(record, timeout_ms)) {
      VEXA_TRACE("func:%s, the panel service is slow to start, asked again ", "OnStartAnswer");
      return;
    }
  }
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
  record->start_attempts = 0;
  if (!SendStartCall(record, timeout_ms)) {
    VEXA_ERROR("func:%s, the panel service cannot be asked to start ", "Fcitx4PanelReady");
    record->start_failed_at = std::chrono::steady_clock::now();
    return false;
  }
  record->starting = true;
  VEXA_TRACE("func:%s, the panel service is asked for the identity ", "Fcitx4PanelReady");
  return false;
}

namespace {

// libdbus ends a call that got no answer in time only where its
// connection's timeouts run, and Fcitx 4's D-Bus add-on does not run them:
// the first call's bound is kept on Fcitx 4's loop. Without it a start that
// outlasts the bus daemon's activation bound (25 s, after which the daemon
// ends that start and answers with an error) had the first word wait for the
// daemon's answer to each of the starts asked again, and for more than a
// minute nothing was typed; with it the word is typed raw once the starts
// asked again have run out, as it is in Fcitx 5.
void OnStartBound(void* arg) {
  auto* record = static_cast<tagFcitx4IMClass*>(arg);
  record->start_bound_timeout = 0;
  if (record->start_call == nullptr) return;
  VEXA_ERROR("func:%s, the panel service did not answer within the start's bound ", "OnStartBound");
  vexa::remote::tagFailure failure;
  failure.name = DBUS_ERROR_NO_REPLY;
  failure.message = "no answer within the start's bound";
  OnStartAnswer(record, false, vexa::remote::tagReply{}, failure);
}

// The identity's first call, which the bus starts the service for.
bool SendStartCall(tagFcitx4IMClass* record, int timeout_ms) {
  vexa::panel::CPanelCaller* caller = Fcitx4Caller(record);
  vexa::remote::tagFailure failure;
  if (caller != nullptr) {
    record->start_call = caller->AcquireEngineStat(
        "supported_modals", Within(timeout_ms),
        [record](bool ok, const vexa::remote::tagReply& reply,
                 const vexa::remote::tagFailure& why) { OnStartAnswer(record, ok, reply, why); },
        failure);
  }
  if (record->start_call == nullptr) return false;
  Fcitx4ArmTimeout(record, record->start_bound_timeout, timeout_ms, OnStartBound);
  return true;
}

}  // namespace

void Fcitx4CancelStart(tagFcitx4IMClass* record) {
  record->start_call.reset();  // no answer wanted
  Fcitx4RemoveTimeout(record, record->start_bound_timeout);
  record->starting = false;
}
