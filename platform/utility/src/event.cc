/*
 * Keeps one callback and context per integer id and passes each event to all of them, with a mutex
 * guarding the handler map.
 */
#include "vexa/utility/event.h"

#include <vector>

namespace is {

CEvent::~CEvent() = default;

int CEvent::install(int id, callback_t callback, void* context) {
  if (callback == nullptr) return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_[id] = {callback, context};
  return 0;
}

int CEvent::remove(int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return handlers_.erase(id) == 1 ? 0 : -1;
}

int CEvent::call(int event, const char* data, unsigned long size) {
  // Handlers are copied under the lock and called after its release, so a callback can itself call
  // install or remove without deadlocking on mutex_.
  std::vector<std::pair<callback_t, void*>> handlers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers.reserve(handlers_.size());
    for (const auto& [id, handler] : handlers_) handlers.push_back(handler);
  }
  for (const auto& [callback, context] : handlers) callback(event, context, data, size);
  return 0;
}

}  // namespace is
