// A stand-in for KDE's kglobalaccel (outside this system) on the private
// session bus: owns "org.kde.kglobalaccel", records the calls it gets, answers
// unregister as scripted, and emits "globalShortcutPressed" from its own
// connection or from a connection that does not own the name.
//
// Thread safety: every member function may be called from any thread.
#pragma once

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexa::test_hotkey {

class FakeKGlobalAccel {
 public:
  FakeKGlobalAccel();
  ~FakeKGlobalAccel();
  bool ok() const { return ok_; }

  // Calls as "<method> <arguments>" lines, e.g. "setShortcutKeys com_vexa|id|... 100663361 8".
  std::vector<std::string> calls();
  void clear();
  void answer_unregister(bool value);
  // Emits globalShortcutPressed(component, id, timestamp) from the owner.
  void press(const std::string& component, const std::string& id);
  // The same from another connection; returns once the bus has routed it.
  void spoof(const std::string& component, const std::string& id);

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* args, GDBusMethodInvocation* invocation,
                      gpointer self);
  void record(const std::string& line);

  std::mutex mutex_;
  std::vector<std::string> calls_;  // guarded by mutex_
  bool unregister_answer_ = true;   // guarded by mutex_
  bool ok_ = false;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
};

}  // namespace vexa::test_hotkey
