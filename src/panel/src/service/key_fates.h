// The fate of each key press a front-end sent a D-Bus panel service, decided
// once. A front-end that waited for a KeyDown's answer as long as it may
// gives up on it with a drop note (rewrite_engine_stat(kDropKey, serial)),
// which the service answers at once, beside the identity's lane (never
// behind the key it names):
// - a key still waiting in its lane is dropped: the note answers 0 (the
//   front-end passes the key on) and the lane skips it, it never runs;
// - a key that runs already belongs to the input method: the note answers 1
//   (the front-end takes it as applied) and it goes on to its end;
// - a key that has ended: the note answers whether it was applied.
// A key is known by its caller's bus name and its call's serial.
//
// Bounded: at most kMax keys are remembered; beyond that the oldest ended
// ones are forgotten first (a note about a forgotten key answers 0).
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace vexa::panel::service {

class KeyFates {
 public:
  static constexpr size_t kMax = 4096;
  static constexpr int kNotApplied = 0, kApplied = 1;

  // The KeyDown `serial` of `sender` waits in its lane.
  void queued(const std::string& sender, uint32_t serial);
  // Its lane takes it: false when its front-end gave up on it before (it
  // must not run; it is forgotten); true: it runs from now on.
  bool start(const std::string& sender, uint32_t serial);
  // It ended, `applied` or not. True when its front-end gave up on it while
  // it ran (and took it as applied).
  bool finish(const std::string& sender, uint32_t serial, bool applied);
  // The front-end gave up on it: the answer to give (kApplied: the key is
  // the input method's, kNotApplied: the front-end passes it on). Asked
  // again, the same answer.
  int drop(const std::string& sender, uint32_t serial);
  // True while it runs after its front-end gave up on it.
  bool owned(const std::string& sender, uint32_t serial);

  size_t size();

 private:
  enum class State { kQueued, kDropped, kRunning, kOwned, kApplied, kNotApplied };
  struct Fate {
    std::string sender;
    uint32_t serial = 0;
    State state = State::kQueued;
  };
  std::deque<Fate>::iterator find(const std::string& sender, uint32_t serial);
  void make_room();

  std::mutex mutex_;
  std::deque<Fate> fates_;  // in arrival order; guarded by mutex_
};

}  // namespace vexa::panel::service
