/*
 * Gives tests two private libdbus connections: one owns com.vexa.hotkey, records the string
 * argument of BindByUID calls and answers them with true, the other becomes a bus monitor that
 * receives error messages. The recorder's own thread moves calls from the bus into calls_ under
 * mutex_ and wakes waiters through cv_; while hold is on, it keeps the messages in a queue and
 * answers them in arrival order once hold is lifted. The monitor has no thread, so its connection
 * is pumped by whoever calls WaitForError.
 */
#include "hotkey_bus.h"

#include <dbus/dbus.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>

extern char** environ;

namespace vexa::keyflow::testing {

namespace {

DBusConnection* Conn(void* c) { return static_cast<DBusConnection*>(c); }

void Reply(DBusConnection* c, DBusMessage* call) {
  DBusMessage* reply = dbus_message_new_method_return(call);
  dbus_bool_t bound = TRUE;
  dbus_message_append_args(reply, DBUS_TYPE_BOOLEAN, &bound, DBUS_TYPE_INVALID);
  dbus_connection_send(c, reply, nullptr);
  dbus_message_unref(reply);
}

// A private, registered connection to the session bus; null when there is none.
DBusConnection* OpenSessionConnection() {
  DBusError error;
  dbus_error_init(&error);
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // A private connection may be closed by its owner, which libdbus forbids for shared ones; it
  // must be closed before the last unref, hence the close and unref pairs here and in the
  // destructors.
  DBusConnection* c = dbus_connection_open_private(address != nullptr ? address : "", &error);
  if (c == nullptr || !dbus_bus_register(c, &error)) {
    if (c != nullptr) {
      dbus_connection_close(c);
      dbus_connection_unref(c);
    }
    dbus_error_free(&error);
    return nullptr;
  }
  // Registering turns on exit-on-disconnect, which would end the test process when the bus goes
  // away.
  dbus_connection_set_exit_on_disconnect(c, FALSE);
  return c;
}

}  // namespace

HotkeyRecorder::HotkeyRecorder() {
  DBusConnection* c = OpenSessionConnection();
  if (c == nullptr) return;
  DBusError error;
  dbus_error_init(&error);
  // Stored before the name request, so the destructor closes the connection even if the name is
  // taken; the thread starts last because Run reads this field.
  connection_ = c;
  const int rc = dbus_bus_request_name(c, "com.vexa.hotkey", DBUS_NAME_FLAG_DO_NOT_QUEUE, &error);
  dbus_error_free(&error);
  ok_ = rc == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
  thread_ = std::thread(&HotkeyRecorder::Run, this);
}

HotkeyRecorder::~HotkeyRecorder() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (connection_ != nullptr) {
    dbus_connection_close(Conn(connection_));
    dbus_connection_unref(Conn(connection_));
  }
}

void HotkeyRecorder::Hold(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_ = on;
}

std::vector<std::string> HotkeyRecorder::Calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

bool HotkeyRecorder::WaitForCalls(size_t n, int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The count covers calls since construction, not since this wait: with one call recorded, n = 2
  // returns on the next one.
  return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return calls_.size() >= n; });
}

void HotkeyRecorder::Run() {
  DBusConnection* c = Conn(connection_);
  std::deque<DBusMessage*> held;
  for (;;) {
    bool hold = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) break;
      hold = hold_;
    }
    // A call popped below is answered on a later pass, so the hold value read on that pass
    // decides, not the one in force when it arrived.
    while (!hold && !held.empty()) {
      Reply(c, held.front());
      dbus_message_unref(held.front());
      held.pop_front();
    }
    // The 20 ms limit bounds how long a change of stop_ or hold_ goes unnoticed.
    dbus_connection_read_write(c, 20);
    while (DBusMessage* m = dbus_connection_pop_message(c)) {
      if (!dbus_message_is_method_call(m, "com.vexa.hotkey", "BindByUID")) {
        dbus_message_unref(m);
        continue;
      }
      const char* identity = "";
      dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &identity, DBUS_TYPE_INVALID);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.emplace_back(identity);
      }
      cv_.notify_all();
      held.push_back(m);
    }
  }
  for (DBusMessage* m : held) dbus_message_unref(m);
}

BusMonitor::BusMonitor() {
  DBusConnection* c = OpenSessionConnection();
  if (c == nullptr) return;
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* call =
      dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus.Monitoring", "BecomeMonitor");
  const char* rule = "type='error'";
  const char** rules = &rule;
  dbus_uint32_t flags = 0;
  dbus_message_append_args(call, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &rules, 1, DBUS_TYPE_UINT32,
                           &flags, DBUS_TYPE_INVALID);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(c, call, 60000, &error);
  dbus_message_unref(call);
  dbus_error_free(&error);
  if (reply == nullptr) {
    dbus_connection_close(c);
    dbus_connection_unref(c);
    return;
  }
  dbus_message_unref(reply);
  connection_ = c;
}

BusMonitor::~BusMonitor() {
  if (connection_ == nullptr) return;
  dbus_connection_close(Conn(connection_));
  dbus_connection_unref(Conn(connection_));
}

bool BusMonitor::WaitForError(const char* error, int ms) {
  if (connection_ == nullptr) return false;
  DBusConnection* c = Conn(connection_);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // Errors that arrived before this call still sit in the connection's queue and count; those
  // popped without a match are lost to later waits.
  while (std::chrono::steady_clock::now() < end) {
    dbus_connection_read_write(c, 20);
    while (DBusMessage* m = dbus_connection_pop_message(c)) {
      const bool seen = dbus_message_is_error(m, error);
      dbus_message_unref(m);
      if (seen) return true;
    }
  }
  return false;
}

}  // namespace vexa::keyflow::testing
