/*
 * Keeps a list of owned delegate copies and calls them in the order they were added until one
 * answers false. Handlers may add or remove others, or raise the event again, during a call:
 * removed slots are emptied, and the outermost call compacts the list.
 */
#include <algorithm>

#include "vexa/ui/ui_event.h"

CEventSource::operator bool() const { return GetCount() > 0; }

// Slots emptied during a call do not count.
size_t CEventSource::GetCount() const {
  return static_cast<size_t>(std::count_if(handlers_.begin(), handlers_.end(),
                                           [](const auto& h) { return h != nullptr; }));
}

// Stores a copy, so the caller may pass a temporary.
void CEventSource::operator+=(const CDelegateBase& d) { handlers_.emplace_back(d.Copy()); }

void CEventSource::operator+=(bool (*fn)(void*)) { *this += CDelegateStatic(fn); }

// Removes only the first equal handler; one added twice needs two removals.
void CEventSource::operator-=(const CDelegateBase& d) {
  for (auto it = handlers_.begin(); it != handlers_.end(); ++it) {
    if (!*it || !(*it)->Equals(d)) continue;
    // While calling, the slot is emptied and compacted afterwards so that
    // the running loop's indexes stay valid.
    if (calling_depth_ > 0) {
      it->reset();
    } else {
      handlers_.erase(it);
    }
    return;
  }
}

void CEventSource::operator-=(bool (*fn)(void*)) { *this -= CDelegateStatic(fn); }

bool CEventSource::operator()(void* param) {
  ++calling_depth_;
  bool answer = true;
  const size_t count = handlers_.size();  // handlers added now run next time
  for (size_t i = 0; i < count && i < handlers_.size(); ++i) {
    if (!handlers_[i]) continue;
    if (!handlers_[i]->Invoke(param)) {
      answer = false;
      break;
    }
  }
  if (--calling_depth_ == 0) Compact();
  return answer;
}

void CEventSource::Compact() {
  handlers_.erase(std::remove(handlers_.begin(), handlers_.end(), nullptr), handlers_.end());
}
