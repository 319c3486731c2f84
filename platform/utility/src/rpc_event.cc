/*
 * Passes events from a callback to receiving threads through a bounded queue guarded by one mutex.
 * Push() stores a private copy of each payload, aquire_events() waits for events and hands over
 * all that are queued, and event_handler_client() replays them on a CEvent. Payloads still queued
 * are freed by the destructor; those handed over are not.
 */
#include "vexa/utility/rpc_event.h"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace is {

// At least 1, because Push() removes the front entry when the queue is at capacity, and an empty
// queue has none.
CRPCEventHandler::CRPCEventHandler(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

CRPCEventHandler::~CRPCEventHandler() {
  for (tagEventEntry& entry : queue_) std::free(entry.data);
}

void CRPCEventHandler::event_handler_server(int event, void* queue, const char* data,
                                            unsigned long size) {
  if (queue == nullptr) return;
  static_cast<CRPCEventHandler*>(queue)->Push(event, data, size);
}

void CRPCEventHandler::Push(int event, const char* data, unsigned long size) {
  if (data == nullptr) size = 0;
  // Copy before taking the lock; the extra NUL keeps text payloads safe to read.
  char* copy = size == ULONG_MAX ? nullptr : static_cast<char*>(std::malloc(size + 1));
  std::lock_guard<std::mutex> lock(mutex_);
  // Null when malloc failed or when size is ULONG_MAX, where size + 1 would wrap to 0.
  if (copy == nullptr) {
    ++dropped_;
    return;
  }
  if (size > 0) std::memcpy(copy, data, size);
  copy[size] = '\0';
  // The oldest event gives way: with capacity 3 and events 1, 2, 3 queued, pushing 4 leaves 2, 3,
  // 4.
  if (queue_.size() >= capacity_) {
    std::free(queue_.front().data);
    queue_.pop_front();
    ++dropped_;
  }
  queue_.push_back({event, copy, size});
  ready_.notify_all();
}

int CRPCEventHandler::aquire_events(std::vector<tagEventEntry>& entries, int wait_seconds) {
  return aquire_events(entries, wait_seconds, {});
}

int CRPCEventHandler::aquire_events(std::vector<tagEventEntry>& entries, int wait_seconds,
                                    const std::function<bool()>& receiver_alive) {
  std::unique_lock<std::mutex> lock(mutex_);
  bool gone = false;
  // Runs with the mutex held, so receiver_alive must not call back into this handler. It is asked
  // just when events are waiting.
  auto ready = [&] {
    if (woken_) return true;
    if (queue_.empty()) return false;
    gone = receiver_alive && !receiver_alive();
    return true;
  };
  if (wait_seconds > 0) {
    ready_.wait_for(lock, std::chrono::seconds(wait_seconds), ready);
  } else {
    (void)ready();
  }
  if (gone) return -1;  // every waiter was woken: a live one takes the events
  // 0 means the wait ended without events, and -1 that wake_up() was called. Events queued before
  // the wake-up are still delivered first.
  if (queue_.empty()) return woken_ ? -1 : 0;
  const int count = static_cast<int>(queue_.size());
  // Copies the structs with their data pointers, so clear() frees no payload and the caller now
  // holds them.
  entries.insert(entries.end(), queue_.begin(), queue_.end());
  queue_.clear();
  return count;
}

void CRPCEventHandler::wake_up() {
  std::lock_guard<std::mutex> lock(mutex_);
  woken_ = true;
  ready_.notify_all();
}

int CRPCEventHandler::event_handler_client(is::CEvent* target,
                                           std::vector<tagEventEntry>& entries) {
  if (target == nullptr) return -1;
  for (const tagEventEntry& entry : entries) target->call(entry.event, entry.data, entry.size);
  return 0;
}

uint64_t CRPCEventHandler::dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

}  // namespace is
