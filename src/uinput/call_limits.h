// Bounds a caller cannot talk the service out of: how many typing calls a
// second it accepts, which key chords it never types on its own, and how often
// a refusal is written to the log.
//
// Every bound counts per second of the clock the token check reads, so one
// reading decides a call. A clock that jumps (either way) starts a new second.
//
// Thread safety: none; used from the main loop's thread only.
#pragma once

#include <cstdint>
#include <set>

namespace vexa::uinput {

// Typing calls accepted in one second, from all callers together: far above
// anyone's typing, far below a flood that takes the desktop.
inline constexpr int kCallsPerSecond = 200;
// Warnings of one kind written in one second; the rest are counted and the
// count goes with the next warning that is written.
inline constexpr int kWarningsPerSecond = 1;

// A counter of events in the current second.
class SecondWindow {
 public:
  explicit SecondWindow(int limit) : limit_(limit) {}
  // True when the event at `now_seconds` is within the limit; counts it either way.
  bool Admit(int64_t now_seconds);
  // Events refused since the last admitted one; reset by the call.
  int64_t TakeRefused();

 private:
  const int limit_;
  int64_t second_ = INT64_MIN;
  int count_ = 0;
  int64_t refused_ = 0;
};

// True when pressing `linux_code` while the device holds `held` makes a
// chord the desktop acts on by itself: Control+Alt with Delete, Backspace or
// a function key (reboot, ending the X server, switching the virtual
// terminal).
bool IsDangerousChord(const std::set<int>& held, int linux_code);

}  // namespace vexa::uinput
