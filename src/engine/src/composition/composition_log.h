// What an engine supervisor keeps of a context's composition so that a
// restarted processor gets it back: the steps (pushes, page turns,
// selections) applied since the composition was last empty, at most
// kMaxSteps of them.
//
// The supervisor notes each step that succeeded and ends the log when the
// composition is empty again (a result without composition, clear, a mode
// change, destroy). After a restart it rebuilds: the steps go into the new
// processor in order; when one fails (or the log had overflowed) the
// processor is cleared and the composition counts as lost, and the next step
// the caller sends is refused once (take_lost) so that it cannot continue a
// composition that is not there.
//
// Thread safety: none; the owner serialises (the context's call lock).
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace vexa::engine_service {

class CompositionLog {
 public:
  enum class Kind { push_chars, page_up, page_down, select_candidate };
  struct Step {
    Kind kind;
    std::vector<int> chars;   // push_chars
    int type = 0, index = 0;  // select_candidate: type 0 for the results
  };
  static constexpr size_t kMaxSteps = 512;

  void note(Step step) {
    if (steps_.size() >= kMaxSteps) {
      overflow_ = true;
      return;
    }
    steps_.push_back(std::move(step));
  }
  void ended() {
    steps_.clear();
    overflow_ = false;
    lost_ = false;
  }
  bool empty() const { return steps_.empty() && !overflow_; }
  size_t size() const { return steps_.size(); }

  // Into a new processor: `apply(step)` answers 0 when applied. True when the
  // composition is back (or there was none); false when it is lost (then
  // `clear()` has run and the log is empty).
  template <class Apply, class Clear>
  bool rebuild(Apply&& apply, Clear&& clear) {
    if (empty()) return true;
    bool rebuilt = !overflow_;
    for (const Step& step : steps_) {
      if (!rebuilt) break;
      rebuilt = apply(step) == 0;
    }
    if (rebuilt) return true;  // the steps stay: they are the new processor's composition too
    clear();
    ended();
    lost_ = true;
    return false;
  }

  // True once, for the first step sent after the composition was lost.
  bool take_lost(bool is_step) {
    if (!lost_ || !is_step) return false;
    lost_ = false;
    return true;
  }

 private:
  std::vector<Step> steps_;
  bool overflow_ = false;
  bool lost_ = false;
};

}  // namespace vexa::engine_service
