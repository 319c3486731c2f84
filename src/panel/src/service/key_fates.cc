/*
 * Tracks keys as small state machines in one deque that every public member reads and changes
 * under a single mutex, so a drop note and the lane can never both decide the same key. The lane
 * moves an entry through queued(), start() and finish(), while drop() diverts it from the
 * front-end's side: a queued key becomes dropped, a running one owned. find() and make_room() take
 * no lock themselves and rely on the caller holding it.
 */
#include "service/key_fates.h"

#include <algorithm>

namespace vexa::panel::service {

std::deque<KeyFates::Fate>::iterator KeyFates::find(const std::string& sender, uint32_t serial) {
  // The newest first: a note comes soon after its key.
  auto found = std::find_if(fates_.rbegin(), fates_.rend(), [&](const Fate& fate) {
    return fate.serial == serial && fate.sender == sender;
  });
  // base() of a reverse iterator points one past its element: for a match at index 2 it is index
  // 3, and prev() brings it back to 2.
  return found == fates_.rend() ? fates_.end() : std::prev(found.base());
}

void KeyFates::make_room() {
  // Runs before the push in queued(), so a full deque of 4096 shrinks to 4095 and then returns to
  // 4096.
  if (fates_.size() < kMax) return;
  // The oldest ended key goes first; only when none has ended, the oldest.
  auto ended = std::find_if(fates_.begin(), fates_.end(), [](const Fate& fate) {
    return fate.state == State::kApplied || fate.state == State::kNotApplied;
  });
  fates_.erase(ended != fates_.end() ? ended : fates_.begin());
}

void KeyFates::queued(const std::string& sender, uint32_t serial) {
  std::lock_guard<std::mutex> lock(mutex_);
  make_room();
  fates_.push_back({sender, serial, State::kQueued});
}

bool KeyFates::start(const std::string& sender, uint32_t serial) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto fate = find(sender, serial);
  if (fate == fates_.end()) return true;  // forgotten while it waited: nobody dropped it
  if (fate->state == State::kDropped) {
    fates_.erase(fate);
    return false;
  }
  fate->state = State::kRunning;
  return true;
}

bool KeyFates::finish(const std::string& sender, uint32_t serial, bool applied) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto fate = find(sender, serial);
  if (fate == fates_.end()) return false;
  // drop() has already answered 1 for this key, so `applied` is ignored: storing kNotApplied would
  // make a repeated note answer 0.
  if (fate->state == State::kOwned) {
    fate->state = State::kApplied;  // as its note was answered
    return true;
  }
  fate->state = applied ? State::kApplied : State::kNotApplied;
  return false;
}

int KeyFates::drop(const std::string& sender, uint32_t serial) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto fate = find(sender, serial);
  if (fate == fates_.end()) return kNotApplied;
  switch (fate->state) {
    case State::kQueued:
      fate->state = State::kDropped;
      return kNotApplied;
    case State::kRunning:
      fate->state = State::kOwned;
      return kApplied;
    case State::kApplied:
      return kApplied;
    case State::kNotApplied:
      return kNotApplied;
    case State::kDropped:
      return kNotApplied;
    case State::kOwned:
      return kApplied;
  }
  return kNotApplied;
}

bool KeyFates::owned(const std::string& sender, uint32_t serial) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto fate = find(sender, serial);
  return fate != fates_.end() && fate->state == State::kOwned;
}

size_t KeyFates::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return fates_.size();
}

}  // namespace vexa::panel::service
