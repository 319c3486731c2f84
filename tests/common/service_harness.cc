/*
 * Starts child processes for tests and ends them again, with a D-Bus daemon, a service host and
 * helper programs all going through one spawn function. That function merges the environment,
 * redirects output and yields a pid. The classes keep this pid, and their destructors signal and
 * reap it. Output goes to uniquely named logs under the scratch folder, which are read back as
 * text. PrivateBus also changes this process's own environment, so it has to be built before the
 * children that should inherit its address.
 */
#include "service_harness.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <thread>

#include "file_text.h"
#include "vexa/utility/identity.h"

extern char** environ;

namespace vexa::test_service {
namespace fs = std::filesystem;
namespace {

// The pointers lead into the strings of `args`, so that vector must outlive the result and stay
// unchanged. The closing null is the end mark that posix_spawn expects.
std::vector<char*> c_args(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (auto& a : args) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

// Environment of a child: ours with `extra` set over it.
std::vector<std::string> child_env(const std::map<std::string, std::string>& extra) {
  // Keyed by name, so a variable set in both places reaches the child once, with the value from
  // `extra`.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string item = *e;
    // Splits at the first '=' only: "A=b=c" becomes name "A" with value "b=c".
    auto eq = item.find('=');
    if (eq != std::string::npos) merged[item.substr(0, eq)] = item.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) merged[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : merged) out.push_back(k + "=" + v);
  return out;
}

void kill_and_reap(pid_t pid, int sig) {
  // kill() takes 0 as our own process group and -1 as every process we may signal, so a child that
  // never started must stop here.
  if (pid <= 0) return;
  kill(pid, sig);
  // Blocks until the child has ended, so `sig` has to be one that ends it.
  waitpid(pid, nullptr, 0);
}

}  // namespace

std::string scratch() {
  const char* dir = getenv("VEXA_TEST_SCRATCH");
  return dir != nullptr ? dir : fs::temp_directory_path().string();
}

std::string next_name(const char* prefix) {
  // One counter serves all prefixes: in process 4711, "bus-" and then "" give "bus-4711-0" and
  // "4711-1".
  static std::atomic<int> counter{0};
  return std::string(prefix) + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

pid_t spawn(std::vector<std::string> args, const std::map<std::string, std::string>& extra,
            const std::string& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!output.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    // Must follow the open of descriptor 1. Both streams then share one open file, and their text
    // lands in the order written.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  // Named variables, because argv and envp only point into them and must stay valid through
  // posix_spawn.
  auto env = child_env(extra);
  auto argv = c_args(args);
  auto envp = c_args(env);
  pid_t pid = -1;
  // posix_spawn returns an error number, and the pid is unspecified on failure, hence the reset to
  // -1.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

PrivateBus::PrivateBus(const std::string& service_dir) {
  std::string dir = scratch() + "/" + next_name("bus-");
  fs::create_directories(dir);
  address_ = "unix:abstract=vexa-test-" + next_name("") + "-" + std::to_string(time(nullptr));
  std::string conf = dir + "/bus.conf";
  std::ostringstream text;
  text << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
       << " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig>\n"
       << "  <type>session</type>\n  <listen>" << address_ << "</listen>\n"
       << "  <auth>EXTERNAL</auth>\n";
  if (!service_dir.empty()) text << "  <servicedir>" << service_dir << "</servicedir>\n";
  text << "  <policy context=\"default\">\n    <allow user=\"*\"/>\n"
       << "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
       << "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
  vexa::test_files::write_file(conf, text.str());
  // Set before the spawn, and left set even if the daemon fails to start.
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  pid_ =
      spawn({"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + conf}, {}, dir + "/daemon.log");
  if (pid_ <= 0) return;
  // Ready when its socket accepts a connection (the daemon listens before it
  // serves). A plain socket, not a D-Bus connection: the test process starts
  // no GLib worker thread of its own here. The safety net leaves a busy
  // machine time to start the daemon.
  const std::string name = address_.substr(strlen("unix:abstract="));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Copying starts at index 1: the zero byte left at index 0 marks an abstract name.
  memcpy(sa.sun_path + 1, name.data(), std::min(name.size(), sizeof(sa.sun_path) - 2));
  // An abstract name is every byte the length covers, so passing the full struct size would name
  // another socket. A 30-byte name gives 2 + 1 + 30 = 33 on Linux.
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                               std::min(name.size(), sizeof(sa.sun_path) - 2));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool up = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0;
    if (fd >= 0) close(fd);
    if (up) {
      ready_ = true;
      return;
    }
    std::this_thread::sleep_for(25ms);
  }
}

PrivateBus::~PrivateBus() {
  kill_and_reap(pid_, SIGTERM);
  // Nothing reaches a daemon that is gone, not even by accident.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
}

ServiceProcess::ServiceProcess(const std::string& host, const std::string& plugin,
                               const std::string& ini,
                               const std::map<std::string, std::string>& env) {
  output_path_ = scratch() + "/" + next_name("service-") + ".log";
  pid_ = spawn({host, plugin, ini}, env, output_path_);
}

// SIGKILL also ends a process stopped by freeze(), where SIGTERM would stay pending.
ServiceProcess::~ServiceProcess() { kill_and_reap(pid_, SIGKILL); }

void ServiceProcess::signal(int sig) const {
  if (pid_ > 0) kill(pid_, sig);  // never kill(-1) or our own group
}

void ServiceProcess::freeze() const {
  if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0) return;
  // The stop is reported to us, its parent, once the whole group stopped.
  int status = 0;
  while (waitpid(pid_, &status, WUNTRACED) < 0 && errno == EINTR) {
  }
}

int ServiceProcess::wait_exit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    // Returns 0 while the child runs. Polling comes before the deadline check, so even a zero
    // limit looks once.
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) return -1;  // the destructor kills it
    std::this_thread::sleep_for(10ms);
  }
  // The child is reaped and its number may be reused, so signal() and the destructor must no
  // longer act on it.
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Death by SIGKILL (9) gives 137.
  return 128 + WTERMSIG(status);
}

