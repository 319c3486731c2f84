// Panel events towards the module. Commit and preedit run at once, inside the
// panel client's signal delivery; window events run 10 ms later from Fcitx
// 4's timeout queue, out of that delivery, in order. A show or size event
// whose placement reads the window rectangles sends the reads without
// waiting; it and the events behind it run once the answer came, and the
// window batches of these events go without waiting for an answer too: Fcitx
// 4's loop never waits for the service's windows.
#include <fcitx-utils/log.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "fcitx4_im_module.h"
#include "vexa/panel/ipanel.h"
#include "vexa/trace/trace.h"

namespace {

using vexa::panel::IPanel;

constexpr long kDeferMs = 10;
// Steps kept while their window reads are on their way.
constexpr size_t kMaxWaitingSteps = 32;

const char* StepName(int event) {
  switch (event) {
    case IPanel::Close:
      return "onEventClose";
    case IPanel::ShowWindow:
      return "onEventShowWindow";
    case IPanel::HideWindow:
      return "onEventHideWindow";
    case IPanel::SizeChanged:
      return "onEventSizeChanged";
    case IPanel::BeginDragWindow:
      return "onEventBeginDragWindow";
    case IPanel::EndDragWindow:
      return "onEventEndDragWindow";
    default:
      return "onEventDragingWindow";
  }
}

void RunStep(CFcitx4InputMethodModule* m, const tagDeferredStep& step) {
  switch (step.event) {
    case IPanel::Close:
      m->Save();
      m->OnClose();
      break;
    case IPanel::ShowWindow:
      m->OnShowWindow(step.name);
      break;
    case IPanel::HideWindow:
      m->OnHideWindow(step.name);
      break;
    case IPanel::SizeChanged:
      m->OnSizeChanged(step.name, step.width, step.height);
      break;
    case IPanel::BeginDragWindow:
      m->OnBeginDragWindow(step.name);
      break;
    case IPanel::EndDragWindow:
      m->OnEndDragWindow(step.name);
      break;
    case IPanel::DragingWindow:
      m->OnDragingWindow(step.name);
      break;
    default:
      break;
  }
}

// Calls of the panel service on Fcitx 4's connection that start no
// service: the events come from a running one.
vexa::remote::tagAsyncOptions NoStart(int timeout_ms = 0) {
  vexa::remote::tagAsyncOptions options;
  options.timeout_ms = timeout_ms;
  options.auto_start = false;
  return options;
}

bool PlacementEvent(int event) {
  return event == IPanel::ShowWindow || event == IPanel::SizeChanged;
}

// Runs one step; a placement's window batches go without waiting.
void RunStepNow(tagFcitx4IMClass* record, const tagDeferredStep& step) {
  CFcitx4InputMethodModule* m = record->im_module;
  if (m == nullptr) return;
  int timeout_ms = 0;
  const bool ahead =
      PlacementEvent(step.event) && record->connection != nullptr && m->PanelOnBus(timeout_ms);
  if (ahead) m->SetBatchSink([record](const std::string& key) { Fcitx4SendRewrite(record, key); });
  VEXA_TRACE("entrance, func:%s, data: %p ", StepName(step.event), static_cast<const void*>(&step));
  RunStep(m, step);
  VEXA_TRACE("exit, func:%s, data: %p ", StepName(step.event), static_cast<const void*>(&step));
  if (ahead) m->SetBatchSink(nullptr);
}

void OnReadsAnswered(void* arg);

// The answer of the window reads: taken on Fcitx 4's loop.
void OnWindowReads(tagFcitx4IMClass* record, bool ok, const vexa::remote::tagReply& reply) {
  record->window_reads.reset();
  record->reads_ret = ok ? reply.ret : -1;
  record->reads_value = ok ? reply.value : "";
  Fcitx4ArmTimeout(record, record->reads_timeout, 0, OnReadsAnswered);
}

// Sends the reads the module's placement would make now; false when they
// cannot go without waiting (the step then reads in place).
bool SendWindowReads(tagFcitx4IMClass* record, CFcitx4InputMethodModule* m) {
  int timeout_ms = 0;
  if (record->connection == nullptr || !m->PanelOnBus(timeout_ms)) return false;
  vexa::panel::CPanelCaller* caller = Fcitx4Caller(record);
  if (caller == nullptr) return false;
  vexa::remote::tagFailure failure;
  record->window_reads = caller->AcquireEngineStat(
      m->WindowReadsRequest(), NoStart(timeout_ms),
      [record](bool ok, const vexa::remote::tagReply& reply, const vexa::remote::tagFailure&) {
        OnWindowReads(record, ok, reply);
      },
      failure);
  return record->window_reads != nullptr;
}

// Runs the steps due, in order, until one needs reads sent.
void RunWaitingSteps(tagFcitx4IMClass* record) {
  while (!record->waiting_steps.empty() && record->window_reads == nullptr) {
    CFcitx4InputMethodModule* m = record->im_module;
    if (m == nullptr) {
      record->waiting_steps.clear();
      return;
    }
    const tagDeferredStep& next = *record->waiting_steps.front();
    if (m->WindowEventNeedsReads(next.event, next.name, next.width, next.height) &&
        SendWindowReads(record, m)) {
      return;
    }
    const std::unique_ptr<tagDeferredStep> step = std::move(record->waiting_steps.front());
    record->waiting_steps.pop_front();
    RunStepNow(record, *step);
  }
}

void OnReadsAnswered(void* arg) {
  auto* record = static_cast<tagFcitx4IMClass*>(arg);
  record->reads_timeout = 0;
  Fcitx4SendKeys(record);
  CFcitx4InputMethodModule* m = record->im_module;
  if (m != nullptr && !record->waiting_steps.empty()) {
    // The step that asked takes the answer (a failed call: its reads failed,
    // as they would have in place); the steps behind it follow.
    m->NoteWindowReads(record->reads_ret, record->reads_value);
    const std::unique_ptr<tagDeferredStep> step = std::move(record->waiting_steps.front());
    record->waiting_steps.pop_front();
    RunStepNow(record, *step);
    if (record->im_module != nullptr) record->im_module->DropWindowReads();
  }
  RunWaitingSteps(record);
  Fcitx4WakeForQueued(record);
}

// The timeout of one deferred step: it leaves the record's list for the
// steps due, which run in order.
void OnDeferredStep(void* arg) {
  auto* step = static_cast<tagDeferredStep*>(arg);
  tagFcitx4IMClass* record = step->record;
  Fcitx4SendKeys(record);
  auto it = record->steps.find(step->id);
  if (it == record->steps.end()) return;
  // A service that keeps raising events while its reads are unanswered
  // costs a few of them: the oldest window event behind the one that asked
  // goes (the later ones place the windows anyway), else the oldest Close
  // (one more runs later).
  std::deque<std::unique_ptr<tagDeferredStep>>& waiting = record->waiting_steps;
  if (waiting.size() >= kMaxWaitingSteps) {
    auto drop = std::find_if(waiting.begin() + 1, waiting.end(),
                             [](const auto& s) { return s->event != IPanel::Close; });
    waiting.erase(drop != waiting.end() ? drop : waiting.begin() + 1);
  }
  waiting.push_back(std::move(it->second));
  record->steps.erase(it);
  if (record->reads_timeout == 0) RunWaitingSteps(record);
  Fcitx4WakeForQueued(record);
}

void Defer(tagFcitx4IMClass* record, int event, std::string name, int width = 0, int height = 0) {
  auto step = std::make_unique<tagDeferredStep>();
  step->record = record;
  step->event = event;
  step->name = std::move(name);
  step->width = width;
  step->height = height;
  tagDeferredStep* raw = step.get();
  raw->id = FcitxInstanceAddTimeout(record->instance, kDeferMs, OnDeferredStep, raw);
  if (raw->id == 0) return;  // not armed: nothing will run it
  record->steps[raw->id] = std::move(step);
}

// The window name of an event payload, bounded by its length.
std::string NameOf(const char* data, unsigned long length) {
  return data != nullptr ? std::string(data, strnlen(data, length)) : std::string();
}

void DeferSizeChanged(tagFcitx4IMClass* record, const char* data, unsigned long length) {
  char copy[IPanel::kSizeChangedRecordBytes] = {};
  if (data != nullptr) std::memcpy(copy, data, std::min<unsigned long>(length, sizeof copy));
  copy[IPanel::kSizeChangedNameBytes - 1] = '\0';
  int32_t width = 0, height = 0;
  std::memcpy(&width, copy + IPanel::kSizeChangedNameBytes, 4);
  std::memcpy(&height, copy + IPanel::kSizeChangedNameBytes + 4, 4);
  Defer(record, IPanel::SizeChanged, copy, width, height);
}

}  // namespace

