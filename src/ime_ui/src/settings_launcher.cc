/*
 * Checks and starts the settings program, and keeps the pids of its children until they are
 * reaped.
 */
#include "settings_launcher.h"

#include <sys/wait.h>
#include <unistd.h>

#include "vexa/trace/trace.h"
#include "vexa/utility/launch.h"

std::vector<std::string> SplitSettingsParameters(const std::string& parameters) {
  return vexa::helper::split_program_arguments(parameters);
}

bool ResolveSettingsProgram(const std::string& program, std::string& resolved) {
  return vexa::helper::resolve_trusted_program(program, resolved);
}

// Children still running are neither waited for nor ended.
SettingsLauncher::~SettingsLauncher() { Reap(); }

void SettingsLauncher::Reap() {
  std::vector<pid_t> left;
  for (pid_t pid : m_children) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    // WNOHANG makes waitpid return 0 for a child that still runs. An ended child returns its pid
    // and a failed call -1; both drop out of the list, so no pid is asked about forever.
    if (r == 0) left.push_back(pid);  // still running
  }
  m_children.swap(left);
}

pid_t SettingsLauncher::Launch(const std::string& program, const std::string& parameters) {
  // Clears out ended children first, so the list does not grow with each launch.
  Reap();
  std::string resolved;
  if (!ResolveSettingsProgram(program, resolved)) {
    VEXA_ERROR(
        "settings program refused (absolute path under the application folder or /usr "
        "needed): %s ",
        program.c_str());
    return -1;
  }
  const pid_t pid =
      vexa::helper::launch_trusted_program(program, SplitSettingsParameters(parameters));
  if (pid < 0) return -1;
  m_children.push_back(pid);
  return pid;
}
