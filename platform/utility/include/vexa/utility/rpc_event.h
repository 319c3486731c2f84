// Event relay between threads and processes: the server side queues copies of
// the events a panel or engine raises; a waiting thread takes them out in
// order and ships them on; the client side replays received events on an
// is::CEvent.
//
// Thread safety: every member may be called from any thread. The queue is
// bounded: when full, the oldest event is dropped (and counted) to make room.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "vexa/utility/event.h"
#include "vexa/utility/export.h"

namespace is {

class VEXA_UTILITY_EXPORT CRPCEventHandler {
 public:
  // One event. `data` is a malloc'd copy (NUL-terminated after `size` bytes)
  // when it comes out of aquire_events; whoever takes it frees it with free().
  struct tagEventEntry {
    int event;
    char* data;
    unsigned long size;
  };

  static constexpr size_t kDefaultCapacity = 4096;

  // REQUIRES: capacity > 0 (0 is taken as 1).
  explicit CRPCEventHandler(size_t capacity = kDefaultCapacity);
  CRPCEventHandler(const CRPCEventHandler&) = delete;
  CRPCEventHandler& operator=(const CRPCEventHandler&) = delete;
  // Frees the events still queued. REQUIRES: no thread is inside a member.
  ~CRPCEventHandler();

  // An is::CEvent callback: `queue` is the CRPCEventHandler. Queues a copy of
  // the payload (a null payload counts as empty) and wakes a waiting thread.
  static void event_handler_server(int event, void* queue, const char* data, unsigned long size);

  // Waits up to `wait_seconds` (steady clock; <= 0 does not wait) until events
  // are queued or wake_up() was called, then appends every queued event to
  // `entries` in queue order and empties the queue. Returns the number of
  // events handed out, or -1 when woken up for shutdown with nothing queued.
  int aquire_events(std::vector<tagEventEntry>& entries, int wait_seconds);
  // The same for a waiter whose receiver may go away meanwhile: events are
  // handed out only while `receiver_alive()` holds (asked under the lock
  // whenever events are queued); a waiter whose receiver is gone returns -1
  // at once and leaves the events queued for the next waiter.
  int aquire_events(std::vector<tagEventEntry>& entries, int wait_seconds,
                    const std::function<bool()>& receiver_alive);

  // Shutdown: makes every current and later aquire_events return at once.
  void wake_up();

  // Calls target->call(event, data, size) for each entry in order. Owns no
  // data: the entries are left as they are. Returns -1 for a null target.
  static int event_handler_client(is::CEvent* target, std::vector<tagEventEntry>& entries);

  // Events dropped because the queue was full (or a copy could not be made).
  uint64_t dropped() const;

 private:
  void Push(int event, const char* data, unsigned long size);

  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<tagEventEntry> queue_;  // guarded by mutex_
  uint64_t dropped_ = 0;             // guarded by mutex_
  bool woken_ = false;               // guarded by mutex_
};

}  // namespace is
