// Event base shared by panels, engines and key flows.
//
// Thread safety: install/remove/call may be used from any thread. Handlers are
// copied under the mutex and called outside it, so a handler may install or
// remove handlers (the change takes effect from the next call). remove() does
// not wait for calls already running on other threads: such a call may still
// reach the removed handler once, so its context must outlive them (stop the
// calling thread first, or keep the context alive until it has joined).
#pragma once

#include <map>
#include <mutex>
#include <utility>

#include "vexa/utility/export.h"

namespace is {

class VEXA_UTILITY_EXPORT CEvent {
 public:
  // The payload belongs to the caller and is valid only during the call.
  using callback_t = void (*)(int event, void* context, const char* data, unsigned long size);

  CEvent() = default;
  CEvent(const CEvent&) = delete;
  CEvent& operator=(const CEvent&) = delete;
  virtual ~CEvent();

  // Sets the handler under `id`, replacing any handler already there.
  // Returns 0, or -1 for a null callback.
  virtual int install(int id, callback_t callback, void* context);
  // Drops the handler under `id`. Returns 0, or -1 when none was installed.
  virtual int remove(int id);
  // Calls every installed handler in ascending id order, synchronously on the
  // calling thread. Returns 0.
  virtual int call(int event, const char* data, unsigned long size);

 private:
  std::mutex mutex_;
  std::map<int, std::pair<callback_t, void*>> handlers_;  // guarded by mutex_
};

}  // namespace is
