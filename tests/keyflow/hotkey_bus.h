// A recording stand-in for the hotkey service and a bus monitor, on the private session bus
// of tests/common.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service_harness.h"

namespace vexa::keyflow::testing {

// The private session bus of tests/common.
using vexa::test_service::PrivateBus;

// Owns "com.vexa.hotkey" on the session bus and records every BindByUID argument.
// While held, calls are recorded but not answered.
//
// Thread safety: every member function may be called from any thread.
class HotkeyRecorder {
 public:
  HotkeyRecorder();
  ~HotkeyRecorder();
  HotkeyRecorder(const HotkeyRecorder&) = delete;
  HotkeyRecorder& operator=(const HotkeyRecorder&) = delete;

  bool ok() const { return ok_; }
  void Hold(bool on);
  std::vector<std::string> Calls();
  // Waits up to `ms` for at least `n` calls; true when they came.
  bool WaitForCalls(size_t n, int ms);

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;  // guarded by mutex_
  bool hold_ = false;               // guarded by mutex_
  bool stop_ = false;               // guarded by mutex_
  bool ok_ = false;
  void* connection_ = nullptr;  // DBusConnection*, used by the thread only after start
  std::thread thread_;
};

// Watches the session bus as a monitor, so that a test can wait for what the bus
// answered another connection.
class BusMonitor {
 public:
  BusMonitor();
  ~BusMonitor();
  BusMonitor(const BusMonitor&) = delete;
  BusMonitor& operator=(const BusMonitor&) = delete;

  bool ok() const { return connection_ != nullptr; }
  // Waits up to `ms` for an error reply named `error`; true when one passed.
  bool WaitForError(const char* error, int ms);

 private:
  void* connection_ = nullptr;  // DBusConnection*
};

}  // namespace vexa::keyflow::testing
