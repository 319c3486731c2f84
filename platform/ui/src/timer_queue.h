// The process-wide timer queue behind CUIWindow::SetTimer (UI thread only).
#pragma once

#include <cstdint>
#include <functional>

class CUIControl;
class CUIWindow;

namespace vexa::ui::detail {

// Returns the new id (> 0). REQUIRES: window and control are non-null.
int AddTimer(CUIWindow* window, CUIControl* control, unsigned int period_ms);
bool KillTimer(CUIWindow* window, CUIControl* control, int id);
void KillControlTimers(CUIControl* control);
void KillWindowTimers(CUIWindow* window);
// Earliest due time, UINT64_MAX when no timer runs.
uint64_t NextDue();
// The default clock's wake-up: called with the earliest due time whenever it
// changes. The application sets it to arm its loop timer.
void SetDefaultClockWaker(std::function<void(uint64_t due_ms)> waker);

}  // namespace vexa::ui::detail
