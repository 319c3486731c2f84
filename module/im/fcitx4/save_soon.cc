// Saves without making Fcitx 4 wait for the panel service: the reads a save
// makes go behind the keys on their way, and their answers, on Fcitx 4's
// loop, store what a save would.
#include "fcitx4_im_module.h"
#include "vexa/trace/trace.h"

namespace {

// Fcitx 4's loop runs no time-out of libdbus's pending calls: past this
// margin over the call's own bound a save that got no answer stores nothing.
constexpr long kSaveMarginMs = 100;

void SaveDone(tagFcitx4IMClass* record) {
  Fcitx4RemoveTimeout(record, record->save_timeout);
  record->save_calls.clear();
  record->save_answers.clear();
  record->save_answered = 0;
  if (record->save_again) {
    record->save_again = false;
    Fcitx4SaveSoon(record);
  }
}

void OnSaveTimeout(void* arg) {
  auto* record = static_cast<tagFcitx4IMClass*>(arg);
  record->save_timeout = 0;
  VEXA_TRACE("func:%s, the reads of a save got no answer in time, nothing stored ",
             "OnSaveTimeout");
  SaveDone(record);
}

void OnSaveAnswer(tagFcitx4IMClass* record, size_t index, bool ok,
                  const vexa::remote::tagReply& reply) {
  if (index >= record->save_answers.size()) return;
  record->save_answers[index] = {ok ? reply.ret : -1, ok ? reply.value : std::string()};
  if (++record->save_answered < record->save_answers.size()) return;
  std::vector<std::pair<int, std::string>> answers = std::move(record->save_answers);
  if (record->im_module != nullptr) record->im_module->NoteSaveReads(answers);
  SaveDone(record);
}

}  // namespace

void Fcitx4SaveSoon(tagFcitx4IMClass* record) {
  CFcitx4InputMethodModule* m = record->im_module;
  if (m == nullptr || !m->IsReloaded()) return;
  int call_timeout_ms = 0;
  vexa::panel::CPanelCaller* caller =
      record->connection != nullptr && m->PanelOnBus(call_timeout_ms) ? Fcitx4Caller(record)
                                                                      : nullptr;
  if (caller == nullptr) {
    m->Save();  // a panel in this process: nothing to wait for
    return;
  }
  if (!record->save_calls.empty()) {
    record->save_again = true;  // once the one on its way is done
    return;
  }
  const std::vector<std::string> keys = m->SaveReadsRequest();
  if (keys.empty()) return;
  vexa::remote::tagAsyncOptions options;
  options.timeout_ms = call_timeout_ms;
  options.auto_start = false;  // a service that left has nothing to save
  record->save_answers.assign(keys.size(), {-1, std::string()});
  record->save_answered = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    vexa::remote::tagFailure failure;
    auto call = caller->AcquireEngineStat(
        keys[i], options,
        [record, i](bool ok, const vexa::remote::tagReply& reply, const vexa::remote::tagFailure&) {
          OnSaveAnswer(record, i, ok, reply);
        },
        failure);
    if (call == nullptr) {
      SaveDone(record);  // nothing stored this time
      return;
    }
    record->save_calls.push_back(std::move(call));
  }
  Fcitx4ArmTimeout(record, record->save_timeout, call_timeout_ms + kSaveMarginMs, OnSaveTimeout);
}

void Fcitx4CancelSave(tagFcitx4IMClass* record) {
  Fcitx4RemoveTimeout(record, record->save_timeout);
  record->save_calls.clear();  // no answer wanted
  record->save_answers.clear();
  record->save_answered = 0;
  record->save_again = false;
}
