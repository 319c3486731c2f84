// Test harness of the panel service and client tests, over the service
// harness of tests/common: a staged application folder holding the service
// plug-ins and the scripted panel, the panel service host as a child process,
// and a plain GDBus caller that records the service's signals.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "service_harness.h"

namespace vexa::test_panel {

using namespace std::chrono_literals;

using vexa::test_service::Background;
using vexa::test_service::PrivateBus;
using vexa::test_service::run_program;
using vexa::test_service::signed_identity;

// Paths of the build tree (from the test's compile definitions).
struct tagBuildPaths {
  std::string host;            // vexa-panel-service
  std::string library_dir;     // folder of the plug-ins
  std::string scripted_panel;  // the scripted "inner" library
};
tagBuildPaths build_paths();

// Writes the service INI etc/ui.ini under the staged application folder
// ($VEXA_APP_DIR) with [client] inner naming `inner_library`, links the
// plug-ins and the host into it and returns the INI path.
std::string stage_application(const std::string& inner_library);
// The same, with the shipped input method staged to type in for real (the
// real in-process panel as `inner_library`): engine, lexicon, keyflow.ini
// starting in 26-key pinyin, and the UI sections that set the windows up.
std::string stage_typing_application(const std::string& inner_library);
// Stages the engine service host `engine_host` with the Thrift plug-in and the
// "gdbus" or "qdbus" (`type`) one from `plugin_dir`, and a folder of
// activation files by which the bus starts it as com.vexa.engine; returns that
// folder (for PrivateBus).
std::string stage_engine_activation(const std::string& engine_host, const std::string& plugin_dir,
                                    const std::string& type);

// The panel service host as a child process, with the offscreen UI and the
// scripted panel's record.
class ServiceProcess : public vexa::test_service::ServiceProcess {
 public:
  ServiceProcess(const std::string& plugin, const std::string& ini,
                 const std::map<std::string, std::string>& env = {});
};

// One received signal of com.vexa.panel.
struct tagSignal {
  std::string sender;
  std::string name;
  std::string uid;
  std::string data;  // the data bytes
  guint32 size = 0;
};

// A plain GDBus connection of its own to the session bus.
class BusCaller {
 public:
  BusCaller();
  ~BusCaller();
  GDBusConnection* connection() const { return connection_; }

  // Calls a method of com.vexa.panel; the reply or null with `error` set.
  GVariant* call(const char* method, GVariant* args, std::string* error = nullptr,
                 int timeout_ms = 25000);
  // Calls and returns the int32 at the end of the reply; INT32_MIN on error.
  int call_ret(const char* method, GVariant* args, std::string* error = nullptr);
  // Waits until the service owns com.vexa.panel (safety net `limit`).
  bool wait_for_service(std::chrono::milliseconds limit = 60s);
  // Waits until no process owns com.vexa.panel (safety net `limit`).
  bool wait_for_no_service(std::chrono::milliseconds limit = 60s);
  // Waits until `count` signals arrived (safety net `limit`).
  bool wait_signals(size_t count, std::chrono::milliseconds limit = 60s);
  std::vector<tagSignal> signals() const { return {signals_.begin(), signals_.end()}; }
  void clear_signals() { signals_.clear(); }
  // Iterates the connection's context for a while (to see that nothing comes).
  void pump(std::chrono::milliseconds span);

 private:
  static void on_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                        const gchar* name, GVariant* params, gpointer self);

  GMainContext* context_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  guint subscription_ = 0;
  std::deque<tagSignal> signals_;
};

// Lines of the scripted panel's record ("<uid>\t<op>\t<args>...").
std::vector<std::string> record_lines();
size_t count_records(const std::string& part);
std::string record_path();

}  // namespace vexa::test_panel
