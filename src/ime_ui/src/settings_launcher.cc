#include "settings_launcher.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "trace.h"
#include "vexa/utility/app_dir.h"

extern char** environ;

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string Resolved(const std::string& path) {
  char buffer[PATH_MAX];
  return realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

}  // namespace

std::vector<std::string> SplitSettingsParameters(const std::string& parameters) {
  std::vector<std::string> out;
  std::string current;
  bool in_word = false, quoted = false;
  for (char c : parameters) {
    if (c == '"') {
      quoted = !quoted;
      in_word = true;  // "" is an empty argument
    } else if (!quoted && IsSpace(c)) {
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

bool ResolveSettingsProgram(const std::string& program, std::string& resolved) {
  if (program.empty() || program.front() != '/') return false;
  const std::string real = Resolved(program);
  if (real.empty()) return false;
  struct stat st;
  if (stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const std::string app = Resolved(vexa::helper::application_dir());
  if ((app.empty() || !vexa::helper::path_is_under(app, real)) &&
      !vexa::helper::path_is_under("/usr", real)) {
    return false;
  }
  resolved = real;
  return true;
}

SettingsLauncher::~SettingsLauncher() { Reap(); }

void SettingsLauncher::Reap() {
  std::vector<pid_t> left;
  for (pid_t pid : m_children) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == 0) left.push_back(pid);  // still running
  }
  m_children.swap(left);
}

pid_t SettingsLauncher::Launch(const std::string& program, const std::string& parameters) {
  Reap();
  std::string resolved;
  if (!ResolveSettingsProgram(program, resolved)) {
    VEXA_ERROR(
        "settings program refused (absolute path under the application folder or /usr "
        "needed): %s ",
        program.c_str());
    return -1;
  }
  std::vector<std::string> args = SplitSettingsParameters(parameters);
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The program starts with no signal blocked and default handlers, in a
  // session of its own, whatever the panel's threads block or catch.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, resolved.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    VEXA_ERROR("settings program %s not started: %s ", program.c_str(), std::strerror(rc));
    return -1;
  }
  m_children.push_back(pid);
  return pid;
}
