// What the service tests of the panel and engine sides share: a private
// dbus-daemon per test, a service host as a child process, programs in the
// background, and a staged application folder holding a host and its
// plug-ins.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

typedef struct _GMainContext GMainContext;

namespace vexa::test_service {

using namespace std::chrono_literals;

// The folder for a test's files: $VEXA_TEST_SCRATCH, else the temp folder.
std::string scratch();
// A name unique in this test run: `prefix`, the pid and a counter.
std::string next_name(const char* prefix);

// A dbus-daemon of its own on an abstract socket that every user may reach
// (so that a caller of another uid can be tried), optionally with a folder of
// activation files. While it lives its address is DBUS_SESSION_BUS_ADDRESS of
// this process, which children inherit. ok() is false when the daemon did not
// come up.
class PrivateBus {
 public:
  explicit PrivateBus(const std::string& service_dir = "");
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  bool ok() const { return ready_; }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string address_;
};

// Starts `args` (argv[0] a path) with our environment and `extra` set over
// it, its stdout and stderr appended to `output` (none when empty). The pid,
// or -1.
pid_t spawn(std::vector<std::string> args, const std::map<std::string, std::string>& extra,
            const std::string& output);

// A service host as a child process: `host plugin ini`.
class ServiceProcess {
 public:
  ServiceProcess(const std::string& host, const std::string& plugin, const std::string& ini,
                 const std::map<std::string, std::string>& env = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;
  pid_t pid() const { return pid_; }
  // Sends a signal.
  void signal(int sig) const;
  // Stops it (SIGSTOP) and returns once every thread of it is stopped:
  // kill() returns before the stop has reached them all.
  void freeze() const;
  // Waits for the exit (safety net `limit`); the exit status, 128 + signal
  // for a signal death, or -1 when it did not end in time (then it is killed).
  int wait_exit(std::chrono::milliseconds limit = 60s);
  // The text it wrote to stderr and stdout so far.
  std::string output() const;

 private:
  pid_t pid_ = -1;
  std::string output_path_;
};

// Starts a program in the background (killed and reaped by the destructor).
class Background {
 public:
  explicit Background(std::vector<std::string> args);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

 private:
  pid_t pid_ = -1;
};

// Iterates `context` until `done` holds or `limit` (the safety net) passes;
// whether `done` holds.
bool iterate_until(GMainContext* context, std::chrono::milliseconds limit,
                   const std::function<bool()>& done);

// Runs a program to its end; what it wrote to stdout and stderr.
std::string run_program(std::vector<std::string> args);

// The full identity signed with this user's key.
std::string signed_identity(const std::string& identity);

// Stages a service under the application folder ($VEXA_APP_DIR): links each
// of `plugins` (file names in `plugin_dir`) into lib/x86_64-linux-gnu, the
// host as bin/<host name>, and writes `ini_text` to etc/<ini_name>. Returns
// the INI path.
std::string stage_application(const std::string& host, const std::string& plugin_dir,
                              const std::vector<std::string>& plugins, const std::string& ini_name,
                              const std::string& ini_text);
// The library folder of the staged application folder.
std::string staged_library_dir();

}  // namespace vexa::test_service
