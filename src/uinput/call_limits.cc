/*
 * Counts events per second against a limit, tallying refusals until TakeRefused collects them, and
 * separately checks a key press against the keys already held.
 */
#include "call_limits.h"

#include <linux/input-event-codes.h>

namespace vexa::uinput {

bool SecondWindow::Admit(int64_t now_seconds) {
  if (now_seconds != second_) {
    second_ = now_seconds;
    count_ = 0;
  }
  // With limit 1, the first event raises count_ to 1; the next in that second finds 1 >= 1 and is
  // refused.
  if (count_ >= limit_) {
    ++refused_;
    return false;
  }
  ++count_;
  return true;
}

int64_t SecondWindow::TakeRefused() {
  const int64_t refused = refused_;
  refused_ = 0;
  return refused;
}

bool IsDangerousChord(const std::set<int>& held, int linux_code) {
  const bool control = held.count(KEY_LEFTCTRL) != 0 || held.count(KEY_RIGHTCTRL) != 0;
  const bool alt = held.count(KEY_LEFTALT) != 0 || held.count(KEY_RIGHTALT) != 0;
  if (!control || !alt) return false;
  return linux_code == KEY_DELETE || linux_code == KEY_BACKSPACE ||
         (linux_code >= KEY_F1 && linux_code <= KEY_F10) || linux_code == KEY_F11 ||
         linux_code == KEY_F12 || linux_code == KEY_KPDOT;
}

}  // namespace vexa::uinput