std::string ServiceProcess::output() const { return vexa::test_files::read_file(output_path_); }

Background::Background(std::vector<std::string> args) { pid_ = spawn(std::move(args), {}, ""); }

Background::~Background() { kill_and_reap(pid_, SIGTERM); }

bool iterate_until(GMainContext* context, std::chrono::milliseconds limit,
                   const std::function<bool()>& done) {
  bool expired = false;
  GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
  g_source_set_callback(
      timer,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired, nullptr);
  // Attached to the same context, the timer also wakes an iteration that blocks with no other
  // event.
  g_source_attach(timer, context);
  while (!done() && !expired) g_main_context_iteration(context, TRUE);
  // Detaches the timer before `expired` leaves scope; harmless if it has already fired and removed
  // itself.
  g_source_destroy(timer);
  g_source_unref(timer);
  return done();
}

std::string run_program(std::vector<std::string> args) {
  std::string output = scratch() + "/" + next_name("program-") + ".log";
  pid_t pid = spawn(std::move(args), {}, output);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return vexa::test_files::read_file(output);
}

std::string signed_identity(const std::string& identity) {
  std::string signed_form = identity;
  (void)vexa::helper::signature_uid_with_comment(signed_form);
  return signed_form;
}

std::string staged_library_dir() {
  // VEXA_APP_DIR must be set; unlike scratch(), there is no fallback.
  return std::string(getenv("VEXA_APP_DIR")) + "/lib/x86_64-linux-gnu";
}

std::string stage_application(const std::string& host, const std::string& plugin_dir,
                              const std::vector<std::string>& plugins, const std::string& ini_name,
                              const std::string& ini_text) {
  std::string app = getenv("VEXA_APP_DIR");
  std::string lib = staged_library_dir();
  fs::create_directories(lib);
  for (const auto& plugin : plugins) {
    fs::path target = fs::path(plugin_dir) / plugin;
    fs::path link = fs::path(lib) / plugin;
    // Skips plug-ins absent from `plugin_dir` and keeps existing links, so repeated staging into
    // one folder works, with the first target staying.
    if (fs::exists(target) && !fs::exists(link)) fs::create_symlink(target, link);
  }
  fs::create_directories(app + "/bin");
  std::string host_link = app + "/bin/" + fs::path(host).filename().string();
  if (!fs::exists(host_link)) fs::create_symlink(host, host_link);
  std::string ini = app + "/etc/" + ini_name;
  // Unlike the links, the INI is rewritten on each call.
  vexa::test_files::write_file(ini, ini_text);
  return ini;
}

}  // namespace vexa::test_service
