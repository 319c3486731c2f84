// Panel events towards the module, on the thread that delivers them (Fcitx
// 5's event loop, through the lent bus): window events through the engine's
// queue, the others at once.
#include <cstring>
#include <string>

#include "module.h"
#include "vexa/panel/ipanel.h"
#include "vexa/trace/trace.h"

namespace {

using vexa::panel::IPanel;

// The window name of an event payload, bounded by its length.
std::string NameOf(const char* data, unsigned long length) {
  // Stops at the first NUL or at the length, whichever comes first: "abc\0\0" with length 5 gives
  // "abc", and a payload without a NUL is not read past its end.
  return std::string(data, strnlen(data, length));
}

}  // namespace

void __event_handler(int event, void* attachment, const char* data, unsigned long length) {
  VEXA_TRACE("func:%s, event handler, i_event: [%d], attachment: [%p], data: [%p], length: [%ld] ",
             "__event_handler", event, attachment, static_cast<const void*>(data),
             static_cast<long>(length));
  if (attachment == nullptr) return;
  auto* m = static_cast<CFcitx5InputMethodModule*>(attachment);
  // A range test, so it relies on the order of the enumerators in IPanel: a value added between
  // these two is treated as a window event too.
  const bool window_event = event >= IPanel::ShowWindow && event <= IPanel::DragingWindow;
  if (window_event && data == nullptr) return;
  switch (event) {
    case IPanel::Commit:
      // A refused commit leaves the input panel untouched as well.
      if (!m->ServiceCommitWanted()) break;
      m->OnCommit(data != nullptr ? std::string(data, strnlen(data, length)).c_str() : "");
      // Comes after the commit, so that the panel state is read anew and the composition just
      // committed does not stay on show.
      m->UpdateFrameworkPanel();
      break;
    case IPanel::Close:
      m->Save();
      m->OnClose();
      break;
    case IPanel::ServiceGone:
      m->ServiceLeft();
      break;
    case IPanel::ShowWindow:
    case IPanel::HideWindow:
    case IPanel::BeginDragWindow:
    case IPanel::EndDragWindow:
    case IPanel::DragingWindow:
      m->PassWindowEvent({event, NameOf(data, length)});
      break;
    case IPanel::SizeChanged: {
      // Fixed layout: the name field, then width and height as 4-byte integers in native order.
      // The zero fill covers a short payload: one that ends after the width yields height 0.
      char record[IPanel::kSizeChangedRecordBytes] = {};
      std::memcpy(record, data, std::min<unsigned long>(length, sizeof record));
      // The record is passed on as a C string, so a name that fills its field loses its last byte
      // to the terminator.
      record[IPanel::kSizeChangedNameBytes - 1] = '\0';
      int32_t width = 0, height = 0;
      std::memcpy(&width, record + IPanel::kSizeChangedNameBytes, 4);
      std::memcpy(&height, record + IPanel::kSizeChangedNameBytes + 4, 4);
      m->PassWindowEvent({event, record, width, height});
      break;
    }
    case IPanel::Preedit:
      if (data != nullptr) m->OnPreedit(std::string(data, strnlen(data, length)).c_str());
      break;
    default:
      break;
  }
}

// Only a hook that is set can refuse: without a record or a hook the commit is wanted.
bool CFcitx5InputMethodModule::ServiceCommitWanted() const {
  return m_imclass == nullptr || !m_imclass->service_commit || m_imclass->service_commit();
}

void CFcitx5InputMethodModule::ServiceLeft() {
  if (m_imclass != nullptr && m_imclass->service_gone) m_imclass->service_gone();
}

// Taken by value so that it can be moved into the hook; without one the event runs before this
// returns.
void CFcitx5InputMethodModule::PassWindowEvent(tagWindowEvent event) {
  if (m_imclass != nullptr && m_imclass->window_events) {
    m_imclass->window_events(std::move(event));
  } else {
    RunWindowEvent(event);
  }
}

// The handlers are the module's own overrides where it has them: OnShowWindow, for one, hides the
// window again while windows are withheld.
void CFcitx5InputMethodModule::RunWindowEvent(const tagWindowEvent& event) {
  switch (event.event) {
    case IPanel::ShowWindow:
      OnShowWindow(event.name);
      break;
    case IPanel::HideWindow:
      OnHideWindow(event.name);
      break;
    case IPanel::SizeChanged:
      OnSizeChanged(event.name, event.width, event.height);
      break;
    case IPanel::BeginDragWindow:
      OnBeginDragWindow(event.name);
      break;
    case IPanel::EndDragWindow:
      OnEndDragWindow(event.name);
      break;
    case IPanel::DragingWindow:
      OnDragingWindow(event.name);
      break;
    default:
      break;
  }
}
