// The session-bus service "com.vexa.hotkey" on a thread of its own: BindByUID
// binds an identity's screenshot shortcut from its settings, GetIDList lists
// the bindings, ExecuteID runs one by id. Only callers of this process's uid
// are served, and only while the service owns its name.
//
// Thread safety: start and stop from one thread; the methods run on the
// service thread.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace vexa::helper {

class HotkeyService {
 public:
  ~HotkeyService() { stop(); }
  // False when the thread cannot be started.
  bool start();
  // Ends the thread (it releases its name) and joins it.
  void stop();

 private:
  void run();

  std::thread thread_;
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
};

// BindByUID's work, for the service and the tests: binds or unbinds the
// screenshot shortcut of `identity` ("uid#comment") from its panel's settings.
bool bind_screenshot_by_uid(const char* identity);

}  // namespace vexa::helper
