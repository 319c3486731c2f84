// Runs vexa-uinput for tests and benchmarks: a private system-like bus with
// the service's policy, the service as root under the uinput shim (or as
// another user), callers on private connections and callers run as other
// users through setpriv.
//
// Every wait has a wide safety net and ends on an event (a file change, a
// process exit), never on a timer.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vexa::uinput::testing {

using namespace std::chrono_literals;

// Wide, for busy machines and sanitizer builds.
inline constexpr std::chrono::milliseconds kSafetyNet = 60s;

// The fixed clock the shim gives the service (a Tuesday in 2023, 20 s into a
// minute), its minute, and the tokens of the built-in secret.
inline constexpr int64_t kClock = 1700000000;
std::string DefaultToken(int64_t minute);

std::string ReadFile(const std::string& path);
// Writes `text` to `path` (temp file and rename, so that a reader never sees
// half of it).
void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644);
std::vector<std::string> Lines(const std::string& text);

// Waits until `done` holds for the content of `path`, woken by inotify on the
// file's folder; false when the safety net runs out first.
bool WaitForFile(const std::string& path, const std::function<bool(const std::string&)>& done,
                 std::chrono::milliseconds limit = kSafetyNet);

// A folder under /tmp that only root may write and everyone may enter, for
// what callers of other users must reach (sockets, programs). Removed with
// its content.
class PublicFolder {
 public:
  PublicFolder();
  ~PublicFolder();
  PublicFolder(const PublicFolder&) = delete;
  PublicFolder& operator=(const PublicFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A system-like dbus-daemon (cmake/test_bus.sh with a policy folder) whose
// policy folder holds `policy` as com.vexa.uinput.conf.
class SystemBus {
 public:
  explicit SystemBus(const std::string& policy);
  ~SystemBus();
  SystemBus(const SystemBus&) = delete;
  SystemBus& operator=(const SystemBus&) = delete;
  const std::string& address() const { return address_; }

 private:
  PublicFolder folder_;
  std::string dir_;
  std::string address_;
};

// The shipped policy, and the same with the group vexa-uinput replaced by a
// numeric group id (these machines have no group vexa-uinput).
std::string ShippedPolicy();
std::string PolicyForGroup(gid_t gid);

// Runs a program to its end; its exit status (or 128 + signal) and its
// standard output and error.
struct ProgramRun {
  int status = -1;
  std::string output;
};
ProgramRun RunProgram(const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {});

// Arguments that run the rest as uid 65534 through setpriv, with `groups`
// ("" for none) as its supplementary groups.
std::vector<std::string> AsNobody(const std::string& groups = "");

// The program vexa-uinput.
std::string ServiceProgram();

// vexa-uinput as a child process.
struct ServiceOptions {
  std::string bus_address;
  std::string app_dir;           // VEXA_APP_DIR (the secret file's folder)
  std::string control;           // first content of the shim's control file
  bool shim = true;              // false: the real /dev/uinput
  std::vector<std::string> run;  // prefix that runs the program (e.g. AsNobody())
  std::string folder;            // where the logs go; default: a new folder in the scratch
  std::vector<std::string> env;  // more "NAME=value" settings for the program
  std::string program;           // default: the built vexa-uinput
  std::string shim_library;      // default: the built shim
};

// Copies vexa-uinput, the shim and the libraries of the build tree that they
// load into `folder` (which other users can reach), for another user to run
// when the build tree is closed to them; `options` then runs the copies.
void UseCopiesIn(const std::string& folder, ServiceOptions& options);

class ServiceProcess {
 public:
  explicit ServiceProcess(ServiceOptions options);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Waits until the service owns its name (or ends); true when it does.
  bool WaitUntilServing();
  // Sends `signal` and waits for the end; the exit status (128 + signal
  // when a signal ended it), -1 when it did not end within the safety net.
  int Stop(int signal = SIGTERM);
  // Waits for the end without a signal.
  int Wait();

  // The service's standard error (GLib's messages).
  std::string Messages() const { return ReadFile(messages_); }
  // The shim's record of the device, one entry per line.
  std::vector<std::string> Device() const { return Lines(ReadFile(device_)); }
  // The "event type code value" lines the shim recorded from line `from` on,
  // without their times.
  std::vector<std::string> Events(size_t from = 0) const;
  const std::string& device_log() const { return device_; }
  void SetControl(const std::string& text) const;

 private:
  std::string folder_;
  std::string messages_;
  std::string device_;
  std::string control_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int status_ = -1;
};

// A caller on a private connection of its own to the bus (so that it can
// vanish by closing it).
struct Reply {
  bool ok = false;
  int result = 0;          // SimulateKey*
  std::string version;     // GetVersion
  std::string error_name;  // e.g. org.freedesktop.DBus.Error.AccessDenied
  std::string message;     // the error's message without the name
};

class Caller {
 public:
  explicit Caller(const std::string& address);
  ~Caller();
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  Reply Call(const char* method, int vk_code, const std::string& token);
  Reply GetVersion();
  // Closes the connection: the caller's unique name vanishes.
  void Close();
  std::string unique_name() const;

 private:
  Reply Finish(GVariant* value, GError* error);
  GDBusConnection* connection_ = nullptr;
};

// SimulateKey<method> through /usr/bin/gdbus as the given command prefix (e.g.
// AsNobody()); the program's output ("(0,)" or "Error: ...").
ProgramRun CallWithGdbus(const std::vector<std::string>& prefix, const std::string& address,
                         const char* method, int vk_code, const std::string& token);

}  // namespace vexa::uinput::testing
