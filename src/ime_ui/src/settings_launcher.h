// Starts the settings program that the status bar's settings button names,
// without a shell: the parameters are split into an argument vector
// (white space separates, double quotes group and are removed; nothing
// else is interpreted) and the program runs through posix_spawn. Only an
// absolute program that resolves (symbolic links followed) to a file under
// the application folder or /usr is started. The parameters carry the
// caller's identity ("--uid" with the signed user and comment), which must
// reach the program as one argument.
//
// Children are reaped without waiting: at the next launch and when the
// launcher goes.
//
// Thread safety: one launcher per thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The argument vector of a parameter text (program not included).
std::vector<std::string> SplitSettingsParameters(const std::string& parameters);

// True, with the resolved path, when program may be started: absolute, and
// its resolved path lies under the application folder or /usr and names a
// regular file.
bool ResolveSettingsProgram(const std::string& program, std::string& resolved);

class SettingsLauncher {
 public:
  SettingsLauncher() = default;
  ~SettingsLauncher();
  SettingsLauncher(const SettingsLauncher&) = delete;
  SettingsLauncher& operator=(const SettingsLauncher&) = delete;

  // Starts program with the parameters; returns the child's pid, or -1 (an
  // error line) when the program is refused or cannot be started.
  pid_t Launch(const std::string& program, const std::string& parameters);
  // Reaps children that have ended.
  void Reap();
  // Children started and not yet reaped.
  const std::vector<pid_t>& Running() const { return m_children; }

 private:
  std::vector<pid_t> m_children;
};
