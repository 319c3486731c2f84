// Panel events towards the module. Commit and preedit run at once, inside the
// panel client's signal delivery; window events run 10 ms later from Fcitx
// 4's timeout queue, out of that delivery.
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

const char* StepName(int event) {
  switch (event) {
    case IPanel::Close:
      return "onEventClose";
    case IPanel::ShowWindow:
      return "onEventShowWindow";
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

// The timeout of one deferred step: it leaves the record's list (which frees
// it) once it has run.
void OnDeferredStep(void* arg) {
  auto* step = static_cast<tagDeferredStep*>(arg);
  tagFcitx4IMClass* record = step->record;
  VEXA_TRACE("entrance, func:%s, data: %p ", StepName(step->event), arg);
  Fcitx4SendEarlyKeys(record);
  if (record->im_module != nullptr) RunStep(record->im_module, *step);
  VEXA_TRACE("exit, func:%s, data: %p ", StepName(step->event), arg);
  record->steps.erase(step->id);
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
    VEXA_TRACE("func:%s, kclass: %p, event: %d, length: [%ld] ", "__event_handler",
               static_cast<void*>(record), event, static_cast<long>(length));
    switch (event) {
      case IPanel::Commit:
        m->OnCommit(NameOf(data, length).c_str());
        break;
      case IPanel::Preedit:
        if (data != nullptr) m->OnPreedit(NameOf(data, length).c_str());
        break;
      case IPanel::Close:
        Defer(record, event, "");
        break;
      case IPanel::SizeChanged:
        DeferSizeChanged(record, data, length);
        break;
      case IPanel::ShowWindow:
      case IPanel::BeginDragWindow:
      case IPanel::EndDragWindow:
      case IPanel::DragingWindow:
        if (data != nullptr) Defer(record, event, NameOf(data, length));
        break;
      default:
        break;  // CreateRealWindow, UpdateUi, HideWindow: nothing
    }
  }
  VEXA_TRACE("exit, func:%s, event: %d, attachment: %p, data: %p, length: %lu ", "__event_handler",
             event, attachment, static_cast<const void*>(data), length);
}