void __event_handler(int event, void* attachment, const char* data, unsigned long length) {
  VEXA_TRACE("entrance, func:%s, event: %d, attachment: %p, data: %p, length: %lu ",
             "__event_handler", event, attachment, static_cast<const void*>(data), length);
  auto* m = dynamic_cast<CFcitx4InputMethodModule*>(static_cast<CInputMethodModule*>(attachment));
  tagFcitx4IMClass* record = m != nullptr ? m->Record() : nullptr;
  if (record != nullptr) {
    const bool was_dispatching = record->panel_dispatching;
    record->panel_dispatching = true;
    VEXA_TRACE("func:%s, kclass: %p, event: %d, length: [%ld] ", "__event_handler",
               static_cast<void*>(record), event, static_cast<long>(length));
    switch (event) {
      case IPanel::Commit:
        // Of a composition given up: dropped.
        if (Fcitx4ServiceCommit(record)) m->OnCommit(NameOf(data, length).c_str());
        break;
      case IPanel::Preedit:
        if (data != nullptr && Fcitx4ServicePreedit(record)) {
          m->OnPreedit(NameOf(data, length).c_str());
        }
        break;
      case IPanel::Close:
        Defer(record, event, "");
        break;
      case IPanel::ServiceGone:
        Fcitx4ServiceGone(record);
        break;
      case IPanel::SizeChanged:
        DeferSizeChanged(record, data, length);
        break;
      case IPanel::ShowWindow:
      case IPanel::HideWindow:
      case IPanel::BeginDragWindow:
      case IPanel::EndDragWindow:
      case IPanel::DragingWindow:
        if (data != nullptr) Defer(record, event, NameOf(data, length));
        break;
      default:
        break;  // CreateRealWindow, UpdateUi: nothing
    }
    record->panel_dispatching = was_dispatching;
  }
  VEXA_TRACE("exit, func:%s, event: %d, attachment: %p, data: %p, length: %lu ", "__event_handler",
             event, attachment, static_cast<const void*>(data), length);
}

void Fcitx4SendRewrite(tagFcitx4IMClass* record, const std::string& key) {
  if (vexa::panel::CPanelCaller* caller = Fcitx4Caller(record)) {
    (void)caller->SendRewrite(key, "", true, NoStart());
  }
}

void Fcitx4ResetSoon(tagFcitx4IMClass* record) {
  CFcitx4InputMethodModule* m = record->im_module;
  if (m == nullptr || !m->IsReloaded()) return;
  int timeout_ms = 0;
  // A service that left is released by the module's own Reset, not called.
  if (record->connection == nullptr || !m->PanelOnBus(timeout_ms) || m->PanelServiceGone()) {
    m->Reset();
    return;
  }
  Fcitx4SendRewrite(record, vexa::panel::kClearKey);
}
