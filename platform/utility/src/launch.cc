/*
 * Starts helper programs with posix_spawn, but just regular files whose real path lies under the
 * application folder or /usr. screenshot() reads a program and its arguments from an ini file,
 * splits the arguments into words and hands both to the launcher, which resolves the path before
 * it spawns. With a callback, the calling thread waits for the tool and passes on its raw wait
 * status. Without one, the pid goes into a mutex-guarded list, and the next screenshot() call
 * reaps the tools that have ended.
 */
#include "vexa/utility/launch.h"

#include <SimpleIni.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "vexa/utility/app_dir.h"

extern char** environ;

namespace vexa::helper {
namespace {

constexpr const char kHotkeyIni[] = "etc/hotkey.ini";
// Screenshot tools started without a callback and not reaped yet; a bound
// against a tool that never ends.
constexpr size_t kMaxPendingTools = 64;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// realpath follows symlinks and "..", so the folder check sees where the file really lies; a path
// that does not exist gives an empty string.
std::string resolved_path(const std::string& path) {
  char buffer[PATH_MAX];
  return realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

std::mutex g_tools_mutex;
std::vector<pid_t> g_tools;  // guarded by g_tools_mutex

// Reaps the tools that ended; true when there is room for another.
bool reap_tools() {
  std::lock_guard<std::mutex> lock(g_tools_mutex);
  std::vector<pid_t> left;
  for (pid_t pid : g_tools) {
    int status = 0;
    // With WNOHANG, 0 means the tool still runs. A reaped pid and an error such as ECHILD both
    // drop the entry.
    if (waitpid(pid, &status, WNOHANG) == 0) left.push_back(pid);
  }
  g_tools.swap(left);
  return g_tools.size() < kMaxPendingTools;
}

}  // namespace

// Splits at whitespace outside double quotes and removes the quotes; there is no escape character.
// For example, -o "my file" "" gives three arguments: -o, my file and an empty one. An unclosed
// quote runs to the end of the text.
std::vector<std::string> split_program_arguments(const std::string& parameters) {
  std::vector<std::string> out;
  std::string current;
  bool in_word = false, quoted = false;
  for (char c : parameters) {
    if (c == '"') {
      quoted = !quoted;
      in_word = true;  // "" is an empty argument
    } else if (!quoted && is_space(c)) {
      if (in_word) out.push_back(current);
      current.clear();
      in_word = false;
    } else {
      current += c;
      in_word = true;
    }
  }
  if (in_word) out.push_back(current);
  return out;
}

bool resolve_trusted_program(const std::string& program, std::string& resolved) {
  if (program.empty() || program.front() != '/') return false;
  const std::string real = resolved_path(program);
  if (real.empty()) return false;
  struct stat st;
  if (stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // If the application folder cannot be resolved, /usr is the one place still accepted.
  const std::string app = resolved_path(application_dir());
  if ((app.empty() || !path_is_under(app, real)) && !path_is_under("/usr", real)) return false;
  resolved = real;
  return true;
}

pid_t launch_trusted_program(const std::string& program,
                             const std::vector<std::string>& arguments) {
  std::string resolved;
  if (!resolve_trusted_program(program, resolved)) {
    std::fprintf(stderr,
                 "vexa: program refused (absolute path under the application folder or /usr "
                 "needed): %s\n",
                 program.c_str());
    return -1;
  }
  std::vector<std::string> args = arguments;
  // argv[0] is the path as the caller wrote it, while the spawn below uses the resolved one.
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  // These pointers lead into args, which must stay unchanged until posix_spawn returns.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // A blocked mask and ignored signals survive exec, so both are reset for the child.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, resolved.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno, hence strerror(rc).
  if (rc != 0) {
    std::fprintf(stderr, "vexa: program %s not started: %s\n", program.c_str(), std::strerror(rc));
    return -1;
  }
  return pid;
}

bool screenshot(screenshot_callback_t callback) {
  const std::string ini_path = application_path(kHotkeyIni);
  CSimpleIniA ini;
  const char* program = nullptr;
  if (ini.LoadFile(ini_path.c_str()) >= 0) program = ini.GetValue("screenshot", "program", nullptr);
  if (program == nullptr || *program == '\0') {
    std::fprintf(stderr, "vexa: no screenshot tool in %s\n", ini_path.c_str());
    return false;
  }
  if (!reap_tools()) {
    std::fprintf(stderr, "vexa: too many screenshot tools running\n");
    return false;
  }
  const pid_t pid = launch_trusted_program(
      program, split_program_arguments(ini.GetValue("screenshot", "arguments", "")));
  if (pid < 0) return false;
  if (callback == nullptr) {
    std::lock_guard<std::mutex> lock(g_tools_mutex);
    g_tools.push_back(pid);
    return true;
  }
  int status = 0;
  // A signal may interrupt the wait before the tool ends; EINTR just waits again.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  callback(status);
  return true;
}

}  // namespace vexa::helper
